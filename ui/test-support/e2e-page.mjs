// Helpers the browser suites share, over the stack a suite started (startBrowserStack).
import { after, before } from 'node:test';
import { openBridge as openBridgeTo } from './bridge.mjs';
import { startGifStandin } from './gif-standin.mjs';
import { publishableKey, startBrowserStack } from './stack.mjs';

// A suite's stack (server, --serve, Chromium), started before its tests and stopped after;
// `ready` receives it. With `gifs`, a GIF service stand-in runs too (`stack.gifs`) and the
// core uses it. Returns the page helpers over it.
export function browserSuite(ready, { gifs = false } = {}) {
  let stack;
  let standin;
  before(async () => {
    standin = gifs ? await startGifStandin() : null;
    stack = await startBrowserStack(undefined, standin?.env);
    stack.gifs = standin;
    ready(stack);
  });
  after(async () => {
    await stack?.stop();
    await standin?.stop();
  });
  return pageTools(() => stack);
}

// A move inside the app, as its links make it (the page stays loaded).
export const goInApp = (page, path) =>
  page.evaluate((p) => {
    history.pushState(null, '', p);
    dispatchEvent(new PopStateEvent('popstate'));
  }, path);

export function pageTools(getStack) {
  // A fresh browser context on the page, collecting console errors.
  async function openPage(path = '') {
    const { browser, serve } = getStack();
    const context = await browser.newContext();
    const page = await context.newPage();
    const errors = [];
    page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(serve.address);
    if (path) await page.goto(serve.origin + path);
    return { context, page, errors };
  }

  const openBridge = (query = '', headers = {}) => openBridgeTo(getStack().serve, query, headers);

  async function answers(bridge, count) {
    for (let i = 0; i < 100 && bridge.messages.length < count; i++) await new Promise((r) => setTimeout(r, 50));
    return bridge.messages;
  }

  async function accessTokenFor(email) {
    const res = await fetch(`${getStack().server.url}/auth/v1/token?grant_type=password`, {
      method: 'POST',
      headers: { apikey: publishableKey, 'content-type': 'application/json' },
      body: JSON.stringify({ email, password: 'secret-pass-1' }),
    });
    return (await res.json()).access_token;
  }

  return { openPage, openBridge, answers, accessTokenFor };
}
