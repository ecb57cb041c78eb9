import { useEffect, type ReactNode } from 'react';
import { useLocation } from 'react-router-dom';
import { Sidebar } from './Sidebar';

// Compared exactly: "/LOGIN" is not in this list and shows the sidebar.
export const pathsWithoutSidebar = ['/login', '/signin', '/forgetPassword', '/terms', '/create_profile', '/auth/callback', '/reset-password'];

export function AppLayout({ children }: { children: ReactNode }) {
  const { pathname } = useLocation();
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
    <div className="app-layout">
      {!pathsWithoutSidebar.includes(pathname) && <Sidebar />}
      <div className="app-screen">{children}</div>
    </div>
  );
}
