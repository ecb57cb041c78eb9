import { fallbackAvatar } from './images';
import { useSession } from './session';
import type { UserRecord } from '../bridge/api.gen';

// The sidebar's own profile card (its full version comes with the profile screens).
export function OwnCard({ open }: { open: boolean }) {
  const { userData } = useSession();
  const u: Partial<UserRecord> = userData ?? {};
  const joined = u.createdDate ? new Date(u.createdDate).toLocaleDateString('tr-TR') : '';
  return (
    <aside className="own-card" data-testid="own-card" data-open={open} aria-hidden={!open}>
      <div className="own-card-banner" style={u.profileBannerUrl ? { backgroundImage: `url(${u.profileBannerUrl})` } : undefined} />
      <img className="own-card-photo" src={u.photoURL || fallbackAvatar} alt="" />
      <div className="own-card-body">
        <div className="own-card-name">{u.nickName}</div>
        {u.friendshipID && <div className="expanded-text">#{u.friendshipID}</div>}
        {joined && <div className="own-card-line">{joined}</div>}
        {u.about && <p className="own-card-about">{u.about}</p>}
      </div>
    </aside>
  );
}
