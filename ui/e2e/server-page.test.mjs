// The server page of the app ("/server/<id>") in Chromium, served from the sources and talking
// to the real core (`corvel --serve`) over a real corvel-server and PostgreSQL. The owner of the
// servers is signed in on the core; other members act through the backend as themselves. The
// page's bridge socket runs through the test, which can hold a real answer back to put answers
// in the order a slow network could.
import { before, after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { serverAccount } from '../test-support/stack.mjs';
import { browserSuite, goInApp } from '../test-support/e2e-page.mjs';
import { startServerWidgets } from '../test-support/server-widgets.mjs';
import { tapBridge } from '../test-support/bridge-tap.mjs';
import { bridgeCall } from '../test-support/bridge.mjs';

let server, serve, browser, site;
let owner, bora;
let started;
const stackStarted = new Promise((done) => (started = done));
browserSuite((stack) => {
  ({ server, serve, browser } = stack);
  started();
});
before(async () => {
  await stackStarted;
  // The widgets' site serves the app's own index.html for every other path, bridge included.
  site = await startServerWidgets(serve);
  [owner, bora] = await Promise.all([serverAccount(server.url, 'Zeynep'), serverAccount(server.url, 'Bora')]);
  const signIn = await bridgeCall(serve, 'signInWithEmail', { email: owner.email, password: 'secret-pass-1' });
  assert.equal(signIn['@type'], 'authResult', JSON.stringify(signIn));
});
after(() => site?.close());

async function rest(who, method, path, body) {
  const res = await fetch(`${server.url}/rest/v1/${path}`, { method, headers: who.headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

let serverCount = 0;
// A public server of the owner (with its "General" text and voice channels) that Bora joined.
async function makeServer() {
  const name = `Sunucu ${++serverCount}`;
  const id = await rest(owner, 'POST', 'rpc/create_server', { _name: name, _description: '', _type: 'public', _icon_url: '', _banner_url: '', _tags: [] });
  await rest(bora, 'POST', 'rpc/join_server', { _server: id });
  const [text] = await rest(owner, 'GET', `channels?server_id=eq.${id}&type=eq.text&select=id,name`);
  return { id, name, text };
}

// The app on `path`; `setUp(tap)` runs before the page loads (holds).
async function openApp(path, setUp) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const tap = await tapBridge(page);
  await setUp?.(tap);
  await page.goto(site.origin + path);
  return { context, page, errors, tap };
}

const view = (page) => page.getByTestId('server-view');
const shownServer = (page) => view(page).getAttribute('data-server');
const column = (page) => page.getByTestId('channel-column');
const memberRow = (page, who) => page.locator(`[data-testid="member-row"][data-user="${who.id}"]`);
const channelRow = (page, id) => page.locator(`[data-testid="channel-row"][data-channel-id="${id}"] .channel-open`);
const frame = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
const readOf = (id) => (r) => r['@type'] === 'getServerById' && r.serverId === id;

describe('server page', () => {
  test('opening a server shows its channel column, its members and the empty state', async () => {
    const s = await makeServer();
    const { context, page, errors } = await openApp(`/server/${s.id}`);
    try {
      await view(page).waitFor();
      assert.equal(await shownServer(page), s.id);
      await page.getByTestId('sidebar').waitFor();
      assert.equal(await page.getByTestId('channel-server-name').textContent(), s.name);
      assert.deepEqual(await column(page).getByTestId('channel-name').allTextContents(), ['General', 'General']);
      await memberRow(page, owner).waitFor();
      await memberRow(page, bora).waitFor();
      const empty = page.getByTestId('server-empty');
      assert.equal(await empty.locator('h2').textContent(), s.name);
      assert.equal(await empty.locator('p').textContent(), 'Başlamak için soldaki menüden bir kanal seç.');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('a text channel opens its conversation; what the user and another member send arrives', async () => {
    const s = await makeServer();
    const { context, page, errors } = await openApp(`/server/${s.id}`);
    try {
      await channelRow(page, s.text.id).click();
      await page.locator('.conversation-header').getByText(s.text.name).waitFor();
      assert.equal(await page.getByTestId('server-empty').count(), 0);
      await page.getByLabel('Mesaj', { exact: true }).fill('Merhaba sunucu');
      await page.getByLabel('Mesaj', { exact: true }).press('Enter');
      await page.getByTestId('message').filter({ hasText: 'Merhaba sunucu' }).waitFor();
      await rest(bora, 'POST', 'messages', { channel_id: s.text.id, sender_id: bora.id, content: 'Selam Zeynep' });
      await page.getByTestId('message').filter({ hasText: 'Selam Zeynep' }).waitFor();
      const stored = await rest(owner, 'GET', `messages?channel_id=eq.${s.text.id}&select=content,sender_id&order=created_at`);
      assert.deepEqual(stored, [{ content: 'Merhaba sunucu', sender_id: owner.id }, { content: 'Selam Zeynep', sender_id: bora.id }]);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('a server that cannot be read keeps the skeleton', async () => {
    const missing = '00000000-0000-4000-8000-000000000000';
    const { context, page, tap } = await openApp(`/server/${missing}`);
    try {
      const [answer] = await tap.answered('getServerById');
      assert.equal(answer.server, null);
      await frame(page);
      await page.getByTestId('server-skeleton').waitFor();
      assert.equal(await view(page).count(), 0);
    } finally {
      await context.close();
    }
  });

  test("a late answer for the server left behind is ignored", async () => {
    const [a, b] = [await makeServer(), await makeServer()];
    // Every read of A is held (the development build reads twice on mounting).
    let holds;
    const { context, page, tap } = await openApp(`/server/${a.id}`, (tap) => {
      holds = [tap.hold(readOf(a.id)), tap.hold(readOf(a.id))];
    });
    try {
      await tap.sentCount('getServerById', 1);
      await holds[0].caught;
      await page.getByTestId('server-skeleton').waitFor();
      await goInApp(page, `/server/${b.id}`);
      await view(page).waitFor();
      assert.equal(await shownServer(page), b.id);
      const readsOfA = tap.sent('getServerById').filter(readOf(a.id)).length;
      for (const h of holds.slice(0, readsOfA)) await h.release();
      await tap.answered('getServerById', tap.sent('getServerById').length);
      await frame(page);
      assert.equal(await shownServer(page), b.id);
      assert.equal(await page.getByTestId('channel-server-name').textContent(), b.name);
    } finally {
      await context.close();
    }
  });

  test("the previous server stays on screen until the next one's record arrives, without its open channel", async () => {
    const [a, b] = [await makeServer(), await makeServer()];
    const { context, page, tap } = await openApp(`/server/${a.id}`);
    try {
      await channelRow(page, a.text.id).click();
      await page.locator('.conversation-header').waitFor();
      const hold = tap.hold(readOf(b.id));
      await goInApp(page, `/server/${b.id}`);
      await hold.caught;
      await frame(page);
      assert.equal(await shownServer(page), a.id);
      await hold.release();
      await page.locator(`[data-testid="server-view"][data-server="${b.id}"]`).waitFor();
      assert.equal(await page.locator('.conversation-header').count(), 0);
      await page.getByTestId('server-empty').waitFor();
    } finally {
      await context.close();
    }
  });

  test('a settings save that finishes after the user moved to another server leaves that server on screen', async () => {
    const [a, b] = [await makeServer(), await makeServer()];
    const { context, page, tap } = await openApp(`/server/${a.id}`);
    try {
      await page.getByRole('button', { name: 'Sunucu ayarları' }).click();
      const settings = page.getByTestId('server-settings');
      await settings.getByLabel('Sunucu Adı').fill(`${a.name} yeni`);
      const hold = tap.hold((r) => r['@type'] === 'updateServer');
      await settings.getByRole('button', { name: 'Kaydet' }).click();
      await hold.caught;
      // The mouse's back button or a link elsewhere moves on while the dialog waits.
      await goInApp(page, `/server/${b.id}`);
      await page.locator(`[data-testid="server-view"][data-server="${b.id}"]`).waitFor();
      await hold.release();
      await page.locator('[role="status"]').filter({ hasText: 'Sunucu güncellendi' }).first().waitFor();
      await tap.answered('getServerById', tap.sent('getServerById').length);
      await frame(page);
      assert.equal(await shownServer(page), b.id);
      assert.equal(await page.getByTestId('channel-server-name').textContent(), b.name);
    } finally {
      await context.close();
    }
  });

  test('a deletion that finishes after the user moved to another server leaves them there', async () => {
    const [a, b] = [await makeServer(), await makeServer()];
    const { context, page, tap } = await openApp(`/server/${a.id}`);
    try {
      await page.getByRole('button', { name: 'Sunucu ayarları' }).click();
      const settings = page.getByTestId('server-settings');
      await settings.getByRole('button', { name: 'Sunucuyu Sil' }).click();
      const hold = tap.hold((r) => r['@type'] === 'deleteServer');
      await settings.getByRole('button', { name: 'Sil', exact: true }).click();
      await hold.caught;
      await goInApp(page, `/server/${b.id}`);
      await page.locator(`[data-testid="server-view"][data-server="${b.id}"]`).waitFor();
      await hold.release();
      await page.locator('[role="status"]').filter({ hasText: 'Sunucu silindi' }).first().waitFor();
      await frame(page);
      assert.equal(new URL(page.url()).pathname, `/server/${b.id}`);
      assert.equal(await shownServer(page), b.id);
      assert.deepEqual(await rest(owner, 'GET', `servers?id=eq.${a.id}&select=id`), []);
    } finally {
      await context.close();
    }
  });

  // Last: the column's visibility belongs to the core's voice session and outlives the page.
  test('the channel column and the member list hide and come back', async () => {
    const s = await makeServer();
    const { context, page, errors } = await openApp(`/server/${s.id}`);
    try {
      await view(page).waitFor();
      const parts = [
        { hide: 'Kanal listesini gizle', show: 'Kanal listesini göster', part: column(page) },
        { hide: 'Üye listesini gizle', show: 'Üye listesini göster', part: memberRow(page, bora) },
      ];
      for (const { hide, show, part } of parts) {
        await part.waitFor();
        assert.equal(await page.getByRole('button', { name: show, exact: true }).count(), 0, show);
        await page.getByRole('button', { name: hide, exact: true }).click();
        await part.waitFor({ state: 'hidden' });
        await page.getByRole('button', { name: show, exact: true }).click();
        await part.waitFor();
        await page.getByRole('button', { name: show, exact: true }).waitFor({ state: 'detached' });
      }
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
