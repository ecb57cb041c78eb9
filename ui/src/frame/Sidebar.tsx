import { useState, type ReactNode } from 'react';
import { useLocation, useNavigate } from 'react-router-dom';
import { Bell, Home, MessageCircle, Search, Settings, UserPlus } from 'lucide-react';
import { fallbackAvatar } from './images';
import { OwnCard } from './OwnCard';
import { useSession } from './session';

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

export function Sidebar() {
  const { userData } = useSession();
  const [cardOpen, setCardOpen] = useState(false);
  const photo = (userData?.photoURL as string) || fallbackAvatar;
  return (
    <nav className="sidebar" data-testid="sidebar" data-card-open={cardOpen}>
      <SidebarEntry label="Profil" icon={<img className="sidebar-photo" src={photo} alt="" />} onClick={() => setCardOpen((o) => !o)} />
      <SidebarEntry target="/" label="Ana Sayfa" icon={<Home size={22} />} />
      <SidebarEntry target="/AddFriends" label="Arkadaş Ekle" icon={<UserPlus size={22} />} />
      <SidebarEntry target="/SearchServer" label="Sunucu Ara" icon={<Search size={22} />} />
      <SidebarEntry target="/DirectMessaging" label="Mesajlar" icon={<MessageCircle size={22} />} />
      <SidebarEntry label="Bildirimler" icon={<Bell size={22} />} />
      <div className="sidebar-divider" />
      <div className="sidebar-bottom">
        <SidebarEntry target="/Settings" label="Ayarlar" icon={<Settings size={22} />} />
      </div>
      <OwnCard open={cardOpen} />
    </nav>
  );
}
