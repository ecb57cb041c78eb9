import { createContext, useContext, useEffect, useState, type ReactNode } from 'react';
import { useLocation } from 'react-router-dom';
import { useNotificationOpened } from '../notifications/opened';
import { clearFormErrors } from './formErrors';
import { Sidebar } from './Sidebar';
import { useSession } from './session';

// Compared exactly: "/LOGIN" is not in this list and shows the sidebar.
export const pathsWithoutSidebar = ['/login', '/signin', '/forgetPassword', '/terms', '/create_profile', '/auth/callback', '/reset-password'];

// A guarded screen the core let through (signed in; its profile may have failed to load) has
// the frame too, so its user can always reach Settings and sign out.
const GuardPassed = createContext<(passed: boolean) => void>(() => undefined);
export const useGuardPassed = () => useContext(GuardPassed);

export function AppLayout({ children }: { children: ReactNode }) {
  const [guardPassed, setGuardPassed] = useState(false);
  const { pathname } = useLocation();
  // The frame belongs to signed-in users with a profile: nobody else sees it, not even while
  // the guard is still deciding where they go.
  const { currentUser, userData } = useSession();
  const framed = Boolean(currentUser && (userData?.nickName || guardPassed)) && !pathsWithoutSidebar.includes(pathname);
  useEffect(() => clearFormErrors(), [pathname]);
  useNotificationOpened();
  useEffect(() => {
    const root = document.documentElement;
    const onMove = (e: PointerEvent) => {
      const w = window.innerWidth / 2;
      const h = window.innerHeight / 2;
      root.style.setProperty('--parallax-x', `${((e.clientX - w) / w) * 12}px`);
      root.style.setProperty('--parallax-y', `${((e.clientY - h) / h) * 12}px`);
    };
    window.addEventListener('pointermove', onMove, { passive: true });
    return () => window.removeEventListener('pointermove', onMove);
  }, []);
  return (
    <div className="app-layout" data-framed={framed}>
      {framed && <Sidebar />}
      <div className="app-screen">
        <GuardPassed.Provider value={setGuardPassed}>{children}</GuardPassed.Provider>
      </div>
    </div>
  );
}
