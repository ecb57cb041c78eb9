// The real desktop window (Qt WebEngine, Chromium 102) under Xvfb, driven through its DevTools
// port at page level. Fails on any console error.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { startOidcProvider } from '../test-support/oidc.mjs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { accountWithProfile as accountWithStackProfile, artifactsDir, freePort, launchChromium, startServer, startWindow, stopProcess } from '../test-support/stack.mjs';
import { CdpPage, findPage } from '../test-support/cdp.mjs';
import { expectedTokens, tokensExpression, undecodedImagesExpression } from '../test-support/page-checks.mjs';

const origin = 'corvel://app';
const dataHome = mkdtempSync(join(tmpdir(), 'corvel-window-'));
let server;

before(async () => {
  if (!process.env.DISPLAY) throw new Error('the window smoke suite needs a display (run it under xvfb-run)');
  server = await startServer({ CORVEL_AUTO_CONFIRM: 'true' });
});
after(() => stopProcess(server?.child));

// Runs `body` against a fresh window; its log joins any failure, and the window always ends.
async function inWindow(home, env, body, backendUrl = server.url) {
  const { window, page } = await openWindow(backendUrl, home, env);
  try {
    await body(page);
    assert.deepEqual(page.errors, [], 'console errors in the window');
  } catch (e) {
    throw new Error(`${e.message}\n${window.log()}`);
  } finally {
    page.close();
    await stopProcess(window.child);
  }
}

async function openWindow(backendUrl = server.url, home = dataHome, env = {}) {
  const window = await startWindow(backendUrl, home, env);
  try {
    const target = await findPage(window.debugPort, origin);
    const page = await CdpPage.connect(target.webSocketDebuggerUrl);
    await page.send('Runtime.enable');
    await page.send('Log.enable');
    await page.send('Page.enable');
    return { window, page };
  } catch (e) {
    await stopProcess(window.child);
    throw new Error(`${e.message}\n${window.log()}`);
  }
}

test('the window loads the page, reaches the core over WebChannel and draws it', async () => {
  const { window, page } = await openWindow();
  try {
    await page.waitFor(`document.documentElement.dataset.coreVersion === '0.1.1'`);
    await page.waitFor(`document.querySelector('[data-screen="SignIn"]') !== null`);
    assert.equal(await page.evaluate('navigator.userAgent.match(/Chrome\\/(\\d+)/)[1]'), '102', 'runs on the engine users have');
    assert.deepEqual(await page.evaluate(tokensExpression), expectedTokens);
    assert.deepEqual(await page.evaluate(undecodedImagesExpression()), []);
    assert.equal(await page.evaluate('document.title'), 'Corvel');
    // The window opened the bridge as the document was created, before the page's script ran.
    assert.equal(await page.evaluate('document.documentElement.dataset.bridge'), 'early');
    // A client-side route survives a reload inside the window (the mark goes with the old document).
    await page.evaluate(`window.beforeReload = true; history.pushState({}, '', '/server/1/2'); location.reload(); true`);
    await page.waitFor(`!window.beforeReload && document.documentElement.dataset.coreVersion === '0.1.1'`);
    await page.waitFor(`document.querySelector('[data-screen="SignIn"]') !== null`);
    assert.equal(await page.evaluate('location.pathname'), '/login', 'the guard sends a signed-out user to sign in');
    await page.evaluate(`history.pushState({}, '', '/'); true`);

    mkdirSync(artifactsDir, { recursive: true });
    writeFileSync(join(artifactsDir, 'window-start.png'), await page.screenshot());
    assert.deepEqual(page.errors, [], 'console errors in the window');
  } finally {
    page.close();
    await stopProcess(window.child);
  }
});

test('local storage survives a restart of the window', async () => {
  let { window, page } = await openWindow();
  await page.waitFor('document.readyState === "complete"');
  await page.evaluate(`localStorage.setItem('corvel-smoke', 'kept'); true`);
  page.close();
  await stopProcess(window.child);

  ({ window, page } = await openWindow());
  try {
    await page.waitFor('document.readyState === "complete"');
    assert.equal(await page.evaluate(`localStorage.getItem('corvel-smoke')`), 'kept');
    assert.deepEqual(page.errors, []);
  } finally {
    page.close();
    await stopProcess(window.child);
  }
});

