import { useState, type FormEvent } from 'react';
import { useNavigate } from 'react-router-dom';
import toast from 'react-hot-toast';
import { call } from '../bridge/bridge';
import { useSubmit } from '../frame/submit';
import { useSession } from '../frame/session';
import { PasswordInput } from './PasswordInput';
import './accounts.css';
import { formError } from '../frame/formErrors';

export function ResetPassword() {
  const { currentUser } = useSession();
  const navigate = useNavigate();
  const [password, setPassword] = useState('');
  const [again, setAgain] = useState('');
  const [shown, setShown] = useState(false);
  const { busy: saving, run } = useSubmit();

  if (!currentUser)
    return (
      <main className="background account-screen" data-screen="ResetPassword">
        <div className="account-card" data-view="invalid">
          <h1>Bağlantı geçersiz</h1>
          <p>Şifre sıfırlama bağlantısı süresi dolmuş ya da hiç açılmamış.</p>
          <button type="button" className="primary" onClick={() => navigate('/forgetPassword', { replace: true })}>
            Yeni bağlantı iste
          </button>
        </div>
      </main>
    );

  function submit(e: FormEvent) {
    e.preventDefault();
    if (saving) return;
    if (password.length < 6) return void formError('Şifre en az 6 karakter olmalı.');
    if (password !== again) return void formError('Şifreler eşleşmiyor.');
    void run(async () => {
      await call('updatePassword', { password });
      await call('clearPasswordRecovery', {});
      toast.success('Şifren güncellendi. Yeni şifrenle giriş yap.');
      await call('signOut', {});
      navigate('/login', { replace: true });
    });
  }

  return (
    <main className="background account-screen" data-screen="ResetPassword">
      <form className="account-card" onSubmit={submit}>
        <h1>Yeni Şifre Belirle</h1>
        <PasswordInput label="Yeni şifre" value={password} onChange={setPassword} autoComplete="new-password" shown={shown} onToggle={() => setShown((s) => !s)} />
        <PasswordInput label="Yeni şifre (tekrar)" value={again} onChange={setAgain} autoComplete="new-password" shown={shown} withEye={false} />
        <button type="submit" className="primary" disabled={saving}>
          {saving ? 'Kaydediliyor…' : 'Şifreyi Kaydet'}
        </button>
      </form>
    </main>
  );
}
