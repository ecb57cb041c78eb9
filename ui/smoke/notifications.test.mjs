// Desktop notifications from the real window under Xvfb: the window's session bus is a private
// dbus-daemon where a recording stand-in holds the desktop's notification service; a second
// user writes to the window's user straight through corvel-server.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, serverAccount, startServer, startWindow, stopProcess } from '../test-support/stack.mjs';
import { CdpPage, findPage } from '../test-support/cdp.mjs';

const origin = 'corvel://app';
const home = mkdtempSync(join(tmpdir(), 'corvel-notify-window-'));
let server, daemon, standIn, window, page;
const calls = [];
const waiters = new Set();

// A line from `program`'s stdout that `match` accepts.
function firstLine(child, match) {
  return new Promise((ok, fail) => {
    const lines = createInterface({ input: child.stdout });
    lines.on('line', (line) => match(line) && ok(line));
    child.once('exit', (code) => fail(new Error(`${child.spawnfile} exited with ${code}`)));
  });
}

// The first recorded call that `test` accepts, waiting for it.
function callWhere(test, what) {
  const seen = calls.find(test);
  if (seen) return Promise.resolve(seen);
  return new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`no ${what} among ${JSON.stringify(calls)}\n${window.log()}`)), 20000);
    waiters.add((call) => {
      if (!test(call)) return false;
      clearTimeout(timer);
      ok(call);
      return true;
    });
  });
}

// The desktop window's title as the taskbar reads it.
async function windowTitleIs(title) {
  for (let i = 0; i < 200; i++) {
    const tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
    if (tree.includes(`"${title}": (`)) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`no window titled ${title}`);
}

before(async () => {
  if (!process.env.DISPLAY) throw new Error('the window smoke suite needs a display (run it under xvfb-run)');
  server = await startServer({ CORVEL_AUTO_CONFIRM: 'true' });
  // No service directories: nothing on the machine is started in the stand-in's place.
  const config = join(home, 'bus.conf');
  writeFileSync(config, '<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>'
    + '<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>');
  daemon = spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const address = (await firstLine(daemon, (l) => l.startsWith('unix:'))).trim();
  standIn = spawn(`${buildDir}/tests/corvel-notification-standin`, [address], { stdio: ['pipe', 'pipe', 'inherit'] });
  createInterface({ input: standIn.stdout }).on('line', (line) => {
    const call = JSON.parse(line);
    calls.push(call);
    for (const w of waiters) if (w(call)) waiters.delete(w);
  });
  await callWhere((c) => c.call === 'ready', 'ready stand-in');
  window = await startWindow(server.url, home, { DBUS_SESSION_BUS_ADDRESS: address });
  try {
    page = await CdpPage.connect((await findPage(window.debugPort, origin)).webSocketDebuggerUrl);
    await page.send('Runtime.enable');
    await page.send('Log.enable');
    await page.waitFor(`document.querySelector('[data-screen="SignIn"]') !== null`);
  } catch (e) {
    throw new Error(`${e.message}\n${window.log()}`);
  }
});
after(async () => {
  page?.close();
  await stopProcess(window?.child);
  await stopProcess(standIn);
  await stopProcess(daemon);
  await stopProcess(server?.child);
});

test('a message away from the conversation notifies once per conversation, and a click opens it', async () => {
  const ayla = await serverAccount(server.url, 'Ayla');
  const berk = await serverAccount(server.url, '<i>Berk</i>');
  await page.fillInput('input[type="email"]', ayla.email);
  await page.fillInput('input[autocomplete="current-password"]', 'secret-pass-1');
  await page.evaluate(`document.querySelector('button[type="submit"]').click(); true`);
  await page.waitFor(`location.pathname === '/' && document.querySelector('[data-screen="Home"]') !== null`);
  await windowTitleIs('Corvel');

  const dm = await berk.rpc('open_direct_conversation', { _other: ayla.id });
  assert.equal(typeof dm, 'string', JSON.stringify(dm));
  // As Berk's client does: the message, then the notification row folded per sender.
  const send = async (content) => {
    const res = await fetch(`${server.url}/rest/v1/messages`, {
      method: 'POST', headers: berk.headers, body: JSON.stringify({ channel_id: dm, sender_id: berk.id, content, type: 'text' }),
    });
    assert.ok(res.ok, await res.text());
    await berk.rpc('notify_message', { _to: ayla.id, _data: { type: 'message', user: 'Berk', fromUid: berk.id, message: content.slice(0, 40) } });
  };

  await send('selam <b>Ayla</b> & herkes');
  const first = await callWhere((c) => c.call === 'Notify', 'Notify');
  assert.deepEqual(
    { app: first.app, icon: first.icon, entry: first.desktopEntry, replaces: first.replaces, summary: first.summary, body: first.body, action: first.actions[0] },
    { app: 'Corvel', icon: 'corvel', entry: 'app.corvel.desktop', replaces: 0, summary: '<i>Berk</i>', body: 'selam &lt;b&gt;Ayla&lt;/b&gt; &amp; herkes', action: 'default' });
  await windowTitleIs('(1) Corvel');
  assert.equal(await page.evaluate('document.title'), 'Corvel', 'the page keeps its own title');

  await send('ikinci\u0007\n\n  mesaj');
  const second = await callWhere((c) => c.call === 'Notify' && c !== first, 'a second Notify');
  assert.equal(second.replaces, first.id, 'replaces the first');
  assert.equal(second.body, 'ikinci mesaj');

  // The click brings the conversation up, even from a screen without the frame; reading it
  // clears the count.
  await page.evaluate(`history.pushState({}, '', '/terms'); dispatchEvent(new PopStateEvent('popstate')); true`);
  await page.waitFor(`document.querySelector('.app-layout[data-framed="false"]') !== null`);
  standIn.stdin.write(`invoke ${second.id}\n`);
  await page.waitFor(`location.pathname === '/DirectMessaging'
    && [...document.querySelectorAll('[data-testid="message"]')].some((m) => m.textContent.includes('ikinci'))`);
  await windowTitleIs('Corvel');
  assert.deepEqual(page.errors, [], 'console errors in the window');
});