// Makes `home` the desktop's configuration, with a "system browser" that only writes down the
// addresses it is asked to open.
function recordingBrowser(home) {
  const opened = join(home, 'opened-urls');
  const script = join(home, 'browser.sh');
  writeFileSync(script, `#!/bin/sh\necho "$1" >> '${opened}'\n`);
  chmodSync(script, 0o755);
  mkdirSync(join(home, 'applications'), { recursive: true });
  writeFileSync(join(home, 'applications', 'corvel-test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`);
  writeFileSync(join(home, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=corvel-test-browser.desktop\nx-scheme-handler/https=corvel-test-browser.desktop\n');
  return async () => {
    for (let i = 0; i < 200; i++) {
      if (existsSync(opened)) return readFileSync(opened, 'utf8').trim().split('\n');
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error('the system browser was never asked to open anything');
  };
}

test('Google sign-in opens the system browser and comes back into the window', async () => {
  const provider = await startOidcProvider();
  provider.account = { sub: `g-window-${Date.now()}`, email: `window-${Date.now()}@corvel.test`, email_verified: true, name: 'Ada Lovelace' };
  const site = `http://127.0.0.1:${await freePort()}`;
  const google = await startServer({ CORVEL_SITE_URL: site, ...provider.serverEnv });
  const home = mkdtempSync(join(tmpdir(), 'corvel-window-google-'));
  const openedUrls = recordingBrowser(home);
  const browser = await launchChromium();
  const { window, page } = await openWindow(google.url, home, { CORVEL_SITE_URL: site });
  try {
    await page.waitFor(`document.querySelector('[data-screen="SignIn"]') !== null`);
    await page.evaluate(`[...document.querySelectorAll('button')].find((b) => b.textContent.includes('Sign in with Google')).click(); true`);
    const [url] = await openedUrls();
    assert.ok(url.startsWith(`${google.url}/auth/v1/authorize?`), url);
    assert.equal(new URL(url).searchParams.get('prompt'), 'select_account');
    assert.equal(await page.evaluate('location.pathname'), '/login', 'the window stays on its page');
    await page.waitFor(`!document.querySelector('button[type="button"]:disabled')`, 10000);

    const tab = await (await browser.newContext()).newPage();
    await tab.goto(url);
    await tab.getByText("Corvel'e dönebilirsin").waitFor({ timeout: 15000 });
    // A new Google account has no finished profile yet.
    await page.waitFor(`location.pathname === '/create_profile'`);
    await page.waitFor(`document.querySelector('[data-screen="CreateProfile"]') !== null`);
    mkdirSync(artifactsDir, { recursive: true });
    writeFileSync(join(artifactsDir, 'window-create-profile.png'), await page.screenshot());
    assert.deepEqual(page.errors, [], 'console errors in the window');
  } catch (e) {
    throw new Error(`${e.message}\n${window.log()}`);
  } finally {
    page.close();
    await browser.close();
    await stopProcess(window.child);
    await stopProcess(google.child);
    provider.close();
  }
});

async function signInThroughForm(page, email) {
  await page.fillInput('input[type="email"]', email);
  await page.fillInput('input[autocomplete="current-password"]', 'secret-pass-1');
  await page.evaluate(`document.querySelector('button[type="submit"]').click(); true`);
  await page.waitFor(`location.pathname === '/' && document.querySelector('[data-screen="Home"]') !== null`);
}

const accountWithProfile = (nickname) => accountWithStackProfile(server.url, nickname);

// A colour emoji drawn with the page's fonts has coloured pixels; a missing font draws a grey box.
const emojiInColour = `(() => {
  const c = document.createElement('canvas');
  c.width = c.height = 48;
  const g = c.getContext('2d');
  g.font = '36px sans-serif';
  g.textBaseline = 'top';
  g.fillText('🌸', 4, 4);
  const d = g.getImageData(0, 0, 48, 48).data;
  for (let i = 0; i < d.length; i += 4)
    if (d[i + 3] > 0 && Math.max(d[i], d[i + 1], d[i + 2]) - Math.min(d[i], d[i + 1], d[i + 2]) > 60) return true;
  return false;
})()`;

test('every screen draws in the window, signed out and signed in, without console errors', async () => {
  const email = await accountWithProfile('pencere 🌸');
  mkdirSync(artifactsDir, { recursive: true });
  await inWindow(mkdtempSync(join(tmpdir(), 'corvel-window-screens-')), {}, async (page) => {
    const visit = async (path, screen, sidebar, shot) => {
      await page.evaluate(`history.pushState({}, '', ${JSON.stringify(path)}); dispatchEvent(new PopStateEvent('popstate')); true`);
      await page.waitFor(`document.querySelector('[data-screen="${screen}"]') !== null`);
      assert.equal(await page.evaluate(`document.querySelector('[data-testid="sidebar"]') !== null`), sidebar, `${path}: sidebar`);
      // Every landed screen, as the window draws it (the pending ones only show their name).
      if (shot) writeFileSync(join(artifactsDir, `window-${shot}.png`), await page.screenshot());
    };
    await page.waitFor(`document.querySelector('[data-screen="SignIn"]') !== null`);
    assert.equal(await page.evaluate(emojiInColour), true, 'emoji are drawn in colour');
    const signedOut = [
      ['/signin', 'SignUp', false, 'sign-up'], ['/forgetPassword', 'ForgotPassword', false, 'forgot-password'],
      ['/terms', 'Terms', false, 'terms'], ['/auth/callback', 'AuthCallback', false, 'auth-callback'],
      ['/reset-password', 'ResetPassword', false, 'reset-password'], ['/no/such/page', 'NotFound', false, 'not-found'],
      ['/login', 'SignIn', false, 'sign-in'],
    ];
    for (const [path, screen, sidebar, shot] of signedOut) await visit(path, screen, sidebar, shot);

    await signInThroughForm(page, email);

    const signedIn = [
      ['/Settings', 'Settings', 'settings'], ['/AddFriends', 'AddFriends'], ['/SearchServer', 'SearchServer'], ['/Profile', 'Profile', 'profile'],
      ['/ProfileSettings', 'ProfileSettings', 'profile-settings'], ['/DirectMessaging', 'DirectMessaging'], ['/create-server', 'CreateServer'],
      ['/server/7/general', 'ServerPage'], ['/Home', 'Home'],
    ];
    for (const [path, screen, shot] of signedIn) await visit(path, screen, true, shot);
    // The own card over the page, with the emoji nickname.
    await page.evaluate(`document.querySelector('[aria-label="Profil"]').click(); true`);
    await page.waitFor(`document.querySelector('[data-testid="profile-card"]')?.getAnimations().every((a) => a.playState === 'finished') === true`);
    assert.equal(await page.evaluate(`document.querySelector('.profile-card-name').textContent`), 'pencere 🌸');
    writeFileSync(join(artifactsDir, 'window-own-card.png'), await page.screenshot());
  });
});

test('an image chosen in the window goes to the core over loopback and is shown', async () => {
  const email = await accountWithProfile('uploader');
  const home = mkdtempSync(join(tmpdir(), 'corvel-window-upload-'));
  const picture = join(home, 'Me.JPG');
  writeFileSync(picture, readFileSync(new URL('../../public/defaults/avatars/3.png', import.meta.url)));
  await inWindow(home, {}, async (page) => {
    await page.waitFor(`document.querySelector('[data-screen="SignIn"]') !== null`);
    await signInThroughForm(page, email);
    await page.evaluate(`history.pushState({}, '', '/ProfileSettings'); dispatchEvent(new PopStateEvent('popstate')); true`);
    await page.waitFor(`document.querySelector('[data-testid="file-avatars"]') !== null`);
    const { root } = await page.send('DOM.getDocument', {});
    const { nodeId } = await page.send('DOM.querySelector', { nodeId: root.nodeId, selector: '[data-testid="file-avatars"]' });
    await page.send('DOM.setFileInputFiles', { nodeId, files: [picture] });
    await page.waitFor(`/\\/storage\\/v1\\/object\\/public\\/avatars\\/.+\\.jpg$/.test(document.querySelector('.profile-preview-photo').src)`);
    await page.waitFor(`document.querySelector('.profile-preview-photo').naturalWidth > 0`);
    writeFileSync(join(artifactsDir, 'window-profile-settings.png'), await page.screenshot());
  });
});
