// The desktop window (Qt WebEngine) next to a bare Qt WebEngine window showing an empty page
// (bench/bare_webengine): process start to the Home screen drawn with its data, a session
// already stored, against process start to the empty page loaded; the memory of each with all
// its processes once idle; then the window with a one-to-one conversation open while the other
// side sends a message a second, its memory every 5 minutes. Runs a server of its own.
//   CORVEL_TEST_DATABASE_URL=… xvfb-run -a node bench/desktop.mjs [--runs N] [--minutes N] [--every N]
//   (--runs 0 skips start and idle memory; --minutes 0 skips the open conversation; --every: the
//   minutes between memory figures, 5 by default)
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { bridgeCall } from '../ui/test-support/bridge.mjs';
import { CdpPage } from '../ui/test-support/cdp.mjs';
import { buildDir, freePort, serverAccount, startServe, startServer, startWindow, stopProcess } from '../ui/test-support/stack.mjs';

const { values: opts } = parseArgs({ options: { runs: { type: 'string', default: '7' }, minutes: { type: 'string', default: '60' }, every: { type: 'string', default: '5' } } });
const runs = Number(opts.runs);
const minutes = Number(opts.minutes);
const every = Number(opts.every);
if (!process.env.DISPLAY) throw new Error('run under xvfb-run -a');
const idleMs = 10000;
const memoryCapMib = 8192;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Every process under `root` (the WebEngine zygote, renderers, GPU and utility processes).
function processTree(root) {
  const parent = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      parent.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {} // gone meanwhile
  }
  const tree = [root];
  for (let i = 0; i < tree.length; i++)
    for (const [pid, ppid] of parent) if (ppid === tree[i]) tree.push(pid);
  return { tree, parent };
}

// PSS and RSS summed over the tree, in MiB, how many processes there were, and PSS by kind
// of process: main, or WebEngine's --type (a process forked by a zygote keeps its command line,
// so those count as "zygote child": the renderer).
function memory(root) {
  let pss = 0, rss = 0;
  const { tree: pids, parent } = processTree(root);
  const byKind = {};
  for (const pid of pids) {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const p = Number(rollup.match(/^Pss:\s+(\d+)/m)[1]);
      pss += p;
      rss += Number(rollup.match(/^Rss:\s+(\d+)/m)[1]);
      let kind = pid === root ? 'main' : readFileSync(`/proc/${pid}/cmdline`, 'utf8').match(/--type=([\w-]+)/)?.[1] ?? 'other';
      if (kind === 'zygote' && parent.get(pid) !== root) kind = 'zygote child';
      byKind[kind] = (byKind[kind] ?? 0) + p / 1024;
    } catch {}
  }
  const kinds = Object.entries(byKind).map(([k, v]) => `${k} ${v.toFixed(0)}`).join(', ');
  return { pss: pss / 1024, rss: rss / 1024, processes: pids.length, kinds };
}

async function connectPage(debugPort, prefix) {
  for (;;) {
    try {
      const pages = await (await fetch(`http://127.0.0.1:${debugPort}/json/list`)).json();
      const target = pages.find((p) => p.type === 'page' && p.url.startsWith(prefix));
      if (target) return await CdpPage.connect(target.webSocketDebuggerUrl);
    } catch {} // not listening yet
    await sleep(20);
  }
}

// Resolves in the page once `ready` holds and the next frame is out, with the page's clock
// (epoch ms) at that point, its own milestones and when each of `marks` first held (as seen
// from the moment we got in: one that already held then is stamped with that moment); retried
// if the document is replaced meanwhile.
async function pageTimes(page, ready, marks = {}) {
  const expression = `new Promise((ok) => {
    const now = () => performance.timeOrigin + performance.now();
    const marks = ${JSON.stringify(marks)}, seen = {};
    const done = () => requestAnimationFrame(() => setTimeout(() => {
      const t = performance.timing, fcp = performance.getEntriesByName('first-contentful-paint')[0];
      ok({ drawn: now(), navigationStart: t.navigationStart, domContentLoaded: t.domContentLoadedEventEnd, load: t.loadEventEnd,
           fcp: fcp ? performance.timeOrigin + fcp.startTime : 0, ...seen });
    }));
    const check = () => {
      for (const [k, e] of Object.entries(marks)) if (!seen[k] && eval(e)) seen[k] = now();
      if (!(${ready})) return false;
      obs.disconnect();
      done();
      return true;
    };
    const obs = new MutationObserver(check);
    if (!check()) obs.observe(document, { childList: true, subtree: true, characterData: true, attributes: true });
  })`;
  for (let i = 0; ; i++) {
    try {
      return await page.evaluate(expression);
    } catch (e) {
      if (i > 50) throw e;
      await sleep(20);
    }
  }
}

// The Home screen with the account's one friend counted and no placeholders left.
const homeReady = `document.querySelector('[data-screen="Home"] [data-stat="friends"] strong')?.textContent === '1'
  && !document.querySelector('[data-screen="Home"] .home-placeholder')`;

