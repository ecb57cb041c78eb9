import { useEffect, useState, type FormEvent } from 'react';
import { Link, useLocation, useNavigate } from 'react-router-dom';
import { call } from '../bridge/bridge';
import { unexpectedError } from './messages';
import { errorText, useSubmit } from '../frame/submit';
import { useSession } from '../frame/session';
import { PasswordInput } from './PasswordInput';
import './accounts.css';
import { formError } from '../frame/formErrors';

export function SignIn() {
  const { currentUser } = useSession();
  const navigate = useNavigate();
  const location = useLocation();
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [remember, setRemember] = useState(true);
  const { busy: signingIn, run, stillShown } = useSubmit();
  const [googleBusy, setGoogleBusy] = useState(false);
  const busy = signingIn || googleBusy;

  // A session appearing while this screen shows is how a sign-in leaves it.
  useEffect(() => {
    if (!currentUser) return;
    const from = (location.state as { from?: string } | null)?.from;
    navigate(from || '/', { replace: true });
  }, [currentUser, location.state, navigate]);

  function submit(e: FormEvent) {
    e.preventDefault();
    if (googleBusy) return;
    // Success shows as the session appearing (above); a refusal as its text.
    void run(async () => {
      await call('signInWithEmail', { email, password });
    });
  }

  async function google() {
    if (busy) return;
    setGoogleBusy(true);
    try {
      const r = await call('signInWithGoogle', {});
      if (!stillShown()) return; // the user went elsewhere meanwhile
      if (!r.url) throw new Error(unexpectedError);
      window.location.assign(r.url);
      // The desktop window hands the address to the system browser and stays here; the sign-in
      // comes back through the link receiver, so the button must not stay dead.
      setTimeout(() => setGoogleBusy(false), 3000);
    } catch (err) {
      if (!stillShown()) return;
      setGoogleBusy(false);
      formError(errorText(err));
    }
  }

  return (
    <main className="background account-screen" data-screen="SignIn">
      <form className="account-card" onSubmit={submit}>
        <h1>Welcome to CORVEL</h1>
        <label>
          Email
          <input type="email" value={email} onChange={(e) => setEmail(e.target.value)} autoComplete="email" required />
        </label>
        <PasswordInput label="Password" value={password} onChange={setPassword} autoComplete="current-password" />
        <div className="account-row">
          <label className="check">
            <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} /> Remember me
          </label>
          <Link to="/forgetPassword">Forgot password?</Link>
        </div>
        <button type="submit" className="primary" disabled={busy}>
          {busy ? 'Logging in…' : 'Log in'}
        </button>
        <div className="divider">Or continue with</div>
        <button type="button" className="secondary" onClick={google} disabled={busy}>
          <span className="google-mark" aria-hidden>G</span> Sign in with Google
        </button>
        <p className="account-foot">
          Not a member? <Link to="/signin">Register Now</Link>
        </p>
      </form>
    </main>
  );
}
