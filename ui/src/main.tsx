import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { BrowserRouter } from 'react-router-dom';
import { Toaster } from 'react-hot-toast';
import './frame/tokens.css';
import './frame/frame.css';
import { call } from './bridge/bridge';
import { AppLayout } from './frame/AppLayout';
import { ErrorBoundary } from './frame/ErrorBoundary';
import { AppRoutes, preloadScreens } from './frame/routes';
import { SessionProvider } from './frame/session';
import { VoiceProvider } from './voice/VoiceProvider';
import { VoicePanel } from './voice/VoicePanel';
import { LinkHandoff, takeLinkSession } from './frame/launch';
import { startEarly, startRendering } from './frame/startup';

// Tokens in the address (a link or external sign-in came back): hand them to the core and take
// them out of the address bar. Otherwise the first screen's answers are asked for now and the
// first render waits a moment for them, so it draws the screen rather than a spinner first.
let early = Promise.resolve();
if (takeLinkSession()) history.replaceState(history.state, '', window.location.pathname + window.location.search);
else early = Promise.race([startEarly(window.location.pathname), new Promise<void>((r) => setTimeout(r, 400))]);

// The presence heartbeat also beats when the window comes back into view or focus.
const reportActivity = (kind: string) => () => {
  call('reportActivity', { kind }).catch(() => undefined);
};
window.addEventListener('focus', reportActivity('focus'));
// The core's version on the root element shows the bridge answered (tests read it).
call('ping', { text: 'start' })
  .then((pong) => (document.documentElement.dataset.coreVersion = pong.version))
  .catch((err: Error) => console.warn('bridge:', err.message));
document.addEventListener('visibilitychange', reportActivity('visibility'));

const render = () => createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <ErrorBoundary>
      <SessionProvider>
        <VoiceProvider>
          <BrowserRouter>
            <Toaster
              position="top-center"
              toastOptions={{ success: { duration: 2000 }, error: { duration: 4000 }, blank: { duration: 4000 } }}
            />
            <LinkHandoff />
            <AppLayout>
              <AppRoutes />
            </AppLayout>
            <VoicePanel />
          </BrowserRouter>
        </VoiceProvider>
      </SessionProvider>
    </ErrorBoundary>
  </StrictMode>,
);
void early.then(() => {
  startRendering();
  render();
  // The other screens' code, well after the first screen is drawn and when the page is idle
  // (a browser without idle callbacks: at once).
  const idle = window.requestIdleCallback ?? ((f: () => void) => setTimeout(f, 0));
  setTimeout(() => idle(preloadScreens, { timeout: 3000 }), 1000);
});
