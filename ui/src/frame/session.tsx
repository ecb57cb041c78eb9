// The page's view of the session the core keeps: read once, then followed through updates.
import { createContext, useContext, useEffect, useState, type ReactNode } from 'react';
import { call, onUpdate } from '../bridge/bridge';
import type { AccountUser, UserRecord } from '../bridge/api.gen';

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
  const [session, setSession] = useState<SessionView>(initial);
  useEffect(() => {
    let live = true;
    const stop = onUpdate((u) => {
      if (u['@type'] === 'updateSession' && live) setSession(normalise(u));
    });
    call('getSession', {})
      .then((s) => live && setSession(normalise(s)))
      .catch(() => live && setSession({ ...initial, loading: false }));
    return () => {
      live = false;
      stop();
    };
  }, []);
  if (session.loading) return <LoadingView />;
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
