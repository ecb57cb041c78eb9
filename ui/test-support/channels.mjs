// The channel column's test page (test-support/channels.html), served from the sources by one
// Vite dev server for every user of a suite. Each user is a browser context whose page's bridge
// socket the test carries to that user's own `corvel --serve` (the real core), recording the
// requests and able to hold a real answer back.
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';

export async function startChannelsSite() {
  const { createLogger, createServer } = await import('vite');
  const logger = createLogger('error');
  const root = fileURLToPath(new URL('..', import.meta.url));
  const server = await createServer({
    root,
    configFile: `${root}/vite.config.ts`,
    customLogger: logger,
    server: { port: 0, strictPort: false, host: '127.0.0.1', hmr: false },
  });
  await server.listen();
  const { port } = server.httpServer.address();
  const origin = `http://127.0.0.1:${port}`;
  return {
    origin,
    url: (params) => `${origin}/test-support/channels.html?${new URLSearchParams(params)}`,
    close: () => server.close(),
  };
}

// Waits are bounded, so a request that never comes fails the test instead of hanging it.
function bounded(promise, what, ms = 20000) {
  let timer;
  const late = new Promise((_, fail) => (timer = setTimeout(() => fail(new Error(`timed out waiting for ${what}`)), ms)));
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Carries the context's bridge sockets to `serve`. Returns the tap: `sent(type)` lists the
// requests of a type sent so far; `hold(type)` holds the next answer to a request of that type
// (`caught` once held, `release()` hands it on); `updates(type)` lists the core's updates of a
// type so far (`updateCount` waits for them), and `deliver(update)` hands the page one more on
// the latest socket.
export async function carryBridge(context, serve) {
  const sent = [];
  const updates = [];
  const holds = [];
  let toPage = null;
  const watchers = new Set();
  const changed = () => {
    for (const w of [...watchers]) if (w.check()) (watchers.delete(w), w.done());
  };
  // Resolves once `list` holds `count` messages of the type.
  const untilCount = (list, type, count, what) => bounded(new Promise((done) => {
    const w = { check: () => list.filter((m) => m['@type'] === type).length >= count, done };
    if (w.check()) return done();
    watchers.add(w);
  }), what);
  await context.routeWebSocket(/\/bridge(\?|$)/, (route) => {
    const core = new WebSocket(`ws://127.0.0.1:${new URL(serve.origin).port}/bridge?token=${encodeURIComponent(serve.token)}`);
    const early = [];
    const asked = new Map();
    toPage = (text) => route.send(text);
    core.on('open', () => early.splice(0).forEach((t) => core.send(t)));
    core.on('message', (data) => {
      const text = String(data);
      const answer = JSON.parse(text);
      if (!('@extra' in answer) && String(answer['@type']).startsWith('update')) (updates.push(answer), changed());
      const request = asked.get(answer['@extra']);
      const hold = request && holds.find((h) => !h.caught && h.type === request['@type']);
      if (!hold) return route.send(text);
      hold.caught = { request, answer, pass: () => route.send(text) };
      hold.onCaught();
    });
    core.on('close', () => route.close().catch(() => undefined));
    core.on('error', () => undefined);
    route.onMessage((message) => {
      const text = String(message);
      const request = JSON.parse(text);
      asked.set(request['@extra'], request);
      sent.push(request);
      changed();
      if (core.readyState === WebSocket.OPEN) core.send(text);
      else early.push(text);
    });
    route.onClose(() => core.close());
  });
  return {
    sent: (type) => sent.filter((m) => m['@type'] === type),
    updates: (type) => updates.filter((m) => m['@type'] === type),
    // Resolves once the core has sent `count` updates of the type.
    updateCount: (type, count) => untilCount(updates, type, count, `${count} ${type} from the core`),
    deliver: (update) => toPage(JSON.stringify(update)),
    sentCount: (type, count) => untilCount(sent, type, count, `${count} ${type} sent`),
    hold(type) {
      const hold = { type, caught: null };
      const caught = new Promise((done) => (hold.onCaught = () => done(hold.caught)));
      holds.push(hold);
      return {
        caught: () => bounded(caught, `an answer to ${type} to hold`),
        release: async () => (await bounded(caught, `an answer to ${type} to hold`)).pass(),
      };
    },
  };
}
