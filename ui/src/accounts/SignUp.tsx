import { useEffect, useState, type FormEvent } from 'react';
import { Link, useNavigate } from 'react-router-dom';
import toast from 'react-hot-toast';
import { call } from '../bridge/bridge';
import { useSubmit } from '../frame/submit';
import { PasswordInput } from './PasswordInput';
import { checkSignUp } from './signUpRules';
import './accounts.css';
import { formError } from '../frame/formErrors';

type Form = { name: string; surname: string; birthdate: string; email: string; password: string; confirm: string; agreed: boolean };
const empty: Form = { name: '', surname: '', birthdate: '', email: '', password: '', confirm: '', agreed: false };
// What the form held when the terms were opened; kept in memory only (it holds the password).
let draft: Form | null = null;

export function SignUp() {
  const navigate = useNavigate();
  const [form, setForm] = useState<Form>(() => draft ?? empty);
  // Taken once: the draft is for the return from the terms, not for any later visit.
  useEffect(() => {
    draft = null;
  }, []);
  const { busy, run } = useSubmit();
  const set = (key: keyof typeof form) => (value: string | boolean) => setForm((f) => ({ ...f, [key]: value }));

  function submit(e: FormEvent) {
    e.preventDefault();
    if (busy) return;
    const problem = checkSignUp(form);
    if (problem) {
      formError(problem);
      return;
    }
    void run(async () => {
      const r = await call('signUpWithEmail', {
        name: form.name, surname: form.surname, email: form.email, password: form.password, birthdate: form.birthdate,
      });
      if (r.needsConfirmation) {
        toast.success('Kayıt başarılı! E-postandaki doğrulama bağlantısına tıkla.');
        navigate('/login');
      } else {
        toast.success('Kayıt başarılı!');
        navigate('/', { replace: true });
      }
    });
  }

  return (
    <main className="background account-screen" data-screen="SignUp">
      <form className="account-card" onSubmit={submit}>
        <h1>Create New Account</h1>
        <div className="account-pair">
          <label>
            Name
            <input type="text" value={form.name} onChange={(e) => set('name')(e.target.value)} required />
          </label>
          <label>
            Surname
            <input type="text" value={form.surname} onChange={(e) => set('surname')(e.target.value)} required />
          </label>
        </div>
        <label>
          Birthdate
          <input type="date" value={form.birthdate} onChange={(e) => set('birthdate')(e.target.value)} required />
        </label>
        <label>
          Email
          <input type="email" value={form.email} onChange={(e) => set('email')(e.target.value)} autoComplete="email" required />
        </label>
        <PasswordInput label="Password" value={form.password} onChange={set('password')} autoComplete="new-password" />
        <PasswordInput label="Confirm Password" value={form.confirm} onChange={set('confirm')} autoComplete="new-password" />
        <label className="check">
          <input type="checkbox" checked={form.agreed} onChange={(e) => set('agreed')(e.target.checked)} />
          <span>
            I agree to the{' '}
            <Link to="/terms" onClick={(e) => {
              // Only when this tab goes to the terms (a modified click opens another tab).
              if (e.button === 0 && !e.metaKey && !e.ctrlKey && !e.shiftKey && !e.altKey) draft = form;
            }}>
              Terms &amp; Conditions
            </Link>
          </span>
        </label>
        <button type="submit" className="primary" disabled={busy}>
          {busy ? 'Creating…' : 'Create Account'}
        </button>
        <p className="account-foot">
          Already have an account? <Link to="/login">Log In</Link>
        </p>
      </form>
    </main>
  );
}
