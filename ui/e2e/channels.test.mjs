// The channel column in Chromium, drawn on a bare server page that talks to real cores
// (`corvel --serve`, one per user) over a real corvel-server and PostgreSQL. Servers and members
// are made through the backend as their owners; what the column changes is read back from it.
// Each user's page has its bridge socket carried by the test, which records the requests and
// can hold an answer back; where the order of writes matters, a transaction of the test's own
// holds the database back. The voice cases use Chromium's fake microphone and screen.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { once } from 'node:events';
import { launchChromium, serverAccount, startServe, startServer, stopProcess } from '../test-support/stack.mjs';
import { bridgeCall } from '../test-support/bridge.mjs';
import { mediaArgs } from '../test-support/voice.mjs';
import { carryBridge, startChannelsSite } from '../test-support/channels.mjs';

let server, browser, site;
const users = {};

// A user: an account signed in on a core of its own.
async function startUser(nickname) {
  const [serve, account] = await Promise.all([startServe(server.url), serverAccount(server.url, nickname)]);
  const signIn = await bridgeCall(serve, 'signInWithEmail', { email: account.email, password: 'secret-pass-1' });
  if (signIn['@type'] !== 'authResult') throw new Error(`sign-in: ${JSON.stringify(signIn)}`);
  return { nickname, serve, account, id: account.id, headers: account.headers };
}

before(async () => {
  server = await startServer({ CORVEL_AUTO_CONFIRM: 'true' });
  [browser, site] = await Promise.all([launchChromium(mediaArgs), startChannelsSite()]);
  const [ayla, berk, cem] = await Promise.all(['Ayla', 'Berk', 'Cem'].map(startUser));
  Object.assign(users, { ayla, berk, cem });
});
after(async () => {
  await browser?.close();
  await site?.close();
  await Promise.all(Object.values(users).map((u) => stopProcess(u.serve.child)));
  await stopProcess(server?.child);
});

// --- the backend, as the accounts themselves ---------------------------------------------------

