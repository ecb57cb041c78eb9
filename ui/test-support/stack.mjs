// Starts the real parts the browser suites run against: corvel-server (on the test database
// that scripts/test.sh prepares), `corvel --serve` or the desktop window, and Chromium.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { mkdtempSync, readdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
export const buildDir = resolve(process.env.CORVEL_BUILD_DIR ?? join(here, '../../build/release'));
export const artifactsDir = resolve(here, '../../tests/artifacts');

export function freePort() {
  return new Promise((ok, fail) => {
    const srv = createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => ok(port));
    });
    srv.on('error', fail);
  });
}

// Spawns a program and resolves with the first match of `ready` in its output.
// CORVEL_TEST_WRAP runs the programs under a tool, e.g. "valgrind --error-exitcode=9".
function startProcess(program, args, env, ready, what) {
  return new Promise((ok, fail) => {
    const wrap = process.env.CORVEL_TEST_WRAP ? process.env.CORVEL_TEST_WRAP.split(' ') : [];
    const child = spawn(wrap[0] ?? program, [...wrap.slice(1), ...(wrap.length ? [program] : []), ...args],
      { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const timer = setTimeout(() => fail(new Error(`${what} did not start in time:\n${out}\n${err}`)), process.env.CORVEL_TEST_WRAP ? 120000 : 30000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(ready);
      if (m) {
        clearTimeout(timer);
        ok({ child, match: m, stderr: () => err });
      }
    });
    child.stderr.on('data', (d) => (err += d));
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      // After start-up an unexpected exit is a crash worth seeing in the test output.
      if (signal && signal !== 'SIGTERM' && signal !== 'SIGKILL') console.error(`${what} died of ${signal}:\n${err}`);
      fail(new Error(`${what} exited with ${code ?? signal}:\n${out}\n${err}`));
    });
  });
}

export async function stopProcess(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.removeAllListeners('exit');
  const done = new Promise((ok) => child.once('exit', ok));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
  await done;
  clearTimeout(timer);
}

export const publishableKey = 'sb_publishable_browser0000000000000000000000000';

export const jwtSecret = 'browser-tests-secret-browser-tests-secret';

// `env` adds or overrides server settings (CORVEL_AUTO_CONFIRM, CORVEL_SITE_URL, ...).
export async function startServer(env = {}) {
  const databaseUrl = process.env.CORVEL_TEST_DATABASE_URL;
  if (!databaseUrl) throw new Error('CORVEL_TEST_DATABASE_URL is not set: run the suites through scripts/test.sh');
  const port = await freePort();
  const dataDir = mkdtempSync(join(tmpdir(), 'corvel-server-'));
  const { child, stderr } = await startProcess(`${buildDir}/server/corvel-server`, ['--port', String(port)], {
    CORVEL_DATABASE_URL: databaseUrl,
    CORVEL_JWT_SECRET: jwtSecret,
    CORVEL_PUBLISHABLE_KEY: publishableKey,
    CORVEL_DATA_DIR: dataDir,
    CORVEL_SIGN_IN_LIMIT: '100000',
    CORVEL_SIGN_UP_LIMIT: '100000',
    ...env,
  }, /listening on/, 'corvel-server');
  return { url: `http://127.0.0.1:${port}`, child, dataDir, stderr };
}

// `corvel --serve`: resolves with the printed address (token included) and the bare origin.
// `env` adds client settings; the site address (where links come back) defaults to a free
// loopback port, so parallel runs never compete for the default one.
export async function startServe(backendUrl, env = {}) {
  const { child, match } = await startProcess(`${buildDir}/src/host/corvel`, ['--serve'], {
    CORVEL_BACKEND_URL: backendUrl,
    CORVEL_PUBLISHABLE_KEY: publishableKey,
    CORVEL_DATA_HOME: mkdtempSync(join(tmpdir(), 'corvel-core-')),
    CORVEL_SITE_URL: `http://127.0.0.1:${await freePort()}`,
    ...env,
  }, /serving at (http:\/\/127\.0\.0\.1:(\d+))\/\?token=([\w-]+)/, 'corvel --serve');
  return { address: `${match[1]}/?token=${match[3]}`, origin: match[1], token: match[3], child };
}

