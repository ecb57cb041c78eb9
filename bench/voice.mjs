// Voice calls with real media (the browser suite's participants: a core each on one
// corvel-server, the app in Chromium with the fake microphone as that core's media engine):
//  (a) joinVoice to both sides connected, a newcomer joining a member already in the call;
//  (b) one-way audio latency between two local participants: A's microphone is swapped for an
//      oscillator switched on and off, and the time from A's own analyser crossing the level
//      threshold to B's analyser on A's stream crossing it is read in both pages (one browser,
//      one clock), with speech detection on (the default: the core opens A's gate from its
//      levels) and off (gate always open); also when B's core marks A as speaking;
//  (c) CPU of a 4-person mesh over 20 s (browser processes, the four cores, the server), next
//      to the same four signed in and idle.
//   CORVEL_TEST_DATABASE_URL=… CORVEL_BUILD_DIR=build/release xvfb-run -a node bench/voice.mjs
import { readdirSync, readFileSync } from 'node:fs';
import { launchChromium, startServer, stopProcess } from '../ui/test-support/stack.mjs';
import { mediaArgs, startParticipant } from '../ui/test-support/voice.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const ms = (x) => `${x.toFixed(1)} ms`;

// CPU seconds (user + system) of every process below ours, grouped by what it is.
const tick = 100; // CLK_TCK on Linux
function cpuByGroup(group) {
  const procs = new Map();
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      procs.set(Number(pid), { ppid: Number(rest[1]), cpu: (Number(rest[11]) + Number(rest[12])) / tick, cmd: readFileSync(`/proc/${pid}/cmdline`, 'utf8') });
    } catch {
      // gone meanwhile
    }
  }
  const below = (pid) => {
    for (let p = procs.get(pid)?.ppid; p; p = procs.get(p)?.ppid) if (p === process.pid) return true;
    return false;
  };
  const out = new Map();
  for (const [pid, p] of procs) if (below(pid)) out.set(pid, { group: group(p.cmd), cpu: p.cpu });
  return out;
}
const groupOf = (cmd) => (cmd.includes('corvel-server') ? 'server' : cmd.includes('/corvel\0--serve') ? 'cores' : cmd.includes('chrom') ? 'browser' : 'other');
async function cpuOver(seconds) {
  const start = cpuByGroup(groupOf);
  await sleep(seconds * 1000);
  const end = cpuByGroup(groupOf);
  const totals = { browser: 0, cores: 0, server: 0 };
  for (const [pid, e] of end) if (e.group in totals) totals[e.group] += e.cpu - (start.get(pid)?.cpu ?? 0);
  return totals;
}
const cpuLine = (t, seconds) =>
  `browser ${t.browser.toFixed(1)} s, four cores ${t.cores.toFixed(2)} s, server ${t.server.toFixed(2)} s ` +
  `(${((100 * (t.browser + t.cores + t.server)) / seconds).toFixed(0)} % of one core)`;