async function rest(who, method, path, body) {
  const res = await fetch(`${server.url}/rest/v1/${path}`, {
    method,
    headers: { ...who.headers, prefer: 'return=representation' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}
const rpc = (who, name, args) => rest(who, 'POST', `rpc/${name}`, args);

let serverCount = 0;
// A server of `owner` without the starting channels, with `categories` (names, in order) and
// `channels` ([name, type, category name or null], numbered per group in order), and `members`
// joined with the base role or given the role named.
async function makeServer(owner, { categories = [], channels = [], members = [], roles = [] } = {}) {
  const id = await rpc(owner, 'create_server', {
    _name: `Sunucu ${++serverCount}`, _description: '', _type: 'public', _icon_url: '', _banner_url: '', _tags: [],
  });
  for (const c of await rest(owner, 'GET', `channels?server_id=eq.${id}&select=id`)) await rpc(owner, 'delete_server_channel', { _channel_id: c.id });
  const category = {};
  for (const [i, name] of categories.entries()) {
    category[name] = randomUUID();
    await rest(owner, 'POST', 'channel_categories', { id: category[name], server_id: id, name, position: i + 1 });
  }
  const channel = {};
  const count = {};
  for (const [name, type, group = null] of channels) {
    count[group] = (count[group] ?? 0) + 1;
    const [row] = await rest(owner, 'POST', 'channels', { server_id: id, name, type, position: count[group], category_id: group && category[group] });
    channel[name] = row.id;
  }
  for (const r of roles) await rest(owner, 'POST', 'roles', { server_id: id, color: '#3498DB', ...r });
  const role = Object.fromEntries((await rest(owner, 'GET', `roles?server_id=eq.${id}&select=id,name`)).map((r) => [r.name, r.id]));
  for (const [who, roleName] of members) {
    await rpc(who, 'join_server', { _server: id });
    if (roleName) await rpc(owner, 'set_member_role', { _server_id: id, _user_id: who.id, _role_id: role[roleName] });
  }
  return { id, category, channel, role };
}

// The stored structure: groups by category name ('' uncategorised) → [name, type, position].
async function stored(who, serverId) {
  const cats = await rest(who, 'GET', `channel_categories?server_id=eq.${serverId}&select=id,name,position&order=position,id`);
  const rows = await rest(who, 'GET', `channels?server_id=eq.${serverId}&select=name,type,position,category_id&order=position,id`);
  const nameOf = Object.fromEntries(cats.map((c) => [c.id, c.name]));
  const groups = { '': [] };
  for (const c of cats) groups[c.name] = [];
  for (const r of rows) groups[r.category_id ? nameOf[r.category_id] : ''].push([r.name, r.type, r.position]);
  return { categories: cats.map((c) => [c.name, c.position]), groups };
}

// A transaction of the test's own that runs `sql` and stays open, holding its locks, until `end`.
function holdDatabase(sql) {
  const psql = spawn('psql', [process.env.CORVEL_TEST_DATABASE_URL, '-qAtX', '-v', 'ON_ERROR_STOP=1'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const held = new Promise((ok, fail) => {
    let out = '';
    psql.stdout.on('data', (d) => (out += d).includes('held') && ok());
    psql.on('exit', (code) => fail(new Error(`psql ended with ${code} before holding`)));
  });
  psql.stdin.write(`begin;\n${sql};\nselect 'held';\n`);
  return { held, end: async () => (psql.stdin.end('commit;\n'), await once(psql, 'exit')) };
}
const query = (sql) => execFileSync('psql', [process.env.CORVEL_TEST_DATABASE_URL, '-qAtXc', sql], { encoding: 'utf8' }).trim();
// Statements waiting for a server's structure lock (the one its saves take, one at a time).
const waitingForStructure = () => Number(query("select count(*) from pg_locks where locktype = 'advisory' and not granted"));

// Resolves once `check` holds (asked again every 50 ms), failing after 15 s with `what`.
async function until(check, what) {
  const end = Date.now() + 15000;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((ok) => setTimeout(ok, 50));
  }
}

// --- the page ----------------------------------------------------------------------------------

// The column as drawn: [group name ('' uncategorised), [row names]] in display order; a row in
// rename mode shows its typed text.
function columnShape() {
  const rows = (ul) => (ul ? [...ul.querySelectorAll(':scope > li > [data-testid="channel-row"]')] : []).map((r) =>
    r.querySelector('[data-testid="channel-name"]')?.textContent ?? r.querySelector('input')?.value);
  const column = document.querySelector('[data-testid="channel-column"]');
  if (!column) return null;
  const shape = [['', rows(column.querySelector('[data-testid="channel-list"][data-group=""]'))]];
  for (const block of column.querySelectorAll('[data-testid="channel-category"]'))
    shape.push([block.querySelector('[data-testid="category-name"]')?.textContent ?? block.querySelector('input')?.value,
      rows(block.querySelector('[data-testid="channel-list"]'))]);
  return shape;
}

// The column of `who` for the server, in a fresh context; `tap` sees its bridge.
async function openColumn(who, serverId, { viewport = { width: 1000, height: 720 } } = {}) {
  const context = await browser.newContext({ viewport });
  const tap = await carryBridge(context, who.serve);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  await page.addInitScript(`window.columnShape = ${columnShape.toString()};`);
  await page.goto(site.url({ server: serverId }));
  await page.waitForFunction(() => document.documentElement.dataset.harness, null, { timeout: 30000 });
  assert.equal(await page.evaluate(() => document.documentElement.dataset.harness), 'ready', await page.locator('body').innerText());
  await page.getByTestId('channel-column').waitFor();
  // The live lists have arrived once the subscription stands.
  await tap.sentCount('listenServerStructure', 1);
  return { context, page, tap, errors, close: () => context.close() };
}

// Resolves once the column is drawn as `expected`; otherwise fails showing what it is.
async function untilDrawn(page, expected, what = 'the column') {
  try {
    await page.waitForFunction((want) => JSON.stringify(window.columnShape()) === want, JSON.stringify(expected), { timeout: 15000 });
  } catch {
    assert.deepEqual(await page.evaluate(() => window.columnShape()), expected, `${what} as expected`);
  }
}

const row = (page, name) => page.locator('[data-testid="channel-row"]').filter({ has: page.getByTestId('channel-name').getByText(name, { exact: true }) });
const category = (page, name) => page.locator('[data-testid="channel-category"]').filter({ has: page.getByTestId('category-name').getByText(name, { exact: true }) });
const menu = (page) => page.getByRole('menu');
const toast = (page, text) => page.locator('[role="status"]').filter({ hasText: text }).first();
const item = (page, name) => menu(page).getByRole('menuitem', { name, exact: true });

async function channelMenu(page, name) {
  await row(page, name).hover();
  await row(page, name).getByRole('button', { name: 'Kanal seçenekleri' }).click();
  await menu(page).waitFor();
  return menu(page);
}
async function categoryMenu(page, name) {
  await category(page, name).locator('.channel-category-header').hover();
  await category(page, name).getByRole('button', { name: 'Kategori seçenekleri' }).click();
  await menu(page).waitFor();
  return menu(page);
}
async function renameChannel(page, from, to, key = 'Enter') {
  await channelMenu(page, from);
  await item(page, 'Yeniden Adlandır').click();
  const input = page.getByRole('textbox', { name: 'Kanal adı' });
  await input.fill(to);
  await input.press(key);
}
async function renameCategory(page, from, typed, key = 'Enter') {
  await categoryMenu(page, from);
  await item(page, 'Kategoriyi Adlandır').click();
  const input = page.getByRole('textbox', { name: 'Kategori adı' });
  await input.fill(typed);
  await input.press(key);
  await input.waitFor({ state: 'detached' });
}
// Where the keyboard is: the accessible name of the focused element and the channel row or
// category block it is in.
const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  const row = el?.closest('[data-testid="channel-row"]')?.querySelector('[data-testid="channel-name"]')?.textContent;
  const block = el?.closest('[data-testid="channel-category"]')?.querySelector('[data-testid="category-name"]')?.textContent;
  return { label: el?.getAttribute('aria-label') ?? el?.textContent ?? null, in: row ?? block ?? null };
});
async function moveChannel(page, name, target) {
  await channelMenu(page, name);
  await item(page, 'Kategoriye taşı').click();
  await item(page, target).click();
  await menu(page).waitFor({ state: 'detached' });
}
async function deleteChannel(page, name) {
  await channelMenu(page, name);
  await item(page, 'Sil').click();
  await menu(page).getByText(`"${name}" silinsin mi?`, { exact: true }).waitFor();
  await item(page, 'Sil').click();
  await menu(page).waitFor({ state: 'detached' });
}

// Presses a row (or a category grip) and moves the pointer to (x, y) in steps; `release` ends.
async function press(page, locator) {
  const box = await locator.boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  return {
    to: (nx, ny) => page.mouse.move(nx, ny, { steps: 5 }),
    release: () => page.mouse.up(),
    x,
  };
}
// Drags the row `name` just above (`where` 'above') or below the row `target` and drops it.
async function dragRow(page, name, target, where) {
  const t = await row(page, target).boundingBox();
  const grip = await press(page, row(page, name));
  await grip.to(grip.x, where === 'above' ? t.y + 2 : t.y + t.height - 2);
  await grip.release();
}

describe('one manager', () => {
  test('names and positions of additions, and the empty texts', async () => {
    const { ayla } = users;
    const s = await makeServer(ayla, { channels: [['General', 'text'], ['General Ses', 'voice']] });
    const { page, errors, close } = await openColumn(ayla, s.id);
    await untilDrawn(page, [['', ['General', 'General Ses']]]);

    // Both go with their confirmation; then the column says it is empty.
    await deleteChannel(page, 'General');
    await deleteChannel(page, 'General Ses');
    await page.getByText('Henüz kanal yok. Yukarıdan ekle.', { exact: true }).waitFor();

    // [what is pressed, the name it gets, its group, its position]
    const additions = [
      ['text', 'Yazı Kanalı 1', '', 1],
      ['voice', 'Sesli Kanal 1', '', 2],
      ['category', 'Yeni Kategori', null, 1],
      ['category', 'Yeni Kategori', null, 2],
      ['text in 1', 'Yazı Kanalı 2', 'Yeni Kategori', 1],
      ['voice in 1', 'Sesli Kanal 2', 'Yeni Kategori', 2],
      ['text in 1', 'Yazı Kanalı 3', 'Yeni Kategori', 3],
      ['text', 'Yazı Kanalı 4', '', 3],
      ['voice', 'Sesli Kanal 3', '', 4],
    ];
    const firstCategory = () => page.getByTestId('channel-category').first();
    const entries = () => page.locator('[data-testid="channel-row"], [data-testid="channel-category"]').count();
    for (const [what, name] of additions) {
      const before = await entries();
      if (what === 'category') await page.getByRole('button', { name: 'Kategori ekle' }).click();
      else if (what.endsWith('in 1')) {
        await firstCategory().locator('.channel-category-header').hover();
        await firstCategory().getByRole('button', { name: 'Kategori seçenekleri' }).click();
        await item(page, 'Kanal Ekle').click();
        await item(page, what.startsWith('text') ? 'Yazı Kanalı' : 'Sesli Kanal').click();
      } else {
        await page.getByRole('button', { name: 'Kanal', exact: true }).click();
        await item(page, what === 'text' ? 'Yazı Kanalı' : 'Sesli Kanal').click();
      }
      await page.waitForFunction((n) => document.querySelectorAll('[data-testid="channel-row"], [data-testid="channel-category"]').length === n, before + 1);
      if (name === 'Yazı Kanalı 1') {
        // No category yet: nowhere to move.
        await channelMenu(page, name);
        await item(page, 'Kategoriye taşı').click();
        await menu(page).getByText('Kategori yok', { exact: true }).waitFor();
        await page.keyboard.press('Escape');
        await menu(page).waitFor({ state: 'detached' });
      }
      if (what === 'category') assert.equal(await page.getByText('Boş kategori', { exact: true }).count(), before - 1, 'every new category is empty');
    }
    assert.equal(await page.getByText('Boş kategori', { exact: true }).count(), 1, 'the second category is still empty');
    assert.equal(await page.getByText('Henüz kanal yok. Yukarıdan ekle.', { exact: true }).count(), 0);

    const categories = await rest(ayla, 'GET', `channel_categories?server_id=eq.${s.id}&select=id,name,position&order=position`);
    assert.deepEqual(categories.map((c) => [c.name, c.position]), [['Yeni Kategori', 1], ['Yeni Kategori', 2]]);
    const rows = await rest(ayla, 'GET', `channels?server_id=eq.${s.id}&select=name,type,position,category_id&order=position`);
    const group = (id) => rows.filter((r) => r.category_id === id).map((r) => [r.name, r.type, r.position]);
    const expected = (g) => additions.filter((a) => a[2] === g).map(([what, name, , position]) => [name, what.startsWith('voice') ? 'voice' : 'text', position]);
    assert.deepEqual(group(null), expected(''));
    assert.deepEqual(group(categories[0].id), expected('Yeni Kategori'));
    assert.deepEqual(group(categories[1].id), []);
    await untilDrawn(page, [
      ['', ['Yazı Kanalı 1', 'Sesli Kanal 1', 'Yazı Kanalı 4', 'Sesli Kanal 3']],
      ['Yeni Kategori', ['Yazı Kanalı 2', 'Sesli Kanal 2', 'Yazı Kanalı 3']],
      ['Yeni Kategori', []],
    ]);
    assert.deepEqual(errors, []);
    await close();
  });

  test('additions asked for before the one before is stored get the next names and positions', async () => {
    const { ayla } = users;
    const s = await makeServer(ayla, { categories: ['K'], channels: [['Lobi', 'text']] });
    const { page, tap, errors, close } = await openColumn(ayla, s.id);
    await untilDrawn(page, [['', ['Lobi']], ['K', []]]);
    const addChannel = async (type, inCategory) => {
      if (inCategory) {
        await categoryMenu(page, 'K');
        await item(page, 'Kanal Ekle').click();
      } else await page.getByRole('button', { name: 'Kanal', exact: true }).click();
      await item(page, type).click();
      await menu(page).waitFor({ state: 'detached' });
    };

    // [the request, the table the database holds back, the second press, what is stored]
    const cases = [
      ['createChannel', 'channels', () => addChannel('Yazı Kanalı', false), (st) => st.groups[''],
        [['Lobi', 'text', 1], ['Yazı Kanalı 2', 'text', 2], ['Yazı Kanalı 3', 'text', 3]]],
      ['createChannel', 'channels', () => addChannel('Sesli Kanal', true), (st) => st.groups.K,
        [['Sesli Kanal 1', 'voice', 1], ['Sesli Kanal 2', 'voice', 2]]],
      ['createCategory', 'channel_categories', () => page.getByRole('button', { name: 'Kategori ekle' }).click(), (st) => st.categories,
        [['K', 1], ['Yeni Kategori', 2], ['Yeni Kategori', 3]]],
    ];
    for (const [request, table, press, part, expected] of cases) {
      // Nothing is written to the table until both presses went out.
      const lock = holdDatabase(`lock table public.${table} in share row exclusive mode`);
      await lock.held;
      const before = tap.sent(request).length;
      await press();
      await press();
      await tap.sentCount(request, before + 2);
      await lock.end();
      await until(async () => part(await stored(ayla, s.id)).length === expected.length, `two more in ${table}`);
      assert.deepEqual(part(await stored(ayla, s.id)), expected);
    }
    await untilDrawn(page, [['', ['Lobi', 'Yazı Kanalı 2', 'Yazı Kanalı 3']], ['K', ['Sesli Kanal 1', 'Sesli Kanal 2']], ['Yeni Kategori', []], ['Yeni Kategori', []]]);
    assert.deepEqual(errors, []);
    await close();
  });

  test('renaming, moving, deleting a category, collapsing, and the header', async () => {
    const { ayla } = users;
    const s = await makeServer(ayla, {
      categories: ['Genel', 'Oyun'],
      channels: [['Lobi', 'text'], ['Sohbet', 'text', 'Genel'], ['Oda', 'voice', 'Genel'], ['Maç', 'text', 'Oyun']],
    });
    const { page, tap, errors, close } = await openColumn(ayla, s.id);
    await untilDrawn(page, [['', ['Lobi']], ['Genel', ['Sohbet', 'Oda']], ['Oyun', ['Maç']]]);

    // Category names: a new one is sent; the same one, a blank one or an escaped one are not.
    // Enter and Escape hand the keyboard back to the block's button.
    await renameCategory(page, 'Oyun', 'Oyunlar');
    await category(page, 'Oyunlar').waitFor();
    assert.deepEqual(await focused(page), { label: 'Daralt', in: 'Oyunlar' });
    await renameCategory(page, 'Oyunlar', ' Oyunlar ');
    await renameCategory(page, 'Oyunlar', '   ');
    await renameCategory(page, 'Oyunlar', 'Vazgeçildi', 'Escape');
    await category(page, 'Oyunlar').waitFor();
    assert.deepEqual(await focused(page), { label: 'Daralt', in: 'Oyunlar' });
    assert.deepEqual(tap.sent('renameCategory').map((r) => r.name), ['Oyunlar']);

    // A blank channel name keeps the old one and sends nothing; the same name is still sent.
    // Enter and Escape hand the keyboard back to the row.
    await renameChannel(page, 'Lobi', '   ');
    await renameChannel(page, 'Lobi', 'Lobi');
    await tap.sentCount('renameChannel', 1);
    assert.deepEqual(await focused(page), { label: 'Lobi', in: 'Lobi' });
    await renameChannel(page, 'Lobi', 'Vazgeçildi', 'Escape');
    await row(page, 'Lobi').waitFor();
    assert.deepEqual(await focused(page), { label: 'Lobi', in: 'Lobi' });
    await renameChannel(page, 'Lobi', '  Giriş ');
    await row(page, 'Giriş').waitFor();
    assert.deepEqual(tap.sent('renameChannel').map((r) => r.name), ['Lobi', 'Giriş']);

    // Where a channel may go: an uncategorised one to either category, a categorised one out or
    // to the other category. The only uncategorised channel lands after Genel's 1 and 2.
    await channelMenu(page, 'Giriş');
    await item(page, 'Kategoriye taşı').click();
    assert.deepEqual(await menu(page).getByRole('group', { name: 'Kategoriye taşı' }).getByRole('menuitem').allTextContents(), ['Genel', 'Oyunlar']);
    await page.keyboard.press('Escape');
    await channelMenu(page, 'Sohbet');
    await item(page, 'Kategoriye taşı').click();
    assert.deepEqual(await menu(page).getByRole('group', { name: 'Kategoriye taşı' }).getByRole('menuitem').allTextContents(), ['Kategorisiz', 'Oyunlar']);
    await page.keyboard.press('Escape');
    await moveChannel(page, 'Giriş', 'Genel');
    await untilDrawn(page, [['', []], ['Genel', ['Sohbet', 'Oda', 'Giriş']], ['Oyunlar', ['Maç']]]);
    await moveChannel(page, 'Sohbet', 'Oyunlar');
    await untilDrawn(page, [['', []], ['Genel', ['Oda', 'Giriş']], ['Oyunlar', ['Maç', 'Sohbet']]]);
    // A move saves every channel's place; the gap it leaves stays.
    assert.deepEqual((await stored(ayla, s.id)).groups, {
      '': [], Genel: [['Oda', 'voice', 2], ['Giriş', 'text', 3]], Oyunlar: [['Maç', 'text', 1], ['Sohbet', 'text', 2]],
    });
    assert.equal(tap.sent('saveChannelPlacements').at(-1).placements.length, 4);

    // A deleted category leaves its channels uncategorised at their positions.
    await categoryMenu(page, 'Genel');
    await item(page, 'Kategoriyi Sil').click();
    await menu(page).getByText('Kategori silinsin mi? (kanallar kategorisiz kalır)', { exact: true }).waitFor();
    await item(page, 'İptal').click();
    await item(page, 'Kategoriyi Sil').click();
    await item(page, 'Sil').click();
    await category(page, 'Genel').waitFor({ state: 'detached' });
    await untilDrawn(page, [['', ['Oda', 'Giriş']], ['Oyunlar', ['Maç', 'Sohbet']]]);
    const after = await stored(ayla, s.id);
    assert.deepEqual(after.categories, [['Oyunlar', 2]]);
    assert.deepEqual(after.groups[''], [['Oda', 'voice', 2], ['Giriş', 'text', 3]]);

    // Collapsing hides a category's rows, its button says which way it goes, and the name
    // works like the button.
    await category(page, 'Oyunlar').getByRole('button', { name: 'Daralt' }).click();
    await untilDrawn(page, [['', ['Oda', 'Giriş']], ['Oyunlar', []]]);
    await category(page, 'Oyunlar').getByTestId('category-name').click();
    await row(page, 'Maç').waitFor();
    await category(page, 'Oyunlar').getByRole('button', { name: 'Daralt' }).waitFor();

    // Opening a text channel marks it and hands it to the page.
    await row(page, 'Maç').getByRole('button', { name: 'Maç' }).click();
    await page.getByTestId('open-channel').getByText('Maç').waitFor();
    assert.equal(await row(page, 'Maç').getAttribute('data-active'), 'true');
    // A rename of the open channel reaches the page's copy.
    await renameChannel(page, 'Maç', 'Turnuva');
    await page.getByTestId('open-channel').getByText('Turnuva').waitFor();

    // The header: the name over the banner; settings for those who may; back; hide.
    assert.equal(await page.getByTestId('channel-server-name').textContent(), (await rest(ayla, 'GET', `servers?id=eq.${s.id}&select=name`))[0].name);
    await page.getByRole('button', { name: 'Sunucu ayarları' }).click();
    assert.equal(await page.getByTestId('settings-opened').textContent(), '1');
    await page.getByRole('button', { name: 'Kanal listesini gizle' }).click();
    await page.getByTestId('channel-column').waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Kanal listesini göster' }).click();
    await page.getByRole('button', { name: 'Geri dön' }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid="path"]').textContent === '/');
    assert.deepEqual(errors, []);
    await close();
  });
});

describe('two screens', () => {
  const manager = { name: 'Kanalcı', permissions: ['MANAGE_CHANNELS'], position: 2 };

  test("another manager's renames, moves, additions and deletions appear live; the open channel deleted is closed with a message", async () => {
    const { ayla, berk } = users;
    const s = await makeServer(ayla, {
      categories: ['Genel', 'Oyun'],
      channels: [['Lobi', 'text'], ['Duyuru', 'text'], ['Sohbet', 'text', 'Genel'], ['Oda', 'voice', 'Genel'], ['Maç', 'text', 'Oyun']],
      roles: [manager],
      members: [[berk, 'Kanalcı']],
    });
    const a = await openColumn(ayla, s.id);
    const b = await openColumn(berk, s.id);
    await untilDrawn(b.page, [['', ['Lobi', 'Duyuru']], ['Genel', ['Sohbet', 'Oda']], ['Oyun', ['Maç']]]);
    await row(b.page, 'Duyuru').getByRole('button', { name: 'Duyuru' }).click();
    await b.page.getByTestId('open-channel').getByText('Duyuru').waitFor();

    // Each step of Ayla's, as Berk's column draws it after.
    const steps = [
      [() => renameChannel(a.page, 'Lobi', 'Giriş'), [['', ['Giriş', 'Duyuru']], ['Genel', ['Sohbet', 'Oda']], ['Oyun', ['Maç']]]],
      [() => moveChannel(a.page, 'Sohbet', 'Oyun'), [['', ['Giriş', 'Duyuru']], ['Genel', ['Oda']], ['Oyun', ['Maç', 'Sohbet']]]],
      [async () => {
        await a.page.getByRole('button', { name: 'Kanal', exact: true }).click();
        await item(a.page, 'Yazı Kanalı').click();
      }, [['', ['Giriş', 'Duyuru', 'Yazı Kanalı 5']], ['Genel', ['Oda']], ['Oyun', ['Maç', 'Sohbet']]]],
      [() => a.page.getByRole('button', { name: 'Kategori ekle' }).click(),
        [['', ['Giriş', 'Duyuru', 'Yazı Kanalı 5']], ['Genel', ['Oda']], ['Oyun', ['Maç', 'Sohbet']], ['Yeni Kategori', []]]],
      [async () => {
        await categoryMenu(a.page, 'Genel');
        await item(a.page, 'Kategoriyi Adlandır').click();
        await a.page.getByRole('textbox', { name: 'Kategori adı' }).fill('Sesli');
        await a.page.getByRole('textbox', { name: 'Kategori adı' }).press('Enter');
      }, [['', ['Giriş', 'Duyuru', 'Yazı Kanalı 5']], ['Sesli', ['Oda']], ['Oyun', ['Maç', 'Sohbet']], ['Yeni Kategori', []]]],
      [() => deleteChannel(a.page, 'Oda'), [['', ['Giriş', 'Duyuru', 'Yazı Kanalı 5']], ['Sesli', []], ['Oyun', ['Maç', 'Sohbet']], ['Yeni Kategori', []]]],
    ];
    for (const [i, [step, shape]] of steps.entries()) {
      await step();
      await untilDrawn(b.page, shape, `Berk's column after step ${i + 1}`);
    }
    await b.page.getByText('Boş kategori', { exact: true }).first().waitFor();
    // Nothing was read again: the changes came over the live lists.
    assert.equal(b.tap.sent('getServerById').length, 1);
    assert.equal(b.tap.sent('listenServerStructure').length, 1);

    // Berk's open channel goes: his page closes it and says so; Ayla, who deleted it, is not told.
    assert.equal(await b.page.getByTestId('open-channel').textContent(), 'Duyuru');
    await deleteChannel(a.page, 'Duyuru');
    await toast(b.page, 'Açık kanal silindi').waitFor();
    assert.equal(await b.page.getByTestId('open-channel').textContent(), '');
    await untilDrawn(b.page, [['', ['Giriş', 'Yazı Kanalı 5']], ['Sesli', []], ['Oyun', ['Maç', 'Sohbet']], ['Yeni Kategori', []]]);
    assert.equal(await a.page.locator('[role="status"]').filter({ hasText: 'Açık kanal silindi' }).count(), 0);
    assert.deepEqual([...a.errors, ...b.errors], []);
    await a.close();
    await b.close();
  });

  test("a change back to the old value made by someone else while our write waits for its answer is drawn", async () => {
    const { ayla, berk } = users;
    const s = await makeServer(ayla, {
      categories: ['X'],
      channels: [['A', 'text'], ['B', 'text'], ['N', 'text']],
      roles: [manager],
      members: [[berk, 'Kanalcı']],
    });
    const b = await openColumn(berk, s.id);
    await untilDrawn(b.page, [['', ['A', 'B', 'N']], ['X', []]]);
    let n = 'N';
    // Ayla renames N: once Berk's column shows it, it has seen every change she made before.
    const nudge = async (name) => {
      await rest(ayla, 'PATCH', `channels?id=eq.${s.channel.N}`, { name });
      await row(b.page, (n = name)).waitFor();
    };

    // [what, Berk's change, its request, drawn before its answer, Ayla's change back]
    const cases = [
      ['a channel rename', () => renameChannel(b.page, 'A', 'Yeni'), 'renameChannel',
        () => [['', ['Yeni', 'B', n]], ['X', []]], () => rest(ayla, 'PATCH', `channels?id=eq.${s.channel.A}`, { name: 'A' })],
      ['a category rename', () => renameCategory(b.page, 'X', 'Z'), 'renameCategory',
        () => [['', ['A', 'B', n]], ['Z', []]], () => rest(ayla, 'PATCH', `channel_categories?id=eq.${s.category.X}`, { name: 'X' })],
      ['a move', () => moveChannel(b.page, 'B', 'X'), 'saveChannelPlacements',
        () => [['', ['A', n]], ['X', ['B']]], () => rest(ayla, 'PATCH', `channels?id=eq.${s.channel.B}`, { category_id: null, position: 2 })],
    ];
    for (const [i, [what, change, request, meanwhile, back]] of cases.entries()) {
      const answer = b.tap.hold(request);
      await change();
      await answer.caught();
      await untilDrawn(b.page, meanwhile(), `${what} before its answer`);
      await back();
      await nudge(`N${i}a`);
      await answer.release();
      await nudge(`N${i}b`);
      await untilDrawn(b.page, [['', ['A', 'B', n]], ['X', []]], `after ${what} was put back`);
    }
    assert.deepEqual(await stored(ayla, s.id), { categories: [['X', 1]], groups: { '': [['A', 'text', 1], ['B', 'text', 2], [n, 'text', 3]], X: [] } });
    assert.deepEqual(b.errors, []);
    await b.close();
  });

  test('two quick drags end in the last order on both screens, and a category drag', async () => {
    const { ayla, berk } = users;
    const s = await makeServer(ayla, {
      categories: ['X', 'Y'],
      channels: [['A', 'text'], ['B', 'text'], ['C', 'voice'], ['D', 'text'], ['E', 'text', 'X']],
      members: [[berk, null]],
    });
    const a = await openColumn(ayla, s.id);
    const b = await openColumn(berk, s.id);
    await untilDrawn(a.page, [['', ['A', 'B', 'C', 'D']], ['X', ['E']], ['Y', []]]);

    // The first save's answer is held until after the second drag: the page has two saves out.
    const first = a.tap.hold('saveChannelPlacements');
    await dragRow(a.page, 'D', 'A', 'above');
    await untilDrawn(a.page, [['', ['D', 'A', 'B', 'C']], ['X', ['E']], ['Y', []]]);
    await first.caught();
    await dragRow(a.page, 'A', 'C', 'below');
    const last = [['', ['D', 'B', 'C', 'A']], ['X', ['E']], ['Y', []]];
    await untilDrawn(a.page, last);
    await a.tap.sentCount('saveChannelPlacements', 2);
    // From here on Ayla's column must never show another order, whatever arrives.
    await a.page.evaluate(() => {
      window.orders = [];
      new MutationObserver(() => window.orders.push(JSON.stringify(window.columnShape())))
        .observe(document.querySelector('[data-testid="channel-area"]'), { subtree: true, childList: true, characterData: true });
    });
    await first.release();
    await untilDrawn(b.page, last, "Berk's column");
    assert.deepEqual((await stored(ayla, s.id)).groups[''].map((r) => r[0]), ['D', 'B', 'C', 'A']);
    await untilDrawn(a.page, last);
    const seen = new Set(await a.page.evaluate(() => window.orders));
    seen.delete(JSON.stringify(last));
    assert.deepEqual([...seen], [], 'no other order drawn on the dragging screen');
    const saves = a.tap.sent('saveChannelPlacements');
    assert.deepEqual(saves.at(-1).placements.filter((p) => p.categoryId === null).map((p) => p.position), [1, 2, 3, 4]);
    assert.equal(saves.at(-1).placements.length, 5);

    // Categories move by their grip.
    const y = await category(a.page, 'X').boundingBox();
    const grip = await press(a.page, category(a.page, 'Y').getByTestId('category-grip'));
    await grip.to(grip.x, y.y + 2);
    await grip.release();
    const swapped = [['', ['D', 'B', 'C', 'A']], ['Y', []], ['X', ['E']]];
    await untilDrawn(a.page, swapped);
    await untilDrawn(b.page, swapped, "Berk's column");
    assert.deepEqual((await stored(ayla, s.id)).categories, [['Y', 1], ['X', 2]]);
    assert.deepEqual(a.tap.sent('reorderCategories').at(-1).order.map((o) => o.position), [1, 2]);
    assert.deepEqual([...a.errors, ...b.errors], []);
    await a.close();
    await b.close();
  });

  test('a drag dropped outside the list, or whose release the page never sees, changes nothing', async () => {
    const { ayla } = users;
    const s = await makeServer(ayla, { categories: ['X', 'Y'], channels: [['A', 'text'], ['B', 'text'], ['C', 'text']] });
    const a = await openColumn(ayla, s.id);
    const start = [['', ['A', 'B', 'C']], ['X', []], ['Y', []]];
    await untilDrawn(a.page, start);

    // The row follows the pointer while over its list, and goes back when dropped elsewhere.
    const top = await row(a.page, 'A').boundingBox();
    const drag = await press(a.page, row(a.page, 'C'));
    await drag.to(drag.x, top.y + 2);
    await untilDrawn(a.page, [['', ['C', 'A', 'B']], ['X', []], ['Y', []]]);
    await drag.to(700, 300);
    await drag.release();
    await untilDrawn(a.page, start);
    // A category dropped on another category's channels' list goes back too.
    const grip = await press(a.page, category(a.page, 'Y').getByTestId('category-grip'));
    await grip.to(grip.x, top.y + 2);
    await grip.release();
    await untilDrawn(a.page, start);

    // A release let go outside the window never reaches the page; what does ends the drag where
    // it is, and the next release or click is no drop. [what, a way the page learns of it]
    const cdp = await a.context.newCDPSession(a.page);
    const lost = [
      ['a move with no button held', (x, y) => cdp.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x, y, button: 'none', buttons: 0 })],
      ['the window losing focus', () => a.page.evaluate(() => window.dispatchEvent(new FocusEvent('blur')))],
      ['a cancelled pointer', () => a.page.evaluate(() => window.dispatchEvent(new PointerEvent('pointercancel', { pointerId: window.pressedBy })))],
      ['a lost capture', () => a.page.evaluate(() => window.dispatchEvent(new PointerEvent('lostpointercapture', { pointerId: window.pressedBy })))],
    ];
    await a.page.evaluate(() => window.addEventListener('pointerdown', (e) => (window.pressedBy = e.pointerId), true));
    for (const [what, lose] of lost) {
      const drag = await press(a.page, row(a.page, 'C'));
      await drag.to(drag.x, top.y + 2);
      await untilDrawn(a.page, [['', ['C', 'A', 'B']], ['X', []], ['Y', []]], `dragging before ${what}`);
      await lose(drag.x, top.y + 4);
      await untilDrawn(a.page, start, `after ${what}`);
      await drag.release();
      await a.page.mouse.click(drag.x, top.y + 4);
    }
    // The next save is the first of either kind: nothing was sent for the dropped drags.
    await dragRow(a.page, 'C', 'B', 'above');
    await untilDrawn(a.page, [['', ['A', 'C', 'B']], ['X', []], ['Y', []]]);
    await a.tap.sentCount('saveChannelPlacements', 1);
    assert.equal(a.tap.sent('reorderCategories').length, 0);
    assert.equal(a.tap.sent('saveChannelPlacements').length, 1);
    assert.deepEqual(a.errors, []);
    await a.close();
  });

  test('refused writes show the reason and put back what the server holds', async () => {
    const { ayla, berk } = users;
    const s = await makeServer(ayla, {
      categories: ['X', 'Y'],
      channels: [['A', 'text'], ['B', 'text'], ['C', 'voice'], ['E', 'text', 'X']],
      roles: [manager],
      members: [[berk, 'Kanalcı']],
    });
    const b = await openColumn(berk, s.id);
    const start = [['', ['A', 'B', 'C']], ['X', ['E']], ['Y', []]];
    await untilDrawn(b.page, start);
    // The owner takes the right away after Berk's page was drawn with it.
    await rest(ayla, 'PATCH', `roles?id=eq.${s.role['Kanalcı']}`, { permissions: [] });
    const before = await stored(ayla, s.id);

    // [what, the act, the answer held while the change shows, the reason, the change shown]
    const cases = [
      ['a channel drag', () => dragRow(b.page, 'C', 'A', 'above'), 'saveChannelPlacements', 'Kanal düzeni kaydedilemedi', [['', ['C', 'A', 'B']], ['X', ['E']], ['Y', []]]],
      ['a move', () => moveChannel(b.page, 'B', 'Y'), 'saveChannelPlacements', 'Kanal düzeni kaydedilemedi', [['', ['A', 'C']], ['X', ['E']], ['Y', ['B']]]],
      ['a channel rename', () => renameChannel(b.page, 'A', 'Yeni ad'), 'renameChannel', 'Kanal adı güncellenemedi', [['', ['Yeni ad', 'B', 'C']], ['X', ['E']], ['Y', []]]],
      ['a category drag', async () => {
        const x = await category(b.page, 'X').boundingBox();
        const grip = await press(b.page, category(b.page, 'Y').getByTestId('category-grip'));
        await grip.to(grip.x, x.y + 2);
        await grip.release();
      }, 'reorderCategories', 'Kategori sırası kaydedilemedi', [['', ['A', 'B', 'C']], ['Y', []], ['X', ['E']]]],
      ['a category rename', async () => {
        await categoryMenu(b.page, 'X');
        await item(b.page, 'Kategoriyi Adlandır').click();
        await b.page.getByRole('textbox', { name: 'Kategori adı' }).fill('Z');
        await b.page.getByRole('textbox', { name: 'Kategori adı' }).press('Enter');
      }, 'renameCategory', 'Kategori adı güncellenemedi', [['', ['A', 'B', 'C']], ['Z', ['E']], ['Y', []]]],
      ['a channel deletion', () => deleteChannel(b.page, 'E'), null, 'Kanalları yönetmek için yetkin yok'],
      ['a category deletion', async () => {
        await categoryMenu(b.page, 'X');
        await item(b.page, 'Kategoriyi Sil').click();
        await item(b.page, 'Sil').click();
      }, null, 'Kategori silinemedi'],
      ['a new channel', async () => {
        await b.page.getByRole('button', { name: 'Kanal', exact: true }).click();
        await item(b.page, 'Sesli Kanal').click();
      }, null, 'Kanal oluşturulamadı'],
      ['a new category', () => b.page.getByRole('button', { name: 'Kategori ekle' }).click(), null, 'Kategori oluşturulamadı'],
    ];
    for (const [what, act, held, text, meanwhile] of cases) {
      const shown = await b.page.locator('[role="status"]').filter({ hasText: text }).count();
      const answer = held && b.tap.hold(held);
      await act();
      if (answer) {
        // Renames and reorders show at once, also while the server's own lists come in.
        await answer.caught();
        await untilDrawn(b.page, meanwhile, `${what} before its answer`);
        await answer.release();
      }
      await b.page.waitForFunction(([t, n]) => [...document.querySelectorAll('[role="status"]')].filter((e) => e.textContent.includes(t)).length > n, [text, shown]);
      await untilDrawn(b.page, start, `after ${what}`);
    }
    assert.deepEqual(await stored(ayla, s.id), before);
    await b.close();
  });
});

