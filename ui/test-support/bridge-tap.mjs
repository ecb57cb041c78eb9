// The page's bridge socket routed through the test (Playwright's routeWebSocket): every request
// the page sends is recorded, and chosen answers of the real core can be held back and released
// later, so a test can put answers in the order a slow network could.
export async function tapBridge(page) {
  const sent = []; // requests, in the order the page sent them
  const delivered = []; // [request, answer] once the page has the answer
  const holds = [];
  const watchers = new Set();
  const changed = () => {
    for (const w of [...watchers]) if (w.check()) (watchers.delete(w), w.done());
  };
  // Waits have a bound, so a request that never comes fails the test instead of hanging it.
  const bounded = (promise, what) => {
    let timer;
    const late = new Promise((_, fail) => (timer = setTimeout(() => fail(new Error(`bridge tap: timed out waiting for ${what}`)), 20000)));
    return Promise.race([promise, late]).finally(() => clearTimeout(timer));
  };
  const until = (check, what) => bounded(new Promise((done) => {
    const w = { check, done };
    if (check()) return done();
    watchers.add(w);
  }), what);

  await page.routeWebSocket(/\/bridge(\?|$)/, (ws) => {
    const server = ws.connectToServer();
    const asked = new Map(); // @extra → request, per socket (a page load counts from 1 again)
    ws.onMessage((text) => {
      const request = JSON.parse(String(text));
      asked.set(request['@extra'], request);
      sent.push(request);
      server.send(text);
      changed();
    });
    server.onMessage((text) => {
      const answer = JSON.parse(String(text));
      const request = asked.get(answer['@extra']);
      const pass = () => {
        ws.send(text);
        if (request) delivered.push([request, answer]);
        changed();
      };
      const hold = request && holds.find((h) => !h.caught && h.match(request));
      if (!hold) return pass();
      hold.caught = { request, answer, pass };
      hold.onCaught();
    });
  });

  return {
    sent: (type) => sent.filter((m) => m['@type'] === type),
    // Resolves once `count` requests of the type were sent.
    sentCount: (type, count) => until(() => sent.filter((m) => m['@type'] === type).length >= count, `${count} ${type} sent`),
    // Resolves once the page has `count` answers to requests of the type; with the answers.
    answered: async (type, count = 1) => {
      const of = () => delivered.filter(([r]) => r['@type'] === type);
      await until(() => of().length >= count, `${count} answers to ${type}`);
      return of().map(([, a]) => a);
    },
    // Holds the first answer to a request matching `match`: `caught` resolves with the request
    // and answer once held; `release()` hands it to the page.
    hold(match) {
      const hold = { match, caught: null };
      const caught = new Promise((done) => (hold.onCaught = () => done({ request: hold.caught.request, answer: hold.caught.answer })));
      holds.push(hold);
      const what = `an answer to hold (${match})`;
      return {
        get caught() {
          return bounded(caught, what);
        },
        release: async () => {
          await bounded(caught, what);
          hold.caught.pass();
        },
      };
    },
  };
}