// The desktop window with its DevTools port open; the caller provides the display (Xvfb).
export async function startWindow(backendUrl, dataHome, env = {}) {
  const debugPort = await freePort();
  const child = spawn(`${buildDir}/src/host/corvel`, [], {
    env: {
      ...process.env,
      CORVEL_SITE_URL: `http://127.0.0.1:${await freePort()}`,
      ...env,
      CORVEL_BACKEND_URL: backendUrl,
      CORVEL_PUBLISHABLE_KEY: publishableKey,
      CORVEL_DATA_HOME: dataHome,
      QTWEBENGINE_REMOTE_DEBUGGING: String(debugPort),
      QTWEBENGINE_DISABLE_SANDBOX: '1',
      XDG_DATA_HOME: dataHome,
      XDG_CONFIG_HOME: dataHome,
      XDG_CACHE_HOME: dataHome,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  return { child, debugPort, log: () => log };
}

export const chromiumArgs = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage',
];

// `extraArgs`: switches a suite needs on top (fake media devices for calls).
export async function launchChromium(extraArgs = []) {
  const { chromium } = await import('playwright-core');
  return chromium.launch({ executablePath: process.env.CORVEL_CHROMIUM ?? '/usr/bin/chromium', headless: true, args: [...chromiumArgs, ...extraArgs] });
}

// The verification link of the newest mail to `email` in a server's outbox, waiting for it.
export async function linkFromOutbox(dataDir, email) {
  const outbox = join(dataDir, 'outbox');
  for (let i = 0; i < 100; i++) {
    let files = [];
    try {
      files = readdirSync(outbox).sort().reverse();
    } catch {}
    const mail = files.map((f) => readFileSync(join(outbox, f), 'utf8')).find((m) => m.includes(`To: ${email}`));
    if (mail) return mail.match(/http:\/\/\S+\/auth\/v1\/verify\?\S+/)[0];
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`no mail to ${email} in ${outbox}`);
}

// The browser suites' fixture: a server, `corvel --serve` on it (with `serveEnv` added to its
// settings), and Chromium. `stack.stop()` ends all three.
export async function startBrowserStack(serverEnv = { CORVEL_AUTO_CONFIRM: 'true' }, serveEnv = {}) {
  const stack = {};
  stack.server = await startServer(serverEnv);
  stack.serve = await startServe(stack.server.url, serveEnv);
  stack.browser = await launchChromium();
  stack.stop = async () => {
    await stack.browser?.close();
    await stopProcess(stack.serve?.child);
    await stopProcess(stack.server?.child);
  };
  return stack;
}

// A fresh friend code: 10 characters of A–Z and 0–9 (codes are unique per profile).
export function friendCode() {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';
  return Array.from({ length: 10 }, () => alphabet[Math.floor(Math.random() * alphabet.length)]).join('');
}

// An account with a finished profile, made straight against the server (auto-confirm on);
// its password is "secret-pass-1". Resolves with the e-mail address.
export async function accountWithProfile(serverUrl, nickname) {
  const local = nickname.toLowerCase().replace(/[^a-z0-9]+/g, 'x');
  const email = `${local}-${Date.now()}-${Math.random().toString(36).slice(2, 6)}@corvel.test`;
  const session = await fetch(`${serverUrl}/auth/v1/signup`, {
    method: 'POST',
    headers: { apikey: publishableKey, 'content-type': 'application/json' },
    body: JSON.stringify({ email, password: 'secret-pass-1' }),
  }).then((r) => r.json());
  const res = await fetch(`${serverUrl}/rest/v1/profiles`, {
    method: 'POST',
    headers: { apikey: publishableKey, authorization: `Bearer ${session.access_token}`, 'content-type': 'application/json' },
    body: JSON.stringify({ id: session.user.id, email, nickname, friendship_code: friendCode() }),
  });
  if (!res.ok) throw new Error(`profile for ${email}: ${res.status} ${await res.text()}`);
  return email;
}

// An account with a finished profile, signed in on the server: its id, friend code, profile
// time, and REST helpers acting as it.
export async function serverAccount(serverUrl, nickname) {
  const email = await accountWithProfile(serverUrl, nickname);
  const session = await (await fetch(`${serverUrl}/auth/v1/token?grant_type=password`, {
    method: 'POST', headers: { apikey: publishableKey, 'content-type': 'application/json' },
    body: JSON.stringify({ email, password: 'secret-pass-1' }),
  })).json();
  const headers = { apikey: publishableKey, authorization: `Bearer ${session.access_token}`, 'content-type': 'application/json' };
  const profile = (await (await fetch(`${serverUrl}/rest/v1/profiles?id=eq.${session.user.id}&select=friendship_code,created_at`, { headers })).json())[0];
  const rpc = async (name, args) => (await fetch(`${serverUrl}/rest/v1/rpc/${name}`, { method: 'POST', headers, body: JSON.stringify(args) })).json();
  const rest = async (path) => (await fetch(`${serverUrl}/rest/v1/${path}`, { headers })).json();
  return { email, id: session.user.id, code: profile.friendship_code, createdAt: profile.created_at, rpc, rest, headers };
}