describe('refusals among other changes', () => {
  const manager = { name: 'Kanalcı', permissions: ['MANAGE_CHANNELS'], position: 2 };

  test('a refused channel save takes back only itself: a rename seen meanwhile and a waiting category order stay', async () => {
    const { ayla, berk } = users;
    const s = await makeServer(ayla, {
      categories: ['X', 'Y'],
      channels: [['A', 'text'], ['B', 'text'], ['C', 'text']],
      roles: [manager],
      members: [[berk, 'Kanalcı']],
    });
    const b = await openColumn(berk, s.id);
    await untilDrawn(b.page, [['', ['A', 'B', 'C']], ['X', []], ['Y', []]]);

    // Berk's category order is let in but waits in the database behind a save of the test's own.
    const lock = holdDatabase(`select pg_advisory_xact_lock(hashtextextended('${s.id}', 20))`);
    await lock.held;
    const x = await category(b.page, 'X').boundingBox();
    const grip = await press(b.page, category(b.page, 'Y').getByTestId('category-grip'));
    await grip.to(grip.x, x.y + 2);
    await grip.release();
    await untilDrawn(b.page, [['', ['A', 'B', 'C']], ['Y', []], ['X', []]]);
    await until(() => waitingForStructure() > 0, 'the category order to wait');

    // Then the right is taken away: his channel drag is refused, and its answer reaches the page
    // only after Ayla renamed B.
    await rest(ayla, 'PATCH', `roles?id=eq.${s.role['Kanalcı']}`, { permissions: [] });
    const answer = b.tap.hold('saveChannelPlacements');
    await dragRow(b.page, 'C', 'A', 'above');
    assert.equal((await answer.caught()).answer.saved, false);
    await rest(ayla, 'PATCH', `channels?id=eq.${s.channel.B}`, { name: 'Z' });
    await untilDrawn(b.page, [['', ['C', 'A', 'Z']], ['Y', []], ['X', []]], 'the rename under the refused drag');
    await b.page.evaluate(() => {
      window.orders = [];
      new MutationObserver(() => window.orders.push(JSON.stringify(window.columnShape())))
        .observe(document.querySelector('[data-testid="channel-area"]'), { subtree: true, childList: true, characterData: true });
    });
    await answer.release();
    await toast(b.page, 'Kanal düzeni kaydedilemedi').waitFor();
    const after = [['', ['A', 'Z', 'C']], ['Y', []], ['X', []]];
    await untilDrawn(b.page, after, 'after the refusal');
    assert.deepEqual([...new Set(await b.page.evaluate(() => window.orders))], [JSON.stringify(after)], 'nothing older drawn on the way');

    // The category order, let in before the right went, lands.
    await lock.end();
    await until(async () => JSON.stringify((await stored(ayla, s.id)).categories) === '[["Y",1],["X",2]]', 'the category order stored');
    await untilDrawn(b.page, [['', ['A', 'Z', 'C']], ['Y', []], ['X', []]]);
    assert.deepEqual(b.errors, []);
    await b.close();
  });
});

