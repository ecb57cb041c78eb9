// The real desktop window (Qt WebEngine, Chromium 102) under Xvfb, driven through its DevTools
// port at page level. Fails on any console error.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { artifactsDir, startServer, startWindow, stopProcess } from '../test-support/stack.mjs';
import { CdpPage, findPage } from '../test-support/cdp.mjs';
import { expectedTokens, tokensExpression, undecodedImagesExpression } from '../test-support/page-checks.mjs';

const origin = 'corvel://app';
const dataHome = mkdtempSync(join(tmpdir(), 'corvel-window-'));
let server;

before(async () => {
  if (!process.env.DISPLAY) throw new Error('the window smoke suite needs a display (run it under xvfb-run)');
  server = await startServer();
});
after(() => stopProcess(server?.child));

async function openWindow() {
  const window = await startWindow(server.url, dataHome);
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
    // A client-side route survives a reload inside the window.
    await page.evaluate(`history.pushState({}, '', '/server/1/2'); location.reload(); true`);
    await new Promise((r) => setTimeout(r, 300));
    await new Promise((r) => setTimeout(r, 500));
    await page.waitFor(`document.documentElement.dataset.coreVersion === '0.1.1'`);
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
