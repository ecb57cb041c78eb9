// The server widgets (member list, role editor) in Chromium, drawn on a page of their own that
// talks to the real core (`corvel --serve`) over a real corvel-server and PostgreSQL. Servers,
// roles and memberships are made through the backend as their owners; what the widgets change is
// read back from it. The page's bridge socket runs through the test, which records requests and
// can hold a real answer back to put answers in a chosen order.
import { before, after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { artifactsDir, serverAccount } from '../test-support/stack.mjs';
import { browserSuite } from '../test-support/e2e-page.mjs';
import { startServerWidgets } from '../test-support/server-widgets.mjs';
import { tapBridge } from '../test-support/bridge-tap.mjs';

let server, serve, browser, widgets;
// Root hooks may start together: the page server waits for the stack's core.
let started;
const stackStarted = new Promise((done) => (started = done));
browserSuite((stack) => {
  ({ server, serve, browser } = stack);
  started();
});
before(async () => {
  await stackStarted;
  widgets = await startServerWidgets(serve);
});
after(() => widgets?.close());

const ROLE_COLORS = ['#FF5733', '#F1C40F', '#2ECC71', '#3498DB', '#9B59B6', '#E91E63', '#1ABC9C', '#E67E22', '#B9BBBE', '#95A5A6'];
const PERMISSION_LABELS = ['Yönetici', 'Sunucuyu Yönet', 'Rolleri Yönet', 'Kanalları Yönet', 'Mesajları Yönet', 'Üyeleri At'];
const PERMISSION_KEYS = ['ADMINISTRATOR', 'MANAGE_SERVER', 'MANAGE_ROLES', 'MANAGE_CHANNELS', 'MANAGE_MESSAGES', 'KICK_MEMBERS'];

// --- the backend, as the accounts themselves -------------------------------------------------

async function rest(who, method, path, body, prefer) {
  const res = await fetch(`${server.url}/rest/v1/${path}`, {
    method,
    headers: { ...who.headers, ...(prefer ? { prefer } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}
const rpc = (who, name, args) => rest(who, 'POST', `rpc/${name}`, args);

const accounts = new Map();
const account = async (nickname) => {
  if (!accounts.has(nickname)) accounts.set(nickname, await serverAccount(server.url, nickname));
  return accounts.get(nickname);
};

let serverCount = 0;
// A public server of `owner` (with its starting roles "Admin" and "Üye"), the extra roles
// [{name, color, permissions, position}], and members joined as themselves, then given a role
// by the owner: [account, role name] (null: no role; undefined: the base role they joined with).
async function makeServer(owner, { roles = [], members = [] } = {}) {
  const id = await rpc(owner, 'create_server', {
    _name: `Sunucu ${++serverCount}`, _description: '', _type: 'public', _icon_url: '', _banner_url: '', _tags: [],
  });
  for (const r of roles) await rest(owner, 'POST', 'roles', { server_id: id, permissions: [], ...r });
  const role = Object.fromEntries((await rolesOf(owner, id)).map((r) => [r.name, r.id]));
  for (const [who, roleName] of members) {
    await rpc(who, 'join_server', { _server: id });
    if (roleName !== undefined) await rpc(owner, 'set_member_role', { _server_id: id, _user_id: who.id, _role_id: roleName && role[roleName] });
  }
  return { id, role };
}
// In the backend's display order (position, then id, both descending): the base role is last.
const rolesOf = (who, serverId) =>
  rest(who, 'GET', `roles?server_id=eq.${serverId}&select=id,name,color,permissions,position&order=position.desc,id.desc`);
const memberRole = async (who, serverId, userId) =>
  (await rest(who, 'GET', `server_members?server_id=eq.${serverId}&user_id=eq.${userId}&select=role_id`))[0]?.role_id;

// --- the page ----------------------------------------------------------------------------------

// The harness signed in as `who`, showing `widget` for the server; `tap` sees its bridge socket.
// `setUp(tap, page)` runs before the page loads (holds, a fake clock).
async function openWidget(who, serverId, widget, setUp) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 720 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  const tap = await tapBridge(page);
  await setUp?.(tap, page);
  await page.goto(widgets.url({ email: who.email, server: serverId, widget }));
  await page.waitForFunction(() => document.documentElement.dataset.harness, null, { timeout: 30000 });
  const state = await page.evaluate(() => document.documentElement.dataset.harness);
  assert.equal(state, 'ready', await page.locator('body').innerText());
  return { context, page, errors, tap };
}

const toasts = (page) => page.locator('[role="status"]');
const toast = (page, text) => toasts(page).filter({ hasText: text }).first();
const frame = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
const refreshes = async (page) => Number(await page.getByTestId('refreshes').textContent());
const untilRefreshes = (page, n) => page.waitForFunction((n) => window.harness.refreshes >= n, n);
const screenshot = async (page, name) => {
  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: join(artifactsDir, name), fullPage: true });
};
const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(', ')})`;

// --- member list -------------------------------------------------------------------------------

const memberRow = (page, who) => page.locator(`[data-testid="member-row"][data-user="${who.id}"]`);
// The list as drawn: per group its title, title colour and rows (nickname, 👑 for the owner).
const drawnGroups = (page) =>
  page.getByTestId('member-group').evaluateAll((groups) => groups.map((g) => {
    const title = g.querySelector('.member-group-title');
    return {
      title: title.textContent,
      color: title.style.color,
      rows: [...g.querySelectorAll('[data-testid="member-row"]')].map((r) =>
        r.querySelector('.member-name').textContent + (r.querySelector('.member-owner') ? ' 👑' : '')),
    };
  }));
const groupOf = (page, who) => memberRow(page, who).evaluate((r) => r.closest('[data-testid="member-group"]').querySelector('.member-group-title').textContent);
const listReady = (page) => page.getByTestId('member-row').first().waitFor({ timeout: 20000 });
const openOptions = async (page, who) => {
  await memberRow(page, who).hover();
  await memberRow(page, who).getByRole('button', { name: 'Üye seçenekleri' }).click();
  const menu = page.getByRole('menu');
  await menu.waitFor();
  return menu;
};

describe('member list', () => {
  let owner, ayse, cem, cagla, deniz, bora, mert, kaan, emre, fatih, ilgaz, ipek, s;
  before(async () => {
    [owner, ayse, cem, cagla, deniz, bora, mert, kaan, emre, fatih, ilgaz, ipek] = await Promise.all(
      ['Zeynep', 'Ayşe', 'Cem', 'Çağla', 'Deniz', 'Bora', 'Mert', 'Kaan', 'Emre', 'Fatih', 'ılgaz', 'ipek'].map(account));
    // "Ekip" and "Destek" share a position: their order is the ids' (as the backend orders them).
    s = await makeServer(owner, {
      roles: [
        { name: 'Yetkili', color: '#2ECC71', permissions: ['MANAGE_ROLES'], position: 5 },
        { name: 'Bekçi', color: '#E67E22', permissions: ['KICK_MEMBERS'], position: 4 },
        { name: 'Ekip', color: '#3498DB', position: 3 },
        { name: 'Destek', color: '#E91E63', position: 3 },
      ],
      members: [[ayse, 'Admin'], [deniz, 'Ekip'], [cem, 'Ekip'], [cagla, 'Ekip'], [bora, 'Destek'], [mert, 'Yetkili'],
        [kaan, 'Bekçi'], [emre, undefined], [fatih, undefined], [ipek, null], [ilgaz, null]],
    });
  });

  test('groups in role order with the no-role group last; the owner first, then names in Turkish order; colours, count and crown', async () => {
    const { context, page, errors } = await openWidget(owner, s.id, 'members', async (_tap, page) => {
      // Whether the five placeholders were drawn before the first member.
      await page.addInitScript(() => {
        window.placeholdersBeforeRows = null;
        new MutationObserver(() => {
          if (window.placeholdersBeforeRows !== null) return;
          const placeholders = document.querySelectorAll('[data-testid="member-placeholder"]').length;
          if (placeholders) window.placeholdersBeforeRows = placeholders;
          else if (document.querySelector('[data-testid="member-row"]')) window.placeholdersBeforeRows = 0;
        }).observe(document, { subtree: true, childList: true });
      });
    });
    await listReady(page);
    assert.equal(await page.evaluate(() => window.placeholdersBeforeRows), 5);

    const roles = await rolesOf(owner, s.id);
    const colour = (name) => rgb(roles.find((r) => r.name === name).color);
    const members = {
      Yetkili: ['Mert'], Bekçi: ['Kaan'], Ekip: ['Cem', 'Çağla', 'Deniz'], Destek: ['Bora'],
      Admin: ['Zeynep 👑', 'Ayşe'], Üye: ['Emre', 'Fatih'],
    };
    const expected = [
      ...roles.map((r) => ({ title: `${r.name} — ${members[r.name].length}`, color: colour(r.name), rows: members[r.name] })),
      { title: 'Üyeler — 2', color: 'var(--primary-text)', rows: ['ılgaz', 'ipek'] },
    ];
    assert.deepEqual(await drawnGroups(page), expected);
    assert.equal(await page.locator('.member-list-title').textContent(), 'Üyeler — 12');

    // Names in the role's colour, or the secondary text colour without a role.
    assert.equal(await memberRow(page, cem).locator('.member-name').evaluate((e) => e.style.color), colour('Ekip'));
    assert.equal(await memberRow(page, ipek).locator('.member-name').evaluate((e) => e.style.color), 'var(--secondary-text)');
    // The crown is the owner's alone, and says what it means.
    assert.equal(await page.locator('.member-owner').count(), 1);
    assert.equal(await memberRow(page, owner).getByRole('img', { name: 'Sunucu sahibi' }).getAttribute('title'), 'Sunucu sahibi');
    // Each row's dot has the presence colour of the member's status.
    const dots = await page.locator('.member-status').evaluateAll((ds) => ds.map((d) => [d.dataset.status, d.style.background]));
    const palette = { online: 'green', sleeping: 'blue', dnd: 'red', offline: 'gray' };
    assert.equal(dots.length, 12);
    for (const [status, bg] of dots) assert.equal(bg, `var(--color-${palette[status] ?? 'gray'}-500)`, status);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the options button and its menu, by who is looking', async () => {
    const everyone = [owner, ayse, cem, cagla, deniz, bora, mert, kaan, emre, fatih, ilgaz, ipek];
    const roles = await rolesOf(owner, s.id);
    // [viewer, rows without the button, menu sections]
    const cases = [
      [owner, [owner], { assign: true, kick: true }],
      [mert, [owner, mert], { assign: true, kick: false }],
      [kaan, [owner, kaan], { assign: false, kick: true }],
      [cem, everyone, null],
    ];
    for (const [viewer, without, menu] of cases) {
      const { context, page, errors } = await openWidget(viewer, s.id, 'members');
      await listReady(page);
      for (const who of everyone) {
        const count = await memberRow(page, who).getByRole('button', { name: 'Üye seçenekleri' }).count();
        assert.equal(count, without.includes(who) ? 0 : 1, `${viewer.email} looking at ${who.email}`);
      }
      if (menu) {
        // Out of sight until the row is pointed at; shown while its menu is open.
        // (By class: while a menu is open, the rest of the page is hidden from readers.)
        const button = memberRow(page, deniz).locator('button.member-options');
        assert.equal(await button.getAttribute('aria-label'), 'Üye seçenekleri');
        assert.equal(await button.evaluate((b) => getComputedStyle(b).opacity), '0');
        const opened = await openOptions(page, deniz);
        await page.mouse.move(5, 5);
        assert.equal(await button.evaluate((b) => getComputedStyle(b).opacity), '1');
        const items = await opened.getByRole('menuitem').evaluateAll((is) => is.map((i) => ({
          text: i.textContent,
          color: i.querySelector('.member-menu-role')?.style.color ?? null,
          dot: i.querySelector('.member-menu-dot')?.style.background ?? null,
        })));
        const expected = [
          ...(menu.assign ? roles.map((r) => ({ text: r.name + (r.name === 'Ekip' ? '✓' : ''), color: rgb(r.color), dot: rgb(r.color) })) : []),
          ...(menu.kick ? [{ text: 'Sunucudan At', color: null, dot: null }] : []),
        ];
        assert.deepEqual(items, expected, viewer.email);
        assert.equal(await opened.getByText('Rol Ata').count(), menu.assign ? 1 : 0);
        if (viewer === owner) await screenshot(page, 'chromium-member-list.png');

        // One menu at a time: a press on another row's button closes this one; a press on its
        // own button closes it again.
        const other = memberRow(page, cem).locator('button.member-options');
        const box = await other.boundingBox();
        await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
        await page.getByRole('menu').waitFor({ state: 'detached' });
        await other.click();
        await page.getByRole('menu').waitFor();
        assert.equal(await page.getByRole('menu').count(), 1);
        await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
        await page.getByRole('menu').waitFor({ state: 'detached' });
        // Keyboard: the button is reachable and opens the menu; Escape closes it.
        await other.focus();
        await page.keyboard.press('Enter');
        await page.getByRole('menu').waitFor();
        await page.keyboard.press('Escape');
        await page.getByRole('menu').waitFor({ state: 'detached' });
      }
      assert.deepEqual(errors, [], viewer.email);
      await context.close();
    }
  });

  test('a row opens the member\'s card at the row\'s corner', async () => {
    const { context, page, errors } = await openWidget(owner, s.id, 'members');
    await listReady(page);
    const row = memberRow(page, deniz);
    const rowBox = await row.boundingBox();
    await row.locator('.member-name').click();
    const card = page.getByTestId('profile-card');
    await card.waitFor();
    await page.waitForFunction(() => document.querySelector('[data-testid="profile-card"]').getAnimations().every((a) => a.playState === 'finished'));
    assert.equal(await card.locator('.profile-card-name').textContent(), 'Deniz');
    assert.equal(await card.locator('.profile-card-code').textContent(), `#${deniz.code}`);
    assert.match(await card.locator('.profile-card-since').textContent(), /^Şu tarihten beri üye : \d\d\.\d\d\.\d{4}$/);
    // The card hangs 32 px above the row's top edge (ProfileCard's placement from its anchor).
    const cardBox = await card.boundingBox();
    assert.ok(Math.abs(cardBox.y - (rowBox.y - 32)) < 1, `card ${JSON.stringify(cardBox)} for row ${JSON.stringify(rowBox)}`);
    // Someone else's card offers writing to them.
    await card.getByRole('button', { name: 'DM' }).waitFor();
    await page.keyboard.press('Escape');
    await card.waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('hiding slides the panel out and showing slides it back in, in 0.2 s; the list is still rebuilt every 30 s while hidden', async () => {
    const late = await account('Geç');
    const s2 = await makeServer(owner, { members: [[emre, undefined]] });
    const { context, page, errors, tap } = await openWidget(owner, s2.id, 'members', (_tap, page) => page.clock.install());
    await listReady(page);
    const panel = page.getByTestId('member-list');
    const width = () => panel.evaluate((p) => p.getBoundingClientRect().width);
    assert.equal(await width(), 224);
    assert.deepEqual(await panel.locator('.member-list-inner').evaluate((e) => getComputedStyle(e).transitionDuration), '0.2s');

    await page.getByRole('button', { name: 'Üye listesini gizle' }).click();
    assert.equal(await panel.getAttribute('data-shown'), 'false');
    await page.waitForFunction(() => {
      const p = document.querySelector('[data-testid="member-list"]');
      return p.getBoundingClientRect().width === 0 && getComputedStyle(p).visibility === 'hidden';
    });
    // Hidden: nothing in it can be reached.
    assert.equal(await page.getByRole('button', { name: 'Üye listesini gizle' }).count(), 0);

    // Thirty seconds on, the list is read again although hidden.
    await rpc(late, 'join_server', { _server: s2.id });
    const before = tap.sent('getServerMembers').length;
    await page.clock.runFor(30_000);
    await tap.sentCount('getServerMembers', before + 1);
    await page.waitForFunction((id) => document.querySelector(`[data-testid="member-row"][data-user="${id}"]`), late.id);

    await page.getByRole('button', { name: 'Üye listesini göster' }).click();
    await page.waitForFunction(() => {
      const p = document.querySelector('[data-testid="member-list"]');
      const inner = p.querySelector('.member-list-inner');
      return p.getBoundingClientRect().width === 224 && inner.getAnimations().length === 0 && getComputedStyle(p).visibility === 'visible';
    });
    assert.equal(await page.locator('.member-list-title').textContent(), 'Üyeler — 3');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a list read overtaken by a newer one is dropped', async () => {
    const newcomer = await account('Yeni Gelen');
    const s3 = await makeServer(owner, { members: [[emre, undefined]] });
    let first;
    const { context, page, errors, tap } = await openWidget(owner, s3.id, 'members', (tap) => {
      first = tap.hold((r) => r['@type'] === 'getServerMembers');
    });
    await first.caught;
    await rpc(newcomer, 'join_server', { _server: s3.id });
    // The server read again: a newer list build, answered while the first is held.
    await page.getByRole('button', { name: 'Sunucuyu yenile' }).click();
    await memberRow(page, newcomer).waitFor();
    await first.release();
    await tap.answered('getServerMembers', 2);
    await frame(page);
    assert.equal(await memberRow(page, newcomer).count(), 1, 'the older list did not replace the newer');
    assert.equal(await page.locator('.member-list-title').textContent(), 'Üyeler — 3');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('giving a role: the current one asks nothing; another moves the row at once and is stored', async () => {
    const s4 = await makeServer(owner, {
      roles: [{ name: 'Ekip', color: '#3498DB', position: 3 }],
      members: [[fatih, undefined]],
    });
    let held;
    const { context, page, errors, tap } = await openWidget(owner, s4.id, 'members');
    await listReady(page);
    assert.equal(await groupOf(page, fatih), 'Üye — 1');

    await (await openOptions(page, fatih)).getByRole('menuitem', { name: 'Üye' }).click();
    await page.getByRole('menu').waitFor({ state: 'detached' });

    held = tap.hold((r) => r['@type'] === 'assignMemberRole');
    const refreshed = await refreshes(page);
    await (await openOptions(page, fatih)).getByRole('menuitem', { name: 'Ekip' }).click();
    await page.getByRole('menu').waitFor({ state: 'detached' });
    await held.caught;
    // Moved before the answer came.
    assert.equal(await groupOf(page, fatih), 'Ekip — 1');
    assert.equal(await memberRow(page, fatih).locator('.member-name').evaluate((e) => e.style.color), rgb('#3498DB'));
    await held.release();
    await untilRefreshes(page, refreshed + 1);
    assert.deepEqual(tap.sent('assignMemberRole').map((r) => [r.serverId, r.userId, r.roleId]), [[s4.id, fatih.id, s4.role.Ekip]],
      'only the change was asked');
    assert.equal(await memberRole(owner, s4.id, fatih.id), s4.role.Ekip);
    await frame(page);
    assert.equal(await groupOf(page, fatih), 'Ekip — 1');
    assert.equal(await toasts(page).count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a refused role: the Turkish reason is shown and the row goes back to its stored role', async () => {
    // Mert manages roles but lacks KICK_MEMBERS, which "Bekçi" carries: the backend refuses.
    const s5 = await makeServer(owner, {
      roles: [
        { name: 'Yetkili', color: '#2ECC71', permissions: ['MANAGE_ROLES'], position: 5 },
        { name: 'Bekçi', color: '#E67E22', permissions: ['KICK_MEMBERS'], position: 4 },
      ],
      members: [[mert, 'Yetkili'], [fatih, undefined]],
    });
    const { context, page, errors, tap } = await openWidget(mert, s5.id, 'members');
    await listReady(page);
    const held = tap.hold((r) => r['@type'] === 'assignMemberRole');
    const reads = tap.sent('getServerMembers').length;
    await (await openOptions(page, fatih)).getByRole('menuitem', { name: 'Bekçi' }).click();
    await held.caught;
    assert.equal(await groupOf(page, fatih), 'Bekçi — 1', 'moved at once');
    await held.release();
    await toast(page, 'Sahip olmadığın izinleri veremezsin').waitFor();
    await tap.answered('getServerMembers', reads + 1);
    await page.waitForFunction((id) => document.querySelector(`[data-testid="member-row"][data-user="${id}"]`)
      ?.closest('[data-testid="member-group"]').querySelector('.member-group-title').textContent === 'Üye — 1', fatih.id);
    assert.equal(await memberRole(owner, s5.id, fatih.id), s5.role['Üye']);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('removing a member: the row goes and the backend no longer has them; a member already gone is reported', async () => {
    const s6 = await makeServer(owner, { members: [[ilgaz, undefined], [ipek, undefined]] });
    const { context, page, errors } = await openWidget(owner, s6.id, 'members');
    await listReady(page);
    const refreshed = await refreshes(page);
    await (await openOptions(page, ilgaz)).getByRole('menuitem', { name: 'Sunucudan At' }).click();
    await memberRow(page, ilgaz).waitFor({ state: 'detached' });
    await untilRefreshes(page, refreshed + 1);
    assert.equal(await memberRole(owner, s6.id, ilgaz.id), undefined);
    assert.equal(await page.locator('.member-list-title').textContent(), 'Üyeler — 2');

    // İpek leaves on her own before the owner's choice arrives: the backend refuses, she stays listed.
    await rpc(ipek, 'kick_server_member', { _server_id: s6.id, _user_id: ipek.id });
    await (await openOptions(page, ipek)).getByRole('menuitem', { name: 'Sunucudan At' }).click();
    await toast(page, 'Bu kullanıcı sunucuda değil').waitFor();
    assert.equal(await memberRow(page, ipek).count(), 1);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

// --- role editor ---------------------------------------------------------------------------------

const roleItem = (page, name) => page.getByTestId('role-item').filter({ has: page.locator('.role-name', { hasText: new RegExp(`^${name}$`) }) });
const roleItemById = (page, id) => page.locator(`[data-testid="role-item"][data-role-id="${id}"]`);
const nameField = (page) => page.getByTestId('role-panel').getByRole('textbox', { name: 'Rol Adı' });
const ticked = (item) => item.locator('[data-permission]').evaluateAll((ps) => ps.filter((p) => p.querySelector('input').checked).map((p) => p.dataset.permission));
const drawnRoles = (page) => page.getByTestId('role-item').evaluateAll((items) => items.map((i) => ({
  id: i.dataset.roleId,
  name: i.querySelector('.role-name').textContent,
  color: i.querySelector('.role-name').style.color,
  base: Boolean(i.querySelector('[data-testid="role-base"]')),
})));
const editorReady = (page) => page.getByTestId('role-item').first().waitFor({ timeout: 20000 });
const roleRow = async (who, id) => (await rest(who, 'GET', `roles?id=eq.${id}&select=name,color,permissions,position`))[0];

describe('role editor', () => {
  let owner, mert, s;
  before(async () => {
    [owner, mert] = await Promise.all([account('Zeynep'), account('Mert')]);
    // "Misafir" shares the lowest position with "Üye": the base role is the one with the smaller id.
    s = await makeServer(owner, {
      roles: [
        { name: 'Moderatör', color: '#9B59B6', permissions: ['MANAGE_MESSAGES', 'KICK_MEMBERS'], position: 2 },
        { name: 'Sessiz', color: '#3498db', position: 2 },
        { name: 'Misafir', color: '#95A5A6', position: 0 },
        { name: 'Yetkili', color: '#2ECC71', permissions: ['MANAGE_ROLES'], position: 5 },
        { name: 'Yardımcı', color: '#1ABC9C', position: 1 },
      ],
      members: [[mert, 'Yetkili']],
    });
  });

  test('the roles in the backend\'s order, the base role marked; one opened at a time with its name, colours and permissions', async () => {
    const { context, page, errors } = await openWidget(owner, s.id, 'roles');
    await editorReady(page);
    await page.getByRole('heading', { name: 'Roller' }).waitFor();
    await page.getByText('Üyeler ve sohbette rol rengiyle gösterilir. Yönetici izni tüm izinleri kapsar.').waitFor();
    const stored = await rolesOf(owner, s.id);
    const base = (await rest(owner, 'GET', `roles?server_id=eq.${s.id}&select=id&order=position.asc,id.asc&limit=1`))[0].id;
    assert.deepEqual(await drawnRoles(page), stored.map((r) => ({ id: r.id, name: r.name, color: rgb(r.color.toUpperCase()), base: r.id === base })));
    assert.equal(await roleItemById(page, base).locator('.role-base').textContent(), 'taban');
    assert.equal(await page.getByTestId('role-panel').count(), 0, 'none open at first');

    // [role, swatch drawn as chosen, permissions ticked, deletable]
    const cases = [
      ['Moderatör', '#9B59B6', ['MANAGE_MESSAGES', 'KICK_MEMBERS'], true],
      ['Sessiz', '#3498DB', [], true], // stored as "#3498db"
      ['Admin', '#FF5733', ['ADMINISTRATOR'], true],
      ['Üye', '#B9BBBE', [], s.role['Üye'] !== base],
      ['Misafir', '#95A5A6', [], s.role.Misafir !== base],
    ];
    for (const [name, swatch, permissions, deletable] of cases) {
      const item = roleItem(page, name);
      await item.getByRole('button', { name }).click();
      assert.equal(await page.getByTestId('role-panel').count(), 1, `${name}: one open`);
      assert.equal(await item.getByRole('button', { name }).getAttribute('aria-expanded'), 'true');
      assert.equal(await nameField(page).inputValue(), name);
      const swatches = item.getByRole('group', { name: 'Renk' }).locator('.role-swatch');
      assert.deepEqual(await swatches.evaluateAll((ss) => ss.map((s) => [s.getAttribute('aria-label'), s.title])), ROLE_COLORS.map((c) => [c, c]));
      const rings = await swatches.evaluateAll((ss) => ss.filter((s) => getComputedStyle(s).boxShadow.includes('rgb(255, 255, 255)')).map((s) => s.title));
      assert.deepEqual(rings, [swatch], `${name}: the white ring`);
      assert.equal(await item.getByTitle('Özel renk').getAttribute('type'), 'color');
      assert.deepEqual(await item.locator('.role-permission-label').allTextContents(), PERMISSION_LABELS);
      assert.deepEqual(await item.locator('[data-permission]').evaluateAll((ps) => ps.map((p) => p.dataset.permission)), PERMISSION_KEYS);
      assert.deepEqual((await ticked(item)).sort(), [...permissions].sort(), `${name}: ticked`);
      assert.equal(await item.getByRole('button', { name: 'Rolü Sil' }).count(), deletable ? 1 : 0, `${name}: deletable`);
    }
    await roleItem(page, 'Moderatör').locator('.role-row').click();
    await screenshot(page, 'chromium-role-editor.png');
    // The open one closes again.
    await roleItem(page, 'Moderatör').getByRole('button', { name: 'Moderatör' }).click();
    assert.equal(await page.getByTestId('role-panel').count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('"Yeni Rol": one role per press while busy, above the highest position, listed first and opened', async () => {
    const { context, page, errors, tap } = await openWidget(owner, s.id, 'roles');
    await editorReady(page);
    const highest = Math.max(...(await rolesOf(owner, s.id)).map((r) => r.position));
    const button = page.locator('.role-editor-head').getByRole('button', { name: 'Yeni Rol' });
    const held = tap.hold((r) => r['@type'] === 'createRole');
    const refreshed = await refreshes(page);
    await button.dblclick();
    await held.caught;
    assert.equal(await button.isDisabled(), true);
    assert.equal(await button.locator('.servers-spin').count(), 1, 'a spinner while it runs');
    await held.release();
    await page.locator('.role-editor-head').getByRole('button', { name: 'Yeni Rol', disabled: false }).waitFor();
    await untilRefreshes(page, refreshed + 1);
    assert.equal(tap.sent('createRole').length, 1);
    const made = tap.sent('createRole')[0];
    assert.deepEqual([made.name, made.color, made.permissions, made.position], ['Yeni Rol', '#B9BBBE', [], highest + 1]);

    const first = (await drawnRoles(page))[0];
    assert.equal(first.name, 'Yeni Rol');
    assert.deepEqual(await roleRow(owner, first.id), { name: 'Yeni Rol', color: '#B9BBBE', permissions: [], position: highest + 1 });
    assert.equal(await roleItemById(page, first.id).getByTestId('role-panel').count(), 1, 'opened');
    assert.equal(await nameField(page).inputValue(), 'Yeni Rol');

    // And the next one goes above it.
    await button.click();
    await tap.answered('createRole', 2);
    await page.waitForFunction((id) => document.querySelector('[data-testid="role-item"]').dataset.roleId !== id, first.id);
    const next = (await drawnRoles(page))[0];
    assert.equal(next.name, 'Yeni Rol');
    assert.equal((await roleRow(owner, next.id)).position, highest + 2);
    assert.equal(await roleItemById(page, next.id).getByTestId('role-panel').count(), 1);
    assert.equal(await page.getByTestId('role-panel').count(), 1);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the name: saved trimmed when the field is left, at most 30 characters as the database counts them; a blank one is refused without asking', async () => {
    const target = (await rest(owner, 'POST', 'roles', { server_id: s.id, name: 'Adsız', color: '#F1C40F', position: 1 }, 'return=representation'))[0];
    const { context, page, errors, tap } = await openWidget(owner, s.id, 'roles');
    await editorReady(page);
    await roleItemById(page, target.id).locator('.role-row').click();
    const field = nameField(page);
    // [typed, shown after leaving, stored]
    const cases = [
      ['  Kurucular  ', 'Kurucular', 'Kurucular'],
      ['😀'.repeat(31), '😀'.repeat(30), '😀'.repeat(30)], // 60 UTF-16 units, 30 characters
      ['a'.repeat(35), 'a'.repeat(30), 'a'.repeat(30)],
      ['Ağa 🇹🇷', 'Ağa 🇹🇷', 'Ağa 🇹🇷'],
    ];
    let writes = 0;
    for (const [typed, shown, stored] of cases) {
      await field.fill(typed);
      await field.press('Tab');
      await tap.answered('updateRole', ++writes);
      assert.equal(await field.inputValue(), shown, JSON.stringify(typed));
      assert.equal((await roleRow(owner, target.id)).name, stored);
      assert.equal(await roleItemById(page, target.id).locator('.role-name').textContent(), shown);
    }
    // Typing past the limit is not taken.
    await field.fill('b'.repeat(30));
    await field.press('End');
    await field.pressSequentially('cd');
    assert.equal(await field.inputValue(), 'b'.repeat(30));
    await field.press('Enter');
    await tap.answered('updateRole', ++writes);
    assert.equal((await roleRow(owner, target.id)).name, 'b'.repeat(30));

    // Blank: said so, nothing asked, the saved name back.
    await field.fill('   ');
    await field.press('Tab');
    await toast(page, 'Rol adı boş olamaz').waitFor();
    assert.equal(await field.inputValue(), 'b'.repeat(30));
    // The next leave asks again (also unchanged); the blank one never was.
    await field.focus();
    await field.press('Tab');
    await tap.answered('updateRole', ++writes);
    assert.deepEqual(tap.sent('updateRole').map((r) => r.name), ['Kurucular', '😀'.repeat(30), 'a'.repeat(30), 'Ağa 🇹🇷', 'b'.repeat(30), 'b'.repeat(30)]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('colours: a swatch is written at once; the chooser only when the user settles; quick changes end with the backend holding the last', async () => {
    const target = (await rest(owner, 'POST', 'roles', { server_id: s.id, name: 'Renkli', color: '#F1C40F', position: 1 }, 'return=representation'))[0];
    const { context, page, errors, tap } = await openWidget(owner, s.id, 'roles');
    await editorReady(page);
    const item = roleItemById(page, target.id);
    await item.locator('.role-row').click();
    const swatch = (c) => item.getByRole('button', { name: c, exact: true });

    await swatch('#E91E63').click();
    await tap.answered('updateRole', 1);
    assert.equal((await roleRow(owner, target.id)).color, '#E91E63');
    assert.equal(await swatch('#E91E63').getAttribute('aria-pressed'), 'true');
    assert.equal(await item.locator('.role-name').evaluate((e) => e.style.color), rgb('#E91E63'));

    // Dragging in the chooser fires 'input' at every step: only the preview follows. Closing it
    // on a colour fires 'change': that one is written.
    const chooser = item.getByTitle('Özel renk');
    await chooser.evaluate((el) => {
      for (const v of ['#101010', '#202020', '#303030']) {
        el.value = v;
        el.dispatchEvent(new Event('input', { bubbles: true }));
      }
    });
    assert.equal(await item.locator('.role-dot').evaluate((e) => e.style.background), rgb('#303030'));
    assert.equal(tap.sent('updateRole').length, 1, 'nothing written while choosing');
    await chooser.evaluate((el) => el.dispatchEvent(new Event('change', { bubbles: true })));
    await tap.answered('updateRole', 2);
    assert.deepEqual(tap.sent('updateRole').map((r) => r.color), ['#E91E63', '#303030']);
    assert.equal((await roleRow(owner, target.id)).color.toUpperCase(), '#303030');

    // Quick presses, then quick permission ticks, without waiting for answers.
    for (const c of ['#FF5733', '#2ECC71', '#9B59B6', '#1ABC9C']) await swatch(c).click();
    for (const label of ['Mesajları Yönet', 'Üyeleri At', 'Mesajları Yönet', 'Kanalları Yönet']) await item.getByText(label, { exact: true }).click();
    await tap.answered('updateRole', 10);
    const row = await roleRow(owner, target.id);
    assert.equal(row.color, '#1ABC9C');
    assert.deepEqual(row.permissions, ['KICK_MEMBERS', 'MANAGE_CHANNELS']);
    assert.equal(await swatch('#1ABC9C').getAttribute('aria-pressed'), 'true');
    assert.deepEqual(await ticked(item), ['MANAGE_CHANNELS', 'KICK_MEMBERS']);
    assert.equal(await toasts(page).count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a refused permission change puts the box back to what the backend last accepted, never over a later accepted write', async () => {
    const { context, page, errors, tap } = await openWidget(mert, s.id, 'roles');
    await editorReady(page);
    const id = s.role['Yardımcı'];
    const item = roleItemById(page, id);
    await item.locator('.role-row').click();
    const box = (label) => item.getByText(label, { exact: true });

    // Mert holds MANAGE_ROLES only: giving it is accepted, administrator is refused; the box
    // returns to the accepted list (not to the list the editor opened with).
    await box('Rolleri Yönet').click();
    await box('Yönetici').click();
    await toast(page, 'Sahip olmadığın izinleri veremezsin').waitFor();
    await tap.answered('updateRole', 2);
    await page.waitForFunction((id) => !document.querySelector(`[data-role-id="${id}"] [data-permission="ADMINISTRATOR"] input`).checked, id);
    assert.deepEqual(await ticked(item), ['MANAGE_ROLES']);
    assert.deepEqual((await roleRow(owner, id)).permissions, ['MANAGE_ROLES']);

    // A refusal arriving after a later write was accepted, with another still out: nothing is put back.
    const refused = tap.hold((r) => r['@type'] === 'updateRole' && r.permissions?.includes('ADMINISTRATOR'));
    const last = tap.hold((r) => r['@type'] === 'updateRole' && r.permissions?.length === 0);
    await box('Yönetici').click(); // [MANAGE_ROLES, ADMINISTRATOR]: refused
    await box('Yönetici').click(); // [MANAGE_ROLES]: accepted
    await box('Rolleri Yönet').click(); // []: accepted
    await refused.caught;
    await tap.answered('updateRole', 3);
    await last.caught;
    await refused.release();
    await tap.answered('updateRole', 4);
    await last.release();
    await tap.answered('updateRole', 5);
    await frame(page);
    assert.deepEqual(await ticked(item), []);
    assert.deepEqual((await roleRow(owner, id)).permissions, []);

    // An administrator's role is not Mert's to change: the colour goes back.
    const admin = roleItemById(page, s.role.Admin);
    await admin.locator('.role-row').click();
    await admin.getByRole('button', { name: '#3498DB', exact: true }).click();
    await toast(page, 'Yönetici rolünü yalnızca yöneticiler değiştirebilir').waitFor();
    await admin.getByRole('button', { name: '#FF5733', exact: true, pressed: true }).waitFor();
    assert.equal((await roleRow(owner, s.role.Admin)).color, '#FF5733');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('deleting asks in place; a confirmed deletion removes the role and leaves its members without one; a refusal keeps it', async () => {
    const member = await account('Silinen Rolde');
    const s2 = await makeServer(owner, {
      roles: [{ name: 'Geçici', color: '#E67E22', position: 3 }, { name: 'Yetkili', color: '#2ECC71', permissions: ['MANAGE_ROLES'], position: 5 }],
      members: [[member, 'Geçici'], [mert, 'Yetkili']],
    });
    let { context, page, errors, tap } = await openWidget(owner, s2.id, 'roles');
    await editorReady(page);
    const item = roleItem(page, 'Geçici');
    await item.locator('.role-row').click();
    await item.getByRole('button', { name: 'Rolü Sil' }).click();
    const confirm = item.getByTestId('role-confirm');
    assert.equal(await confirm.locator('p').textContent(), '"Geçici" silinsin mi? Bu roldeki üyeler rolsüz kalır.');
    await confirm.getByRole('button', { name: 'İptal' }).click();
    await confirm.waitFor({ state: 'detached' });
    assert.equal(tap.sent('deleteRole').length, 0);

    const refreshed = await refreshes(page);
    await item.getByRole('button', { name: 'Rolü Sil' }).click();
    await confirm.getByRole('button', { name: 'Sil' }).click();
    await item.waitFor({ state: 'detached' });
    await untilRefreshes(page, refreshed + 1);
    assert.equal(await page.getByTestId('role-panel').count(), 0, 'nothing open');
    assert.deepEqual(await rest(owner, 'GET', `roles?id=eq.${s2.role['Geçici']}&select=id`), []);
    assert.equal(await memberRole(owner, s2.id, member.id), null);
    assert.deepEqual(errors, []);
    await context.close();

    // Mert may manage roles, but the administrator role is not his to delete.
    ({ context, page, errors, tap } = await openWidget(mert, s2.id, 'roles'));
    await editorReady(page);
    const admin = roleItem(page, 'Admin');
    await admin.locator('.role-row').click();
    await admin.getByRole('button', { name: 'Rolü Sil' }).click();
    await admin.getByTestId('role-confirm').getByRole('button', { name: 'Sil' }).click();
    await toast(page, 'Yönetici rolünü yalnızca yöneticiler değiştirebilir').waitFor();
    assert.equal(await admin.count(), 1);
    assert.equal((await rest(owner, 'GET', `roles?id=eq.${s2.role.Admin}&select=id`)).length, 1);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
