// The home suite's stack: corvel-server, `corvel --serve` whose relay connection runs through a
// loopback proxy the test can cut (the core then reconnects on its own, as after a network
// drop), Chromium, and the app served from the sources. Occupants of voice rooms are plain
// relay sockets of the official Socket.IO client, signed in as real members.
import net from 'node:net';
import { createRequire } from 'node:module';
import { launchChromium, startServe, startServer, stopProcess } from './stack.mjs';
import { startServerWidgets } from './server-widgets.mjs';

const { io } = createRequire(new URL('../../tests/protocol/package.json', import.meta.url))('socket.io-client');

function relayProxy(targetPort) {
  const open = new Set();
  const server = net.createServer((client) => {
    const upstream = net.connect(targetPort, '127.0.0.1');
    for (const s of [client, upstream]) {
      open.add(s);
      s.on('close', () => open.delete(s));
      s.on('error', () => undefined);
    }
    client.pipe(upstream);
    upstream.pipe(client);
  });
  return new Promise((ready) =>
    server.listen(0, '127.0.0.1', () =>
      ready({
        url: `http://127.0.0.1:${server.address().port}`,
        cut: () => { for (const s of [...open]) s.destroy(); },
        close: () => new Promise((done) => { for (const s of [...open]) s.destroy(); server.close(done); }),
      }),
    ),
  );
}

export async function startHomeStack() {
  const stack = {};
  stack.server = await startServer({ CORVEL_AUTO_CONFIRM: 'true' });
  stack.proxy = await relayProxy(Number(new URL(stack.server.url).port));
  stack.serve = await startServe(stack.server.url, { CORVEL_RELAY_URL: stack.proxy.url });
  stack.browser = await launchChromium();
  stack.site = await startServerWidgets(stack.serve);
  stack.sockets = [];
  stack.stop = async () => {
    for (const s of stack.sockets) s.disconnect();
    await stack.site?.close();
    await stack.browser?.close();
    await stopProcess(stack.serve?.child);
    await stack.proxy?.close();
    await stopProcess(stack.server?.child);
  };
  return stack;
}

// A relay socket of `who` in the voice channel `channelId` of `serverId`.
export async function occupant(stack, who, serverId, channelId, nickName) {
  const socket = io(stack.server.url, {
    transports: ['websocket'],
    auth: { token: who.headers.authorization.slice('Bearer '.length) },
    reconnection: false,
    forceNew: true,
  });
  stack.sockets.push(socket);
  await new Promise((ok, fail) => (socket.once('connect', ok), socket.once('connect_error', fail)));
  const joined = await socket.emitWithAck('voice:join', { roomId: `${serverId}:${channelId}`, userId: who.id, nickName });
  if (joined !== true) throw new Error(`voice:join: ${JSON.stringify(joined)}`);
  return socket;
}
