// The whole product as two new users meet it, through the screens only: each signs up, opens
// the confirmation mail in another browser (which hands it back to their app), makes a profile;
// Ada adds Bora by the friend code Bora's Home shows, they chat, Ada makes a public server that
// Bora finds in discovery and joins, they write in its text channel and talk in its voice
// channel with Chromium's fake microphones. Every screen passed is saved as a screenshot.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { artifactsDir, freePort, launchChromium, startServe, startServer, stopProcess } from '../test-support/stack.mjs';
import { mediaArgs } from '../test-support/voice.mjs';
import {
  acceptFromBell, allStarted, contrastExpression, friendCodeOnHome, hearsTheOther, joinFromDiscovery, joinVoiceChannel, leaveVoice, message,
  openConversation, openTextChannel, send, sidebar, signUpAndMakeProfile, toast, underSidebarExpression,
} from '../test-support/walk.mjs';

const run = Date.now().toString(36);
const people = {
  ada: { nickname: 'Ada', name: 'Ada', surname: 'Lovelace', email: `ada-walk-${run}@corvel.test` },
  bora: { nickname: 'Bora', name: 'Bora', surname: 'Kaya', email: `bora-walk-${run}@corvel.test` },
};
const { ada, bora } = people;
const serverName = `Yürüyüş ${run}`;
let server, browser, mailBrowser;
let shots = 0;

// walk-NN-<screen>.png, numbered in the order the walk passes them; no text of a screen may
// hide under the sidebar.
async function shot(page, screen) {
  mkdirSync(artifactsDir, { recursive: true });
  shots += 1;
  await page.screenshot({ path: join(artifactsDir, `walk-${String(shots).padStart(2, '0')}-${screen}.png`) });
  assert.deepEqual(await page.evaluate(underSidebarExpression), [], `text under the sidebar on ${screen}`);
}

before(async () => {
  // Screens of an earlier run would mix with this run's.
  mkdirSync(artifactsDir, { recursive: true });
  for (const f of readdirSync(artifactsDir)) if (f.startsWith('walk-')) rmSync(join(artifactsDir, f));
  // Each app has its own loopback address where links come back; the server sends Ada's there
  // by default and allows Bora's.
  ada.site = `http://127.0.0.1:${await freePort()}`;
  bora.site = `http://127.0.0.1:${await freePort()}`;
  server = await startServer({ CORVEL_SITE_URL: ada.site, CORVEL_REDIRECT_URLS: bora.site, CORVEL_EMAIL_INTERVAL: '0' });
  // Each part is kept as it comes up, so that one failing to start leaves none running.
  await allStarted([
    startServe(server.url, { CORVEL_SITE_URL: ada.site, CORVEL_STUN_HOSTS: '' }).then((s) => (ada.serve = s)),
    startServe(server.url, { CORVEL_SITE_URL: bora.site, CORVEL_STUN_HOSTS: '' }).then((s) => (bora.serve = s)),
    launchChromium(mediaArgs).then((b) => (browser = b)),
    launchChromium().then((b) => (mailBrowser = b)),
  ]);
  for (const p of [ada, bora]) {
    p.context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    p.page = await p.context.newPage();
    p.errors = [];
    p.page.on('console', (m) => m.type() === 'error' && p.errors.push(m.text()));
    p.page.on('pageerror', (e) => p.errors.push(String(e)));
    await p.page.goto(p.serve.address);
  }
});
after(async () => {
  await browser?.close();
  await mailBrowser?.close();
  await Promise.all([stopProcess(ada.serve?.child), stopProcess(bora.serve?.child)]);
  await stopProcess(server?.child);
});

