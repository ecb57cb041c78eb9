// The voice panel and screen area on a page of their own, talking to the real core through the
// bridge and acting as its media engine. The account is signed in by the test beforehand;
// ?path= is the first route. A server route draws a bare server page: a 4rem navigation strip, a
// 16rem channel column ending in the docking area, and the content column with the screen area.
import { useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { MemoryRouter, Route, Routes, useLocation, useNavigate, useParams } from 'react-router-dom';
import { Toaster } from 'react-hot-toast';
import '../src/frame/tokens.css';
import '../src/frame/frame.css';
import { call } from '../src/bridge/bridge';
import { SessionProvider } from '../src/frame/session';
import { setVoiceFlags } from '../src/voice/actions';
import { ServerScreenArea } from '../src/voice/ScreenTheater';
import { VoiceDockArea } from '../src/voice/VoiceDock';
import { VoicePanel } from '../src/voice/VoicePanel';
import { VoiceProvider } from '../src/voice/VoiceProvider';

const query = new URLSearchParams(location.search);

function ServerPage() {
  const { serverId } = useParams();
  const navigate = useNavigate();
  const [columnShown, setColumnShown] = useState(true);
  useEffect(() => setVoiceFlags({ showSidebar: columnShown }), [columnShown]);
  return (
    <div style={{ display: 'flex', height: '100vh' }}>
      <nav style={{ width: '4rem', flexShrink: 0, background: 'var(--primary-bg)' }}>
        <button type="button" onClick={() => navigate('/')}>Ana sayfa</button>
      </nav>
      {columnShown && (
        <aside data-testid="channel-column" style={{ width: '16rem', flexShrink: 0, display: 'flex', flexDirection: 'column', background: 'var(--primary-bg)' }}>
          <div style={{ flex: 1, color: 'var(--secondary-text)', padding: 8 }}>Kanallar {serverId}</div>
          <VoiceDockArea />
        </aside>
      )}
      <main style={{ flex: 1, minWidth: 0, display: 'flex', flexDirection: 'column' }}>
        <div style={{ padding: 8 }}>
          <button type="button" onClick={() => setColumnShown((s) => !s)}>
            {columnShown ? 'Kanal sütununu gizle' : 'Kanal sütununu göster'}
          </button>
        </div>
        <ServerScreenArea />
        <div style={{ flex: 1 }}>Sohbet</div>
      </main>
    </div>
  );
}

function Home() {
  return <main style={{ padding: 16 }}>Ana sayfa</main>;
}

function Where() {
  return <output data-testid="path" style={{ position: 'fixed', right: 0, top: 0 }}>{useLocation().pathname}</output>;
}

async function start() {
  const root = createRoot(document.getElementById('root')!);
  const session = await call('getSession', {}).catch(() => null);
  if (!session?.currentUser) {
    document.documentElement.dataset.harness = 'failed';
    root.render(<pre data-testid="harness-error">not signed in</pre>);
    return;
  }
  root.render(
    <SessionProvider>
      <VoiceProvider>
        <MemoryRouter initialEntries={[query.get('path') ?? '/']}>
          <Toaster position="top-center" />
          <Routes>
            <Route path="/server/:serverId/*" element={<ServerPage />} />
            <Route path="*" element={<Home />} />
          </Routes>
          <Where />
          <VoicePanel />
        </MemoryRouter>
      </VoiceProvider>
    </SessionProvider>,
  );
  document.documentElement.dataset.harness = 'ready';
}

void start();
