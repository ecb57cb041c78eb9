// The Debian packages, made by CPack from the current build tree: checked by lintian and the
// desktop-entry and AppStream validators, installed with apt-get, the installed programs run
// from /usr/bin against a database set up by the installed schema, then purged.
// Needs root (it installs into the system) and CORVEL_TEST_DATABASE_URL.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, lstatSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { accountWithProfile, freePort, jwtSecret, publishableKey, stopProcess } from '../../ui/test-support/stack.mjs';

const root = resolve(fileURLToPath(new URL('.', import.meta.url)), '../..');
const buildDir = resolve(process.env.CORVEL_BUILD_DIR ?? join(root, 'build/release'));
const packages = ['corvel', 'corvel-server'];
const work = mkdtempSync(join(tmpdir(), 'corvel-package-'));
const debs = {};
let installedFiles = [];
let database;

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 64 << 20, ...opts });
  if (r.error) throw r.error;
  return r;
}
function ok(cmd, args, opts) {
  const r = run(cmd, args, opts);
  assert.equal(r.status, 0, `${cmd} ${args.join(' ')} exited with ${r.status}:\n${r.stdout}\n${r.stderr}`);
  return r.stdout;
}
const installed = (pkg) => /install ok installed/.test(run('dpkg-query', ['-W', '-f=${Status}', pkg]).stdout);
const purge = () => run('apt-get', ['remove', '--purge', '-y', '-qq', ...packages.filter(installed)],
  { env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' } });

// Starts a program and resolves with the first match of `ready` in its standard output.
function start(program, args, env, ready) {
  return new Promise((done, fail) => {
    const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(ready);
      if (m) done({ child, match: m });
    });
    child.stderr.on('data', (d) => (err += d));
    child.on('exit', (code, signal) => fail(new Error(`${program} exited with ${code ?? signal}:\n${out}\n${err}`)));
  });
}

// Whatever happens to the run, the packages never stay installed.
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => {
    purge();
    process.exit(130);
  });
}

before(() => {
  assert.equal(process.getuid(), 0, 'the package test installs into the system: run it as root');
  for (const pkg of packages)
    assert.ok(!installed(pkg), `${pkg} is installed already; the test would remove it`);
  // The build tree is up to date (scripts/test.sh builds first), so CPack only installs and packs.
  ok('cpack', ['-G', 'DEB', '-B', work], { cwd: buildDir });
  for (const pkg of packages) {
    const file = readdirSync(work).find((f) => f.startsWith(`${pkg}_`) && f.endsWith('.deb'));
    assert.ok(file, `CPack made no ${pkg} package: ${readdirSync(work).join(' ')}`);
    debs[pkg] = join(work, file);
  }
});

after(async () => {
  purge();
  if (database) run('psql', [process.env.CORVEL_TEST_DATABASE_URL, '-qXc', `drop database if exists ${database} with (force)`]);
  rmSync(work, { recursive: true, force: true });
});

test('lintian finds no errors in either package', () => {
  const r = run('lintian', ['--fail-on', 'error', ...Object.values(debs)]);
  assert.equal(r.status, 0, `lintian:\n${r.stdout}${r.stderr}`);
  if (r.stdout.trim()) console.log(r.stdout.trim());
});

test('the desktop entry and the AppStream metadata are valid and point at what the package holds', () => {
  const tree = join(work, 'tree');
  ok('dpkg-deb', ['-x', debs.corvel, tree]);
  const entry = join(tree, 'usr/share/applications/app.corvel.desktop.desktop');
  ok('desktop-file-validate', [entry]);
  ok('appstreamcli', ['validate', '--no-net', '--pedantic', join(tree, 'usr/share/metainfo/app.corvel.desktop.metainfo.xml')]);
  const keys = Object.fromEntries(readFileSync(entry, 'utf8').split('\n').filter((l) => /^[A-Za-z]+=/.test(l)).map((l) => l.split(/=(.*)/s)));
  assert.equal(keys.Exec.split(' ')[0], 'corvel');
  assert.ok(existsSync(join(tree, 'usr/bin', keys.Exec.split(' ')[0])));
  // Qt names the window's class after the application name (see host_app.cpp).
  assert.equal(keys.StartupWMClass, 'Corvel');
  assert.equal(keys.Categories, 'Network;InstantMessaging;Chat;');
  for (const size of [16, 32, 48, 128, 256, 512]) {
    const icon = join(tree, `usr/share/icons/hicolor/${size}x${size}/apps/${keys.Icon}.png`);
    assert.ok(existsSync(icon), `no ${size}px icon ${keys.Icon}`);
    assert.equal(readFileSync(icon).readUInt32BE(16), size, `${icon} is not ${size}px wide`);
  }
});

