// Widgets on their own page, for the browser suite: ?status= sets what they are given.
import { useState } from 'react';
import { createRoot } from 'react-dom/client';
import '../src/frame/tokens.css';
import { StatusBadge } from '../src/profiles/StatusBadge';
import { StatusMenu } from '../src/profiles/StatusMenu';

function Harness() {
  const [status] = useState(new URLSearchParams(location.search).get('status') ?? '');
  const [chosen, setChosen] = useState('');
  return (
    <main style={{ padding: 24, display: 'flex', flexDirection: 'column', gap: 16, alignItems: 'flex-start' }}>
      <div data-testid="menu">
        <StatusMenu status={status} onChange={setChosen} />
      </div>
      <output data-testid="chosen">{chosen}</output>
      <div data-testid="badge">
        <StatusBadge status={status} />
      </div>
      <p data-testid="outside">outside</p>
    </main>
  );
}

createRoot(document.getElementById('root')!).render(<Harness />);