const server = await startServer({ CORVEL_AUTO_CONFIRM: 'true' });
const browser = await launchChromium(mediaArgs);
const people = [];
try {
  people.push(...(await Promise.all(['Ayla', 'Berk', 'Cem', 'Derya'].map((n) => startParticipant(server, browser, n)))));
  const [a, b] = people;
  const created = await a.control.call('createServer', { name: 'Ölçüm', description: '', type: 'public', iconUrl: '', bannerUrl: '', tags: [] });
  const { serverId } = created;
  for (const p of people.slice(1)) await p.control.call('joinServer', { serverId });
  const channelId = (await a.control.call('getServerById', { serverId })).server.Rooms.find((r) => r.Type === 'VoiceRoom').RoomID;
  const join = (p) => p.control.call('joinVoice', { serverId, channelId, channelName: 'General', serverName: 'Ölçüm' });
  const seen = (p, other) => (s) => s.participants.find((m) => m.userId === other.account.id);
  const connected = (p, other) => p.control.until((s) => seen(p, other)(s)?.connection === 'connected', `${p.nickname} connected to ${other.nickname}`);
  const leave = async (p, stay) => {
    await p.control.call('leaveVoice');
    await p.control.until((s) => !s.active, `${p.nickname} left`);
    for (const o of stay) await o.control.until((s) => !seen(o, p)(s), `${o.nickname} lost ${p.nickname}`);
  };
  console.log(`${(await import('node:os')).cpus().length} CPUs`);

  // Reference: the four signed in with the app open, no call.
  await sleep(3000);
  const seconds = 20;
  const idle = await cpuOver(seconds);

  // (a) A stays in the call, B joins and leaves again.
  await join(a);
  const joins = [];
  for (let i = 0; i < 10; i++) {
    const t0 = performance.now();
    await join(b);
    await Promise.all([connected(a, b), connected(b, a)]);
    joins.push(performance.now() - t0);
    await leave(b, [a]);
  }
  await leave(a, []);
  console.log(`(a) joinVoice to both connected, ${joins.length} joins: p50 ${ms(pct(joins, 50))}, p90 ${ms(pct(joins, 90))} ` +
    `(min ${ms(Math.min(...joins))}; the relay's round trip is a few ms, so it is the microphone, ICE and DTLS)`);

  // (b) A's microphone becomes a switched oscillator with an analyser of its own; B records its
  // peer connections for their statistics.
  await a.page.evaluate(() => {
    const ctx = new AudioContext();
    const osc = ctx.createOscillator();
    osc.frequency.value = 440;
    const gain = ctx.createGain();
    gain.gain.value = 0;
    const dest = ctx.createMediaStreamDestination();
    const analyser = ctx.createAnalyser();
    analyser.fftSize = 256;
    osc.connect(gain).connect(dest);
    gain.connect(analyser);
    osc.start();
    window.__tone = (on) => {
      gain.gain.setValueAtTime(on ? 0.5 : 0, ctx.currentTime);
      return performance.timeOrigin + performance.now();
    };
    window.__probe = analyser;
    window.__realMicrophone = navigator.mediaDevices.getUserMedia;
    navigator.mediaDevices.getUserMedia = async () => new MediaStream(dest.stream.getAudioTracks().map((t) => t.clone()));
  });
  await b.page.evaluate(() => {
    const Native = window.RTCPeerConnection;
    window.__pcs = [];
    window.RTCPeerConnection = class extends Native {
      constructor(...args) {
        super(...args);
        window.__pcs.push(this);
      }
    };
  });
  // Rising edges of an analyser's RMS over 0.02, stamped on the shared clock; polled every
  // timer tick (4 ms once nested).
  const watchEdges = (page, analyserExpr) => page.evaluate((expr) => {
    const analyser = expr === 'probe' ? window.__probe : (() => {
      const ctx = new AudioContext();
      const a = ctx.createAnalyser();
      a.fftSize = 256;
      ctx.createMediaStreamSource([...document.querySelectorAll('audio')].find((e) => e.srcObject).srcObject).connect(a);
      return a;
    })();
    const buf = new Float32Array(analyser.fftSize);
    window.__edges = [];
    let loud = false;
    clearInterval(window.__edgeTimer);
    window.__edgeTimer = setInterval(() => {
      analyser.getFloatTimeDomainData(buf);
      let sum = 0;
      for (const v of buf) sum += v * v;
      const rms = Math.sqrt(sum / buf.length);
      if (!loud && rms > 0.02) window.__edges.push(performance.timeOrigin + performance.now());
      if (rms > 0.02) loud = true;
      else if (rms < 0.005) loud = false;
    }, 1);
  }, analyserExpr);

  for (const vad of [true, false]) {
    await a.control.call('setVadEnabled', { enabled: vad });
    await Promise.all([join(a), join(b)]);
    await Promise.all([connected(a, b), connected(b, a)]);
    const aOnB = seen(b, a)(b.control.state).socketId;
    await b.page.waitForFunction(() => [...document.querySelectorAll('audio')].some((e) => e.srcObject));
    await watchEdges(a.page, 'probe');
    await watchEdges(b.page, 'remote');
    await sleep(1500);
    const toggles = [];
    const flagged = [];
    for (let i = 0; i < 20; i++) {
      const speaking = b.control.until((s) => s.speaking[aOnB] === true, 'B hears A', 5000).then(() => Date.now()).catch(() => null);
      toggles.push(await a.page.evaluate(() => window.__tone(true)));
      flagged.push(await speaking);
      await sleep(400);
      await a.page.evaluate(() => window.__tone(false));
      await b.control.until((s) => !s.speaking[aOnB], 'A quiet on B', 5000).catch(() => null);
      await sleep(1200);
    }
    const aEdges = await a.page.evaluate(() => window.__edges);
    const bEdges = await b.page.evaluate(() => window.__edges);
    const stats = await b.page.evaluate(async () => {
      for (const pc of window.__pcs.filter((p) => p.connectionState === 'connected')) {
        const out = {};
        (await pc.getStats()).forEach((r) => {
          if (r.type === 'inbound-rtp' && r.kind === 'audio') out.jitter = (1000 * r.jitterBufferDelay) / r.jitterBufferEmittedCount;
          if (r.type === 'candidate-pair' && r.nominated && r.currentRoundTripTime !== undefined) out.rtt = 1000 * r.currentRoundTripTime;
        });
        if (out.jitter !== undefined) return out;
      }
      return {};
    });
    const oneWay = [];
    const toFlag = [];
    toggles.forEach((t, i) => {
      const sent = aEdges.find((e) => e >= t - 5 && e < t + 300);
      const heard = sent && bEdges.find((e) => e >= sent && e < sent + 1000);
      if (heard) oneWay.push(heard - sent);
      if (sent && flagged[i]) toFlag.push(flagged[i] - sent);
    });
    console.log(`(b) speech detection ${vad ? 'on (default)' : 'off'}: A's analyser to B's analyser, ${oneWay.length}/20 edges: ` +
      `p50 ${ms(pct(oneWay, 50))}, p90 ${ms(pct(oneWay, 90))}; to B's core marking A speaking: p50 ${ms(pct(toFlag, 50))}, ` +
      `p90 ${ms(pct(toFlag, 90))}; B's jitter buffer holds ${ms(stats.jitter ?? NaN)} on average, RTT ${ms(stats.rtt ?? NaN)}`);
    await a.page.evaluate(() => clearInterval(window.__edgeTimer));
    await b.page.evaluate(() => clearInterval(window.__edgeTimer));
    await leave(b, [a]);
    await leave(a, []);
  }
  await a.control.call('setVadEnabled', { enabled: true });

  // (c) the four in one call with the fake microphone's beep.
  await a.page.evaluate(() => (navigator.mediaDevices.getUserMedia = window.__realMicrophone));
  for (const p of people) await join(p);
  for (const p of people) for (const o of people) if (o !== p) await connected(p, o);
  await sleep(2000);
  const mesh = await cpuOver(seconds);
  console.log(`(c) over ${seconds} s, four signed in, no call: ${cpuLine(idle, seconds)}`);
  console.log(`    four in one call (6 peer connections, 12 streams): ${cpuLine(mesh, seconds)}`);
} finally {
  for (const p of people) await p.stop();
  await browser.close();
  await stopProcess(server.child);
}
