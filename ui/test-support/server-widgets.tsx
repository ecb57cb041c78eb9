// The server widgets on a page of their own, talking to the real core through the bridge:
// ?email= signs that account in (password "secret-pass-1"), ?server= is the server shown and
// ?widget= is "roles" or "members". The server is read again whenever a widget asks; "Bileşeni
// kapat" unmounts the widget, for what arrives after it went.
import { useCallback, useRef, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { MemoryRouter } from 'react-router-dom';
import { Toaster } from 'react-hot-toast';
import '../src/frame/tokens.css';
import { call } from '../src/bridge/bridge';
import type { ServerData } from '../src/bridge/api.gen';
import { SessionProvider } from '../src/frame/session';
import { MemberList } from '../src/servers/MemberList';
import { RoleEditor } from '../src/servers/RoleEditor';

const query = new URLSearchParams(location.search);
const email = query.get('email') ?? '';
const serverId = query.get('server') ?? '';
const widget = query.get('widget') ?? 'members';

declare global {
  interface Window {
    harness: { refreshes: number; uid: string };
  }
}

function Harness({ first, uid }: { first: ServerData; uid: string }) {
  const [serverData, setServerData] = useState(first);
  const [refreshes, setRefreshes] = useState(0);
  const [shown, setShown] = useState(true);
  const [open, setOpen] = useState(true);
  const count = useRef(0);
  const refresh = useCallback(async () => {
    const { server } = await call('getServerById', { serverId });
    if (server) setServerData(server);
    window.harness.refreshes = ++count.current;
    setRefreshes(count.current);
  }, []);
  const controls = (
    <div style={{ display: 'flex', gap: 8, padding: 8 }}>
      <output data-testid="refreshes">{refreshes}</output>
      <button type="button" onClick={() => void refresh()}>Sunucuyu yenile</button>
      {widget === 'members' && !shown && <button type="button" onClick={() => setShown(true)}>Üye listesini göster</button>}
      {open && <button type="button" onClick={() => setOpen(false)}>Bileşeni kapat</button>}
    </div>
  );
  if (widget === 'roles')
    return (
      <main style={{ width: 440, padding: 16 }}>
        {controls}
        {open && <RoleEditor serverData={serverData} onChange={refresh} />}
      </main>
    );
  return (
    <div style={{ display: 'flex', height: '100vh' }}>
      <main style={{ flex: 1, minWidth: 0 }}>{controls}</main>
      {open && <MemberList serverData={serverData} currentUid={uid} onRefresh={refresh} shown={shown} onHide={() => setShown(false)} />}
    </div>
  );
}

async function start() {
  const root = createRoot(document.getElementById('root')!);
  try {
    const before = await call('getSession', {});
    if (before.currentUser?.email !== email) {
      await call('signOut', {});
      await call('signInWithEmail', { email, password: 'secret-pass-1' });
    }
    const uid = (await call('getSession', {})).currentUser?.uid ?? '';
    const { server } = await call('getServerById', { serverId });
    if (!uid || !server) throw new Error(`not ready: uid ${uid}, server ${server ? 'read' : 'missing'}`);
    window.harness = { refreshes: 0, uid };
    root.render(
      <MemoryRouter>
        <SessionProvider>
          <Toaster position="top-center" toastOptions={{ error: { duration: 60000 } }} />
          <Harness first={server} uid={uid} />
        </SessionProvider>
      </MemoryRouter>,
    );
    document.documentElement.dataset.harness = 'ready';
  } catch (err) {
    document.documentElement.dataset.harness = 'failed';
    root.render(<pre data-testid="harness-error">{String((err as Error)?.message ?? err)}</pre>);
  }
}

void start();