const server = await startServer({ CORVEL_AUTO_CONFIRM: 'true' });
const [reader, writer] = await Promise.all([serverAccount(server.url, 'okur'), serverAccount(server.url, 'yazar')]);
await writer.rpc('send_friend_request', { _to: reader.id });
await reader.rpc('accept_friend_request', { _from: writer.id });
const dm = await writer.rpc('open_direct_conversation', { _other: reader.id });
// The writer's access token lasts an hour, as long as the run: signed in again when it runs out.
let writerHeaders = writer.headers;
async function signInWriterAgain() {
  const r = await fetch(`${server.url}/auth/v1/token?grant_type=password`, {
    method: 'POST', headers: { apikey: writer.headers.apikey, 'content-type': 'application/json' },
    body: JSON.stringify({ email: writer.email, password: 'secret-pass-1' }),
  });
  if (!r.ok) throw new Error(`writer sign-in: ${r.status} ${await r.text()}`);
  writerHeaders = { ...writerHeaders, authorization: `Bearer ${(await r.json()).access_token}` };
}
const post = async (content, again = true) => {
  const r = await fetch(`${server.url}/rest/v1/messages`, {
    method: 'POST', headers: writerHeaders, body: JSON.stringify({ channel_id: dm, sender_id: writer.id, content }),
  });
  if (r.status === 401 && again) return signInWriterAgain().then(() => post(content, false));
  if (r.status !== 201) throw new Error(`message: ${r.status} ${await r.text()}`);
};
await post('merhaba');

// The session is stored the way the app stores it: the core signs in and keeps it in its data
// folder, which the window then starts with.
const dataHome = mkdtempSync(join(tmpdir(), 'corvel-bench-desktop-'));
{
  const serve = await startServe(server.url, { CORVEL_DATA_HOME: dataHome });
  const r = await bridgeCall(serve, 'signInWithEmail', { email: reader.email, password: 'secret-pass-1' });
  await stopProcess(serve.child);
  if (r['@type'] === 'error') throw new Error(`sign-in: ${JSON.stringify(r)}`);
}

async function corvelRun() {
  const start = Date.now();
  const window = await startWindow(server.url, dataHome);
  try {
    const page = await connectPage(window.debugPort, 'corvel://app');
    const t = await pageTimes(page, homeReady, {
      core: `document.documentElement.dataset.coreVersion`,
      home: `document.querySelector('[data-screen="Home"]')`,
    });
    await sleep(idleMs);
    const mem = memory(window.child.pid);
    page.close();
    return { total: t.drawn - start, engine: t.navigationStart - start, domContentLoaded: t.domContentLoaded - start,
      load: t.load - start, fcp: t.fcp ? t.fcp - start : NaN, core: t.core - start, home: t.home - start, mem };
  } catch (e) {
    throw new Error(`${e.message}\n${window.log()}`);
  } finally {
    await stopProcess(window.child);
  }
}

