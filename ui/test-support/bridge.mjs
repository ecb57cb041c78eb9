// A bridge socket to `corvel --serve` from the test itself (another page of the same core).
import WebSocket from 'ws';

// Opens a bridge socket and collects its messages; resolves once open or refused.
export function openBridge(serve, query = `?token=${serve.token}`, headers = {}) {
  return new Promise((ok) => {
    const ws = new WebSocket(`ws://127.0.0.1:${new URL(serve.origin).port}/bridge${query}`, { headers });
    const messages = [];
    ws.on('message', (d) => messages.push(JSON.parse(String(d))));
    ws.once('open', () => ok({ ws, messages, refused: false }));
    ws.once('unexpected-response', (_req, res) => ok({ ws, messages, refused: true, status: res.statusCode }));
    ws.once('error', () => ok({ ws, messages, refused: true }));
  });
}

export async function answerTo(bridge, extra) {
  for (let i = 0; i < 200; i++) {
    const found = bridge.messages.find((m) => m['@extra'] === extra);
    if (found) return found;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`no answer to request ${extra}; got ${JSON.stringify(bridge.messages).slice(0, 500)}`);
}

let nextExtra = 1000;
// One request on a fresh socket; the answer.
export async function bridgeCall(serve, type, args = {}) {
  const bridge = await openBridge(serve);
  const extra = nextExtra++;
  bridge.ws.send(JSON.stringify({ ...args, '@type': type, '@extra': extra }));
  try {
    return await answerTo(bridge, extra);
  } finally {
    bridge.ws.close();
  }
}