describe('what the column offers', () => {
  test('a member without channel management sees no management controls but opens and collapses', async () => {
    const { ayla, cem } = users;
    const s = await makeServer(ayla, { categories: ['Genel'], channels: [['Lobi', 'text'], ['Sohbet', 'text'], ['Oda', 'voice', 'Genel']], members: [[cem, null]] });
    const c = await openColumn(cem, s.id);
    const start = [['', ['Lobi', 'Sohbet']], ['Genel', ['Oda']]];
    await untilDrawn(c.page, start);
    await row(c.page, 'Lobi').hover();
    for (const name of ['Kanal', 'Kategori ekle', 'Kanal seçenekleri', 'Kategori seçenekleri', 'Sunucu ayarları'])
      assert.equal(await c.page.getByRole('button', { name, exact: true }).count(), 0, name);
    assert.equal(await c.page.locator('.channel-grip, [data-testid="category-grip"]').count(), 0);

    // Pressing and moving a row is no drag.
    const top = await row(c.page, 'Lobi').boundingBox();
    const drag = await press(c.page, row(c.page, 'Sohbet'));
    await drag.to(drag.x, top.y + 2);
    assert.deepEqual(await c.page.evaluate(() => window.columnShape()), start);
    await drag.release();

    await row(c.page, 'Sohbet').getByRole('button', { name: 'Sohbet' }).click();
    await c.page.getByTestId('open-channel').getByText('Sohbet').waitFor();
    await category(c.page, 'Genel').getByRole('button', { name: 'Daralt' }).click();
    await untilDrawn(c.page, [['', ['Lobi', 'Sohbet']], ['Genel', []]]);
    assert.equal(c.tap.sent('saveChannelPlacements').length, 0);
    assert.deepEqual(c.errors, []);
    await c.close();
  });

  test('names are drawn as text, whatever they hold; a name too long is refused with the reason', async () => {
    const { ayla } = users;
    const s = await makeServer(ayla, { categories: ['K'], channels: [['A', 'text'], ['B', 'text'], ['C', 'voice'], ['D', 'text'], ['E', 'text'], ['F', 'text']] });
    const a = await openColumn(ayla, s.id);
    await untilDrawn(a.page, [['', ['A', 'B', 'C', 'D', 'E', 'F']], ['K', []]]);

    // [row, new name, the refusal or null]
    const cases = [
      ['A', '<img src=x onerror="window.injected=1">', null],
      ['B', '<b>kalın</b> &amp; <script>window.injected=2</script>', null],
      ['C', 'مرحبا بالعالم', null],
      ['D', '🎮🔥 Oyun 👩‍👩‍👧 gecesi', null],
      ['E', 'ş'.repeat(100), null],
      ['F', 'x'.repeat(1000), 'Kanal adı en fazla 100 karakter olabilir'],
      ['F', 'ters \u202Eyazı', 'Kanal adında görünmez denetim ya da yön değiştirme karakterleri olamaz'],
    ];
    for (const [from, to, refusal] of cases) {
      await renameChannel(a.page, from, to);
      if (refusal) {
        await toast(a.page, refusal).waitFor();
        await row(a.page, from).waitFor();
      } else await row(a.page, to).waitFor();
    }
    const names = cases.filter((c) => !c[2]).map((c) => c[1]);
    await untilDrawn(a.page, [['', [...names, 'F']], ['K', []]]);
    assert.deepEqual((await stored(ayla, s.id)).groups[''].map((r) => r[0]), [...names, 'F']);
    await renameCategory(a.page, 'K', '<i>eğik</i>');
    await category(a.page, '<i>eğik</i>').waitFor();

    // Nothing inside a name became an element; the deletion question quotes it as it is.
    assert.equal(await a.page.locator('[data-testid="channel-name"] *, [data-testid="category-name"] *').count(), 0);
    await channelMenu(a.page, cases[0][1]);
    await item(a.page, 'Sil').click();
    await menu(a.page).getByText(`"${cases[0][1]}" silinsin mi?`, { exact: true }).waitFor();
    assert.equal(await menu(a.page).locator('img, b, script').count(), 0);
    await a.page.keyboard.press('Escape');
    assert.equal(await a.page.evaluate(() => window.injected), undefined);

    // Right-to-left text runs right to left inside its row, which keeps its icon first; long
    // names end in an ellipsis inside the column.
    const rtl = row(a.page, cases[2][1]);
    assert.equal(await rtl.getByTestId('channel-name').evaluate((e) => getComputedStyle(e).direction), 'rtl');
    const icon = await rtl.locator('.channel-icon').boundingBox();
    const name = await rtl.getByTestId('channel-name').boundingBox();
    assert.ok(icon.x < name.x, 'the icon stays on the left');
    const long = row(a.page, cases[4][1]).getByTestId('channel-name');
    assert.ok(await long.evaluate((e) => e.scrollWidth > e.clientWidth), 'the long name is cut');
    assert.equal(await a.page.getByTestId('channel-area').evaluate((e) => e.scrollWidth <= e.clientWidth), true, 'nothing overflows the column');

    // A category's name reads as written: no case change that would need the language of the
    // text (an English page makes "istanbul" "ISTANBUL").
    await renameCategory(a.page, '<i>eğik</i>', 'istanbul ılık');
    await category(a.page, 'istanbul ılık').waitFor();
    assert.equal(await category(a.page, 'istanbul ılık').getByTestId('category-name').innerText(), 'istanbul ılık');
    assert.deepEqual(a.errors, []);
    await a.close();
  });
});

