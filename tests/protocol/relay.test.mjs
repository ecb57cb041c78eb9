// The relay through the official Socket.IO client: transports, acknowledgements and
// reconnection; the events of typing, voice occupancy and signalling between two or three
// signed-in users; who may join what; two server processes acting as one relay.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac, randomUUID } from 'node:crypto';
import net from 'node:net';
import WebSocket from 'ws';
import { isDeepStrictEqual } from 'node:util';
import { io } from 'socket.io-client';
import { jwtSecret, makeServer, publishableKey, signedInUser, startServer, stopProcess, waitFor, conversation } from './support.mjs';

const fast = { CORVEL_AUTO_CONFIRM: 'true', CORVEL_RELAY_PING_INTERVAL_MS: '500', CORVEL_RELAY_PING_TIMEOUT_MS: '3000' };
let server, alice, bob, carol;
const sockets = [];

before(async () => {
  server = await startServer(fast);
  [alice, bob, carol] = await Promise.all(['alice', 'bob', 'carol'].map((n) => signedInUser(server, n)));
  for (const [u, nick] of [[alice, 'Alice'], [bob, 'Bob'], [carol, 'Carol']])
    assert.equal((await u.sb.from('profiles').update({ nickname: nick }).eq('id', u.id)).error, null);
});
after(async () => {
  for (const s of sockets) s.disconnect();
  await stopProcess(server?.child);
});

// A connected socket for `user` (or with the given auth), collecting every event it receives.
async function connect(user, { url = server.url, transports = ['websocket', 'polling'], auth } = {}) {
  const socket = io(url, { transports, auth: auth ?? { token: user.session.access_token }, reconnection: false, forceNew: true });
  sockets.push(socket);
  socket.received = [];
  socket.onAny((event, ...args) => socket.received.push({ event, args }));
  await new Promise((ok, fail) => {
    socket.once('connect', ok);
    socket.once('connect_error', fail);
  });
  return socket;
}
const got = (socket, event) => socket.received.filter((r) => r.event === event).map((r) => r.args[0]);
const settle = () => new Promise((r) => setTimeout(r, 200));

describe('protocol', () => {
  test('websocket, long-polling and the upgrade between them all carry events with acknowledgements', async () => {
    const id = await conversation(alice, bob);
    for (const transports of [['websocket'], ['polling'], ['polling', 'websocket']]) {
      const s = await connect(alice, { transports });
      assert.equal(await s.emitWithAck('chat:join', id), true, String(transports));
      if (transports.length === 2) await waitFor(() => s.io.engine.transport.name === 'websocket', 5000);
      assert.deepEqual(await s.emitWithAck('no:such-event', {}), { error: 'unknown event' });
      s.disconnect();
    }
  });

  test('no token, a forged token and an expired token are refused with a clear message', async () => {
    const [h, p] = alice.session.access_token.split('.');
    const claims = JSON.parse(Buffer.from(p, 'base64url'));
    const forged = `${h}.${Buffer.from(JSON.stringify({ ...claims, sub: bob.id })).toString('base64url')}.${alice.session.access_token.split('.')[2]}`;
    const expiredBody = `${h}.${Buffer.from(JSON.stringify({ ...claims, exp: Math.floor(Date.now() / 1000) - 10 })).toString('base64url')}`;
    const expired = `${expiredBody}.${createHmac('sha256', jwtSecret).update(expiredBody).digest('base64url')}`;
    const cases = [
      [{}, /Authentication required/], [{ token: forged }, /Invalid token/], [{ token: publishableKey }, /Invalid token/],
      [{ token: expired }, /Invalid token.*expired/i],
    ];
    for (const [auth, message] of cases) {
      const socket = io(server.url, { transports: ['websocket'], auth, reconnection: false, forceNew: true });
      const err = await new Promise((ok) => socket.once('connect_error', ok));
      assert.match(err.message, message, JSON.stringify(auth));
      socket.disconnect();
    }
  });
});

