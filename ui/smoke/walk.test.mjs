// The first steps in the real desktop window (Qt WebEngine) under Xvfb, driven through its
// DevTools port: sign up in the window, open the confirmation mail in a browser (which hands it
// to the window's loopback address), make the profile, add a friend by code, chat, make a
// server the friend finds in discovery, and talk in its voice channel with the engine's fake
// microphone. The friend is a Chromium page on a `corvel --serve` of their own, signed up the
// same way. Every window screen passed is saved as a screenshot.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { artifactsDir, freePort, launchChromium, startServe, startServer, startWindow, stopProcess } from '../test-support/stack.mjs';
import { CdpPage, findPage } from '../test-support/cdp.mjs';
import { mediaArgs } from '../test-support/voice.mjs';
import {
  acceptFromBell, allStarted, friendCodeOnHome, hearsTheOther, joinFromDiscovery, joinVoiceChannel, leaveVoice, message,
  openConversation, openMailLink, openTextChannel, send, signUpAndMakeProfile, underSidebarExpression,
} from '../test-support/walk.mjs';

const run = Date.now().toString(36);
const me = { nickname: 'Pencere', email: `pencere-walk-${run}@corvel.test` };
const friend = { nickname: 'Tarayıcı', name: 'Tara', surname: 'Yıcı', email: `tarayici-walk-${run}@corvel.test` };
const serverName = `Pencere Kulübü ${run}`;
let server, browser, mailBrowser, window, win;
let shots = 0;

// window-walk-NN-<screen>.png, in the order the walk passes them; no text of a screen may hide
// under the sidebar.
async function shot(screen) {
  mkdirSync(artifactsDir, { recursive: true });
  shots += 1;
  writeFileSync(join(artifactsDir, `window-walk-${String(shots).padStart(2, '0')}-${screen}.png`), await win.screenshot());
  assert.deepEqual(await win.evaluate(underSidebarExpression), [], `text under the sidebar on ${screen}`);
}

// The window has no Playwright: these act on its DOM as a user's clicks and typing would reach
// React (a click event; a value set through the native setter plus an input event; a real
// Enter key through the DevTools input domain).
const q = JSON.stringify;
const find = (selector, text) =>
  `[...document.querySelectorAll(${q(selector)})].find((e) => ${text === undefined ? 'true' : `e.textContent.includes(${q(text)})`})`;
const shows = (selector, text) => win.waitFor(`!!${find(selector, text)}`, 30000);
const showsText = (text, ms = 30000) => win.waitFor(`document.body.innerText.includes(${q(text)})`, ms);
async function click(selector, text) {
  await shows(selector, text);
  await win.evaluate(`(${find(selector, text)}).click(), true`);
}
async function fill(selector, value) {
  await shows(selector);
  await win.evaluate(`(() => {
    const e = ${find(selector)};
    const proto = e instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    e.focus();
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(e, ${q(value)});
    e.dispatchEvent(new Event('input', { bubbles: true }));
    return true;
  })()`);
}
async function pressEnter() {
  for (const type of ['keyDown', 'keyUp'])
    await win.send('Input.dispatchKeyEvent', { type, key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13, ...(type === 'keyDown' ? { text: '\r' } : {}) });
}
const at = (path) => win.waitFor(`location.pathname === ${q(path)}`, 30000);
const screen = (name) => shows(`[data-screen="${name}"]`);
const sidebarButton = (label) => click(`[data-testid="sidebar"] button[aria-label="${label}"]`);
const toastShown = (text) => shows('[role="status"]', text);

