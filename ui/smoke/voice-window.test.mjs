// The real desktop window (Qt WebEngine) as one side of a call, a Chromium page on its own core
// as the other, both on one corvel-server. The window's engine gets Chromium's fake microphone
// through QTWEBENGINE_CHROMIUM_FLAGS; it grants capture to its own origin and plays without a
// click, so a call that works here works for users without a prompt.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium, serverAccount, startServer, startWindow, stopProcess } from '../test-support/stack.mjs';
import { CdpPage, findPage } from '../test-support/cdp.mjs';
import { mediaArgs, startParticipant } from '../test-support/voice.mjs';

const origin = 'corvel://app';
let server, browser, other, window, page;

// The window page has no test socket to its core, so a script added before the page's own
// code takes the WebChannel bridge object as the page gets it: requests go out on it with
// @extra numbers far above the page's own, and the voice state the page follows is kept.
const tapBridge = `(() => {
  const take = (Native) => function (transport, ready) {
    return new Native(transport, (channel) => {
      const bridge = channel.objects.bridge;
      const pending = new Map();
      let extra = 1e9;
      window.__voice = null;
      bridge.message.connect((text) => {
        const m = JSON.parse(text);
        if (pending.has(m['@extra'])) { pending.get(m['@extra'])(m); pending.delete(m['@extra']); }
        else if (m['@type'] === 'updateVoice') window.__voice = m.state;
      });
      window.__call = (type, args = {}) => new Promise((ok) => {
        const id = ++extra;
        pending.set(id, ok);
        bridge.post(JSON.stringify({ ...args, '@type': type, '@extra': id }));
      });
      ready(channel);
    });
  };
  if (window.QWebChannel) { window.QWebChannel = take(window.QWebChannel); return; }
  let wrapped;
  Object.defineProperty(window, 'QWebChannel', { configurable: true, get: () => wrapped, set: (v) => { wrapped = take(v); } });
})()`;

before(async () => {
  if (!process.env.DISPLAY) throw new Error('the window smoke suite needs a display (run it under xvfb-run)');
  server = await startServer({ CORVEL_AUTO_CONFIRM: 'true' });
  browser = await launchChromium(mediaArgs);
  other = await startParticipant(server, browser, 'Deniz');
  window = await startWindow(server.url, mkdtempSync(join(tmpdir(), 'corvel-voice-window-')), {
    QTWEBENGINE_CHROMIUM_FLAGS: '--use-fake-device-for-media-stream --disable-features=WebRtcHideLocalIpsWithMdns',
  });
  try {
    page = await CdpPage.connect((await findPage(window.debugPort, origin)).webSocketDebuggerUrl);
    await page.send('Runtime.enable');
    await page.send('Log.enable');
    await page.send('Page.enable');
    await page.send('Page.addScriptToEvaluateOnNewDocument', { source: tapBridge });
    await page.evaluate('location.reload(); true');
    await page.waitFor(`typeof window.__call === 'function' && document.querySelector('[data-screen="SignIn"]') !== null`);
  } catch (e) {
    throw new Error(`${e.message}\n${window.log()}`);
  }
});
after(async () => {
  page?.close();
  await stopProcess(window?.child);
  await other?.stop();
  await browser?.close();
  await stopProcess(server?.child);
});

// The window core's answer to a request, and its voice state once `test` holds for it.
const windowCall = (type, args = {}) => page.evaluate(`window.__call(${JSON.stringify(type)}, ${JSON.stringify(args)})`);
const windowUntil = (test, what) =>
  page.waitFor(`(() => { const s = window.__voice; return !!s && (${test})(s) && s; })()`, 45000).catch((e) => {
    throw new Error(`never saw in the window: ${what} (${e.message})\n${window.log()}`);
  });

test('the desktop window and a browser page call each other, hear each other, and the window leaves', async () => {
  const { email, id: windowUser } = await serverAccount(server.url, 'Pencere');
  await page.fillInput('input[type="email"]', email);
  await page.fillInput('input[autocomplete="current-password"]', 'secret-pass-1');
  await page.evaluate(`document.querySelector('button[type="submit"]').click(); true`);
  await page.waitFor(`location.pathname === '/' && document.querySelector('[data-screen="Home"]') !== null`);
  // Signed in, the page follows the voice state and attaches as the media engine.
  await windowUntil('() => true', 'the first voice state');

  const created = await other.control.call('createServer', {
    name: 'Pencere Sunucu', description: '', type: 'public', iconUrl: '', bannerUrl: '', tags: [],
  });
  assert.equal(created['@type'], 'createdServer', JSON.stringify(created));
  const { serverId } = created;
  assert.equal((await windowCall('joinServer', { serverId }))['@type'], 'joinedServer');
  const record = await other.control.call('getServerById', { serverId });
  const channelId = record.server.Rooms.find((r) => r.Type === 'VoiceRoom').RoomID;
  assert.equal((await other.control.call('watchServerVoice', { serverId }))['@type'], 'ok');

  const joinArgs = { serverId, channelId, channelName: 'General', serverName: 'Pencere Sunucu' };
  assert.equal((await windowCall('joinVoice', joinArgs))['@type'], 'ok', 'the window joins with its microphone');
  assert.equal((await other.control.call('joinVoice', joinArgs))['@type'], 'ok');

  // Each side connected to the other, and the fake device's beep heard across.
  const windowSeen = await windowUntil(
    `(s) => s.participants.some((m) => m.userId === ${JSON.stringify(other.account.id)} && m.connection === 'connected')`,
    'the window connected to the page');
  const otherOnWindow = windowSeen.participants.find((m) => m.userId === other.account.id).socketId;
  const pageSeen = await other.control.until(
    (s) => s.participants.find((m) => m.userId === windowUser && m.connection === 'connected'),
    'the page connected to the window');
  const windowOnPage = pageSeen.socketId;
  await windowUntil(`(s) => s.speaking[${JSON.stringify(otherOnWindow)}] === true`, 'the window hears the page');
  await other.control.until((s) => s.speaking[windowOnPage] === true, 'the page hears the window');

  assert.equal((await windowCall('leaveVoice'))['@type'], 'ok');
  await other.control.until((s) => !s.participants.some((m) => m.socketId === windowOnPage), 'the window\'s member is gone from the page');
  await other.control.until((s) => !(s.voiceState?.[channelId] ?? []).some((o) => o.socketId === windowOnPage), 'the channel no longer lists the window');
  await windowUntil('(s) => !s.active && s.participants.length === 0', 'the window is out of the call');
  assert.deepEqual(page.errors, [], 'console errors in the window');
});