test('apt-get installs both packages with their dependencies', () => {
  ok('apt-get', ['install', '-y', '-qq', '--no-install-recommends', ...Object.values(debs)],
    { env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' } });
  installedFiles = packages.flatMap((pkg) => ok('dpkg', ['-L', pkg]).split('\n').filter(Boolean));
  for (const file of ['/usr/bin/corvel', '/usr/bin/corvel-server', '/usr/lib/systemd/system/corvel-server.service'])
    assert.ok(installedFiles.includes(file), `${file} is not in the packages`);
  // Installed, never enabled: the server needs its settings first.
  assert.ok(!existsSync('/etc/systemd/system/multi-user.target.wants/corvel-server.service'));
  assert.match(ok('/usr/bin/corvel-server', ['--help']), /--database-url/);
  assert.match(ok('/usr/bin/corvel', ['--help']), /--backend-url/);
});

test('the installed server runs on a database made by the installed schema, and corvel --serve reads the user settings file', async (t) => {
  const base = new URL(process.env.CORVEL_TEST_DATABASE_URL ?? assert.fail('CORVEL_TEST_DATABASE_URL is not set'));
  database = `corvel_package_${process.pid}`;
  ok('psql', [base.href, '-qXc', `create database ${database}`]);
  const url = new URL(base);
  url.pathname = `/${database}`;
  ok('/usr/share/corvel-server/scripts/migrate.sh', [url.href]);

  const home = join(work, 'home');
  const clean = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('CORVEL_') && !k.startsWith('XDG_')));
  const port = await freePort();
  const server = await start('/usr/bin/corvel-server', ['--port', String(port)], {
    ...clean, CORVEL_DATABASE_URL: url.href, CORVEL_JWT_SECRET: jwtSecret, CORVEL_PUBLISHABLE_KEY: publishableKey,
    CORVEL_DATA_DIR: join(work, 'server'), CORVEL_AUTO_CONFIRM: 'true',
  }, /listening on (http:\S+)/);
  t.after(() => stopProcess(server.child));
  // Sign-up and a profile row: the auth schema and the tables with their rules are in place.
  await accountWithProfile(server.match[1], 'Paket');

  // The client's settings come only from $XDG_CONFIG_HOME/corvel/corvel.conf.
  const servePort = await freePort();
  mkdirSync(join(home, '.config/corvel'), { recursive: true });
  writeFileSync(join(home, '.config/corvel/corvel.conf'), [
    `backend-url = ${server.match[1]}`, `publishable-key = ${publishableKey}`,
    `site-url = http://127.0.0.1:${await freePort()}`, `serve-port = ${servePort}`, '',
  ].join('\n'));
  const userEnv = { ...clean, HOME: home, QTWEBENGINE_DISABLE_SANDBOX: '1' };
  const serve = await start('/usr/bin/corvel', ['--serve'], userEnv, /serving at (http:\/\/127\.0\.0\.1:(\d+)\/\?token=[\w-]+)/);
  t.after(() => stopProcess(serve.child));
  assert.equal(Number(serve.match[2]), servePort, 'serve-port of the settings file is not used');
  const page = await fetch(serve.match[1]);
  assert.equal(page.status, 200);
  assert.match(page.headers.get('content-type'), /text\/html/);
  assert.match(await page.text(), /<script/);

  // An empty CORVEL_CONFIG reads no settings file, so the required key is missing.
  const none = run('/usr/bin/corvel', ['--serve'], { env: { ...userEnv, CORVEL_CONFIG: '' } });
  assert.equal(none.status, 2);
  assert.match(none.stderr, /publishable-key is missing/);
});

test('apt-get remove --purge leaves nothing of the packages under /usr', () => {
  assert.ok(installedFiles.length > 0, 'the packages were not installed');
  purge();
  for (const pkg of packages) assert.ok(!installed(pkg), `${pkg} is still installed`);
  // Folders such as /usr/share/icons/hicolor belong to other packages too.
  const left = installedFiles.filter((f) => f.startsWith('/usr/') && existsSync(f) && !lstatSync(f).isDirectory());
  assert.deepEqual(left, []);
  const ours = ['/usr/share/corvel-server', '/usr/share/doc/corvel', '/usr/share/doc/corvel-server'].filter(existsSync);
  assert.deepEqual(ours, []);
});
