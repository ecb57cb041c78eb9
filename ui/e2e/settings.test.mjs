// The settings screen in Chromium: profile summary, sign-out and account deletion.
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

describe('settings screen', () => {
  async function signedInAccount(nickname) {
    const email = `settings-${Date.now()}-${Math.random().toString(36).slice(2, 6)}@corvel.test`;
    const bridge = await openBridge(`?token=${serve.token}`);
    bridge.ws.send(JSON.stringify({ '@type': 'signUpWithEmail', '@extra': 1, name: 'Ada', surname: 'Lovelace', email, password: 'secret-pass-1' }));
    const r = await answerTo(bridge, 1);
    assert.equal(r['@type'], 'authResult', JSON.stringify(r));
    const token = await accessTokenFor(email);
    await fetch(`${server.url}/rest/v1/profiles?id=eq.${r.user.id}`, {
      method: 'PATCH', headers: { apikey: publishableKey, authorization: `Bearer ${token}`, 'content-type': 'application/json' },
      body: JSON.stringify({ nickname }),
    });
    bridge.ws.send(JSON.stringify({ '@type': 'refreshUserData', '@extra': 2 }));
    await answerTo(bridge, 2);
    return { email, bridge };
  }

  test('profile summary, sign-out, and deletion with its dialog rules', async () => {
    const { email, bridge } = await signedInAccount('ada');
    const { context, page } = await openPage('/Settings');
    await page.locator('[data-screen="Settings"]').waitFor({ timeout: 15000 });
    assert.equal(await page.getByTestId('settings-name').textContent(), 'ada');
    assert.match(await page.locator('.settings-photo').getAttribute('src'), /\/defaults\/avatars\/1\.png$/);
    await page.getByRole('button', { name: 'Hesabı Sil' }).click();
    await page.getByRole('button', { name: 'Vazgeç' }).click();
    assert.equal(await page.getByRole('dialog').count(), 0);
    await page.getByRole('button', { name: 'Hesabı Sil' }).click();
    await page.getByTestId('dialog-backdrop').click({ position: { x: 5, y: 5 } });
    assert.equal(await page.getByRole('dialog').count(), 0, 'a click outside closes it');
    await page.getByRole('button', { name: 'Hesabı Sil' }).click();
    await page.getByRole('button', { name: 'Evet, Sil' }).click();
    await page.getByText('Hesabınız silindi.').first().waitFor({ timeout: 15000 });
    await page.waitForURL((u) => u.pathname === '/signin');
    await page.waitForTimeout(500);
    assert.equal(new URL(page.url()).pathname, '/signin', 'and stays there');
    const again = await fetch(`${server.url}/auth/v1/token?grant_type=password`, {
      method: 'POST', headers: { apikey: publishableKey, 'content-type': 'application/json' }, body: JSON.stringify({ email, password: 'secret-pass-1' }),
    });
    assert.equal(again.status, 400, 'the account is gone');
    bridge.ws.close();

    const second = await signedInAccount('bob');
    await page.goto(`${serve.origin}/Settings`);
    await page.getByRole('button', { name: 'Çıkış Yap' }).click();
    await page.waitForURL((u) => u.pathname === '/login');
    await page.locator('[data-screen="SignIn"]').waitFor();
    assert.equal(await page.getByTestId('sidebar').count(), 0, 'the sign-in screen has no sidebar');
    second.bridge.ws.close();
    await context.close();
  });
});
