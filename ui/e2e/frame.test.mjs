// The page's shared pieces in Chromium: dialogs and overlays, the frame for signed-out users,
// photos in their frames, and a page opened without the printed address.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { deflateSync } from 'node:zlib';
import { bridgeCall } from '../test-support/bridge.mjs';
import { accountWithProfile, linkFromOutbox, publishableKey } from '../test-support/stack.mjs';
import { browserSuite, goInApp } from '../test-support/e2e-page.mjs';

let server, serve, browser;
const { openPage } = browserSuite((stack) => ({ server, serve, browser } = stack));

// The core signed in as a new account with a finished profile; resolves with its id and token.
async function signedInWithProfile(nickname) {
  await bridgeCall(serve, 'signOut');
  const email = await accountWithProfile(server.url, nickname);
  const r = await bridgeCall(serve, 'signInWithEmail', { email, password: 'secret-pass-1' });
  assert.equal(r['@type'], 'authResult', JSON.stringify(r));
  const token = (await (await fetch(`${server.url}/auth/v1/token?grant_type=password`, {
    method: 'POST', headers: { apikey: publishableKey, 'content-type': 'application/json' },
    body: JSON.stringify({ email, password: 'secret-pass-1' }),
  })).json()).access_token;
  return { uid: r.user.id, token };
}

const focusInside = (page, selector) =>
  page.evaluate((s) => Boolean(document.querySelector(s)?.contains(document.activeElement)), selector);