describe('bad traffic ends only the offending connection', () => {
  const wsUrl = () => `${server.url.replace('http', 'ws')}/socket.io/?EIO=4&transport=websocket`;
  // A raw engine connection that has done the Socket.IO handshake as `user`.
  async function raw(user) {
    const ws = new WebSocket(wsUrl());
    const frames = [];
    ws.on('message', (m) => {
      const text = String(m);
      frames.push(text);
      if (text === '2') ws.send('3');
    });
    await new Promise((ok) => ws.once('open', ok));
    ws.send(`40${JSON.stringify({ token: user.session.access_token })}`);
    await waitFor(() => frames.some((f) => f.startsWith('40{')));
    ws.closed = new Promise((ok) => ws.once('close', ok));
    return { ws, frames };
  }

  test('malformed packets are dropped or end that connection; bystanders notice nothing', async () => {
    const bystander = await connect(bob);
    const cases = [
      // [what, frames to send, whether the connection ends]
      ['bad JSON in an event', ['42["chat:join", {oops'], false],
      ['an event without a name', ['42[1,2]', '42{}', '42'], false],
      ['binary and unknown socket packets', ['451-["x",{"_placeholder":true,"num":0}]', '47', '43'], false],
      ['an unknown namespace', ['40/admin,{}'], false],
      ['an unknown engine packet', ['9hello'], true],
      ['an empty frame', [''], true],
    ];
    for (const [what, frames, ends] of cases) {
      const c = await raw(alice);
      for (const f of frames) c.ws.send(f);
      c.ws.send('42["chat:join","not-a-uuid"]');
      c.ws.send('421["no:such"]'); // answered while the connection lives
      if (ends) {
        await c.ws.closed;
      } else {
        await waitFor(() => c.frames.some((f) => f.startsWith('431')), 3000).catch(() => assert.fail(what));
        c.ws.close();
      }
    }
    // An oversized message and a flood of pings.
    const big = await raw(alice);
    big.ws.send(`42["chat:typing",${JSON.stringify({ pad: 'x'.repeat(1100000) })}]`);
    await big.ws.closed;
    const flood = await raw(alice);
    for (let i = 0; i < 5000; i++) flood.ws.send('2');
    flood.ws.send('421["no:such"]');
    await waitFor(() => flood.frames.some((f) => f.startsWith('431')), 10000);
    flood.ws.close();
    assert.equal(await bystander.emitWithAck('no:such', {}).then((r) => r.error), 'unknown event');
    bystander.disconnect();
  });

  test('polling: bad requests get engine errors; a half-open connection is dropped at the ping timeout', async () => {
    const cases = [
      ['/socket.io/?EIO=3&transport=polling', 5], ['/socket.io/?EIO=4&transport=carrier-pigeon', 0],
      ['/socket.io/?EIO=4&transport=polling&sid=nope', 1],
    ];
    for (const [path, code] of cases) {
      const res = await fetch(server.url + path);
      assert.equal(res.status, 400, path);
      assert.equal((await res.json()).code, code, path);
    }
    // The handshake, then nothing: no polls, no pongs.
    const open = await (await fetch(`${server.url}/socket.io/?EIO=4&transport=polling`)).text();
    const { sid } = JSON.parse(open.slice(1));
    // A no-op post says whether the session still exists without answering its pings.
    const alive = async () => (await fetch(`${server.url}/socket.io/?EIO=4&transport=polling&sid=${sid}`, { method: 'POST', body: '6' })).status === 200;
    const started = Date.now();
    assert.equal(await alive(), true);
    while (await alive()) {
      assert.ok(Date.now() - started < 60000, 'the silent session was never dropped');
      await new Promise((r) => setTimeout(r, 100));
    }
    // A TCP connection that sends half a request and stops does not hold anything up.
    const half = net.connect(Number(new URL(server.url).port), '127.0.0.1');
    await new Promise((ok) => half.once('connect', ok));
    half.write('GET /socket.io/?EIO=4&transport=polling HTTP/1.1\r\nHost: x\r\n');
    const s = await connect(bob, { transports: ['polling'] });
    assert.equal(await s.emitWithAck('no:such', {}).then((r) => r.error), 'unknown event');
    s.disconnect();
    half.destroy();
  });

  test('a connection storm leaves nothing behind', async () => {
    for (let round = 0; round < 3; round++) {
      const batch = await Promise.all(Array.from({ length: 50 }, () => connect(bob)));
      for (const s of batch) s.disconnect();
    }
    const s = await connect(bob);
    assert.equal(await s.emitWithAck('no:such', {}).then((r) => r.error), 'unknown event');
    s.disconnect();
  });
});