before(async () => {
  if (!process.env.DISPLAY) throw new Error('the window smoke suite needs a display (run it under xvfb-run)');
  // Screens of an earlier run would mix with this run's.
  mkdirSync(artifactsDir, { recursive: true });
  for (const f of readdirSync(artifactsDir)) if (f.startsWith('window-walk-')) rmSync(join(artifactsDir, f));
  me.site = `http://127.0.0.1:${await freePort()}`;
  friend.site = `http://127.0.0.1:${await freePort()}`;
  server = await startServer({ CORVEL_SITE_URL: me.site, CORVEL_REDIRECT_URLS: friend.site, CORVEL_EMAIL_INTERVAL: '0' });
  // Each part is kept as it comes up, so that one failing to start leaves none running.
  await allStarted([
    startServe(server.url, { CORVEL_SITE_URL: friend.site, CORVEL_STUN_HOSTS: '' }).then((s) => (friend.serve = s)),
    launchChromium(mediaArgs).then((b) => (browser = b)),
    launchChromium().then((b) => (mailBrowser = b)),
  ]);
  window = await startWindow(server.url, mkdtempSync(join(tmpdir(), 'corvel-walk-window-')), {
    CORVEL_SITE_URL: me.site,
    CORVEL_STUN_HOSTS: '',
    QTWEBENGINE_CHROMIUM_FLAGS: '--use-fake-device-for-media-stream --disable-features=WebRtcHideLocalIpsWithMdns',
  });
  try {
    win = await CdpPage.connect((await findPage(window.debugPort, 'corvel://app')).webSocketDebuggerUrl);
    await win.send('Runtime.enable');
    await win.send('Log.enable');
    await win.send('Page.enable');
    await screen('SignIn');
  } catch (e) {
    throw new Error(`${e.message}\n${window.log()}`);
  }
  friend.context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  friend.page = await friend.context.newPage();
  friend.errors = [];
  friend.page.on('console', (m) => m.type() === 'error' && friend.errors.push(m.text()));
  friend.page.on('pageerror', (e) => friend.errors.push(String(e)));
  await friend.page.goto(friend.serve.address);
});
after(async () => {
  win?.close();
  await stopProcess(window?.child);
  await browser?.close();
  await mailBrowser?.close();
  await stopProcess(friend.serve?.child);
  await stopProcess(server?.child);
});

// A failing stage shows the window's own log too.
const stage = (name, body) => test(name, async () => {
  try {
    await body();
  } catch (e) {
    throw new Error(`${e.message}\n--- window log ---\n${window.log().slice(-4000)}`);
  }
});

