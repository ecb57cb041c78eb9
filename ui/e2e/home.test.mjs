// The home dashboard in Chromium, served from the sources and talking to the real core
// (`corvel --serve`) over a real corvel-server and PostgreSQL. The user is signed in on the
// core; other members act through the backend and the relay as themselves. The page's bridge
// socket runs through the test, which can hold a real answer back.
import { before, after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { serverAccount } from '../test-support/stack.mjs';
import { tapBridge } from '../test-support/bridge-tap.mjs';
import { goInApp } from '../test-support/e2e-page.mjs';
import { bridgeCall } from '../test-support/bridge.mjs';
import { occupant, startHomeStack } from '../test-support/home.mjs';

let stack, me, bora;
before(async () => {
  stack = await startHomeStack();
  [me, bora] = await Promise.all([serverAccount(stack.server.url, 'Deniz'), serverAccount(stack.server.url, 'Bora')]);
  const signIn = await bridgeCall(stack.serve, 'signInWithEmail', { email: me.email, password: 'secret-pass-1' });
  assert.equal(signIn['@type'], 'authResult', JSON.stringify(signIn));
});
after(() => stack?.stop());

async function rest(who, method, path, body) {
  const res = await fetch(`${stack.server.url}/rest/v1/${path}`, { method, headers: who.headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

let serverCount = 0;
// A public server of `owner` (with its "General" voice channel), joined by `members`.
async function makeServer(owner, members = []) {
  const name = `Oda ${++serverCount}`;
  const id = await rest(owner, 'POST', 'rpc/create_server', { _name: name, _description: '', _type: 'public', _icon_url: '', _banner_url: '', _tags: [] });
  for (const m of members) await rest(m, 'POST', 'rpc/join_server', { _server: id });
  const [voice] = await rest(owner, 'GET', `channels?server_id=eq.${id}&type=eq.voice&select=id,name`);
  return { id, name, voice };
}

// The app at `path`; `setUp(tap, page)` runs before the page loads (holds).
async function openHome(setUp, path = '/') {
  const context = await stack.browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: stack.site.origin });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const tap = await tapBridge(page);
  await setUp?.(tap, page);
  await page.goto(stack.site.origin + path);
  await page.locator('[data-screen="Home"]').waitFor();
  return { context, page, errors, tap };
}

const serverTile = (page, id) => page.locator(`[data-testid="home-servers"] [data-server="${id}"]`);
const voiceRow = (page, serverId) => page.locator(`[data-testid="home-voice"] [data-server="${serverId}"]`);
const frame = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
async function setStatus(page, label) {
  await page.locator('.status-pill').click();
  await page.getByRole('menuitem', { name: label }).click();
}

describe('home dashboard', () => {
  test('greeting, relative time and preview rules', async () => {
    const { context, page } = await openHome();
    try {
      const results = await page.evaluate(async () => {
        const m = await import('/src/profiles/home.ts');
        const now = Date.parse('2026-03-01T12:00:00Z');
        const ago = (ms) => new Date(now - ms).toISOString();
        const min = 60000, hour = 60 * min, day = 24 * hour;
        return {
          greetings: [0, 5, 6, 11, 12, 17, 18, 23].map((h) => [h, m.greetingForHour(h)]),
          times: [['', null], [45000, null], [5 * min, null], [3 * hour, null], [2 * day, null], [20 * day, null], [70 * day, null]].map(([ms]) => [ms, m.formatShortRelativeTime(ms === '' ? '' : ago(ms), now)]),
          previews: [
            [{ lastContent: '', fromMe: true }],
            [{ lastContent: 'x', lastType: 'gif', fromMe: true }],
            [{ lastContent: 'x', lastType: 'image', fromMe: false }],
            [{ lastContent: 'a'.repeat(39), lastType: 'text', fromMe: false }],
            [{ lastContent: 'b'.repeat(38), lastType: 'text', fromMe: true }],
          ].map(([e]) => m.lastMessagePreview(e)),
        };
      });
      assert.deepEqual(results.greetings, [
        [0, 'İyi geceler'], [5, 'İyi geceler'], [6, 'Günaydın'], [11, 'Günaydın'],
        [12, 'İyi günler'], [17, 'İyi günler'], [18, 'İyi akşamlar'], [23, 'İyi akşamlar'],
      ]);
      assert.deepEqual(results.times.map(([, t]) => t), ['', 'şimdi', '5dk', '3sa', '2g', '2h', '10h']);
      assert.deepEqual(results.previews, ['Henüz mesaj yok', 'GIF gönderdi', 'Görsel gönderdi', `${'a'.repeat(38)}…`, `Sen: ${'b'.repeat(38)}`]);
    } finally {
      await context.close();
    }
  });

  test('an older load that finishes last does not overwrite the newer one', async () => {
    let held;
    const { context, page, errors, tap } = await openHome((t) => {
      held = t.hold((r) => r['@type'] === 'getUserServers');
    });
    try {
      const { answer } = await held.caught;
      const s = await makeServer(bora, [me]);
      assert.ok(!answer.servers.some((x) => x.serverID === s.id), 'the held answer predates the server');
      await setStatus(page, 'Rahatsız Etmeyin'); // the record changes: a second load
      await serverTile(page, s.id).waitFor();
      await held.release();
      await tap.answered('getUserServers', 2);
      await frame(page);
      assert.equal(await serverTile(page, s.id).count(), 1, 'the newer list stays');
      assert.equal(await page.locator('[data-stat="servers"] strong').textContent(), String(answer.servers.length + 1));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('reads made before the first render and answered after it are never drawn by a later Home', async () => {
    let held;
    const { context, page, errors, tap } = await openHome((t) => {
      held = t.hold((r) => r['@type'] === 'getUserServers'); // the first is the one sent at start
    });
    try {
      const { answer } = await held.caught;
      await tap.answered('getUserServers', 1); // the first Home read for itself
      const s = await makeServer(bora, [me]);
      await held.release();
      await tap.answered('getUserServers', 2);
      assert.ok(!answer.servers.some((x) => x.serverID === s.id), 'the early answer predates the server');
      const go = (path) => goInApp(page, path);
      await go('/Profile');
      await page.locator('[data-screen="Home"]').waitFor({ state: 'detached' });
      await go('/Home');
      await serverTile(page, s.id).waitFor({ timeout: 10000 });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('five occupants show three avatars and +2; a channel whose name is not known yet shows "Ses Kanalı"', async () => {
    const s = await makeServer(me, [bora]);
    let names;
    const { context, page } = await openHome((t) => {
      names = t.hold((r) => r['@type'] === 'getVoiceChannelsMap' && r.serverIds.includes(s.id));
    });
    try {
      for (let i = 1; i <= 5; i++) await occupant(stack, bora, s.id, s.voice.id, 'Bora');
      const row = voiceRow(page, s.id);
      await row.locator('.home-more', { hasText: '+2' }).waitFor();
      assert.equal(await row.locator('.home-voice-people img').count(), 3);
      assert.deepEqual(await row.locator('.home-voice-people img').evaluateAll((imgs) => imgs.map((i) => i.title)), ['Bora', 'Bora', 'Bora']);
      assert.equal(await row.locator('.home-voice-names strong').textContent(), 'Ses Kanalı');
      assert.equal(await row.locator('.home-voice-names span').textContent(), s.name);
      await names.release();
      await row.locator('.home-voice-names strong', { hasText: s.voice.name }).waitFor();
      await page.getByText('Aktif Ses Kanalları').waitFor();
    } finally {
      for (const sock of stack.sockets.splice(0)) sock.disconnect();
      await context.close();
    }
  });

  test('after the relay connection drops, occupancy follows again', async () => {
    const s = await makeServer(me, [bora]);
    const { context, page } = await openHome();
    try {
      const avatars = voiceRow(page, s.id).locator('img');
      await occupant(stack, bora, s.id, s.voice.id, 'Bora');
      await avatars.first().waitFor();
      stack.proxy.cut(); // the core's relay connection is gone; it reconnects by itself
      await occupant(stack, bora, s.id, s.voice.id, 'Bora');
      await avatars.nth(1).waitFor();
      stack.sockets.shift().disconnect(); // the first one leaves
      await avatars.nth(1).waitFor({ state: 'detached' });
      assert.equal(await avatars.count(), 1);
    } finally {
      for (const sock of stack.sockets.splice(0)) sock.disconnect();
      await context.close();
    }
  });

  test('a server that leaves the list leaves the active voice channels', async () => {
    const kept = await makeServer(me, [bora]);
    const gone = await makeServer(bora, [me]);
    const { context, page } = await openHome();
    try {
      await occupant(stack, bora, kept.id, kept.voice.id, 'Kalan');
      await occupant(stack, bora, gone.id, gone.voice.id, 'Giden');
      await voiceRow(page, gone.id).waitFor();
      await voiceRow(page, kept.id).waitFor();
      await rest(bora, 'POST', 'rpc/kick_server_member', { _server_id: gone.id, _user_id: me.id });
      await setStatus(page, 'Çevrimiçi'); // the record changes: the list is read again
      await serverTile(page, gone.id).waitFor({ state: 'detached' });
      await voiceRow(page, gone.id).waitFor({ state: 'detached' });
      assert.equal(await voiceRow(page, kept.id).count(), 1, 'the other server stays');
    } finally {
      for (const sock of stack.sockets.splice(0)) sock.disconnect();
      await context.close();
    }
  });

  test('copying the friend code reports what the clipboard did', async () => {
    const cases = [
      { what: 'the write succeeds', refuse: false, toast: 'Arkadaşlık kodu kopyalandı', clipboard: me.code },
      { what: 'the write is refused', refuse: true, toast: 'Arkadaşlık kodu kopyalanamadı', clipboard: '' },
    ];
    for (const c of cases) {
      const { context, page } = await openHome(async (_, p) => {
        if (c.refuse)
          await p.addInitScript(() => {
            navigator.clipboard.writeText = () => Promise.reject(new DOMException('denied', 'NotAllowedError'));
          });
      });
      try {
        const button = page.getByTitle('Arkadaşlık kodunu kopyala');
        assert.equal((await button.textContent()).trim(), me.code, c.what);
        await button.click();
        await page.getByText(c.toast, { exact: true }).waitFor();
        const other = c.refuse ? 'Arkadaşlık kodu kopyalandı' : 'Arkadaşlık kodu kopyalanamadı';
        assert.equal(await page.getByText(other, { exact: true }).count(), 0, c.what);
        if (!c.refuse) assert.equal(await page.evaluate(() => navigator.clipboard.readText()), c.clipboard, c.what);
      } finally {
        await context.close();
      }
    }
  });

  test('unread conversations and friends come from the last load', async () => {
    assert.equal(await bora.rpc('send_friend_request', { _to: me.id }), 'sent');
    assert.equal(await me.rpc('accept_friend_request', { _from: bora.id }), true);
    const dm = await bora.rpc('open_direct_conversation', { _other: me.id });
    for (const content of ['selam', 'x'.repeat(39)]) await rest(bora, 'POST', 'messages', { channel_id: dm, sender_id: bora.id, content });
    const { context, page, errors } = await openHome();
    try {
      const row = page.locator(`[data-testid="home-unread"] [data-user="${bora.id}"]`);
      await row.waitFor();
      assert.equal(await row.locator('strong').textContent(), 'Bora');
      assert.equal(await row.locator('.home-unread-preview').textContent(), `${'x'.repeat(38)}…`);
      assert.equal(await row.locator('time').textContent(), 'şimdi');
      assert.equal(await row.locator('.home-badge').textContent(), '2');
      assert.equal(await page.locator('[data-stat="unread"] strong').textContent(), '2');
      await page.locator(`[data-testid="home-friends"] [data-user="${bora.id}"]`).waitFor();
      assert.equal(await page.locator('[data-stat="friends"] strong').textContent(), '1');
      // Bora has no heartbeat: offline, so not counted online.
      assert.equal(await page.locator('[data-stat="online"] strong').textContent(), '0');
      await page.getByText('Şu an kimse çevrimiçi değil.').waitFor();
      await row.click();
      await page.waitForURL(/\/DirectMessaging$/);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('names written right to left read right to left', async () => {
    const shira = await serverAccount(stack.server.url, 'שירה 2');
    assert.equal(await shira.rpc('send_friend_request', { _to: me.id }), 'sent');
    assert.equal(await me.rpc('accept_friend_request', { _from: shira.id }), true);
    const dm = await shira.rpc('open_direct_conversation', { _other: me.id });
    await rest(shira, 'POST', 'messages', { channel_id: dm, sender_id: shira.id, content: 'שלום 3!' });
    await rest(me, 'POST', 'messages', { channel_id: dm, sender_id: me.id, content: 'שלום 4!' });
    const server = await rest(me, 'POST', 'rpc/create_server', { _name: 'غرفة 7', _description: '', _type: 'public', _icon_url: '', _banner_url: '', _tags: [] });
    const { context, page, errors } = await openHome();
    try {
      const direction = (locator) => locator.evaluate((e) => getComputedStyle(e).direction);
      const unread = page.locator(`[data-testid="home-unread"] [data-user="${shira.id}"]`);
      await unread.waitFor();
      const friend = page.locator(`[data-testid="home-friends"] [data-user="${shira.id}"]`).getByText('שירה 2', { exact: true });
      const cases = [
        ['unread sender', unread.getByText('שירה 2', { exact: true })],
        // "Sen: " stays in the page's direction, the message in its own.
        ['own preview', unread.locator('.home-unread-preview bdi')],
        ['friend', friend],
        ['server', serverTile(page, server).getByText('غرفة 7', { exact: true })],
      ];
      for (const [what, locator] of cases) assert.equal(await direction(locator), 'rtl', what);
      assert.equal(await unread.locator('.home-unread-preview').textContent(), 'Sen: שלום 4!');
      assert.equal(await direction(unread.locator('.home-unread-preview')), 'ltr');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
