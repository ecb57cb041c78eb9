import { fallbackAvatar } from './images';
import { Dialog } from './overlay';
import { useSession } from './session';
import type { UserRecord } from '../bridge/api.gen';

// The sidebar's own profile card (its full version comes with the profile screens).
export function OwnCard({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const { userData } = useSession();
  const u: Partial<UserRecord> = userData ?? {};
  const joined = u.createdDate ? new Date(u.createdDate).toLocaleDateString('tr-TR') : '';
  return (
    <Dialog open={open} onOpenChange={onOpenChange} backdrop={false} className="own-card" testId="own-card"
      titleClassName="visually-hidden" title="Profil kartı">
      {u.profileBannerUrl ? <img className="own-card-banner" src={u.profileBannerUrl} alt="" /> : <div className="own-card-banner" />}
      <img className="own-card-photo" src={u.photoURL || fallbackAvatar} alt="" />
      <div className="own-card-body" tabIndex={-1}>
        <div className="own-card-name" dir="auto">{u.nickName}</div>
        {u.friendshipID && <div className="expanded-text">#{u.friendshipID}</div>}
        {joined && <div className="own-card-line">{joined}</div>}
        {u.about && <p className="own-card-about" dir="auto">{u.about}</p>}
      </div>
    </Dialog>
  );
}
