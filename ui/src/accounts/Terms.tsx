import { ArrowLeft } from 'lucide-react';
import { useLocation, useNavigate } from 'react-router-dom';
import './accounts.css';

export function Terms() {
  const navigate = useNavigate();
  const location = useLocation();
  // Back where the reader came from (the sign-up form keeps what it held); opened directly,
  // back to sign-up.
  const back = () => (location.key !== 'default' ? navigate(-1) : navigate('/signin'));
  return (
    <main className="background account-screen" data-screen="Terms">
      <div className="account-card">
        <button type="button" className="account-back" onClick={back}>
          <ArrowLeft size={16} /> Back
        </button>
        <h1>Terms &amp; Conditions</h1>
      </div>
    </main>
  );
}
