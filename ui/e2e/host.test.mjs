// The packaged page served by `corvel --serve`, driven in Chromium, and the bridge's guard.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import WebSocket from 'ws';
import { artifactsDir, launchChromium, startServe, startServer, stopProcess } from '../test-support/stack.mjs';
import { expectedTokens, tokensExpression, undecodedImagesExpression } from '../test-support/page-checks.mjs';

let server, serve, browser;

before(async () => {
  server = await startServer();
  serve = await startServe(server.url);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await stopProcess(serve?.child);
  await stopProcess(server?.child);
});

async function openPage(path = '') {
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(serve.address);
  if (path) await page.goto(serve.origin + path);
  return { context, page, errors };
}

// Opens a bridge socket and collects its messages; resolves once open or refused.
function openBridge(query = '', headers = {}) {
  return new Promise((ok) => {
    const ws = new WebSocket(`ws://127.0.0.1:${new URL(serve.origin).port}/bridge${query}`, { headers });
    const messages = [];
    ws.on('message', (d) => messages.push(JSON.parse(String(d))));
    ws.once('open', () => ok({ ws, messages, refused: false }));
    ws.once('unexpected-response', (_req, res) => ok({ ws, messages, refused: true, status: res.statusCode }));
    ws.once('error', () => ok({ ws, messages, refused: true }));
  });
}

async function answers(bridge, count) {
  for (let i = 0; i < 100 && bridge.messages.length < count; i++) await new Promise((r) => setTimeout(r, 50));
  return bridge.messages;
}

