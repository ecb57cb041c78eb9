// The account screens in Chromium: sign-in, sign-up, recovery, links that come back, bad input
// and busy forms.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { answerTo, openBridge as openBridgeTo } from '../test-support/bridge.mjs';
import { accountWithProfile, artifactsDir, freePort, friendCode, linkFromOutbox, publishableKey, startBrowserStack, startServe, startServer, stopProcess } from '../test-support/stack.mjs';
import { expectedTokens, tokensExpression, undecodedImagesExpression } from '../test-support/page-checks.mjs';
import { browserSuite } from '../test-support/e2e-page.mjs';

let server, serve, browser;
const { openPage, openBridge, answers, accessTokenFor } = browserSuite((stack) => ({ server, serve, browser } = stack));

describe('sign-in screen', () => {
  const makeAccount = (nickname) => accountWithProfile(server.url, nickname);

  test('wrong password shows the Turkish text and keeps the input; success honours `from`', async () => {
    const email = await makeAccount('ada');
    const { context, page, errors } = await openPage('/Settings');
    await page.locator('[data-screen="SignIn"]').waitFor({ timeout: 15000 });
    await page.getByLabel('Email').fill(email);
    await page.getByLabel('Password', { exact: true }).fill('wrong-pass');
    await page.getByRole('button', { name: 'Log in' }).click();
    await page.getByText('E-posta veya şifre hatalı.').waitFor({ timeout: 10000 });
    assert.equal(await page.getByLabel('Email').inputValue(), email, 'the form keeps its input');
    await page.getByLabel('Password', { exact: true }).fill('secret-pass-1');
    await page.getByRole('button', { name: 'Log in' }).click();
    await page.locator('[data-screen="Settings"]').waitFor({ timeout: 10000 });
    assert.equal(new URL(page.url()).pathname, '/Settings');
    await page.getByText('E-posta veya şifre hatalı.').waitFor({ state: 'hidden', timeout: 5000 });
    mkdirSync(artifactsDir, { recursive: true });
    await page.screenshot({ path: join(artifactsDir, 'chromium-settings-after-sign-in.png') });
    assert.deepEqual(errors, []);
    const bridge = await openBridge(`?token=${serve.token}`);
    bridge.ws.send(JSON.stringify({ '@type': 'signOut', '@extra': 9 }));
    await answerTo(bridge, 9);
    bridge.ws.close();
    await context.close();
  });

  test('Google sign-in on a server without the provider says so and the button stays usable', async () => {
    const { context, page, errors } = await openPage('/login');
    await page.locator('[data-screen="SignIn"]').waitFor({ timeout: 15000 });
    const google = page.getByRole('button', { name: /Google/ });
    const refusals = page.getByRole('status').filter({ hasText: 'Google ile giriş bu sunucuda açık değil.' });
    for (let i = 0; i < 2; i++) {
      await google.click();
      // This click's own answer, not the previous one still on screen.
      await refusals.nth(i).waitFor({ timeout: 10000 });
      assert.equal(new URL(page.url()).pathname, '/login', 'the page stays');
      assert.equal(await google.isEnabled(), true);
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('an unreachable backend shows the network text', async () => {
    const offline = await startServe(`http://127.0.0.1:${await freePort()}`);
    try {
      const context = await browser.newContext();
      const page = await context.newPage();
      await page.goto(offline.address);
      await page.locator('[data-screen="SignIn"]').waitFor({ timeout: 20000 });
      await page.getByLabel('Email').fill('a@b.io');
      await page.getByLabel('Password', { exact: true }).fill('secret-pass-1');
      await page.getByRole('button', { name: 'Log in' }).click();
      await page.getByText('Sunucuya ulaşılamadı. İnternet bağlantını kontrol et.').waitFor({ timeout: 15000 });
      await context.close();
    } finally {
      await stopProcess(offline.child);
    }
  });
});

describe('sign-up and recovery screens', () => {
  const ymd = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;

  test('field checks in order, then registration, then the same address again', async () => {
    const { context, page } = await openPage('/signin');
    await page.locator('[data-screen="SignUp"]').waitFor({ timeout: 15000 });
    const today = new Date();
    const thirteen = new Date(today.getFullYear() - 13, today.getMonth(), today.getDate());
    const tomorrow13 = new Date(today.getFullYear() - 13, today.getMonth(), today.getDate() + 1);
    const email = `signup-${Date.now()}@corvel.test`;
    const base = { name: 'Ada', surname: 'Lovelace', birthdate: ymd(thirteen), email, password: 'secret-pass-1', confirm: 'secret-pass-1', agreed: true };
    const cases = [
      [{ name: 'A'.repeat(13) }, 'Name and Surname should be less than 12 characters'],
      [{ name: 'A'.repeat(12), agreed: false }, 'You must agree to the Terms & Conditions.'],
      [{ password: '12345', confirm: '12345' }, 'Password must be at least 6 characters.'],
      [{ confirm: 'secret-pass-2' }, 'Password does not match.'],
      [{ birthdate: ymd(tomorrow13) }, "You're under 13!"],
    ];
    async function fill(f) {
      await page.getByLabel('Name', { exact: true }).fill(f.name);
      await page.getByLabel('Surname').fill(f.surname);
      await page.getByLabel('Birthdate').fill(f.birthdate);
      await page.getByLabel('Email').fill(f.email);
      await page.getByLabel('Password', { exact: true }).fill(f.password);
      await page.getByLabel('Confirm Password', { exact: true }).fill(f.confirm);
      const box = page.getByRole('checkbox');
      if ((await box.isChecked()) !== f.agreed) await box.click();
      await page.getByRole('button', { name: 'Create Account' }).click();
    }
    for (const [change, text] of cases) {
      await fill({ ...base, ...change });
      await page.getByText(text, { exact: true }).first().waitFor({ timeout: 5000 });
    }
    // 13 today is old enough; the new account goes on to complete its profile.
    await fill({ ...base, name: 'Ğülşen 👩‍💻' });
    await page.getByText('Kayıt başarılı!', { exact: true }).first().waitFor({ timeout: 15000 });
    await page.waitForURL((u) => u.pathname === '/create_profile', { timeout: 15000 });
    const bridge = await openBridge(`?token=${serve.token}`);
    bridge.ws.send(JSON.stringify({ '@type': 'signOut', '@extra': 1 }));
    await answerTo(bridge, 1);
    bridge.ws.close();
    await page.goto(serve.origin + '/signin');
    await page.locator('[data-screen="SignUp"]').waitFor({ timeout: 15000 });
    await fill(base);
    await page.getByText('Bu e-posta adresi zaten kayıtlı.').first().waitFor({ timeout: 15000 });
    assert.equal(await page.getByLabel('Email').inputValue(), email, 'the form keeps its input');
    await context.close();
  });

  test('terms: a way back, and the sign-up form keeps what it held', async () => {
    const { context, page } = await openPage('/signin');
    await page.locator('[data-screen="SignUp"]').waitFor({ timeout: 15000 });
    await page.getByLabel('Name', { exact: true }).fill('Ada 🌸');
    await page.getByLabel('Email').fill('kept@corvel.test');
    await page.getByLabel('Password', { exact: true }).fill('secret-pass-1');
    await page.getByRole('link', { name: 'Terms & Conditions' }).click();
    await page.locator('[data-screen="Terms"]').waitFor();
    await page.getByRole('button', { name: 'Back' }).click();
    await page.locator('[data-screen="SignUp"]').waitFor();
    assert.equal(await page.getByLabel('Name', { exact: true }).inputValue(), 'Ada 🌸');
    assert.equal(await page.getByLabel('Email').inputValue(), 'kept@corvel.test');
    assert.equal(await page.getByLabel('Password', { exact: true }).inputValue(), 'secret-pass-1');
    // Opened on its own, the way back leads to sign-up.
    await page.goto(`${serve.origin}/terms`);
    await page.getByRole('button', { name: 'Back' }).click();
    await page.waitForURL((u) => u.pathname === '/signin');
    await context.close();
  });

  test('forgotten password: the sent view names the address', async () => {
    const { context, page } = await openPage('/forgetPassword');
    await page.locator('[data-screen="ForgotPassword"]').waitFor({ timeout: 15000 });
    await page.getByLabel('Email Address').fill('nobody@corvel.test');
    await page.getByRole('button', { name: 'Bağlantı Gönder' }).click();
    await page.getByText('E-postanı kontrol et').waitFor({ timeout: 15000 });
    assert.match(await page.locator('.account-card p').textContent(), /^nobody@corvel\.test adresine bir şifre sıfırlama bağlantısı gönderdik\./);
    await page.getByRole('button', { name: 'Giriş sayfasına dön' }).click();
    await page.waitForURL((u) => u.pathname === '/login');
    await context.close();
  });
});

describe('links that come back', () => {
  test('recovery link → reset screen → new password → sign-in with it, not the old one', async () => {
    const email = `recovery-${Date.now()}@corvel.test`;
    const signup = await fetch(`${server.url}/auth/v1/signup`, {
      method: 'POST', headers: { apikey: publishableKey, 'content-type': 'application/json' },
      body: JSON.stringify({ email, password: 'old-secret-1' }),
    });
    const { user, access_token: token } = await signup.json();
    await fetch(`${server.url}/rest/v1/profiles`, {
      method: 'POST',
      headers: { apikey: publishableKey, authorization: `Bearer ${token}`, 'content-type': 'application/json' },
      body: JSON.stringify({ id: user.id, email, nickname: 'rec', friendship_code: friendCode() }),
    });
    const { context, page } = await openPage('/forgetPassword');
    await page.getByLabel('Email Address').fill(email);
    await page.getByRole('button', { name: 'Bağlantı Gönder' }).click();
    await page.getByText('E-postanı kontrol et').waitFor({ timeout: 15000 });

    const link = await linkFromOutbox(server.dataDir, email);
    const landing = new URL((await fetch(link, { redirect: 'manual' })).headers.get('location'));
    // The link lands on the site's callback; here the site is this page.
    await page.goto(`${serve.origin}/auth/callback${landing.hash}`);
    await page.waitForURL((u) => u.pathname === '/reset-password', { timeout: 15000 });
    assert.equal(new URL(page.url()).hash, '', 'the tokens leave the address bar');
    await page.goto(`${serve.origin}/`);
    await page.waitForURL((u) => u.pathname === '/reset-password', { timeout: 15000 });
    await page.getByLabel('Yeni şifre', { exact: true }).fill('new-secret-2');
    await page.getByLabel('Yeni şifre (tekrar)').fill('new-secret-3');
    await page.getByRole('button', { name: 'Şifreyi Kaydet' }).click();
    await page.getByText('Şifreler eşleşmiyor.').first().waitFor({ timeout: 5000 });
    await page.getByLabel('Yeni şifre (tekrar)').fill('new-secret-2');
    await page.getByRole('button', { name: 'Şifreyi Kaydet' }).click();
    await page.getByText('Şifren güncellendi. Yeni şifrenle giriş yap.').first().waitFor({ timeout: 15000 });
    await page.waitForURL((u) => u.pathname === '/login', { timeout: 15000 });
    const signIn = (password) => fetch(`${server.url}/auth/v1/token?grant_type=password`, {
      method: 'POST', headers: { apikey: publishableKey, 'content-type': 'application/json' }, body: JSON.stringify({ email, password }),
    });
    assert.equal((await signIn('old-secret-1')).status, 400);
    assert.equal((await signIn('new-secret-2')).status, 200);
    await context.close();
  });

  test('expired and empty links, and the reset screen without a session', async () => {
    const { context, page } = await openPage();
    await page.goto(`${serve.origin}/auth/callback#error=access_denied&error_code=otp_expired&error_description=Email+link+is+invalid+or+has+expired`);
    await page.getByText('Bağlantının süresi dolmuş. Lütfen yeni bir doğrulama bağlantısı iste.').waitFor({ timeout: 15000 });
    await page.goto(`${serve.origin}/auth/callback?type=signup`);
    await page.getByText('Bağlantı geçersiz ya da daha önce kullanılmış.', { exact: false }).waitFor({ timeout: 15000 });
    await page.goto(`${serve.origin}/reset-password`);
    await page.getByText('Bağlantı geçersiz', { exact: true }).waitFor({ timeout: 15000 });
    await page.getByRole('button', { name: 'Yeni bağlantı iste' }).click();
    await page.waitForURL((u) => u.pathname === '/forgetPassword');
    await context.close();
  });
});

describe('links opened in the system browser come back to the running app', () => {
  let site, mailServer, app;
  before(async () => {
    site = `http://127.0.0.1:${await freePort()}`;
    mailServer = await startServer({ CORVEL_SITE_URL: site, CORVEL_EMAIL_INTERVAL: '0' });
    app = await startServe(mailServer.url, { CORVEL_SITE_URL: site });
  });
  after(async () => {
    await stopProcess(app?.child);
    await stopProcess(mailServer?.child);
  });

  test('sign-up confirmation: mail link → browser says return → app shows the confirmed view → profile', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(app.address);
    await page.goto(`${app.origin}/signin`);
    const email = `handoff-${Date.now()}@corvel.test`;
    await page.getByLabel('Name', { exact: true }).fill('Grace');
    await page.getByLabel('Surname').fill('Hopper');
    await page.getByLabel('Birthdate').fill('1990-12-09');
    await page.getByLabel('Email').fill(email);
    await page.getByLabel('Password', { exact: true }).fill('secret-pass-1');
    await page.getByLabel('Confirm Password', { exact: true }).fill('secret-pass-1');
    await page.getByRole('checkbox').click();
    await page.getByRole('button', { name: 'Create Account' }).click();
    await page.waitForURL((u) => u.pathname === '/login', { timeout: 15000 });

    // The mail is opened in another browser, as the system browser would.
    const outside = await browser.newContext();
    const tab = await outside.newPage();
    await tab.goto(await linkFromOutbox(mailServer.dataDir, email));
    await tab.getByText("Corvel'e dönebilirsin").waitFor({ timeout: 15000 });
    assert.equal(new URL(tab.url()).origin, site);
    assert.equal(new URL(tab.url()).hash, '', 'the tokens leave the browser history');

    await page.getByText('E-postan doğrulandı').waitFor({ timeout: 15000 });
    assert.equal(new URL(page.url()).pathname, '/auth/callback');
    await page.getByText(email).waitFor();
    await page.getByRole('button', { name: "Corvel'e devam et" }).click();
    await page.waitForURL((u) => u.pathname === '/create_profile', { timeout: 15000 });

    // The same link again: the browser still hands it over, the app explains it was used.
    await tab.goto(await linkFromOutbox(mailServer.dataDir, email));
    await tab.getByText("Corvel'e dönebilirsin").waitFor({ timeout: 15000 });
    await page.getByText('Bağlantının süresi dolmuş', { exact: false }).waitFor({ timeout: 15000 });
    await outside.close();
    await context.close();
  });

  test('only the landing page itself may hand a link over', async () => {
    const post = (headers, body = '{"hash":"","search":""}') =>
      fetch(`${site}/auth/handoff`, { method: 'POST', headers: { 'content-type': 'application/json', ...headers }, body }).then((r) => r.status);
    const port = new URL(site).port;
    const cases = [
      [{}, 403, 'no origin'],
      [{ origin: 'http://evil.test' }, 403, 'foreign origin'],
      [{ origin: `http://127.0.0.1:${Number(port) + 1}` }, 403, 'another local port'],
      [{ origin: site, 'content-type': 'text/plain' }, 403, 'a form-like post'],
      [{ origin: site }, 204, 'the landing page'],
    ];
    for (const [headers, status, what] of cases) assert.equal(await post(headers), status, what);
    assert.equal(await post({ origin: site }, 'not json'), 400);
    assert.equal(await post({ origin: site }, JSON.stringify({ hash: 'x'.repeat(20000), search: '' })), 413);
    assert.equal((await fetch(`${site}/auth/handoff`)).status, 405);
    assert.equal((await fetch(`${site}/anything`)).status, 404);
    const landing = await fetch(`${site}/auth/callback`);
    assert.match(landing.headers.get('content-security-policy'), /script-src 'nonce-/);
    assert.equal(landing.headers.get('cache-control'), 'no-store');
  });
});

describe('bad input on the account forms', () => {
  test('names count characters as people see them; long and control-character input keeps the layout', async () => {
    const { context, page, errors } = await openPage('/signin');
    await page.locator('[data-screen="SignUp"]').waitFor({ timeout: 15000 });
    const card = page.locator('.account-card');
    const width = (await card.boundingBox()).width;
    const coder = '\u{1F469}\u200D\u{1F4BB}'; // one emoji made of three code points
    const submitWith = async (name) => {
      await page.getByLabel('Name', { exact: true }).fill(name);
      await page.getByLabel('Surname').fill('L');
      await page.getByLabel('Birthdate').fill('2000-01-01');
      await page.getByLabel('Email').fill(`x${'y'.repeat(3000)}@corvel.test`);
      await page.getByLabel('Password', { exact: true }).fill('secret-pass-1');
      await page.getByLabel('Confirm Password', { exact: true }).fill('secret-pass-1');
      await page.getByRole('button', { name: 'Create Account' }).click();
    };
    await submitWith(coder.repeat(13));
    await page.getByText('Name and Surname should be less than 12 characters').first().waitFor({ timeout: 5000 });
    // Twelve of them pass the length check and stop at the next one (the terms box).
    await submitWith(coder.repeat(12));
    await page.getByText('You must agree to the Terms & Conditions.').first().waitFor({ timeout: 5000 });
    await page.getByLabel('Name', { exact: true }).fill('a\u0000b\u202Eتست\u0007');
    assert.equal((await card.boundingBox()).width, width, 'the card keeps its width');
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('forms are busy while they work', () => {
  // Counts the requests of one kind the page sends to the core.
  function countRequests(page, type) {
    const seen = { count: 0 };
    page.on('websocket', (ws) =>
      ws.on('framesent', ({ payload }) => {
        if (String(payload).includes(`"@type":"${type}"`)) seen.count++;
      }));
    return seen;
  }

  test('a double click or a repeated Enter sends each form once', async () => {
    const email = `busy-${Date.now()}@corvel.test`;
    const forms = [
      ['/forgetPassword', 'requestPasswordReset', async (page) => {
        await page.getByLabel('Email Address').fill(email);
      }, 'Bağlantı Gönder', 'E-postanı kontrol et'],
      ['/signin', 'signUpWithEmail', async (page) => {
        await page.getByLabel('Name', { exact: true }).fill('Busy');
        await page.getByLabel('Surname').fill('Bee');
        await page.getByLabel('Birthdate').fill('1990-01-01');
        await page.getByLabel('Email').fill(email);
        await page.getByLabel('Password', { exact: true }).fill('secret-pass-1');
        await page.getByLabel('Confirm Password', { exact: true }).fill('secret-pass-1');
        await page.getByRole('checkbox').click();
      }, 'Create Account', 'Kayıt başarılı!'],
      ['/login', 'signInWithEmail', async (page) => {
        await page.getByLabel('Email').fill(email);
        await page.getByLabel('Password', { exact: true }).fill('wrong-password');
      }, 'Log in', 'E-posta veya şifre hatalı.'],
    ];
    for (const [path, type, fill, button, outcome] of forms) {
      const context = await browser.newContext();
      const page = await context.newPage();
      const sent = countRequests(page, type);
      await page.goto(serve.address);
      await page.goto(serve.origin + path);
      await fill(page);
      await page.getByRole('button', { name: button }).dblclick();
      await page.keyboard.press('Enter');
      await page.getByText(outcome, { exact: false }).first().waitFor({ timeout: 15000 });
      await page.waitForTimeout(300);
      assert.equal(sent.count, 1, `${path} sent ${type} ${sent.count} times`);
      if (type === 'signUpWithEmail') {
        const bridge = await openBridge(`?token=${serve.token}`);
        bridge.ws.send(JSON.stringify({ '@type': 'signOut', '@extra': 1 }));
        await answerTo(bridge, 1);
        bridge.ws.close();
      }
      await context.close();
    }
  });
});
