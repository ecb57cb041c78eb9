// The relay under load, next to the official Node Socket.IO server on the same machine in the
// same run: "chat:typing" fan-out to rooms of 10 and 100 members (deliveries per second, and
// send → last delivery latency p50/p99), and memory per idle connection.
// Run through bench/run-backend.sh, which starts PostgreSQL and corvel-server.
import pg from 'pg';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { randomUUID } from 'node:crypto';
import { io } from 'socket.io-client';

const { CORVEL_URL: url, CORVEL_KEY: key, CORVEL_DATABASE_URL: dbUrl, CORVEL_PID: serverPid } = process.env;
const bursts = Number(process.env.BENCH_RELAY_BURSTS ?? 200);
const pct = (xs, p) => xs.slice().sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];
const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
const rssKb = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]);

// Accounts with profiles, all members of one group conversation.
async function accounts(count) {
  const users = [];
  for (let i = 0; i < count; i++) {
    const res = await fetch(`${url}/auth/v1/signup`, {
      method: 'POST', headers: { apikey: key, 'content-type': 'application/json' },
      body: JSON.stringify({ email: `relay-${randomUUID().slice(0, 8)}@corvel.test`, password: 'bench-pass-1' }),
    });
    const s = await res.json();
    if (!s.access_token) throw new Error(`sign-up failed: ${JSON.stringify(s)}`);
    users.push({ id: s.user.id, token: s.access_token });
  }
  const db = new pg.Client({ connectionString: dbUrl });
  await db.connect();
  const channel = randomUUID();
  await db.query(`insert into public.channels (id, type) values ($1, 'group_dm')`, [channel]);
  for (const u of users) {
    await db.query(`insert into public.profiles (id, email, nickname, friendship_code) values ($1, $2, 'bench', $3) on conflict do nothing`,
      [u.id, `${u.id}@corvel.test`, randomUUID().replace(/-/g, '').slice(0, 10).toUpperCase()]);
    await db.query(`insert into public.channel_members (channel_id, user_id) values ($1, $2)`, [channel, u.id]);
  }
  await db.end();
  return { users, channel };
}

async function connectAll(target, users, channel) {
  const sockets = await Promise.all(users.map((u) => new Promise((ok, fail) => {
    const s = io(target, { transports: ['websocket'], auth: { token: u.token }, forceNew: true, reconnection: false });
    s.once('connect', () => ok(s));
    s.once('connect_error', fail);
  })));
  await Promise.all(sockets.map((s) => s.emitWithAck('chat:join', channel)));
  return sockets;
}

// One sender, the others receive: latency of each burst's last delivery, and deliveries per
// second over all bursts sent back to back.
async function fanOut(target, users, channel) {
  const sockets = await connectAll(target, users, channel);
  const [sender, ...receivers] = sockets;
  let received = 0;
  let waiter = null;
  for (const r of receivers) r.on('chat:typing', () => {
    received++;
    if (waiter && received >= waiter.until) waiter.done();
  });
  const until = (n) => new Promise((done) => (waiter = { until: n, done }));
  const latencies = [];
  for (let i = 0; i < 50; i++) { // warm-up
    const wait = until(received + receivers.length);
    sender.emit('chat:typing', { channelId: channel, isTyping: true });
    await wait;
  }
  for (let i = 0; i < bursts; i++) {
    const wait = until(received + receivers.length);
    const t0 = process.hrtime.bigint();
    sender.emit('chat:typing', { channelId: channel, isTyping: i % 2 === 0 });
    await wait;
    latencies.push(ms(t0));
  }
  const total = bursts * 5;
  const wait = until(received + total * receivers.length);
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < total; i++) sender.emit('chat:typing', { channelId: channel, isTyping: true });
  await wait;
  const perSecond = (total * receivers.length) / (ms(t0) / 1000);
  for (const s of sockets) s.disconnect();
  return { perSecond, p50: pct(latencies, 0.5), p99: pct(latencies, 0.99) };
}

async function idleMemory(target, pid, users, count) {
  await new Promise((r) => setTimeout(r, 500));
  const before = rssKb(pid);
  const sockets = await Promise.all(Array.from({ length: count }, (_, i) => new Promise((ok, fail) => {
    const s = io(target, { transports: ['websocket'], auth: { token: users[i % users.length].token }, forceNew: true, reconnection: false });
    s.once('connect', () => ok(s));
    s.once('connect_error', fail);
  })));
  await new Promise((r) => setTimeout(r, 1000));
  const after = rssKb(pid);
  for (const s of sockets) s.disconnect();
  return ((after - before) * 1024) / count;
}

const reference = spawn(process.execPath, [new URL('./relay-reference.mjs', import.meta.url).pathname], { stdio: ['ignore', 'pipe', 'inherit'] });
const refPort = await new Promise((ok) => reference.stdout.once('data', (d) => ok(String(d).match(/port (\d+)/)[1])));
const refUrl = `http://127.0.0.1:${refPort}`;
try {
  const { users, channel } = await accounts(100);
  console.log('Relay "chat:typing" fan-out (one sender; websocket; same machine, same run)');
  for (const size of [10, 100]) {
    const ours = await fanOut(url, users.slice(0, size), channel);
    const theirs = await fanOut(refUrl, users.slice(0, size), channel);
    const f = (r) => `${r.perSecond.toFixed(0)} deliveries/s, p50 ${r.p50.toFixed(2)} ms, p99 ${r.p99.toFixed(2)} ms`;
    console.log(`  room of ${size}:\n    corvel-server:     ${f(ours)}\n    Node Socket.IO:    ${f(theirs)}\n` +
      `    ratio:             ${(ours.perSecond / theirs.perSecond).toFixed(2)}x the throughput, ${(ours.p99 / theirs.p99).toFixed(2)}x the p99`);
  }
  const count = 1000;
  const oursMem = await idleMemory(url, Number(serverPid), users, count);
  const theirsMem = await idleMemory(refUrl, reference.pid, users, count);
  console.log(`Memory per idle relay connection (${count} connections): corvel-server ${(oursMem / 1024).toFixed(1)} KiB, ` +
    `Node Socket.IO ${(theirsMem / 1024).toFixed(1)} KiB`);
} finally {
  reference.kill();
}
