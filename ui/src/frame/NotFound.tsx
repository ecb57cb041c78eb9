import { useNavigate } from 'react-router-dom';

export function NotFound() {
  const navigate = useNavigate();
  return (
    <main className="background not-found" data-screen="NotFound">
      <div className="not-found-code">404</div>
      <p>Aradığın sayfa bulunamadı.</p>
      <button type="button" onClick={() => navigate('/')}>
        Ana Sayfaya Dön
      </button>
    </main>
  );
}