describe('live lists that stop', () => {
  // The core says so when corvel-server ends the subscription, which it does only on a token it
  // refuses: a browser test cannot make a real session's token go bad, so the page is handed
  // the core's last real update with the text the core adds.
  test('the column says once that its lists no longer follow the server, and again after they did', async () => {
    const { ayla } = users;
    const s = await makeServer(ayla, { channels: [['A', 'text'], ['B', 'text']] });
    const a = await openColumn(ayla, s.id);
    await untilDrawn(a.page, [['', ['A', 'B']]]);
    // The column draws the server's record first; the stop rides on the core's own update.
    await a.tap.updateCount('updateServerStructure', 1);
    const text = 'Kanal listesi artık canlı güncellenmiyor';
    const stopped = () => ({ ...a.tap.updates('updateServerStructure').at(-1), error: text });
    const toasts = () => a.page.locator('[role="status"]').filter({ hasText: text }).count();

    a.tap.deliver(stopped());
    await toast(a.page, text).waitFor();
    a.tap.deliver(stopped());
    // A real change after the second: by then both were handled.
    await rest(ayla, 'PATCH', `channels?id=eq.${s.channel.B}`, { name: 'B2' });
    await untilDrawn(a.page, [['', ['A', 'B2']]]);
    assert.equal(await toasts(), 1, 'one toast while it stays stopped');

    // The real update said it follows again; stopping once more is news.
    a.tap.deliver(stopped());
    await a.page.waitForFunction((t) => [...document.querySelectorAll('[role="status"]')].filter((e) => e.textContent.includes(t)).length === 2, text);
    await untilDrawn(a.page, [['', ['A', 'B2']]], 'the lists it had');
    assert.deepEqual(a.errors, []);
    await a.close();
  });
});