describe('events', () => {
  let srv, voice, other;
  before(async () => {
    ({ srv } = await makeServer(alice, [bob]));
    const { data: channels } = await alice.sb.from('channels').insert([
      { server_id: srv.id, type: 'voice', name: 'Ses 1', position: 2 },
      { server_id: srv.id, type: 'voice', name: 'Ses 2', position: 3 },
    ]).select();
    [voice, other] = channels;
  });

  test('typing reaches the conversation’s other members only, with the verified sender', async () => {
    const dm = await conversation(alice, bob);
    const [a, b, c] = await Promise.all([connect(alice), connect(bob), connect(carol)]);
    assert.equal(await a.emitWithAck('chat:join', dm), true);
    assert.equal(await b.emitWithAck('chat:join', dm), true);
    assert.deepEqual(await c.emitWithAck('chat:join', dm), { error: 'not allowed' }, 'carol is not a member');
    a.emit('chat:typing', { channelId: dm, userId: carol.id, nickName: 'Someone else', isTyping: true });
    await waitFor(() => got(b, 'chat:typing').length === 1);
    assert.deepEqual(got(b, 'chat:typing')[0], { channelId: dm, userId: alice.id, nickName: 'Alice', isTyping: true }, 'the sender is who the token says');
    // Typing into a conversation one never joined goes nowhere.
    c.emit('chat:typing', { channelId: dm, isTyping: true });
    b.emit('chat:typing', { channelId: dm, userId: bob.id, nickName: 'Bob', isTyping: false });
    await waitFor(() => got(a, 'chat:typing').length === 1);
    await settle();
    assert.deepEqual(got(a, 'chat:typing'), [{ channelId: dm, userId: bob.id, nickName: 'Bob', isTyping: false }]);
    assert.deepEqual(got(c, 'chat:typing'), []);
    assert.equal(got(b, 'chat:typing').length, 1, 'no echo to the sender');
    for (const s of [a, b, c]) s.disconnect();
  });

  test('voice: peers, state for watchers, signalling within the room, mute and screen, leave and disconnect', async () => {
    const room = `${srv.id}:${voice.id}`;
    const [watcher, a, b, c] = await Promise.all([connect(alice), connect(alice), connect(bob), connect(carol)]);
    assert.equal(await watcher.emitWithAck('voice:watch', srv.id), true);
    await waitFor(() => got(watcher, 'voice:state').length === 1);
    assert.deepEqual(got(watcher, 'voice:state')[0], { serverId: srv.id, state: {} }, 'the state at once');
    assert.deepEqual(await c.emitWithAck('voice:watch', srv.id), { error: 'not allowed' }, 'carol is not a member');
    assert.deepEqual(await c.emitWithAck('voice:join', { roomId: room, userId: carol.id, nickName: 'C' }), { error: 'not allowed' });

    assert.equal(await a.emitWithAck('voice:join', { roomId: room, userId: bob.id, nickName: 'Fake' }), true);
    assert.deepEqual(got(a, 'voice:peers'), [[]], 'the joiner is not among its peers');
    assert.equal(await b.emitWithAck('voice:join', { roomId: room, userId: bob.id, nickName: 'Bob' }), true);
    assert.deepEqual(got(b, 'voice:peers')[0], [{ socketId: a.id, userId: alice.id, nickName: 'Alice', muted: false, sharing: false }]);
    await waitFor(() => (got(watcher, 'voice:state').at(-1).state[voice.id] ?? []).length === 2);
    assert.deepEqual(got(watcher, 'voice:state').at(-1).state[voice.id].map((o) => o.userId), [alice.id, bob.id]);

    // Signalling reaches only `to`, with `from` added; a socket outside the room cannot be reached.
    b.emit('voice:offer', { to: a.id, sdp: { type: 'offer', sdp: 'v=0' } });
    a.emit('voice:answer', { to: b.id, sdp: { type: 'answer', sdp: 'v=0' } });
    a.emit('voice:ice-candidate', { to: b.id, candidate: { candidate: 'c1' } });
    await waitFor(() => got(a, 'voice:offer').length === 1 && got(b, 'voice:ice-candidate').length === 1);
    assert.deepEqual(got(a, 'voice:offer')[0], { from: b.id, sdp: { type: 'offer', sdp: 'v=0' }, userId: bob.id, nickName: 'Bob' });
    assert.deepEqual(got(b, 'voice:answer')[0], { from: a.id, sdp: { type: 'answer', sdp: 'v=0' } });
    assert.deepEqual(got(b, 'voice:ice-candidate')[0], { from: a.id, candidate: { candidate: 'c1' } });
    assert.deepEqual(await b.emitWithAck('voice:offer', { to: watcher.id, sdp: {} }), { error: 'not allowed' }, 'the watcher is not in the room');
    assert.deepEqual(got(watcher, 'voice:offer'), []);

    b.emit('voice:mute', { muted: true });
    b.emit('screen:start');
    a.emit('screen:watch', { to: b.id });
    await waitFor(() => got(a, 'screen:started').length === 1 && got(b, 'screen:watch-request').length === 1);
    assert.deepEqual(got(a, 'voice:peer-mute'), [{ socketId: b.id, muted: true }]);
    assert.deepEqual(got(a, 'screen:started'), [{ socketId: b.id }]);
    assert.deepEqual(got(b, 'screen:watch-request'), [{ from: a.id }]);
    await waitFor(() => got(watcher, 'voice:state').at(-1).state[voice.id]?.find((o) => o.socketId === b.id)?.sharing === true);
    assert.equal(got(watcher, 'voice:state').at(-1).state[voice.id].find((o) => o.socketId === b.id).muted, true);

    // Joining another room leaves the first; leaving and disconnecting both say so.
    assert.equal(await b.emitWithAck('voice:join', { roomId: `${srv.id}:${other.id}` }), true);
    await waitFor(() => got(a, 'voice:peer-left').length === 1);
    assert.deepEqual(got(a, 'voice:peer-left')[0], { socketId: b.id });
    assert.equal(await a.emitWithAck('voice:join', { roomId: `${srv.id}:${other.id}` }), true);
    const bId = b.id;
    b.disconnect();
    await waitFor(() => got(a, 'voice:peer-left').length === 2);
    assert.deepEqual(got(a, 'voice:peer-left')[1], { socketId: bId });
    const alone = { [other.id]: [{ socketId: a.id, userId: alice.id, nickName: 'Alice', muted: false, sharing: false }] };
    await waitFor(() => isDeepStrictEqual(got(watcher, 'voice:state').at(-1).state, alone));
    a.emit('voice:leave');
    await waitFor(() => isDeepStrictEqual(got(watcher, 'voice:state').at(-1).state, {}));
    for (const s of [watcher, a, c]) s.disconnect();
  });
});

