import { useState, type FormEvent } from 'react';
import { useNavigate } from 'react-router-dom';
import toast from 'react-hot-toast';
import { call } from '../bridge/bridge';
import { unexpectedError, unreachable } from './messages';
import './accounts.css';

export function ForgotPassword() {
  const navigate = useNavigate();
  const [email, setEmail] = useState('');
  const [sending, setSending] = useState(false);
  const [sentTo, setSentTo] = useState<string | null>(null);

  async function submit(e: FormEvent) {
    e.preventDefault();
    if (sending) return;
    setSending(true);
    try {
      const r = await call('requestPasswordReset', { email });
      if (!r.ok) {
        toast.error(r.error ?? unexpectedError);
      } else {
        toast.success('Şifre sıfırlama bağlantısı gönderildi!');
        setSentTo(email);
      }
    } catch {
      toast.error(unreachable);
    } finally {
      setSending(false);
    }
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