async function bareRun() {
  const home = mkdtempSync(join(tmpdir(), 'corvel-bench-bare-'));
  const start = Date.now();
  const child = spawn(`${buildDir}/bench/bare_webengine`, [], {
    env: { ...process.env, QTWEBENGINE_REMOTE_DEBUGGING: String(await freePort()), QTWEBENGINE_DISABLE_SANDBOX: '1',
      XDG_DATA_HOME: home, XDG_CONFIG_HOME: home, XDG_CACHE_HOME: home },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  try {
    const loaded = await new Promise((ok, fail) => {
      let out = '';
      child.stdout.on('data', (d) => {
        out += d;
        const m = out.match(/loaded (\d+) (\w+)/);
        if (m) m[2] === 'ok' ? ok(Number(m[1])) : fail(new Error('the empty page failed to load'));
      });
      child.once('exit', (code) => fail(new Error(`bare_webengine exited with ${code}`)));
    });
    await sleep(idleMs);
    return { total: loaded - start, mem: memory(child.pid) };
  } finally {
    await stopProcess(child);
  }
}

// The kernel's page tables for a process: mapped-and-touched address space costs them even
// once its pages are given back.
const pageTables = (pid) => {
  const kb = readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmPTE:\s+(\d+)/m);
  return kb ? `${(Number(kb[1]) / 1024).toFixed(1)} MiB` : '?';
};

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(0)} ms`;
const mib = (x) => `${x.toFixed(0)} MiB`;

try {
  if (runs > 0) {
    const corvel = [], bare = [];
    // A first start of each warms the disk cache and lets the window create its profile.
    await bareRun();
    await corvelRun();
    for (let i = 0; i < runs; i++) {
      bare.push(await bareRun());
      corvel.push(await corvelRun());
    }
    const c = (k) => median(corvel.map((r) => r[k]));
    const cm = (k) => median(corvel.map((r) => r.mem[k]));
    const b = median(bare.map((r) => r.total));
    const bm = (k) => median(bare.map((r) => r.mem[k]));
    console.log(`cold start, p50 of ${runs} each (alternating):`);
    console.log(`  bare WebEngine, start to empty page loaded:      ${ms(b)}`);
    console.log(`  corvel, start to Home drawn with its data:       ${ms(c('total'))} (${(c('total') / b).toFixed(2)}x bare)`);
    console.log(`    of which: page navigation starts ${ms(c('engine'))}, DOMContentLoaded ${ms(c('domContentLoaded'))}, ` +
      `load ${ms(c('load'))}, first contentful paint ${ms(c('fcp'))}, core answers ${ms(c('core'))}, ` +
      `Home drawn without its data ${ms(c('home'))}`);
    console.log(`idle memory ${idleMs / 1000} s after, all processes, p50:`);
    console.log(`  bare WebEngine: PSS ${mib(bm('pss'))}, RSS ${mib(bm('rss'))} (${bare[0].mem.processes} processes; PSS MiB ${bare[0].mem.kinds})`);
    console.log(`  corvel:         PSS ${mib(cm('pss'))}, RSS ${mib(cm('rss'))} (${corvel[0].mem.processes} processes; PSS MiB ${corvel[0].mem.kinds}) ` +
      `— PSS ${(cm('pss') / bm('pss')).toFixed(2)}x bare, RSS ${(cm('rss') / bm('rss')).toFixed(2)}x`);
  }

  if (minutes > 0) {
    const window = await startWindow(server.url, dataHome);
    const page = await connectPage(window.debugPort, 'corvel://app');
    try {
      await pageTimes(page, homeReady);
      await page.evaluate(`history.pushState({}, '', '/DirectMessaging'); dispatchEvent(new PopStateEvent('popstate')); true`);
      await page.waitFor(`document.querySelector('[data-testid="dm-row"][data-user="${writer.id}"]') !== null`);
      await page.evaluate(`document.querySelector('[data-testid="dm-row"][data-user="${writer.id}"]').click(); true`);
      await page.waitFor(`document.querySelector('[data-testid="message"]') !== null`);
      await sleep(idleMs);
      // The page's own figures tell the script and the DOM from the engine's memory.
      const pageFigures = async () => {
        const heap = await page.send('Runtime.getHeapUsage');
        const dom = await page.evaluate(`document.getElementsByTagName('*').length + ' ' + document.querySelectorAll('[data-testid="message"]').length`);
        const [elements, drawn] = String(dom).split(' ');
        return `JS heap ${mib(heap.usedSize / 1048576)}, ${elements} elements, ${drawn} messages drawn`;
      };
      const report = async (label) => {
        const m = memory(window.child.pid);
        // The main process's brk heap: trimming gives pages back (Rss) but never shrinks the mapping.
        const heap = readFileSync(`/proc/${window.child.pid}/smaps`, 'utf8').match(/\[heap\]\nSize:\s+(\d+) kB\n(?:.*\n)*?Rss:\s+(\d+)/);
        // A hung page must not stop the run before its memory guard.
        const figures = await Promise.race([pageFigures(), sleep(5000).then(() => 'page figures: no answer in 5 s')]);
        console.log(`${label}: PSS ${mib(m.pss)}, RSS ${mib(m.rss)} (${m.processes} processes; PSS MiB ${m.kinds}; ` +
          `main [heap] ${heap ? `${mib(Number(heap[2]) / 1024)} resident of ${mib(Number(heap[1]) / 1024)} mapped` : '?'}, ` +
          `page tables ${pageTables(window.child.pid)}; ${figures})`);
        return m;
      };
      console.log(`conversation open, a message a second for ${minutes} min, memory every ${every} min:`);
      const first = await report('  start');
      const began = Date.now();
      let sent = 0, nextReport = every;
      while (Date.now() - began < minutes * 60000) {
        await post(`mesaj ${++sent}`);
        const elapsed = (Date.now() - began) / 60000;
        if (elapsed >= nextReport && nextReport < minutes) {
          // The machine is shared: a window growing without bound ends the run early.
          if ((await report(`  ${nextReport} min (${sent} sent)`)).pss > memoryCapMib) {
            console.log(`  stopped: over ${memoryCapMib} MiB`);
            break;
          }
          nextReport += every;
        }
        await sleep(Math.max(0, began + sent * 1000 - Date.now()));
      }
      // The last message drawn, so the end figure includes every one of them.
      await page.waitFor(`[...document.querySelectorAll('[data-testid="message"] .message-text')].some((n) => n.textContent === 'mesaj ${sent}')`, 60000);
      const last = await report(`  end, ${((Date.now() - began) / 60000).toFixed(1)} min (${sent} sent)`);
      console.log(`  growth: PSS ${(last.pss - first.pss).toFixed(1)} MiB`);
    } catch (e) {
      throw new Error(`${e.message}\n${window.log()}`);
    } finally {
      page.close();
      await stopProcess(window.child);
    }
  }
} finally {
  await stopProcess(server.child);
}
