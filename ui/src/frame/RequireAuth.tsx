import { useEffect, useState, type ReactNode } from 'react';
import { Navigate, useLocation } from 'react-router-dom';
import { call } from '../bridge/bridge';
import { useGuardPassed } from './AppLayout';
import { useSession } from './session';
import { earlyDecision } from './startup';

type Decision = { action: string; to?: string; from?: string };

// The core decides (session state, recovery, unfinished profile); the page follows.
export function RequireAuth({ children, requireProfile = true }: { children: ReactNode; requireProfile?: boolean }) {
  const session = useSession();
  const location = useLocation();
  const [decision, setDecision] = useState<Decision | null>(() => earlyDecision(location.pathname, requireProfile) ?? null);
  const setGuardPassed = useGuardPassed();
  const passed = decision?.action === 'show' && requireProfile;
  useEffect(() => {
    setGuardPassed(passed);
    return () => setGuardPassed(false);
  }, [passed, setGuardPassed]);
  useEffect(() => {
    // Decided before the first render, and the session has not changed since.
    const early = earlyDecision(location.pathname, requireProfile);
    if (early) {
      setDecision(early);
      return;
    }
    let live = true;
    call('requireAuth', { path: location.pathname, requireProfile })
      .then((d) => live && setDecision(d))
      .catch(() => live && setDecision({ action: 'redirect', to: '/login', from: location.pathname }));
    return () => {
      live = false;
    };
  }, [session, location.pathname, requireProfile]);
  if (!decision || decision.action === 'wait') return null;
  if (decision.action === 'redirect' && decision.to)
    return <Navigate to={decision.to} replace state={decision.from ? { from: decision.from } : undefined} />;
  return <>{children}</>;
}
