import type { ReactNode } from 'react';
import { useLocation, useNavigate } from 'react-router-dom';

interface EntryProps {
  target?: string;
  label: string;
  icon: ReactNode;
  badge?: number;
  onClick?: () => void;
}

// A 48 × 48 button; active when the path equals its target exactly.
export function SidebarEntry({ target, label, icon, badge = 0, onClick }: EntryProps) {
  const location = useLocation();
  const navigate = useNavigate();
  const active = target !== undefined && location.pathname === target;
  return (
    <div className="sidebar-entry">
      <button
        type="button"
        aria-label={label}
        className={active ? 'icon hovered-icon' : 'icon'}
        data-active={active}
        onClick={onClick ?? (() => target && navigate(target))}
      >
        {icon}
        {badge > 0 && <span className="badge">{badge > 9 ? '9+' : badge}</span>}
      </button>
      <span className="sidebar-tooltip" role="tooltip">
        {label}
      </span>
    </div>
  );
}