describe('voice channels', () => {
  test('occupants for a watching member, speaking marks for those in the call, mute and screen marks, the docked band and the docking outline', async () => {
    const { ayla, berk, cem } = users;
    const s = await makeServer(ayla, { channels: [['Sohbet', 'text'], ['Oda', 'voice'], ['Salon', 'voice']], members: [[berk, null], [cem, null]] });
    const c = await openColumn(cem, s.id);
    const a = await openColumn(ayla, s.id, { viewport: { width: 1280, height: 800 } });
    const b = await openColumn(berk, s.id);
    const occupants = (page, channel) => page.locator('li.channel-item').filter({ has: row(page, channel) }).getByTestId('channel-occupant');
    const occupant = (page, channel, name) => occupants(page, channel).filter({ hasText: name });
    const docked = (page) => page.locator('[data-voice-dock] [data-testid="voice-panel"]');

    // A click on a voice row joins it; the row is marked and the panel docks in the column.
    await row(a.page, 'Oda').getByRole('button', { name: 'Oda' }).click();
    await docked(a.page).getByText('Sesli Bağlı').waitFor();
    assert.equal(await row(a.page, 'Oda').getAttribute('data-active'), 'true');
    assert.equal(await row(a.page, 'Salon').getAttribute('data-active'), 'false');
    await row(b.page, 'Oda').getByRole('button', { name: 'Oda' }).click();
    await docked(b.page).getByText('Sesli Bağlı').waitFor();

    // The watching member sees both, with their photos, under the channel.
    await c.page.waitForFunction(() => document.querySelectorAll('[data-testid="channel-occupant"]').length === 2);
    assert.deepEqual(await occupants(c.page, 'Oda').locator('.channel-occupant-name').allTextContents(), ['Ayla', 'Berk']);
    assert.deepEqual(await occupants(c.page, 'Oda').locator('img').evaluateAll((imgs) => imgs.map((i) => new URL(i.src).pathname)),
      ['/defaults/avatars/1.png', '/defaults/avatars/1.png']);
    assert.equal(await occupants(c.page, 'Salon').count(), 0);

    // In the call, the fake tones light Ayla's own entry (the "self" mark) and Berk's.
    await occupant(a.page, 'Oda', 'Ayla').locator('img[data-ring="speaking"]').waitFor({ timeout: 30000 });
    await occupant(a.page, 'Oda', 'Berk').locator('img[data-ring="speaking"]').waitFor({ timeout: 30000 });
    // Muted, Berk goes quiet with the mark, on Ayla's column and on Cem's.
    await docked(b.page).getByRole('button', { name: 'Sustur' }).click();
    await occupant(a.page, 'Oda', 'Berk').getByRole('img', { name: 'Susturuldu' }).waitFor();
    await occupant(a.page, 'Oda', 'Berk').locator('img[data-ring="idle"]').waitFor();
    await occupant(c.page, 'Oda', 'Berk').getByRole('img', { name: 'Susturuldu' }).waitFor();
    assert.equal(await occupant(c.page, 'Oda', 'Ayla').getByRole('img', { name: 'Susturuldu' }).count(), 0);
    // Sharing his screen, Berk shows the screen mark.
    await docked(b.page).getByRole('button', { name: 'Paylaş' }).click();
    await occupant(c.page, 'Oda', 'Berk').getByRole('img', { name: 'Ekran paylaşıyor' }).waitFor();

    // The docked panel keeps its band at the bottom of the column, under the lists.
    const dock = await a.page.locator('[data-voice-dock]').boundingBox();
    const area = await a.page.getByTestId('channel-area').boundingBox();
    const column = await a.page.getByTestId('channel-column').boundingBox();
    assert.ok(dock.height >= 96, `the band is ${dock.height} px`);
    assert.ok(area.y + area.height <= dock.y + 0.5, 'the lists end above the band');
    assert.ok(Math.abs(dock.y + dock.height - (column.y + column.height)) < 1, 'the band is at the bottom');

    // A floating panel dragged over the column outlines it; dropped there, it docks again.
    await docked(a.page).getByRole('button', { name: 'Kenar çubuğundan çıkar' }).click();
    const floating = a.page.locator('[data-testid="voice-panel"][data-layout="floating"]');
    const handle = await floating.getByTestId('voice-status').boundingBox();
    await a.page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
    await a.page.mouse.down();
    await a.page.mouse.move(200, 400, { steps: 8 });
    await a.page.locator('[data-testid="channel-area"][data-drag-over="true"]').waitFor();
    const outline = await a.page.getByTestId('channel-area').evaluate((e) => {
      const st = getComputedStyle(e);
      return [st.borderTopStyle, st.borderTopWidth, st.borderTopColor, st.backgroundColor];
    });
    assert.deepEqual(outline, ['dashed', '3px', 'rgb(255, 188, 31)', 'rgba(255, 188, 31, 0.05)']);
    await a.page.mouse.up();
    await docked(a.page).waitFor();
    await a.page.locator('[data-testid="channel-area"][data-drag-over="false"]').waitFor();

    // Leaving empties the entry everywhere; a column that goes stops watching.
    await docked(a.page).getByRole('button', { name: 'Ayrıl' }).click();
    await occupant(c.page, 'Oda', 'Ayla').waitFor({ state: 'detached' });
    await c.page.getByRole('button', { name: 'Kanal listesini gizle' }).click();
    await c.tap.sentCount('watchServerVoice', 2);
    assert.deepEqual(c.tap.sent('watchServerVoice').map((r) => r.serverId ?? null), [s.id, null]);
    assert.deepEqual([...a.errors, ...b.errors, ...c.errors], []);
    await Promise.all([a.close(), b.close(), c.close()]);
  });
});
