// A call participant whose page is test-support/voice-panel.html (the voice panel and screen
// area drawn from the sources, as its core's media engine) instead of the packed app page.
import { bridgeCall } from './bridge.mjs';
import { startServerWidgets } from './server-widgets.mjs';
import { serverAccount, startServe, stopProcess } from './stack.mjs';
import { voiceControl } from './voice.mjs';

// Resolves once the page has attached itself as the core's media engine.
function attachedAsEngine(page) {
  return new Promise((ok) => {
    page.on('websocket', (ws) => {
      let extra = null;
      ws.on('framesent', ({ payload }) => {
        const m = JSON.parse(String(payload));
        if (m['@type'] === 'attachVoiceMedia') extra = m['@extra'];
      });
      ws.on('framereceived', ({ payload }) => {
        const m = JSON.parse(String(payload));
        if (extra !== null && m['@extra'] === extra && m['@type'] === 'listening') ok();
      });
    });
  });
}

export async function startPanelParticipant(server, browser, nickname, viewport = { width: 1280, height: 800 }) {
  const serve = await startServe(server.url);
  const account = await serverAccount(server.url, nickname);
  const signIn = await bridgeCall(serve, 'signInWithEmail', { email: account.email, password: 'secret-pass-1' });
  if (signIn['@type'] !== 'authResult') throw new Error(`sign-in: ${JSON.stringify(signIn)}`);
  const control = await voiceControl(serve);
  const site = await startServerWidgets(serve);
  const context = await browser.newContext({ viewport });
  const errors = [];
  const participant = {
    nickname, serve, account, control, context, errors, page: null,
    // Opens the panel page on `path` (a fresh page; the previous one is closed).
    async open(path) {
      await participant.page?.close();
      const page = await context.newPage();
      page.on('pageerror', (e) => errors.push(String(e)));
      page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
      const attached = attachedAsEngine(page);
      await page.goto(`${site.origin}/test-support/voice-panel.html?${new URLSearchParams({ path })}`);
      await attached;
      participant.page = page;
      return page;
    },
    async stop() {
      control.close();
      await context.close().catch(() => undefined);
      await site.close();
      await stopProcess(serve.child);
    },
  };
  return participant;
}