describe('edge cases of the voice room', () => {
  test('a long-polling member gets its peers and answers back to back; ids match whatever their case', async () => {
    const { srv } = await makeServer(alice, [bob]);
    const { data: voice } = await alice.sb.from('channels').insert({ server_id: srv.id, type: 'voice', name: 'Ses', position: 2 }).select().single();
    const a = await connect(alice, { transports: ['polling'] });
    const b = await connect(bob);
    for (let i = 0; i < 3; i++) { // several packets in one turn, each time, while a poll waits
      assert.equal(await a.emitWithAck('voice:join', { roomId: `${srv.id}:${voice.id}` }), true);
      assert.equal(await a.emitWithAck('voice:leave'), true);
    }
    assert.equal(await a.emitWithAck('voice:join', { roomId: `${srv.id}:${voice.id}` }), true);
    assert.equal(await b.emitWithAck('voice:join', { roomId: `${srv.id}:${voice.id}`.toUpperCase() }), true);
    assert.equal(got(b, 'voice:peers').at(-1)[0].socketId, a.id);
    assert.equal(await a.emitWithAck('voice:offer', { to: b.id, sdp: {} }), true, 'the same room, spelled differently');
    assert.equal((await fetch(`${server.url}/health`)).status, 200);
    for (const s of [a, b]) s.disconnect();
  });

  test('members joining at the same moment: of each pair exactly one is told of the other, so exactly one offers', async () => {
    const { srv } = await makeServer(alice, [bob]);
    const { data: voice } = await alice.sb.from('channels').insert({ server_id: srv.id, type: 'voice', name: 'Ses', position: 2 }).select().single();
    const roomId = `${srv.id}:${voice.id}`;
    for (let i = 0; i < 20; i++) {
      const [a, b] = await Promise.all([connect(alice), connect(bob)]);
      assert.deepEqual(await Promise.all([a.emitWithAck('voice:join', { roomId }), b.emitWithAck('voice:join', { roomId })]), [true, true]);
      // Sockets of earlier rounds may still be on their way out; only this pair counts.
      const told = [got(a, 'voice:peers')[0].filter((p) => p.socketId === b.id).length, got(b, 'voice:peers')[0].filter((p) => p.socketId === a.id).length];
      assert.deepEqual(told.sort(), [0, 1], `round ${i}`);
      a.disconnect();
      b.disconnect();
    }
  });
});

