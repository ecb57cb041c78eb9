// The page's view of the session the core keeps: read once, then followed through updates.
import { createContext, useContext, useEffect, useState, type ReactNode } from 'react';
import { BridgeError, call, onUpdate } from '../bridge/bridge';
import type { AccountUser, UserRecord } from '../bridge/api.gen';
import { earlySession } from './startup';

export interface SessionView {
  currentUser: AccountUser | null;
  userData: UserRecord | null;
  loading: boolean;
  passwordRecovery: boolean;
}

const initial: SessionView = { currentUser: null, userData: null, loading: true, passwordRecovery: false };
const SessionContext = createContext<SessionView>(initial);

export function useSession(): SessionView {
  return useContext(SessionContext);
}

function normalise(s: Partial<SessionView>): SessionView {
  return {
    currentUser: s.currentUser ?? null,
    userData: s.userData ?? null,
    loading: Boolean(s.loading),
    passwordRecovery: Boolean(s.passwordRecovery),
  };
}

export function SessionProvider({ children }: { children: ReactNode }) {
  // Asked before the first render when the page started (startup.ts); its version tells whether
  // an update came between that render and this provider listening.
  const [early] = useState(earlySession);
  const [session, setSession] = useState<SessionView>(() => (early ? normalise(early.value) : initial));
  const [unreachable, setUnreachable] = useState(false);
  useEffect(() => {
    let live = true;
    const stop = onUpdate((u) => {
      if (u['@type'] === 'updateSession' && live) setSession(normalise(u));
    });
    if (early) {
      const now = earlySession();
      if (now && now.version !== early.version) setSession(normalise(now.value));
    } else
      call('getSession', {})
        .then((s) => live && setSession(normalise(s)))
        .catch((err) => {
          if (!live) return;
          setUnreachable(err instanceof BridgeError && err.transport);
          setSession({ ...initial, loading: false });
        });
    return () => {
      live = false;
      stop();
    };
  }, [early]);
  if (session.loading) return <LoadingView />;
  if (unreachable) return <UnreachableView />;
  return <SessionContext.Provider value={session}>{children}</SessionContext.Provider>;
}

function LoadingView() {
  return (
    <div className="loading-view" data-testid="loading-view">
      <span className="loading-spinner" />
      <span>Loading Corvel…</span>
    </div>
  );
}

// In a browser, the page reaches the core only when opened from the address the core printed
// (its ?token= lets the page in); without it every action would fail.
function UnreachableView() {
  return (
    <main className="loading-view unreachable-view" data-testid="unreachable-view">
      <h1>Corvel'e bağlanılamadı</h1>
      <p>
        Bu sayfa, Corvel başlarken yazdığı adresten (sonu <code>?token=…</code> ile biten) açılmalı. O adresi
        tarayıcına yapıştır; Corvel kapandıysa yeniden başlat.
      </p>
    </main>
  );
}
