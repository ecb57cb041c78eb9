// The channel column on a bare server page of its own, talking to the real core through the
// bridge and acting as its media engine (so a click on a voice channel makes a real call). The
// account is signed in by the test beforehand; ?server= is the server shown. The page holds what
// a server page would: the server record, the open text channel, whether the column shows (and
// tells the voice session), and how often the settings were asked for.
import { useCallback, useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { MemoryRouter, Route, Routes, useLocation, useNavigate } from 'react-router-dom';
import { Toaster } from 'react-hot-toast';
import '../src/frame/tokens.css';
import '../src/frame/frame.css';
import { call } from '../src/bridge/bridge';
import type { ServerData } from '../src/bridge/api.gen';
import { SessionProvider } from '../src/frame/session';
import { ChannelSidebar, type ChannelItem } from '../src/servers/ChannelSidebar';
import { setVoiceFlags } from '../src/voice/actions';
import { VoicePanel } from '../src/voice/VoicePanel';
import { VoiceProvider } from '../src/voice/VoiceProvider';

const query = new URLSearchParams(location.search);
const serverId = query.get('server') ?? '';

function ServerPage({ first }: { first: ServerData }) {
  const navigate = useNavigate();
  const [serverData, setServerData] = useState(first);
  const [openChannel, setOpenChannel] = useState<ChannelItem | null>(null);
  const [columnShown, setColumnShown] = useState(true);
  const [settings, setSettings] = useState(0);
  useEffect(() => setVoiceFlags({ showSidebar: columnShown }), [columnShown]);
  const refresh = useCallback(async () => {
    const { server } = await call('getServerById', { serverId });
    if (server) setServerData(server);
  }, []);
  return (
    <div style={{ display: 'flex', height: '100vh' }}>
      <nav style={{ width: '4rem', flexShrink: 0, background: 'var(--primary-bg)' }} />
      {columnShown && (
        <div style={{ width: '16rem', flexShrink: 0, height: '100vh' }}>
          <ChannelSidebar
            serverData={serverData}
            openChannel={openChannel}
            onOpenChannel={setOpenChannel}
            onHide={() => setColumnShown(false)}
            onOpenSettings={() => setSettings((n) => n + 1)}
          />
        </div>
      )}
      <main data-testid="content" style={{ flex: 1, minWidth: 0, padding: 16, color: 'var(--secondary-text)' }}>
        <p>
          Açık kanal: <output data-testid="open-channel" data-id={openChannel?.id ?? ''}>{openChannel?.name ?? ''}</output>
        </p>
        <p>
          Ayarlar: <output data-testid="settings-opened">{settings}</output>
        </p>
        <button type="button" onClick={() => void refresh()}>Sunucuyu yenile</button>
        {!columnShown && <button type="button" onClick={() => setColumnShown(true)}>Kanal listesini göster</button>}
        <button type="button" onClick={() => navigate('/')}>Ana sayfa</button>
      </main>
    </div>
  );
}

function Where() {
  return <output data-testid="path" style={{ position: 'fixed', right: 0, bottom: 0 }}>{useLocation().pathname}</output>;
}

async function start() {
  const root = createRoot(document.getElementById('root')!);
  try {
    const session = await call('getSession', {});
    if (!session.currentUser) throw new Error('not signed in');
    const { server } = await call('getServerById', { serverId });
    if (!server) throw new Error(`server ${serverId} not readable`);
    root.render(
      <SessionProvider>
        <VoiceProvider>
          <MemoryRouter initialEntries={[`/server/${serverId}`]}>
            <Toaster position="top-center" toastOptions={{ duration: 60000 }} />
            <Routes>
              <Route path="/server/:id/*" element={<ServerPage first={server} />} />
              <Route path="*" element={<main style={{ padding: 16 }}>Ana sayfa</main>} />
            </Routes>
            <Where />
            <VoicePanel />
          </MemoryRouter>
        </VoiceProvider>
      </SessionProvider>,
    );
    document.documentElement.dataset.harness = 'ready';
  } catch (err) {
    document.documentElement.dataset.harness = 'failed';
    root.render(<pre data-testid="harness-error">{String((err as Error)?.message ?? err)}</pre>);
  }
}

void start();
