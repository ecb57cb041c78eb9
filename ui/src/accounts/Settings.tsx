import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { AlertTriangle, Loader2, Pencil, Power, Trash2 } from 'lucide-react';
import toast from 'react-hot-toast';
import { call } from '../bridge/bridge';
import { Dialog } from '../frame/overlay';
import { fallbackAvatar } from '../frame/images';
import { useSession } from '../frame/session';
import './settings.css';
import type { UserRecord } from '../bridge/api.gen';
import { formError } from '../frame/formErrors';

export function Settings() {
  const { currentUser, userData } = useSession();
  const navigate = useNavigate();
  const [confirming, setConfirming] = useState(false);
  const [deleting, setDeleting] = useState(false);
  // A deleted account signs out too; then this screen goes to sign-up, not to sign-in.
  const deleted = useRef(false);

  useEffect(() => {
    if (!currentUser && !deleted.current) navigate('/login');
  }, [currentUser, navigate]);

  const u: Partial<UserRecord> = userData ?? {};
  const nameLine = u.nickName || `${u.name ?? ''} ${u.surname ?? ''}`;

  async function signOut() {
    await call('signOut', {}).catch(() => undefined);
    navigate('/login');
  }

  async function remove() {
    setDeleting(true);
    deleted.current = true;
    // A refusal's message is its reason.
    const reason = await call('deleteAccount', {}).then(() => null, (err: Error) => err.message || 'unknown');
    setDeleting(false);
    setConfirming(false);
    deleted.current = reason === null;
    if (reason === null) {
      toast.success('Hesabınız silindi.');
      navigate('/signin');
    } else if (reason === 'auth/requires-recent-login') {
      formError('Güvenlik için lütfen çıkış yapıp tekrar giriş yapın, sonra tekrar deneyin.');
    } else {
      formError('Hesap silinemedi. Lütfen tekrar deneyin.');
    }
  }

  return (
    <main className="background settings-screen custom-scrollbar" data-screen="Settings">
      <div className="settings-column">
        <h1>Ayarlar</h1>
        <section className="settings-card">
          <h2>Profil</h2>
          <div className="settings-profile">
            <img className="settings-photo" src={u.photoURL || fallbackAvatar} alt="" />
            <div className="settings-identity">
              <div className="settings-name" data-testid="settings-name">{nameLine}</div>
              <div>{u.email}</div>
              <div>#{u.friendshipID}</div>
            </div>
          </div>
          <button type="button" className="settings-edit" onClick={() => navigate('/ProfileSettings')}>
            <Pencil size={16} /> Profili Düzenle
          </button>
        </section>
        <section className="settings-card">
          <h2>Hesap</h2>
          <div className="settings-actions">
            <button type="button" className="danger-solid" onClick={signOut}>
              <Power size={16} /> Çıkış Yap
            </button>
            <button type="button" className="danger-outline" onClick={() => setConfirming(true)}>
              <Trash2 size={16} /> Hesabı Sil
            </button>
          </div>
        </section>
      </div>
      <Dialog
        open={confirming}
        onOpenChange={setConfirming}
        dismissable={!deleting}
        title={
          <>
            <span className="dialog-mark">
              <AlertTriangle size={24} />
            </span>
            Hesabı silmek istediğinizden emin misiniz?
          </>
        }
        description={
          <p>
            Bu işlem <strong className="danger-text">geri alınamaz</strong>. Hesabınız ve tüm verileriniz kalıcı olarak silinecek.
          </p>
        }
      >
        <div className="dialog-buttons">
          <button type="button" className="dialog-cancel" disabled={deleting} onClick={() => setConfirming(false)}>
            Vazgeç
          </button>
          <button type="button" className="danger-solid" disabled={deleting} onClick={remove}>
            {deleting ? (
              <>
                <Loader2 size={16} className="spin" /> Siliniyor...
              </>
            ) : (
              <>
                <Trash2 size={16} /> Evet, Sil
              </>
            )}
          </button>
        </div>
      </Dialog>
    </main>
  );
}
