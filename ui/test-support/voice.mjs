// Helpers for the voice suite: one participant is its own core (`corvel --serve`) on the shared
// corvel-server, the app page in Chromium as that core's media engine, and a bridge socket of
// the test that drives the session and follows its state.
import { bridgeCall, openBridge } from './bridge.mjs';
import { serverAccount, startServe, stopProcess } from './stack.mjs';

// Chromium with a fake microphone (a beeping tone), a fake screen, permission prompts granted,
// sound allowed to start without a click, and real host addresses in candidates.
export const mediaArgs = [
  '--use-fake-ui-for-media-stream',
  '--use-fake-device-for-media-stream',
  '--auto-select-desktop-capture-source=Entire screen',
  '--autoplay-policy=no-user-gesture-required',
  '--disable-features=WebRtcHideLocalIpsWithMdns',
];

// The test's own page of a core: requests with their answers, and the latest voice state with a
// way to wait for one that satisfies a condition.
export async function voiceControl(serve) {
  const bridge = await openBridge(serve);
  if (bridge.refused) throw new Error('the bridge refused the test socket');
  let extra = 0;
  let state = null;
  const pending = new Map();
  const waiters = new Set();
  bridge.ws.on('message', (d) => {
    const m = JSON.parse(String(d));
    if (typeof m['@extra'] === 'number') {
      pending.get(m['@extra'])?.(m);
      pending.delete(m['@extra']);
    } else if (m['@type'] === 'updateVoice') {
      state = m.state;
      for (const w of [...waiters]) w();
    }
  });
  const control = {
    get state() {
      return state;
    },
    call(type, args = {}) {
      const id = ++extra;
      const answer = new Promise((ok) => pending.set(id, ok));
      bridge.ws.send(JSON.stringify({ ...args, '@type': type, '@extra': id }));
      return answer;
    },
    // Resolves with the first state (the current one included) for which `test` holds; a run
    // that never gets there fails with `what` and the last state instead of hanging.
    until(test, what, limitMs = 45000) {
      return new Promise((ok, fail) => {
        const check = () => {
          let value;
          try {
            value = state && test(state);
          } catch {
            value = false;
          }
          if (!value) return false;
          waiters.delete(check);
          clearTimeout(timer);
          ok(value === true ? state : value);
          return true;
        };
        const timer = setTimeout(() => {
          waiters.delete(check);
          fail(new Error(`never saw: ${what}\nlast state: ${JSON.stringify(state)}`));
        }, limitMs);
        waiters.add(check);
        check();
      });
    },
    close: () => bridge.ws.close(),
  };
  const listening = await control.call('listenVoice');
  if (listening['@type'] !== 'listening') throw new Error(`listenVoice: ${JSON.stringify(listening)}`);
  await control.until(() => true, 'the first voice state');
  return control;
}

// A participant: an account signed in on a core of its own, the app open in a fresh browser
// context (resolved once the page attached as the media engine), and the test's control socket.
export async function startParticipant(server, browser, nickname) {
  const serve = await startServe(server.url);
  const account = await serverAccount(server.url, nickname);
  const signIn = await bridgeCall(serve, 'signInWithEmail', { email: account.email, password: 'secret-pass-1' });
  if (signIn['@type'] !== 'authResult') throw new Error(`sign-in: ${JSON.stringify(signIn)}`);
  const control = await voiceControl(serve);
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  const attached = new Promise((ok) => {
    page.on('websocket', (ws) => {
      let attachExtra = null;
      ws.on('framesent', ({ payload }) => {
        const m = JSON.parse(String(payload));
        if (m['@type'] === 'attachVoiceMedia') attachExtra = m['@extra'];
      });
      ws.on('framereceived', ({ payload }) => {
        const m = JSON.parse(String(payload));
        if (attachExtra !== null && m['@extra'] === attachExtra && m['@type'] === 'listening') ok();
      });
    });
  });
  await page.goto(serve.address);
  await attached;
  return {
    nickname, serve, account, control, context, page, errors,
    async stop() {
      control.close();
      await context.close().catch(() => undefined);
      await stopProcess(serve.child);
    },
  };
}
