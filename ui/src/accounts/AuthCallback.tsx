import { useEffect, useState } from 'react';
import { useLocation, useNavigate } from 'react-router-dom';
import { launchParam } from '../frame/launch';
import { useSession } from '../frame/session';
import './accounts.css';

type View = { kind: 'working' } | { kind: 'error'; text: string } | { kind: 'confirmed'; type: string };

// Where e-mail links and external sign-in land; decides again whenever the session changes.
export function AuthCallback() {
  const { currentUser, passwordRecovery } = useSession();
  const navigate = useNavigate();
  // A new key means another link arrived while this screen was open.
  const { key } = useLocation();
  const [view, setView] = useState<View>({ kind: 'working' });

  useEffect(() => {
    setView({ kind: 'working' });
    const code = launchParam('error_code');
    const description = launchParam('error_description');
    const type = launchParam('type');
    if (code || description) {
      setView({ kind: 'error', text: code === 'otp_expired' ? 'Bağlantının süresi dolmuş. Lütfen yeni bir doğrulama bağlantısı iste.' : description || 'Bağlantı geçersiz.' });
      return;
    }
    if (!currentUser) {
      // The fragment's session may still be on its way to the core.
      const pending = launchParam('access_token') !== null;
      if (pending) return;
      setView({
        kind: 'error',
        text: type === 'signup'
          ? 'Bağlantı geçersiz ya da daha önce kullanılmış. Hesabın zaten doğrulanmış olabilir — giriş yapmayı dene.'
          : 'Oturum açılamadı. Bağlantı geçersiz veya süresi dolmuş olabilir.',
      });
      return;
    }
    if (passwordRecovery || type === 'recovery') navigate('/reset-password', { replace: true });
    else if (type === 'signup' || type === 'email_change') setView({ kind: 'confirmed', type });
    else navigate('/', { replace: true });
  }, [currentUser, passwordRecovery, navigate, key]);

  const name = currentUser?.displayName || '';
  return (
    <main className="background account-screen" data-screen="AuthCallback">
      <div className="account-card callback-card" data-view={view.kind}>
        {view.kind === 'working' && <p>Giriş yapılıyor…</p>}
        {view.kind === 'error' && (
          <>
            <div className="mark mark-error">✕</div>
            <h1>Bağlantı doğrulanamadı</h1>
            <p>{view.text}</p>
            <button type="button" className="primary" onClick={() => navigate('/login', { replace: true })}>
              Giriş sayfasına dön
            </button>
          </>
        )}
        {view.kind === 'confirmed' && (
          <>
            <div className="mark mark-ok">✓</div>
            <h1>{view.type === 'email_change' ? 'E-posta adresin güncellendi' : 'E-postan doğrulandı'}</h1>
            <p>Hoş geldin{name ? `, ${name}` : ''}!</p>
            <p>{currentUser?.email}</p>
            <button type="button" className="primary" onClick={() => navigate('/', { replace: true })}>
              Corvel'e devam et
            </button>
          </>
        )}
      </div>
    </main>
  );
}
