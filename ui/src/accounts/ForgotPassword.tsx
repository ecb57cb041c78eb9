import { useState, type FormEvent } from 'react';
import { useNavigate } from 'react-router-dom';
import toast from 'react-hot-toast';
import { call } from '../bridge/bridge';
import { useSubmit } from '../frame/submit';
import './accounts.css';

export function ForgotPassword() {
  const navigate = useNavigate();
  const [email, setEmail] = useState('');
  const { busy: sending, run } = useSubmit();
  const [sentTo, setSentTo] = useState<string | null>(null);

  function submit(e: FormEvent) {
    e.preventDefault();
    void run(async () => {
      await call('requestPasswordReset', { email });
      toast.success('Şifre sıfırlama bağlantısı gönderildi!');
      setSentTo(email);
    });
  }

  return (
    <main className="account-screen plain-screen" data-screen="ForgotPassword">
      {sentTo === null ? (
        <form className="account-card" onSubmit={submit}>
          <h1>Şifremi Unuttum</h1>
          <label>
            Email Address
            <input type="email" value={email} onChange={(e) => setEmail(e.target.value)} autoComplete="email" required />
          </label>
          <button type="submit" className="primary" disabled={sending}>
            {sending ? 'Gönderiliyor…' : 'Bağlantı Gönder'}
          </button>
          <button type="button" className="secondary" onClick={() => navigate('/login')}>
            İptal
          </button>
        </form>
      ) : (
        <div className="account-card">
          <h1>E-postanı kontrol et</h1>
          <p>
            <strong>{sentTo}</strong> adresine bir şifre sıfırlama bağlantısı gönderdik. Bağlantı kısa süre içinde geçerliliğini yitirir.
          </p>
          <button type="button" className="primary" onClick={() => navigate('/login')}>
            Giriş sayfasına dön
          </button>
        </div>
      )}
    </main>
  );
}