describe('rights that end while connected', () => {
  test('a member removed from the server is taken out of its voice room and watch', async () => {
    const { srv } = await makeServer(alice, [bob]);
    const { data: voice } = await alice.sb.from('channels').insert({ server_id: srv.id, type: 'voice', name: 'Ses', position: 2 }).select().single();
    const a = await connect(alice);
    const b = await connect(bob);
    assert.equal(await a.emitWithAck('voice:watch', srv.id), true);
    assert.equal(await b.emitWithAck('voice:watch', srv.id), true);
    assert.equal(await a.emitWithAck('voice:join', { roomId: `${srv.id}:${voice.id}` }), true);
    assert.equal(await b.emitWithAck('voice:join', { roomId: `${srv.id}:${voice.id}` }), true);
    assert.equal((await alice.sb.rpc('kick_server_member', { _server_id: srv.id, _user_id: bob.id })).error, null);
    await waitFor(() => got(a, 'voice:peer-left').some((p) => p.socketId === b.id), 10000);
    assert.deepEqual(got(b, 'voice:removed'), [{ reason: 'access' }], 'the member is told it is out');
    await waitFor(() => isDeepStrictEqual(got(a, 'voice:state').at(-1).state[voice.id]?.map((o) => o.userId), [alice.id]));
    const seen = got(b, 'voice:state').length;
    a.emit('voice:mute', { muted: true });
    await waitFor(() => got(a, 'voice:state').at(-1).state[voice.id]?.[0].muted === true);
    await settle();
    assert.equal(got(b, 'voice:state').length, seen, 'no state reaches the removed member');
    assert.deepEqual(await b.emitWithAck('voice:offer', { to: a.id, sdp: {} }), { error: 'not allowed' });
    for (const s of [a, b]) s.disconnect();
  });
});

describe('two server processes, one relay', () => {
  let second;
  before(async () => (second = await startServer(fast)));
  after(() => stopProcess(second?.child));

  test('typing and occupancy cross between processes; a killed process leaves no occupants behind', async () => {
    const { srv } = await makeServer(alice, [bob]);
    const { data: voice } = await alice.sb.from('channels').insert({ server_id: srv.id, type: 'voice', name: 'Ses', position: 2 }).select().single();
    const dm = await conversation(alice, bob);
    const third = await startServer(fast);
    try {
      const a = await connect(alice); // on the first process
      const b = await connect(bob, { url: second.url });
      const doomed = await connect(bob, { url: third.url });
      assert.equal(await a.emitWithAck('chat:join', dm), true);
      assert.equal(await b.emitWithAck('chat:join', dm), true);
      b.emit('chat:typing', { channelId: dm, isTyping: true });
      await waitFor(() => got(a, 'chat:typing').length === 1);
      assert.equal(await a.emitWithAck('voice:watch', srv.id), true);
      assert.equal(await b.emitWithAck('voice:join', { roomId: `${srv.id}:${voice.id}` }), true);
      assert.equal(await doomed.emitWithAck('voice:join', { roomId: `${srv.id}:${voice.id}` }), true);
      await waitFor(() => (got(a, 'voice:state').at(-1)?.state[voice.id] ?? []).length === 2);
      // Signalling across processes too.
      // An offer too large for one notification, then candidates: they arrive in the order sent.
      doomed.emit('voice:offer', { to: b.id, sdp: { sdp: 'x'.repeat(20000) } });
      for (let i = 0; i < 5; i++) doomed.emit('voice:ice-candidate', { to: b.id, candidate: { candidate: `c${i}` } });
      doomed.emit('voice:offer', { to: b.id, sdp: { sdp: 'é'.repeat(5000) } }); // under 8,000 characters, over 8,000 bytes
      await waitFor(() => got(b, 'voice:offer').length === 2, 10000);
      const order = b.received.filter((r) => r.event.startsWith('voice:') && r.args[0]?.from === doomed.id).map((r) => r.event);
      assert.deepEqual(order, ['voice:offer', ...Array(5).fill('voice:ice-candidate'), 'voice:offer']);
      assert.equal(got(b, 'voice:offer')[0].sdp.sdp.length, 20000);
      assert.equal(got(b, 'voice:offer')[1].sdp.sdp, 'é'.repeat(5000));
      const doomedId = doomed.id;
      third.child.kill('SIGKILL');
      await waitFor(() => got(b, 'voice:peer-left').some((p) => p.socketId === doomedId), 10000);
      await waitFor(() => (got(a, 'voice:state').at(-1).state[voice.id] ?? []).length === 1, 10000);
      for (const s of [a, b]) s.disconnect();
    } finally {
      await stopProcess(third.child);
    }
  });
});