describe('two new users walk through Corvel', () => {
  test('each signs up, confirms the mail in the browser, and makes a profile', async () => {
    // Ada's screens are saved; Bora's are the same.
    for (const p of [ada, bora])
      await signUpAndMakeProfile(p.page, { ...p, origin: p.serve.origin }, { mailBrowser, dataDir: server.dataDir }, p === ada ? shot : undefined);
  });

  test('Ada adds Bora by the code on his Home; Bora accepts; each sees the other as a friend', async () => {
    const code = await friendCodeOnHome(bora.page);
    await shot(bora.page, 'home');

    await sidebar(ada.page, 'Arkadaş Ekle');
    await ada.page.locator('[data-screen="AddFriends"]').waitFor({ timeout: 15000 });
    await ada.page.getByPlaceholder('Arkadaşlık kodu ile ara...').fill(code);
    await ada.page.getByRole('button', { name: 'Ara', exact: true }).click();
    await ada.page.getByTestId('friend-card').getByText(bora.nickname, { exact: true }).waitFor({ timeout: 15000 });
    await ada.page.getByRole('button', { name: 'Ekle', exact: true }).click();
    await toast(ada.page, 'Arkadaşlık isteği gönderildi');
    await ada.page.getByTestId('outgoing').getByText('Gönderilen İstekler (1)').waitFor();
    await shot(ada.page, 'add-friend');

    // The request reaches Bora's bell live; he accepts it there.
    await acceptFromBell(bora.page, ada.nickname, shot);

    for (const [p, other] of [[ada, bora], [bora, ada]]) {
      await sidebar(p.page, 'Mesajlar');
      await p.page.locator('[data-screen="DirectMessaging"]').waitFor({ timeout: 15000 });
      await p.page.getByTestId('dm-row').filter({ hasText: other.nickname }).waitFor({ timeout: 15000 });
    }
    await shot(ada.page, 'friends');
  });

  test('they chat one to one, each message arriving live', async () => {
    for (const [p, other] of [[ada, bora], [bora, ada]]) await openConversation(p.page, other.nickname);
    await send(ada.page, 'Merhaba Bora!');
    await message(bora.page, 'Merhaba Bora!').waitFor({ timeout: 15000 });
    await send(bora.page, 'Selam Ada, hoş geldin.');
    await message(ada.page, 'Selam Ada, hoş geldin.').waitFor({ timeout: 15000 });
    await message(ada.page, 'Merhaba Bora!').waitFor();
    await shot(ada.page, 'conversation');
    // The open friend's row is highlighted; back on the list later it shows the last message
    // and its time. Its text stays readable either way.
    const readable = async (what) => {
      const shown = await ada.page.evaluate(contrastExpression('.dm-row .dm-text > *, .dm-row .dm-time'));
      for (const [text, ratio] of shown) assert.ok(ratio >= 4.5, `"${text}" on the ${what} row: contrast ${ratio}`);
      return shown.map(([text]) => text);
    };
    await readable('selected');
    await sidebar(ada.page, 'Ana Sayfa');
    await sidebar(ada.page, 'Mesajlar');
    await ada.page.locator('.dm-row .dm-time').waitFor({ timeout: 15000 });
    const [name, preview, time] = await readable('unselected');
    assert.deepEqual([name, preview], [bora.nickname, 'Selam Ada, hoş geldin.']);
    assert.match(time, /^\d\d:\d\d$/);
  });

  test('Ada creates a public server with a tag; Bora finds it in discovery and joins', async () => {
    await sidebar(ada.page, 'Ana Sayfa');
    await ada.page.getByRole('button', { name: 'Sunucu Oluştur' }).click();
    await ada.page.locator('[data-screen="CreateServer"]').waitFor({ timeout: 15000 });
    await ada.page.getByPlaceholder('Örn. Oyun Kulübü').fill(serverName);
    await ada.page.getByPlaceholder('Sunucun ne hakkında?').fill('Yürüyüşçülerin buluşma yeri');
    await ada.page.getByPlaceholder("Etiket yaz, Enter'a bas").fill('yürüyüş');
    await ada.page.getByPlaceholder("Etiket yaz, Enter'a bas").press('Enter');
    assert.equal(await ada.page.getByRole('radio', { name: /Herkese Açık/ }).getAttribute('aria-checked'), 'true', 'public by default');
    await shot(ada.page, 'create-server');
    await ada.page.getByRole('button', { name: 'Sunucuyu Oluştur' }).click();
    await toast(ada.page, 'Sunucu başarıyla oluşturuldu!');
    await ada.page.waitForURL(/\/server\/[^/]+$/);
    const serverId = new URL(ada.page.url()).pathname.split('/').pop();
    await ada.page.getByTestId('channel-server-name').getByText(serverName).waitFor({ timeout: 15000 });

    await joinFromDiscovery(bora.page, bora.serve.origin, { serverName, serverId, tag: 'yürüyüş' }, shot);

    // Both members listed on both sides; Ada's open list takes the newcomer at its next
    // rebuild (every 30 s), not live.
    for (const p of [bora, ada])
      for (const who of [ada, bora])
        await p.page.getByTestId('member-list').getByTestId('member-row').filter({ hasText: who.nickname }).first().waitFor({ timeout: 40000 });
    await shot(ada.page, 'server');
  });

  test("a message in the server's text channel arrives live", async () => {
    for (const p of [ada, bora]) await openTextChannel(p.page);
    await send(bora.page, 'Sunucuya katıldım');
    await message(ada.page, 'Sunucuya katıldım').waitFor({ timeout: 15000 });
    await send(ada.page, 'Hoş geldin!');
    await message(bora.page, 'Hoş geldin!').waitFor({ timeout: 15000 });
    await shot(ada.page, 'server-text-channel');
  });

  test('both join the voice channel, hear each other, and leave', async () => {
    for (const p of [ada, bora]) await joinVoiceChannel(p.page);
    // Both in the channel on both sides, and each hears the other's fake microphone as speech.
    for (const p of [ada, bora]) {
      await p.page.locator('[data-testid="channel-occupant"]').nth(1).waitFor({ timeout: 30000 });
      await hearsTheOther(p.page);
    }
    await shot(ada.page, 'voice');

    await leaveVoice(ada.page);
    await bora.page.getByTestId('voice-count').getByText('1', { exact: true }).waitFor({ timeout: 30000 });
    await leaveVoice(bora.page);
    await ada.page.locator('[data-testid="channel-occupant"]').first().waitFor({ state: 'detached', timeout: 30000 });
  });

  test('settings open, and no screen logged an error', async () => {
    await sidebar(ada.page, 'Ayarlar');
    await ada.page.getByRole('heading', { name: 'Ayarlar' }).waitFor({ timeout: 15000 });
    await shot(ada.page, 'settings');
    for (const p of [ada, bora]) assert.deepEqual(p.errors.filter((e) => !/favicon/.test(e)), [], `${p.nickname}'s console`);
  });
});
