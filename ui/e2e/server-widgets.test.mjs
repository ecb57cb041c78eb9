// The server widgets (member list, role editor) in Chromium, drawn on a page of their own that
// talks to the real core (`corvel --serve`) over a real corvel-server and PostgreSQL. Servers,
// roles and memberships are made through the backend as their owners; what the widgets change is
// read back from it. The page's bridge socket runs through the test, which records requests and
// can hold a real answer back to put answers in a chosen order.
import { before, after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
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
    const all = roles.map((r) => r.name);
    // [viewer, rows without the button, Deniz's menu: the roles offered, "Sunucudan At"]. Mert
    // (MANAGE_ROLES) neither gives what he lacks nor touches Ayşe's administrator role; Kaan
    // (KICK_MEMBERS) removes only members whose role he could hold.
    const cases = [
      [owner, [owner], { assign: all, kick: true }],
      [mert, [owner, mert, ayse], { assign: ['Yetkili', 'Ekip', 'Destek', 'Üye'], kick: false }],
      [kaan, [owner, kaan, ayse, mert], { assign: [], kick: true }],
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
          ...roles.filter((r) => menu.assign.includes(r.name))
            .map((r) => ({ text: r.name + (r.name === 'Ekip' ? '✓' : ''), color: rgb(r.color), dot: rgb(r.color) })),
          ...(menu.kick ? [{ text: 'Sunucudan At', color: null, dot: null }] : []),
        ];
        assert.deepEqual(items, expected, viewer.email);
        assert.equal(await opened.getByText('Rol Ata').count(), menu.assign.length ? 1 : 0);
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

  test('each member\'s menu offers only the roles and the removal the backend allows the viewer', async () => {
    const t = await makeServer(owner, {
      roles: [
        { name: 'Yönetim', color: '#9B59B6', permissions: ['ADMINISTRATOR'], position: 6 },
        { name: 'Yetkili', color: '#2ECC71', permissions: ['MANAGE_ROLES', 'KICK_MEMBERS'], position: 5 },
        { name: 'Kanal', color: '#1ABC9C', permissions: ['MANAGE_CHANNELS'], position: 4 },
        { name: 'Bekçi', color: '#E67E22', permissions: ['KICK_MEMBERS'], position: 3 },
        { name: 'Ekip', color: '#3498DB', position: 2 },
      ],
      members: [[ayse, 'Yönetim'], [mert, 'Yetkili'], [kaan, 'Kanal'], [emre, 'Bekçi'], [deniz, 'Ekip'], [fatih, undefined]],
    });
    const roles = (await rolesOf(owner, t.id)).map((r) => r.name);
    const others = [owner, ayse, mert, kaan, emre, deniz, fatih];
    // Per viewer, per member with a menu: [roles offered, removal offered]; members not named get no
    // button. Ayşe is an administrator: all but the owner. Mert gives only roles within MANAGE_ROLES +
    // KICK_MEMBERS, never to Ayşe (an administrator's role), and removes only members within them.
    const within = ['Yetkili', 'Bekçi', 'Ekip', 'Üye'];
    const cases = [
      [ayse, new Map([[mert, [roles, true]], [kaan, [roles, true]], [emre, [roles, true]], [deniz, [roles, true]], [fatih, [roles, true]]])],
      [mert, new Map([[kaan, [within, false]], [emre, [within, true]], [deniz, [within, true]], [fatih, [within, true]]])],
      [emre, new Map([[deniz, [[], true]], [fatih, [[], true]]])],
    ];
    const refused = async (work) => assert.rejects(work);
    for (const [viewer, offers] of cases) {
      const { context, page, errors } = await openWidget(viewer, t.id, 'members');
      await listReady(page);
      for (const who of others) {
        const offer = offers.get(who);
        const what = `${viewer.email} looking at ${who.email}`;
        assert.equal(await memberRow(page, who).getByRole('button', { name: 'Üye seçenekleri' }).count(), offer ? 1 : 0, what);
        if (offer) {
          const menu = await openOptions(page, who);
          assert.deepEqual(await menu.locator('.member-menu-role').allTextContents(), offer[0], what);
          assert.equal(await menu.getByRole('menuitem', { name: 'Sunucudan At' }).count(), offer[1] ? 1 : 0, what);
          await page.keyboard.press('Escape');
          await menu.waitFor({ state: 'detached' });
        }
        // What is not offered, the backend refuses (and so changes nothing).
        if (who === viewer) continue;
        for (const name of roles.filter((n) => !offer?.[0].includes(n)))
          await refused(rpc(viewer, 'set_member_role', { _server_id: t.id, _user_id: who.id, _role_id: t.role[name] }));
        if (!offer?.[1]) await refused(rpc(viewer, 'kick_server_member', { _server_id: t.id, _user_id: who.id }));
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
    // Mert manages roles and "Bekçi" holds nothing when his menu opens; the owner then gives it
    // KICK_MEMBERS, which Mert lacks: the backend refuses his choice.
    const s5 = await makeServer(owner, {
      roles: [
        { name: 'Yetkili', color: '#2ECC71', permissions: ['MANAGE_ROLES'], position: 5 },
        { name: 'Bekçi', color: '#E67E22', position: 4 },
      ],
      members: [[mert, 'Yetkili'], [fatih, undefined]],
    });
    const { context, page, errors, tap } = await openWidget(mert, s5.id, 'members');
    await listReady(page);
    const held = tap.hold((r) => r['@type'] === 'assignMemberRole');
    const reads = tap.sent('getServerMembers').length;
    const menu = await openOptions(page, fatih);
    await rest(owner, 'PATCH', `roles?id=eq.${s5.role['Bekçi']}`, { permissions: ['KICK_MEMBERS'] });
    await menu.getByRole('menuitem', { name: 'Bekçi' }).click();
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

  test('a removal is asked once however often it is pressed; a refusal that comes after the list closed shows nothing', async () => {
    const s7 = await makeServer(owner, { roles: [{ name: 'Ekip', color: '#3498DB', position: 3 }], members: [[ilgaz, undefined], [ipek, undefined]] });
    const { context, page, errors, tap } = await openWidget(owner, s7.id, 'members');
    await listReady(page);
    const kick = tap.hold((r) => r['@type'] === 'kickMember');
    const refreshed = await refreshes(page);
    await (await openOptions(page, ilgaz)).getByRole('menuitem', { name: 'Sunucudan At' }).click();
    await kick.caught;
    await (await openOptions(page, ilgaz)).getByRole('menuitem', { name: 'Sunucudan At' }).click();
    await page.getByRole('menu').waitFor({ state: 'detached' });
    await frame(page);
    await kick.release();
    await memberRow(page, ilgaz).waitFor({ state: 'detached' });
    await untilRefreshes(page, refreshed + 1);
    await frame(page);
    assert.equal(tap.sent('kickMember').length, 1);

    // İpek leaves on her own; the owner's role for her is refused after the list has gone.
    await rpc(ipek, 'kick_server_member', { _server_id: s7.id, _user_id: ipek.id });
    const assign = tap.hold((r) => r['@type'] === 'assignMemberRole');
    await (await openOptions(page, ipek)).getByRole('menuitem', { name: 'Ekip' }).click();
    await assign.caught;
    await tap.answered('getServerMembers', tap.sent('getServerMembers').length);
    const reads = tap.sent('getServerMembers').length;
    const servers = tap.sent('getServerById').length;
    await page.getByRole('button', { name: 'Bileşeni kapat' }).click();
    await page.getByTestId('member-list').waitFor({ state: 'detached' });
    await assign.release();
    await tap.answered('assignMemberRole');
    await frame(page);
    assert.equal(await toasts(page).count(), 0);
    assert.equal(tap.sent('getServerMembers').length, reads);
    assert.equal(tap.sent('getServerById').length, servers);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('names keep their direction marks and right-to-left letters to themselves (group titles, the deletion question); a long group name gives way to an ellipsis before its count', async () => {
    const rlo = 'abc!\u200F';
    const arabic = 'مشرفون';
    const long = 'W'.repeat(30);
    const s8 = await makeServer(owner, {
      roles: [{ name: rlo, color: '#3498DB', position: 5 }, { name: arabic, color: '#2ECC71', position: 4 }, { name: long, color: '#E67E22', position: 3 }],
      members: [[deniz, rlo], [cem, arabic], [bora, long]],
    });
    // Where pieces of an element's text are drawn: the box of the first occurrence of each.
    const boxes = (el, pieces) => el.evaluate((root, pieces) => {
      const box = (text) => {
        const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
        for (let n = walk.nextNode(); n; n = walk.nextNode()) {
          const at = n.data.indexOf(text);
          if (at < 0) continue;
          const range = document.createRange();
          range.setStart(n, at);
          range.setEnd(n, at + text.length);
          const { left, right } = range.getBoundingClientRect();
          return { left, right };
        }
        return null;
      };
      const { left, right } = root.getBoundingClientRect();
      return { whole: { left, right }, direction: getComputedStyle(root).direction, ...Object.fromEntries(pieces.map((p) => [p, box(p)])) };
    }, pieces);

    let { context, page, errors } = await openWidget(owner, s8.id, 'members');
    await listReady(page);
    for (const name of [rlo, arabic, long]) {
      const title = page.locator(`[data-testid="member-group"][data-role="${s8.role[name]}"] .member-group-title`);
      assert.equal(await title.textContent(), `${name} — 1`);
      const b = await boxes(title, [name, '—', '1']);
      // Left to right as the page: the dash, then the count, both inside the title.
      assert.ok(b['—'].left < b['1'].left, `${JSON.stringify(name)}: ${JSON.stringify(b)}`);
      assert.ok(b['—'].left >= b.whole.left && b['1'].right <= b.whole.right + 0.5, `${JSON.stringify(name)}: the count shows: ${JSON.stringify(b)}`);
      if (name !== long) assert.ok(b[name].right <= b['—'].left + 0.5, `${JSON.stringify(name)}: the name before the count: ${JSON.stringify(b)}`);
    }
    const cut = await page.locator(`[data-testid="member-group"][data-role="${s8.role[long]}"] .member-group-title bdi`)
      .evaluate((e) => [getComputedStyle(e).textOverflow, e.scrollWidth > e.clientWidth]);
    assert.deepEqual(cut, ['ellipsis', true], 'the long name is cut');
    assert.deepEqual(errors, []);
    await context.close();

    ({ context, page, errors } = await openWidget(owner, s8.id, 'roles'));
    await editorReady(page);
    for (const name of [rlo, arabic]) {
      const item = roleItemById(page, s8.role[name]);
      await item.locator('.role-row').click();
      await item.getByRole('button', { name: 'Rolü Sil' }).click();
      const question = item.getByTestId('role-confirm').locator('p');
      assert.equal(await question.textContent(), `"${name}" silinsin mi? Bu roldeki üyeler rolsüz kalır.`);
      const b = await boxes(question, [name, 'silinsin', 'mi?']);
      assert.equal(b.direction, 'ltr');
      assert.ok(b[name].right <= b.silinsin.left + 0.5 && b.silinsin.right <= b['mi?'].left + 0.5, `${JSON.stringify(name)}: ${JSON.stringify(b)}`);
      await item.getByRole('button', { name: 'İptal' }).click();
    }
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

  test('what the viewer may change: nothing without MANAGE_ROLES, a manager only roles and permissions within their own, the owner\'s role only the owner', async () => {
    const [ayse, selin, cem] = await Promise.all(['Ayşe', 'Selin', 'Cem'].map(account));
    const t = await makeServer(owner, {
      roles: [
        { name: 'Yönetim', color: '#9B59B6', permissions: ['ADMINISTRATOR'], position: 6 },
        { name: 'Yetkili', color: '#2ECC71', permissions: ['MANAGE_ROLES', 'MANAGE_MESSAGES'], position: 5 },
        { name: 'Ayarcı', color: '#3498DB', permissions: ['MANAGE_SERVER'], position: 4 },
        { name: 'Moderatör', color: '#E67E22', permissions: ['MANAGE_MESSAGES', 'KICK_MEMBERS'], position: 3 },
        { name: 'Sohbet', color: '#1ABC9C', permissions: ['MANAGE_MESSAGES'], position: 2 },
      ],
      members: [[ayse, 'Yönetim'], [mert, 'Yetkili'], [selin, 'Ayarcı'], [cem, undefined]],
    });
    const stored = await rolesOf(owner, t.id);
    const names = stored.map((r) => r.name);
    // [viewer, may create, roles they may change or delete, permissions they may tick there].
    // Ayşe is an administrator but "Admin" is the owner's role; Selin manages only the server.
    const cases = [
      [owner, true, names, PERMISSION_KEYS],
      [ayse, true, names.filter((n) => n !== 'Admin'), PERMISSION_KEYS],
      [mert, true, ['Yetkili', 'Sohbet', 'Üye'], ['MANAGE_ROLES', 'MANAGE_MESSAGES']],
      [selin, false, [], []],
      [cem, false, [], []],
    ];
    for (const [viewer, creates, changeable, tickable] of cases) {
      const { context, page, errors, tap } = await openWidget(viewer, t.id, 'roles');
      await editorReady(page);
      assert.deepEqual((await drawnRoles(page)).map((r) => r.name), names, `${viewer.email}: every role is shown`);
      assert.equal(await page.locator('.role-editor-head').getByRole('button', { name: 'Yeni Rol' }).count(), creates ? 1 : 0);
      for (const r of stored) {
        const item = roleItemById(page, r.id);
        const what = `${viewer.email} on ${r.name}`;
        const may = changeable.includes(r.name);
        await item.locator('.role-row').click();
        const state = await item.getByTestId('role-panel').evaluate((panel) => ({
          name: !panel.querySelector('.role-name-input').readOnly,
          swatches: [...panel.querySelectorAll('.role-swatch')].filter((b) => !b.disabled).length,
          chooser: !panel.querySelector('.role-colour-input').disabled,
          boxes: [...panel.querySelectorAll('[data-permission]')].filter((p) => !p.querySelector('input').disabled).map((p) => p.dataset.permission),
          remove: panel.querySelectorAll('.role-delete').length === 1,
        }));
        assert.deepEqual(state, { name: may, swatches: may ? 10 : 0, chooser: may, boxes: may ? tickable : [], remove: may && r.name !== 'Üye' }, what);
        // Leaving a name that cannot be changed writes nothing.
        if (!may) {
          await nameField(page).focus();
          await nameField(page).press('Tab');
        }
        // The backend agrees: the same colour written again goes through exactly where changes are
        // offered, and a permission that cannot be ticked is refused.
        const written = await rest(viewer, 'PATCH', `roles?id=eq.${r.id}`, { color: r.color }, 'return=representation')
          .then((rows) => rows.length === 1, () => false);
        assert.equal(written, may, `${what}: the backend`);
        if (may) {
          for (const key of PERMISSION_KEYS.filter((k) => !tickable.includes(k) && !r.permissions.includes(k)))
            await assert.rejects(rest(viewer, 'PATCH', `roles?id=eq.${r.id}`, { permissions: [...r.permissions, key] }), `${what}: ${key}`);
        }
      }
      assert.equal(tap.sent('updateRole').length, 0, viewer.email);
      assert.deepEqual(errors, [], viewer.email);
      await context.close();
    }
  });

  test('a refused tick takes back only itself: a tick made after it is written without it', async () => {
    const t = await makeServer(owner, {
      roles: [
        { name: 'Yetkili', color: '#2ECC71', permissions: ['MANAGE_ROLES', 'KICK_MEMBERS', 'MANAGE_MESSAGES', 'MANAGE_CHANNELS'], position: 5 },
        { name: 'Hedef', color: '#1ABC9C', position: 2 },
      ],
      members: [[mert, 'Yetkili']],
    });
    const { context, page, errors, tap } = await openWidget(mert, t.id, 'roles');
    await editorReady(page);
    const id = t.role.Hedef;
    const item = roleItemById(page, id);
    await item.locator('.role-row').click();
    const box = (label) => item.getByText(label, { exact: true });

    // The first tick is stored, its answer held; then the owner takes KICK_MEMBERS from Mert, so
    // his next tick is refused while the first is still unanswered; the one after is his to make.
    const first = tap.hold((r) => r['@type'] === 'updateRole');
    await box('Kanalları Yönet').click();
    await first.caught;
    await rest(owner, 'PATCH', `roles?id=eq.${t.role.Yetkili}`, { permissions: ['MANAGE_ROLES', 'MANAGE_MESSAGES', 'MANAGE_CHANNELS'] });
    await box('Üyeleri At').click();
    await toast(page, 'Rol güncellenemedi').waitFor();
    await tap.answered('updateRole', 1);
    await box('Mesajları Yönet').click();
    await tap.answered('updateRole', 2);
    await first.release();
    await tap.answered('updateRole', 3);
    await frame(page);
    assert.deepEqual(tap.sent('updateRole').map((r) => r.permissions),
      [['MANAGE_CHANNELS'], ['MANAGE_CHANNELS', 'KICK_MEMBERS'], ['MANAGE_CHANNELS', 'MANAGE_MESSAGES']]);
    assert.deepEqual((await roleRow(owner, id)).permissions, ['MANAGE_CHANNELS', 'MANAGE_MESSAGES']);
    assert.deepEqual(await ticked(item), ['MANAGE_CHANNELS', 'MANAGE_MESSAGES']);
    // Once the server is read again, what he no longer holds cannot be ticked.
    await item.locator('[data-permission="KICK_MEMBERS"] input:disabled').waitFor();
    assert.equal(await toasts(page).count(), 1);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('an edit the backend refuses because the rights changed meanwhile: the core\'s words, and the value back', async () => {
    // [what, the owner's change after Mert opened the role, Mert's edit, the text, the role afterwards]
    const cases = [
      ['colour, once MANAGE_ROLES is taken from him', (t) => rest(owner, 'PATCH', `roles?id=eq.${t.role.Yetkili}`, { permissions: [] }),
        (item) => item.getByRole('button', { name: '#E91E63', exact: true }).click(), 'Rol güncellenemedi',
        async (item, id) => {
          await item.getByRole('button', { name: '#1ABC9C', exact: true, pressed: true }).waitFor();
          assert.equal((await roleRow(owner, id)).color, '#1ABC9C');
        }],
      ['name, once the role holds a permission he lacks', (t) => rest(owner, 'PATCH', `roles?id=eq.${t.role.Hedef}`, { permissions: ['KICK_MEMBERS'] }),
        async (item) => {
          await item.getByRole('textbox', { name: 'Rol Adı' }).fill('Yeni Ad');
          await item.getByRole('textbox', { name: 'Rol Adı' }).press('Tab');
        }, 'Rol güncellenemedi',
        async (item, id) => {
          await item.page().waitForFunction(() => document.querySelector('.role-name-input').value === 'Hedef');
          assert.equal((await roleRow(owner, id)).name, 'Hedef');
        }],
      ['deletion, once the role is an administrator\'s', (t) => rest(owner, 'PATCH', `roles?id=eq.${t.role.Hedef}`, { permissions: ['ADMINISTRATOR'] }),
        async (item) => {
          await item.getByRole('button', { name: 'Rolü Sil' }).click();
          await item.getByTestId('role-confirm').getByRole('button', { name: 'Sil' }).click();
        }, 'Rol silinemedi',
        async (item, id) => {
          assert.equal(await item.count(), 1);
          assert.equal((await rest(owner, 'GET', `roles?id=eq.${id}&select=id`)).length, 1);
        }],
    ];
    for (const [what, change, edit, text, check] of cases) {
      const t = await makeServer(owner, {
        roles: [
          { name: 'Yetkili', color: '#2ECC71', permissions: ['MANAGE_ROLES'], position: 5 },
          { name: 'Hedef', color: '#1ABC9C', position: 2 },
        ],
        members: [[mert, 'Yetkili']],
      });
      const { context, page, errors } = await openWidget(mert, t.id, 'roles');
      await editorReady(page);
      const item = roleItemById(page, t.role.Hedef);
      await item.locator('.role-row').click();
      await change(t);
      await edit(item);
      await toast(page, text).waitFor();
      await check(item, t.role.Hedef);
      assert.deepEqual(errors, [], what);
      await context.close();
    }
  });

  test('a blank name comes back as the newest name written, also one still on its way', async () => {
    const target = (await rest(owner, 'POST', 'roles', { server_id: s.id, name: 'Taslak', color: '#F1C40F', position: 1 }, 'return=representation'))[0];
    const { context, page, errors, tap } = await openWidget(owner, s.id, 'roles');
    await editorReady(page);
    await roleItemById(page, target.id).locator('.role-row').click();
    const field = nameField(page);
    const held = tap.hold((r) => r['@type'] === 'updateRole');
    await field.fill('Son Ad');
    await field.press('Tab');
    await held.caught;
    await field.fill('   ');
    await field.press('Tab');
    await toast(page, 'Rol adı boş olamaz').waitFor();
    await held.release();
    await tap.answered('updateRole');
    await frame(page);
    assert.equal((await roleRow(owner, target.id)).name, 'Son Ad');
    assert.equal(await field.inputValue(), 'Son Ad');
    assert.equal(tap.sent('updateRole').length, 1);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a refusal that arrives while the user is changing the field leaves the change alone; leaving puts back what is stored', async () => {
    const t = await makeServer(owner, {
      roles: [
        { name: 'Yetkili', color: '#2ECC71', permissions: ['MANAGE_ROLES'], position: 5 },
        { name: 'Hedef', color: '#1ABC9C', position: 2 },
      ],
      members: [[mert, 'Yetkili']],
    });
    const { context, page, errors, tap } = await openWidget(mert, t.id, 'roles');
    await editorReady(page);
    const item = roleItemById(page, t.role.Hedef);
    await item.locator('.role-row').click();
    await rest(owner, 'PATCH', `roles?id=eq.${t.role.Yetkili}`, { permissions: [] }); // his writes are refused from now on
    const name = tap.hold((r) => r['@type'] === 'updateRole' && 'name' in r);
    const colour = tap.hold((r) => r['@type'] === 'updateRole' && 'color' in r);
    const field = nameField(page);
    await field.fill('Birinci');
    await field.press('Tab');
    await name.caught;
    await item.getByRole('button', { name: '#E91E63', exact: true }).click();
    await colour.caught;
    // Choosing in the colour chooser (not settled yet), then typing in the name field.
    const chooser = item.getByTitle('Özel renk');
    await chooser.evaluate((el) => {
      el.value = '#123456';
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await field.fill('İkinci');
    await name.release();
    await colour.release();
    await tap.answered('updateRole', 2);
    await toast(page, 'Rol güncellenemedi').waitFor();
    await untilRefreshes(page, 2);
    await frame(page);
    assert.equal(await field.inputValue(), 'İkinci');
    assert.equal(await item.locator('.role-dot').evaluate((e) => e.style.background), rgb('#123456'));

    // Leaving both: the role is no longer his to change, so what is stored comes back.
    await field.press('Tab');
    await chooser.evaluate((el) => el.dispatchEvent(new Event('blur')));
    await frame(page);
    const stored = await roleRow(owner, t.role.Hedef);
    assert.deepEqual([stored.name, stored.color], ['Hedef', '#1ABC9C']);
    assert.equal(await field.inputValue(), 'Hedef');
    assert.equal(await item.locator('.role-dot').evaluate((e) => e.style.background), rgb('#1ABC9C'));
    assert.equal(tap.sent('updateRole').length, 2);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('answers that arrive after the editor closed show nothing and ask for no refresh', async () => {
    const gone = (await rest(owner, 'POST', 'roles', { server_id: s.id, name: 'Gidecek', color: '#F1C40F', position: 1 }, 'return=representation'))[0];
    const { context, page, errors, tap } = await openWidget(owner, s.id, 'roles');
    await editorReady(page);
    await rest(owner, 'DELETE', `roles?id=eq.${gone.id}`); // the colour below finds no role
    const made = tap.hold((r) => r['@type'] === 'createRole');
    const refused = tap.hold((r) => r['@type'] === 'updateRole');
    await page.locator('.role-editor-head').getByRole('button', { name: 'Yeni Rol' }).click();
    await made.caught;
    const item = roleItemById(page, gone.id);
    await item.locator('.role-row').click();
    await item.getByRole('button', { name: '#E91E63', exact: true }).click();
    await refused.caught;
    const reads = tap.sent('getServerById').length;
    await page.getByRole('button', { name: 'Bileşeni kapat' }).click();
    await page.getByTestId('role-editor').waitFor({ state: 'detached' });
    await made.release();
    await refused.release();
    await tap.answered('createRole');
    await tap.answered('updateRole');
    await frame(page);
    assert.equal(await toasts(page).count(), 0);
    assert.equal(tap.sent('getServerById').length, reads);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('deleting asks in place; a confirmed deletion removes the role and leaves its members without one', async () => {
    const member = await account('Silinen Rolde');
    const s2 = await makeServer(owner, {
      roles: [{ name: 'Geçici', color: '#E67E22', position: 3 }],
      members: [[member, 'Geçici']],
    });
    const { context, page, errors, tap } = await openWidget(owner, s2.id, 'roles');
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
  });
});

// --- colours stored before the colour rule -------------------------------------------------------

// As the database's owner: a colour the rule would refuse, as rows stored before the rule came
// may hold. The rule is put back as it was, unchecked for the rows already stored.
function storeUncheckedColour(roleId, colour) {
  const literal = `'${colour.replaceAll("'", "''")}'`;
  execFileSync('psql', [process.env.CORVEL_TEST_DATABASE_URL, '-qAtX', '-v', 'ON_ERROR_STOP=1', '-c', `
    do $$
    declare rule text := (select pg_get_constraintdef(oid) from pg_constraint
                           where conrelid = 'public.roles'::regclass and conname = 'roles_color');
    begin
      if rule is not null then alter table public.roles drop constraint roles_color; end if;
      update public.roles set color = ${literal} where id = '${roleId}';
      if rule is not null then execute format('alter table public.roles add constraint roles_color %s not valid', rule); end if;
    end $$`]);
}

// Puts the database back as the migrations leave it: every colour meets the rule, the rule checked.
function repairColours() {
  execFileSync('psql', [process.env.CORVEL_TEST_DATABASE_URL, '-qAtX', '-v', 'ON_ERROR_STOP=1', '-c', `
    alter table public.roles disable trigger user;
    update public.roles set color = '#B9BBBE' where color !~ '^#[0-9A-Fa-f]{6}$';
    alter table public.roles enable trigger user;
    alter table public.roles validate constraint roles_color;`]);
}

describe('a stored role colour that is not #RRGGBB', () => {
  test('is drawn in the default grey by both widgets and nothing is fetched from it', async () => {
    const [owner, member] = await Promise.all([account('Zeynep'), account('Fatih')]);
    const hits = [];
    const trap = createServer((req, res) => {
      hits.push(req.url);
      res.end();
    });
    await new Promise((ok) => trap.listen(0, '127.0.0.1', ok));
    try {
      const s = await makeServer(owner, { roles: [{ name: 'Sızan', color: '#3498DB', position: 3 }], members: [[member, 'Sızan']] });
      const id = s.role['Sızan'];
      storeUncheckedColour(id, `url(http://127.0.0.1:${trap.address().port}/t)`);
      const grey = rgb('#B9BBBE');

      let { context, page, errors } = await openWidget(owner, s.id, 'members');
      await listReady(page);
      const group = page.locator(`[data-testid="member-group"][data-role="${id}"]`);
      assert.equal(await group.locator('.member-group-title').evaluate((e) => e.style.color), grey);
      assert.equal(await memberRow(page, member).locator('.member-name').evaluate((e) => e.style.color), grey);
      const menu = await openOptions(page, member);
      const item = menu.getByRole('menuitem', { name: 'Sızan' });
      assert.deepEqual(await item.evaluate((i) => [i.querySelector('.member-menu-dot').style.background, i.querySelector('.member-menu-role').style.color]),
        [grey, grey]);
      await page.waitForLoadState('networkidle');
      assert.deepEqual(errors, []);
      await context.close();

      ({ context, page, errors } = await openWidget(owner, s.id, 'roles'));
      await editorReady(page);
      const role = roleItemById(page, id);
      assert.deepEqual(await role.evaluate((r) => [r.querySelector('.role-dot').style.background, r.querySelector('.role-name').style.color]), [grey, grey]);
      await role.locator('.role-row').click();
      await role.getByRole('button', { name: '#B9BBBE', exact: true, pressed: true }).waitFor();
      assert.equal(await role.getByTitle('Özel renk').inputValue(), '#b9bbbe');
      await page.waitForLoadState('networkidle');
      assert.deepEqual(errors, []);
      await context.close();
      assert.deepEqual(hits, []);
    } finally {
      trap.close();
      repairColours();
    }
  });
});