describe('dialogs and overlays', () => {
  // [name, path, open it, the opener, the dialog, modal (focus kept inside, page inert)]
  const cases = [
    ['own profile card', '/', async (page) => page.getByRole('button', { name: 'Profil' }).click(),
      (page) => page.getByRole('button', { name: 'Profil' }), '[data-testid="profile-card"]', true],
    ['delete-account dialog', '/Settings', async (page) => page.getByRole('button', { name: 'Hesabı Sil' }).click(),
      (page) => page.getByRole('button', { name: 'Hesabı Sil' }), '[role="dialog"]', true],
    ['about editor', '/Profile', async (page) => {
      await page.getByRole('button', { name: 'Hakkımda' }).click({ force: true });
      await page.getByTitle('Düzenle').click();
    }, (page) => page.getByTitle('Düzenle'), '.about-input', false],
  ];

  test('Escape closes each; focus moves in, stays while open and returns to the opener; the page behind is inert', async () => {
    await signedInWithProfile('dialogs');
    const { context, page, errors } = await openPage('/');
    for (const [name, path, open, opener, dialog, modal] of cases) {
      await page.goto(serve.origin + path);
      await page.locator('[data-screen]').first().waitFor({ timeout: 15000 });
      await open(page);
      await page.locator(dialog).waitFor({ timeout: 5000 });
      assert.ok(await focusInside(page, dialog), `${name}: focus moves in`);
      if (modal) {
        for (let i = 0; i < 5; i++) {
          await page.keyboard.press('Tab');
          assert.ok(await focusInside(page, dialog), `${name}: Tab ${i + 1} stays inside`);
        }
        assert.equal(await page.locator('#root').getAttribute('aria-hidden'), 'true', `${name}: the page behind is hidden from readers`);
        assert.equal(await page.evaluate(() => getComputedStyle(document.body).pointerEvents), 'none', `${name}: and from the pointer`);
      }
      await page.keyboard.press('Escape');
      await page.locator(dialog).waitFor({ state: 'detached', timeout: 5000 });
      assert.ok(await opener(page).evaluate((e) => e === document.activeElement), `${name}: focus back on the opener`);
      assert.equal(await page.locator('#root').getAttribute('aria-hidden'), null, `${name}: the page is live again`);
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the about editor keeps to 200 characters as people see them, and Escape restores the saved text', async () => {
    await signedInWithProfile('about');
    const { context, page } = await openPage('/Profile');
    await page.locator('[data-screen="Profile"]').waitFor({ timeout: 15000 });
    await page.getByRole('button', { name: 'Hakkımda' }).click({ force: true });
    await page.getByTitle('Düzenle').click();
    const box = page.locator('.about-input');
    await box.fill('👍🏽'.repeat(150) + 'x'.repeat(4000));
    const kept = await box.inputValue();
    assert.equal([...new Intl.Segmenter().segment(kept)].length, 200);
    assert.ok(kept.startsWith('👍🏽'.repeat(150)), 'no emoji cut in half');
    await page.keyboard.press('Escape');
    assert.equal(await page.getByTestId('about-text').textContent(), 'Hakkınızda henüz bir bilgi girilmedi.');
    await context.close();
  });
});

describe('the frame', () => {
  // Records whether the sidebar was ever in the page, from the first script on.
  const watchSidebar = (context) => context.addInitScript(() => {
    window.__sidebarSeen = false;
    new MutationObserver(() => {
      if (document.querySelector('[data-testid="sidebar"]')) window.__sidebarSeen = true;
    }).observe(document, { subtree: true, childList: true });
  });

  test('signed-out users never see it: at start, on guarded and unknown paths, and after a confirmation link', async () => {
    await bridgeCall(serve, 'signOut');
    const context = await browser.newContext();
    await watchSidebar(context);
    const page = await context.newPage();
    await page.goto(serve.address);
    for (const [path, screen] of [['/', 'SignIn'], ['/Home', 'SignIn'], ['/unknown/path', 'NotFound']]) {
      await page.goto(serve.origin + path);
      await page.locator(`[data-screen="${screen}"]`).waitFor({ timeout: 15000 });
      await page.waitForTimeout(300);
      assert.equal(await page.evaluate(() => window.__sidebarSeen), false, path);
    }
    // A link from a mail signs the account in on its way to its screen; no frame meanwhile.
    const email = await accountWithProfile(server.url, 'linked');
    const asked = await fetch(`${server.url}/auth/v1/recover`, {
      method: 'POST', headers: { apikey: publishableKey, 'content-type': 'application/json' }, body: JSON.stringify({ email }),
    });
    assert.equal(asked.status, 200);
    const link = await linkFromOutbox(server.dataDir, email);
    const landing = new URL((await fetch(link, { redirect: 'manual' })).headers.get('location'));
    await page.goto(`${serve.origin}/auth/callback${landing.hash}`);
    await page.locator('[data-screen="ResetPassword"]').waitFor({ timeout: 15000 });
    assert.equal(await page.evaluate(() => window.__sidebarSeen), false, 'after a link');
    await bridgeCall(serve, 'signOut');
    await context.close();
  });

  test('a signed-in user whose profile cannot be read still gets the frame, and with it a way out', async () => {
    await bridgeCall(serve, 'signOut');
    const email = await accountWithProfile(server.url, 'stuck');
    // Something holds the profiles table: the core cannot read the profile before it stops waiting.
    const lock = spawn('psql', [process.env.CORVEL_TEST_DATABASE_URL, '-qAtX'], { stdio: ['pipe', 'ignore', 'ignore'] });
    lock.stdin.write('begin; lock table public.profiles in access exclusive mode;\n');
    try {
      const r = await bridgeCall(serve, 'signInWithEmail', { email, password: 'secret-pass-1' });
      assert.equal(r['@type'], 'authResult', JSON.stringify(r));
      const { context, page } = await openPage('/');
      await page.locator('[data-screen="Home"]').waitFor({ timeout: 30000 });
      await page.getByTestId('sidebar').waitFor({ timeout: 5000 });
      assert.equal(await page.getByRole('button', { name: 'Ayarlar' }).count(), 1, 'Settings (and sign-out) can be reached');
      await context.close();
    } finally {
      lock.stdin.end('rollback;\n');
      await new Promise((ok) => lock.on('exit', ok));
      await bridgeCall(serve, 'signOut');
    }
  });

  test('photos fill their frames cropped, never stretched, wherever they are shown', async () => {
    const { uid, token } = await signedInWithProfile('photos');
    const upload = async (name, width, height) => {
      const res = await fetch(`${server.url}/storage/v1/object/avatars/${uid}/${name}.png`, {
        method: 'POST', headers: { apikey: publishableKey, authorization: `Bearer ${token}`, 'content-type': 'image/png' },
        body: pngOf(width, height),
      });
      assert.equal(res.status, 200, await res.text());
      return `${server.url}/storage/v1/object/public/avatars/${uid}/${name}.png`;
    };
    // [shape, width, height]; each photo is shown in these square places.
    const shapes = [['tall', 40, 200], ['wide', 300, 30]];
    const places = [
      ['/', '.sidebar-photo', null],
      ['/', '.profile-card-photo', async (page) => page.getByRole('button', { name: 'Profil' }).click()],
      ['/Settings', '.settings-photo', null],
      ['/Profile', '.profile-photo', null],
    ];
    const { context, page } = await openPage('/');
    for (const [shape, width, height] of shapes) {
      const url = await upload(shape, width, height);
      const patched = await fetch(`${server.url}/rest/v1/profiles?id=eq.${uid}`, {
        method: 'PATCH', headers: { apikey: publishableKey, authorization: `Bearer ${token}`, 'content-type': 'application/json' },
        body: JSON.stringify({ avatar_url: url }),
      });
      assert.equal(patched.status, 204);
      await bridgeCall(serve, 'refreshUserData');
      for (const [path, selector, open] of places) {
        await page.goto(serve.origin + path);
        await page.locator('[data-screen]').first().waitFor({ timeout: 15000 });
        if (open) await open(page);
        const img = page.locator(selector).first();
        await img.waitFor();
        await page.waitForFunction((s) => document.querySelector(s)?.complete && document.querySelector(s).naturalWidth > 0, selector);
        const got = await img.evaluate((e) => ({
          src: e.currentSrc, fit: getComputedStyle(e).objectFit, w: e.getBoundingClientRect().width, h: e.getBoundingClientRect().height,
        }));
        assert.equal(got.src, url, `${shape} at ${path} ${selector}`);
        assert.equal(got.fit, 'cover', `${shape} at ${path} ${selector}: cropped`);
        assert.ok(Math.abs(got.w - got.h) < 1, `${shape} at ${path} ${selector}: the frame stays square (${got.w}×${got.h})`);
      }
    }
    await context.close();
  });
});

describe('screens fetched on first use', () => {
  // The app at "/" with the Profile screen's code routed through `answer(route)`; resolves once
  // the background fetch ahead has asked for it and been answered, so later requests are the
  // screen's own (an import while that one is out would join it instead of asking).
  async function withProfileCode(answer) {
    await signedInWithProfile('chunks');
    const context = await browser.newContext();
    const seen = { asked: 0 };
    await context.route(/\/assets\/Profile-[\w-]+\.js$/, (route) => {
      seen.asked++;
      return answer(route);
    });
    const page = await context.newPage();
    const isProfile = (r) => /\/assets\/Profile-/.test(r.url());
    const fetchedAhead = new Promise((done) => {
      for (const e of ['requestfailed', 'requestfinished']) page.on(e, (r) => isProfile(r) && done());
    });
    await page.goto(serve.address);
    await page.goto(serve.origin + '/');
    await page.getByTestId('sidebar').waitFor({ timeout: 15000 });
    await fetchedAhead;
    const close = async () => {
      await context.close();
      await bridgeCall(serve, 'signOut');
    };
    return { page, seen, close, go: (path) => goInApp(page, path) };
  }

  test('a screen whose code cannot be fetched says so in its place, and is fetched again when opened again or by "Tekrar Dene"', async () => {
    let failing = true;
    const { page, seen, close, go } = await withProfileCode((route) => (failing ? route.abort() : route.fallback()));
    try {
      await go('/Profile');
      const unloaded = page.getByTestId('screen-unloaded');
      await unloaded.waitFor();
      assert.equal(await page.locator('.error-screen').count(), 0, 'the whole page is not replaced by the error screen');
      assert.equal(await page.getByTestId('sidebar').count(), 1, 'the frame stays');

      const before = seen.asked;
      await go('/Home');
      await page.locator('[data-screen="Home"]').waitFor();
      await go('/Profile');
      await unloaded.waitFor();
      assert.equal(seen.asked, before + 1, 'opened again, the screen is fetched again');
      failing = false;
      await unloaded.getByRole('button', { name: 'Tekrar Dene' }).click();
      await page.locator('[data-screen="Profile"]').waitFor();
      assert.equal(await page.getByTestId('sidebar').count(), 1);
    } finally {
      await close();
    }
  });

  test('a screen whose fetch fails after the user went elsewhere is fetched again when opened', async () => {
    let mode = 'abort';
    let held;
    const { page, close, go } = await withProfileCode((route) => {
      if (mode === 'abort') return route.abort();
      if (mode === 'hold') return void (held = route);
      return route.fallback();
    });
    try {
      mode = 'hold';
      const asked = page.waitForRequest(/\/Profile-/);
      await go('/Profile');
      await asked;
      await go('/Home');
      await page.locator('[data-screen="Home"]').waitFor();
      const failed = page.waitForEvent('requestfailed', (r) => /\/Profile-/.test(r.url()));
      await held.abort();
      await failed;
      mode = 'pass';
      await go('/Profile');
      await page.locator('[data-screen="Profile"]').waitFor();
      assert.equal(await page.getByTestId('screen-unloaded').count(), 0);
    } finally {
      await close();
    }
  });

  test('a screen whose code fails as it runs is a fault for the error screen, not a failed fetch', async () => {
    const { page, close, go } = await withProfileCode((route) =>
      route.fulfill({ contentType: 'text/javascript', body: 'throw new Error("bozuk ekran")' }),
    );
    try {
      await go('/Profile');
      await page.locator('.error-screen', { hasText: 'bozuk ekran' }).waitFor();
      assert.equal(await page.getByTestId('screen-unloaded').count(), 0);
    } finally {
      await close();
    }
  });
});

describe('opened without the printed address', () => {
  test('the page says to open the printed address instead of failing every action', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(`${serve.origin}/login`);
    await page.getByTestId('unreachable-view').waitFor({ timeout: 15000 });
    assert.match(await page.getByTestId('unreachable-view').textContent(), /\?token=/);
    await context.close();
  });
});

// A plain PNG of the given size (a two-colour gradient), small enough for any bucket.
function pngOf(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // RGB
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) row.set([Math.floor((255 * x) / width), Math.floor((255 * y) / height), 160], 1 + x * 3);
    rows.push(row);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header), chunk('IDAT', deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0)),
  ]);
}
