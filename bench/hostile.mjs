// Hostile requests against a running corvel-server: how long the nesting attack and the
// largest refused and accepted requests take next to an ordinary read, and whether the
// server's resident memory returns near its idle level afterwards.
//   CORVEL_URL=… CORVEL_KEY=… CORVEL_PID=… node bench/hostile.mjs   (bench/run-backend.sh sets these)
import { readFileSync } from 'node:fs';

const url = process.env.CORVEL_URL;
const key = process.env.CORVEL_KEY;
const pid = process.env.CORVEL_PID;
const rssMb = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
const get = async (path, init = {}) => {
  const t = performance.now();
  const res = await fetch(`${url}${path}`, { ...init, headers: { apikey: key, 'content-type': 'application/json', ...init.headers } });
  await res.arrayBuffer();
  return { status: res.status, ms: performance.now() - t };
};
const median = async (fn, n = 20) => {
  const times = [];
  for (let i = 0; i < n; i++) times.push((await fn()).ms);
  return times.sort((a, b) => a - b)[n >> 1];
};

const idle = rssMb();
const reference = await median(() => get('/rest/v1/profiles?select=id&limit=1'));
const rows = [
  ['nesting attack, 20,000 levels', () => get(`/rest/v1/profiles?or=(${'and('.repeat(20000)}id.eq.1${')'.repeat(20000)})`)],
  ['nesting at the bound, 16 levels', () => get(`/rest/v1/profiles?or=(${'or('.repeat(15)}id.eq.1${')'.repeat(15)})`)],
  ['in-list of 10,000', () => get(`/rest/v1/profiles?id=in.(${Array.from({ length: 10000 }, (_, i) => i).join(',')})`)],
  ['1 MB body (largest accepted)', () => get('/rest/v1/notifications', { method: 'POST', body: JSON.stringify({ data: 'x'.repeat((1 << 20) - 100) }) })],
  ['10 MB body (refused)', () => get('/rest/v1/notifications', { method: 'POST', body: 'x'.repeat(10 << 20) })],
];
console.log(`reference read: ${reference.toFixed(2)} ms (median of 20)`);
for (const [name, fn] of rows) {
  const ms = await median(fn, 10);
  console.log(`${name.padEnd(34)} ${ms.toFixed(2).padStart(8)} ms  ${(ms / reference).toFixed(1).padStart(6)}x the reference`);
}
const peak = rssMb();
await new Promise((r) => setTimeout(r, 500));
console.log(`resident memory: idle ${idle.toFixed(1)} MB, after the largest requests ${peak.toFixed(1)} MB, 0.5 s later ${rssMb().toFixed(1)} MB`);