describe('page in Chromium', () => {
  test('loads through the bridge, with the colour tokens on the root element', async () => {
    const { context, page, errors } = await openPage();
    assert.equal(new URL(page.url()).search, '', 'the token leaves the address bar');
    const status = page.getByTestId('bridge-status');
    await status.and(page.locator('[data-state="ready"]')).waitFor({ timeout: 15000 });
    assert.match(await status.textContent(), /Çekirdek hazır \(sürüm 0\.1\.1\)/);
    assert.deepEqual(await page.evaluate(tokensExpression), expectedTokens);
    assert.equal(await page.title(), 'Corvel');
    assert.equal(await page.locator('#root').count(), 1);
    mkdirSync(artifactsDir, { recursive: true });
    await page.screenshot({ path: join(artifactsDir, 'chromium-start.png') });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('client-side routes reload into the start page and keep the bridge', async () => {
    const { context, page, errors } = await openPage('/server/abc/general');
    await page.locator('[data-testid="bridge-status"][data-state="ready"]').waitFor({ timeout: 15000 });
    assert.equal(new URL(page.url()).pathname, '/server/abc/general');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('decodes the JPEG, WebP and AVIF images behind .png names', async () => {
    const { context, page } = await openPage();
    assert.deepEqual(await page.evaluate(undecodedImagesExpression()), []);
    await context.close();
  });
});

describe('asset serving over HTTP', () => {
  const get = (path, headers = {}) => fetch(serve.origin + path, { headers, redirect: 'manual' });

  test('resolves paths and falls back to the start page', async () => {
    const start = await (await get('/index.html')).text();
    assert.match(start, /<div id="root"><\/div>/);
    for (const path of ['/', '/index.html/', '/DirectMessaging', '/server/1/2', '/nothing/here.png', '/%2e%2e/etc/passwd']) {
      const res = await get(path);
      assert.equal(res.status, 200, path);
      assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8', path);
      assert.equal(await res.text(), start, path);
    }
  });

  test('answers with content types by file kind and images by their bytes', async () => {
    const cases = [
      ['/site.webmanifest', 'application/manifest+json'],
      ['/favicon.ico', 'image/x-icon'],
      ['/icon-192.png', 'image/png'],
      ['/corvel-logo.jpg', 'image/jpeg'],
      ['/defaults/avatars/0.png', 'image/webp'],
      ['/defaults/avatars/3.png', 'image/jpeg'],
      ['/defaults/profile-banners/4.png', 'image/avif'],
      ['/defaults/server-icons/4.png', 'image/png'],
      ['/defaults/server-icons/README.txt', 'text/plain; charset=utf-8'],
    ];
    for (const [path, type] of cases) {
      const res = await get(path);
      assert.equal(res.status, 200, path);
      assert.equal(res.headers.get('content-type'), type, path);
    }
    const html = await (await get('/')).text();
    for (const [, asset] of html.matchAll(/(?:src|href)="(\/assets\/[^"]+)"/g)) {
      const type = (await get(asset)).headers.get('content-type');
      assert.match(type, asset.endsWith('.css') ? /^text\/css/ : /^text\/javascript/, asset);
    }
  });

  test('serves identical files with identical bytes', async () => {
    const bytes = async (p) => Buffer.from(await (await get(p)).arrayBuffer());
    const logo = await bytes('/corvel-logo.jpg');
    assert.ok(logo.equals(await bytes('/defaults/avatars/7.png')));
    assert.ok(logo.equals(await bytes('/defaults/server-icons/0.png')));
    const banner = await bytes('/defaults/profile-banners/0.png');
    for (let i = 1; i < 6; i++) assert.ok(banner.equals(await bytes(`/defaults/profile-banners/${i}.png`)));
    const serverBanner = await bytes('/defaults/server-banners/0.png');
    const main = (await (await get('/')).text()).match(/<script type="module"[^>]*src="([^"]+)"/)[1];
    const bundled = (await (await get(main)).text()).match(/\/assets\/profile-banner-[\w-]+\.png/)[0];
    assert.ok(serverBanner.equals(await bytes(bundled)), bundled);
    for (let i = 1; i < 6; i++) assert.ok(serverBanner.equals(await bytes(`/defaults/server-banners/${i}.png`)));
  });

  test('sends the stored brotli stream to clients that take it', async () => {
    const res = await get('/index.html', { 'accept-encoding': 'br' });
    assert.equal(res.headers.get('content-encoding'), 'br');
    assert.match(await res.text(), /<div id="root">/);
  });
});

describe('bridge guard', () => {
  test('refuses a missing, wrong or foreign-origin token', async () => {
    const cases = [
      ['', {}],
      ['?token=wrong', {}],
      [`?token=${serve.token}x`, {}],
      [`?token=${serve.token}`, { origin: 'http://evil.example' }],
      ['', { cookie: 'corvel-bridge=wrong' }],
    ];
    for (const [query, headers] of cases) {
      const bridge = await openBridge(query, headers);
      assert.equal(bridge.refused, true, `${query} ${JSON.stringify(headers)}`);
      bridge.ws.terminate();
    }
  });

  test('answers malformed messages with errors and keeps serving', async () => {
    const bridge = await openBridge(`?token=${serve.token}`);
    assert.equal(bridge.refused, false);
    bridge.ws.send('not json');
    bridge.ws.send(JSON.stringify({ '@type': 'noSuchMethod', '@extra': 2 }));
    bridge.ws.send(JSON.stringify({ '@type': 'ping', '@extra': 3, text: 42 }));
    bridge.ws.send(JSON.stringify({ '@type': 'ping', '@extra': 4, text: 'ok' }));
    const got = await answers(bridge, 4);
    assert.equal(got.length, 4);
    assert.equal(got[0]['@type'], 'error');
    assert.deepEqual(got.slice(1).map((m) => [m['@extra'], m['@type']]), [[2, 'error'], [3, 'error'], [4, 'pong']]);
    assert.equal(got[3].text, 'ok');
    bridge.ws.close();
  });

  test('the cookie from the printed address opens the bridge', async () => {
    const res = await fetch(serve.address, { redirect: 'manual' });
    assert.equal(res.status, 303);
    assert.equal(res.headers.get('location'), '/');
    const cookie = res.headers.get('set-cookie').split(';')[0];
    assert.match(res.headers.get('set-cookie'), /HttpOnly/);
    const bridge = await openBridge('', { cookie });
    assert.equal(bridge.refused, false);
    bridge.ws.close();
  });
});

describe('session through the bridge', () => {
  test('the core reports the signed-out session and the guard sends to the sign-in screen', async () => {
    const bridge = await openBridge(`?token=${serve.token}`);
    bridge.ws.send(JSON.stringify({ '@type': 'getSession', '@extra': 1 }));
    bridge.ws.send(JSON.stringify({ '@type': 'requireAuth', '@extra': 2, path: '/Home' }));
    const got = await answers(bridge, 2);
    const session = got.find((m) => m['@extra'] === 1);
    assert.equal(session['@type'], 'session');
    assert.equal(session.currentUser, null);
    const decision = got.find((m) => m['@extra'] === 2);
    assert.deepEqual([decision.action, decision.to, decision.from], ['redirect', '/login', '/Home']);
    bridge.ws.close();
  });
});