describe('a new user walks through Corvel in the desktop window', () => {
  stage('signs up in the window; the mail link opened in a browser comes back to it; makes a profile', async () => {
    await shot('sign-in');
    await click('a[href="/signin"]', 'Register Now');
    await screen('SignUp');
    const texts = await win.evaluate(`[...document.querySelectorAll('[data-screen="SignUp"] input')].map((e) => e.type)`);
    assert.deepEqual(texts, ['text', 'text', 'date', 'email', 'password', 'password', 'checkbox'], 'the form as the walk fills it');
    await win.evaluate(`(() => {
      const inputs = document.querySelectorAll('[data-screen="SignUp"] input');
      const values = ['Pen', 'Cere', '1992-03-04', ${q(me.email)}, 'secret-pass-1', 'secret-pass-1'];
      values.forEach((v, i) => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(inputs[i], v);
        inputs[i].dispatchEvent(new Event('input', { bubbles: true }));
      });
      inputs[6].click();
      return true;
    })()`);
    await shot('sign-up');
    await click('button', 'Create Account');
    await at('/login');

    await openMailLink(mailBrowser, server.dataDir, me.email, me.site);
    await showsText('E-postan doğrulandı');
    await showsText(me.email);
    await shot('mail-link-confirmed');
    await click('button', "Corvel'e devam et");
    await screen('CreateProfile');
    await fill('input[placeholder="Enter your nickname"]', me.nickname);
    await click('img[alt="profile-5"]');
    await shot('create-profile');
    await click('button', 'Save');
    await toastShown('Profile created successfully!');
    await at('/');
    await screen('Home');
    await shot('home');
  });

  stage('the friend signs up in a browser page the same way', async () => {
    await signUpAndMakeProfile(friend.page, { ...friend, origin: friend.serve.origin }, { mailBrowser, dataDir: server.dataDir });
  });

  stage("adds the friend by the code on the friend's Home; the friend accepts", async () => {
    const code = await friendCodeOnHome(friend.page);
    await sidebarButton('Arkadaş Ekle');
    await screen('AddFriends');
    await fill('input[aria-label="Arkadaşlık kodu"]', code);
    await click('button[type="submit"]', 'Ara');
    await shows('[data-testid="friend-card"]', friend.nickname);
    await click('[data-testid="friend-card"] button', 'Ekle');
    await toastShown('Arkadaşlık isteği gönderildi');
    await shot('add-friend');
    await acceptFromBell(friend.page, me.nickname);
    await sidebarButton('Mesajlar');
    await screen('DirectMessaging');
    await shows('[data-testid="dm-row"]', friend.nickname);
    await shot('friends');
  });

  stage('chats with the friend, each message arriving live', async () => {
    await click('[data-testid="dm-row"]', friend.nickname);
    await shows('.conversation-header', friend.nickname);
    await openConversation(friend.page, me.nickname);
    await fill('textarea[aria-label="Mesaj"]', 'Pencereden merhaba');
    await pressEnter();
    await message(friend.page, 'Pencereden merhaba').waitFor({ timeout: 15000 });
    await send(friend.page, 'Tarayıcıdan selam');
    await shows('[data-testid="message"]', 'Tarayıcıdan selam');
    await shot('conversation');
  });

  let serverId;
  stage('creates a public server; the friend finds it in discovery and joins', async () => {
    await sidebarButton('Ana Sayfa');
    await screen('Home');
    await click('button', 'Sunucu Oluştur');
    await screen('CreateServer');
    await fill('input[placeholder="Örn. Oyun Kulübü"]', serverName);
    await fill(`input[placeholder="Etiket yaz, Enter'a bas"]`, 'pencere');
    await pressEnter();
    await shows('[data-testid="server-tag"]', 'pencere');
    await shot('create-server');
    await click('button', 'Sunucuyu Oluştur');
    await toastShown('Sunucu başarıyla oluşturuldu!');
    serverId = await win.waitFor(`location.pathname.match(/^\\/server\\/([^/]+)$/)?.[1]`, 30000);
    await shows('[data-testid="channel-server-name"]', serverName);

    await joinFromDiscovery(friend.page, friend.serve.origin, { serverName, serverId, tag: 'pencere' });
    for (const who of [me, friend])
      await friend.page.getByTestId('member-list').getByTestId('member-row').filter({ hasText: who.nickname }).first().waitFor({ timeout: 15000 });
    // The window's open list takes the newcomer at its next rebuild (every 30 s).
    await win.waitFor(`!!${find('[data-testid="member-list"] [data-testid="member-row"]', friend.nickname)}`, 40000);
    await shot('server');
  });

  stage("writes in the server's text channel; the friend's answer arrives live", async () => {
    await click('[data-testid="channel-row"][data-type="text"] .channel-open');
    await shows('.conversation-header');
    await openTextChannel(friend.page);
    await fill('textarea[aria-label="Mesaj"]', 'Kulübe hoş geldin');
    await pressEnter();
    await message(friend.page, 'Kulübe hoş geldin').waitFor({ timeout: 15000 });
    await send(friend.page, 'Teşekkürler');
    await shows('[data-testid="message"]', 'Teşekkürler');
    await shot('server-text-channel');
  });

  stage('both talk in the voice channel and hear each other; then leave', async () => {
    await click('[data-testid="channel-row"][data-type="voice"] .channel-open');
    await shows('[data-testid="voice-status"]', 'Sesli Bağlı');
    await joinVoiceChannel(friend.page);
    await hearsTheOther(friend.page);
    await shows('[data-testid="voice-count"]', '2');
    await click('button[aria-label="Katılımcılar"]');
    await win.waitFor(`!!document.querySelector('[data-testid="voice-participant"][data-speaking="true"]')`, 45000);
    await shot('voice');

    await click('button[title="Ayrıl"]');
    await win.waitFor(`!document.querySelector('[data-testid="voice-panel"]')`, 15000);
    await friend.page.getByTestId('voice-count').getByText('1', { exact: true }).waitFor({ timeout: 30000 });
    await leaveVoice(friend.page);
    await win.waitFor(`!document.querySelector('[data-testid="channel-occupant"]')`, 30000);
    assert.deepEqual(win.errors, [], 'console errors in the window');
    assert.deepEqual(friend.errors.filter((e) => !/favicon/.test(e)), [], "console errors in the friend's page");
  });
});
