import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './frame/tokens.css';
import './frame/placeholder.css';
import { Placeholder } from './frame/Placeholder';
import { call } from './bridge/bridge';

// The presence heartbeat also beats when the window comes back into view or focus.
const reportActivity = (kind: string) => () => {
  call('reportActivity', { kind }).catch(() => undefined);
};
window.addEventListener('focus', reportActivity('focus'));
document.addEventListener('visibilitychange', reportActivity('visibility'));

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <Placeholder />
  </StrictMode>,
);
