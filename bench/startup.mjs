// Time from process start to the first page served by `corvel --serve`, against the time the
// same binary needs to start and exit (`corvel --help`), over several runs.
//   node bench/startup.mjs [build/release] [runs]
import { spawn } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const buildDir = resolve(process.argv[2] ?? 'build/release');
const runs = Number(process.argv[3] ?? 10);
const corvel = `${buildDir}/src/host/corvel`;
// No backend is needed to serve the page; the core only needs its settings.
const env = { ...process.env, CORVEL_PUBLISHABLE_KEY: process.env.CORVEL_PUBLISHABLE_KEY ?? 'bench', CORVEL_DATA_HOME: mkdtempSync(join(tmpdir(), 'corvel-bench-')) };

function timeExit() {
  return new Promise((ok, fail) => {
    const start = process.hrtime.bigint();
    const child = spawn(corvel, ['--help'], { stdio: 'ignore', env });
    child.on('exit', () => ok(Number(process.hrtime.bigint() - start) / 1e6));
    child.on('error', fail);
  });
}

function timeFirstPage() {
  return new Promise((ok, fail) => {
    const start = process.hrtime.bigint();
    const child = spawn(corvel, ['--serve'], { stdio: ['ignore', 'pipe', 'inherit'], env });
    let out = '';
    child.stdout.on('data', async (chunk) => {
      out += chunk;
      const m = out.match(/serving at (http:\/\/[^\s?]+)/);
      if (!m) return;
      child.stdout.removeAllListeners('data');
      try {
        const res = await fetch(m[1]);
        await res.arrayBuffer();
        ok(Number(process.hrtime.bigint() - start) / 1e6);
      } catch (e) {
        fail(e);
      } finally {
        child.kill('SIGTERM');
      }
    });
    child.on('error', fail);
  });
}

const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const base = [], served = [];
for (let i = 0; i < runs; i++) {
  base.push(await timeExit());
  served.push(await timeFirstPage());
}
const b = median(base), s = median(served);
console.log(`start+exit (reference): ${b.toFixed(1)} ms median of ${runs}`);
console.log(`start to first page:    ${s.toFixed(1)} ms median of ${runs} (${(s / b).toFixed(2)}x reference)`);
