// A small page-level DevTools Protocol client for the real desktop window (Qt WebEngine),
// where Playwright's browser-level attach is not supported.
import WebSocket from 'ws';

export async function findPage(debugPort, urlPrefix, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      const res = await fetch(`http://127.0.0.1:${debugPort}/json/list`);
      const pages = await res.json();
      const page = pages.find((p) => p.type === 'page' && p.url.startsWith(urlPrefix));
      if (page) return page;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error(`no page at ${urlPrefix} on DevTools port ${debugPort}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

export class CdpPage {
  static async connect(wsUrl) {
    const ws = new WebSocket(wsUrl, { perMessageDeflate: false });
    await new Promise((ok, fail) => {
      ws.once('open', ok);
      ws.once('error', fail);
    });
    return new CdpPage(ws);
  }

  constructor(ws) {
    this.ws = ws;
    this.nextId = 1;
    this.waiting = new Map();
    this.errors = [];
    ws.on('close', () => {
      for (const { fail } of this.waiting.values()) fail(new Error('DevTools: the page went away'));
      this.waiting.clear();
    });
    ws.on('message', (data) => {
      const msg = JSON.parse(String(data));
      if (msg.id && this.waiting.has(msg.id)) {
        const { ok, fail } = this.waiting.get(msg.id);
        this.waiting.delete(msg.id);
        if (msg.error) fail(new Error(msg.error.message));
        else ok(msg.result);
        return;
      }
      if (msg.method === 'Runtime.consoleAPICalled' && msg.params.type === 'error')
        this.errors.push(msg.params.args.map((a) => a.value ?? a.description).join(' '));
      if (msg.method === 'Runtime.exceptionThrown')
        this.errors.push(msg.params.exceptionDetails.exception?.description ?? msg.params.exceptionDetails.text);
      if (msg.method === 'Log.entryAdded' && msg.params.entry.level === 'error')
        this.errors.push(`${msg.params.entry.text} ${msg.params.entry.url ?? ''}`);
    });
  }

  // Fills a React-controlled input the way typing would.
  fillInput(selector, value) {
    return this.evaluate(`(() => {
      const input = document.querySelector(${JSON.stringify(selector)});
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, ${JSON.stringify(value)});
      input.dispatchEvent(new Event('input', { bubbles: true }));
      return true;
    })()`);
  }

  // Every call has a bound, and a closed socket fails what is still owed: a hung or crashed
  // window fails the test instead of hanging it.
  send(method, params = {}, timeoutMs = 60000) {
    const id = this.nextId++;
    return new Promise((ok, fail) => {
      if (this.ws.readyState !== WebSocket.OPEN) return fail(new Error('DevTools: the page went away'));
      const timer = setTimeout(() => {
        this.waiting.delete(id);
        fail(new Error(`DevTools: no answer to ${method} in ${timeoutMs} ms`));
      }, timeoutMs);
      const settle = (f) => (v) => (clearTimeout(timer), f(v));
      this.waiting.set(id, { ok: settle(ok), fail: settle(fail) });
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  async evaluate(expression, timeoutMs = 60000) {
    const r = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true }, timeoutMs);
    if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description ?? r.exceptionDetails.text);
    return r.result.value;
  }

  async waitFor(expression, timeoutMs = 20000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const value = await this.evaluate(expression, Math.max(1000, deadline - Date.now())).catch((e) => {
        if (this.ws.readyState !== WebSocket.OPEN) throw e; // gone: no use waiting on
        return undefined; // e.g. the document is being replaced
      });
      if (value) return value;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${expression}`);
      await new Promise((r) => setTimeout(r, 200));
    }
  }

  async screenshot() {
    const { data } = await this.send('Page.captureScreenshot', { format: 'png' });
    return Buffer.from(data, 'base64');
  }

  close() {
    this.ws.close();
  }
}
