// The server settings dialog of the server page in Chromium, served from the sources and talking
// to the real core (`corvel --serve`) over a real corvel-server and PostgreSQL. Zeynep is signed
// in on the core; Bora acts through the backend as himself.
import { before, after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { serverAccount } from '../test-support/stack.mjs';
import { browserSuite } from '../test-support/e2e-page.mjs';
import { startServerWidgets } from '../test-support/server-widgets.mjs';
import { bridgeCall } from '../test-support/bridge.mjs';
import { execFileSync } from 'node:child_process';

const psql = (sql) => execFileSync('psql', [process.env.CORVEL_TEST_DATABASE_URL, '-qAtX', '-v', 'ON_ERROR_STOP=1', '-c', sql]);

let server, serve, browser, site;
let zeynep, bora;
let started;
const stackStarted = new Promise((done) => (started = done));
browserSuite((stack) => {
  ({ server, serve, browser } = stack);
  started();
});
before(async () => {
  await stackStarted;
  site = await startServerWidgets(serve);
  [zeynep, bora] = await Promise.all([serverAccount(server.url, 'Zeynep'), serverAccount(server.url, 'Bora')]);
  const signIn = await bridgeCall(serve, 'signInWithEmail', { email: zeynep.email, password: 'secret-pass-1' });
  assert.equal(signIn['@type'], 'authResult', JSON.stringify(signIn));
});
after(() => site?.close());

async function rest(who, method, path, body) {
  const res = await fetch(`${server.url}/rest/v1/${path}`, { method, headers: who.headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}
const rpc = (who, name, args) => rest(who, 'POST', `rpc/${name}`, args);

let serverCount = 0;
// A public server of `owner`; `others` join it as themselves.
async function makeServer(owner, others = []) {
  const name = `Sunucu ${++serverCount}`;
  const id = await rpc(owner, 'create_server', { _name: name, _description: '', _type: 'public', _icon_url: '', _banner_url: '', _tags: [] });
  for (const who of others) await rpc(who, 'join_server', { _server: id });
  return { id, name };
}
const serverRow = async (id) => (await rest(zeynep, 'GET', `servers?id=eq.${id}&select=name,description,type`))[0];
const tagsOf = async (id) => (await rest(zeynep, 'GET', `server_tags?server_id=eq.${id}&select=tag`)).map((r) => r.tag).sort();

async function openApp(path) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(site.origin + path);
  return { context, page, errors };
}

const dialog = (page) => page.getByTestId('server-settings');
const toast = (page, text) => page.locator('[role="status"]').filter({ hasText: text }).first();
const nameField = (page) => dialog(page).getByLabel('Sunucu Adı');
const tagField = (page) => dialog(page).getByPlaceholder("Etiket yaz, Enter'a bas");
const chips = (page) => dialog(page).getByTestId('server-tag').locator('span').allTextContents();

async function openSettings(page) {
  await page.getByRole('button', { name: 'Sunucu ayarları' }).click();
  await dialog(page).waitFor();
}

describe('server settings', () => {
  test('the owner saves name, description, privacy and tags; the page and the reopened dialog show them', async () => {
    const s = await makeServer(zeynep);
    const { context, page, errors } = await openApp(`/server/${s.id}`);
    try {
      await openSettings(page);
      assert.equal(await nameField(page).inputValue(), s.name);
      await nameField(page).fill('  Yeni Ad  ');
      await dialog(page).getByLabel('Açıklama').fill('Oyun ve müzik');
      await dialog(page).getByRole('radio', { name: 'Özel' }).click();
      await tagField(page).fill('Oyun');
      await tagField(page).press('Enter');
      await tagField(page).fill('müzik');
      await tagField(page).press('Enter');
      assert.deepEqual(await chips(page), ['oyun', 'müzik']);
      await dialog(page).getByRole('button', { name: 'Kaydet' }).click();
      await dialog(page).waitFor({ state: 'detached' });
      await toast(page, 'Sunucu güncellendi').waitFor();
      await page.getByTestId('channel-server-name').filter({ hasText: 'Yeni Ad' }).waitFor();
      assert.deepEqual(await serverRow(s.id), { name: 'Yeni Ad', description: 'Oyun ve müzik', type: 'private' });
      assert.deepEqual(await tagsOf(s.id), ['müzik', 'oyun']);

      await openSettings(page);
      assert.equal(await nameField(page).inputValue(), 'Yeni Ad');
      assert.equal(await dialog(page).getByLabel('Açıklama').inputValue(), 'Oyun ve müzik');
      assert.equal(await dialog(page).getByRole('radio', { name: 'Özel' }).getAttribute('aria-checked'), 'true');
      // Stored tags have no order of their own.
      assert.deepEqual((await chips(page)).sort(), ['müzik', 'oyun']);
      // Removing a chip and saving stores the shorter list.
      await dialog(page).getByRole('button', { name: 'oyun kaldır' }).click();
      await dialog(page).getByRole('button', { name: 'Kaydet' }).click();
      await dialog(page).waitFor({ state: 'detached' });
      assert.deepEqual(await tagsOf(s.id), ['müzik']);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('the tag field follows its rule', async () => {
    const s = await makeServer(zeynep);
    const { context, page } = await openApp(`/server/${s.id}`);
    try {
      await openSettings(page);
      const long = 'a'.repeat(25);
      // [typed, key, chips after, field after, toast]
      const steps = [
        ['Oyun', ',', ['oyun'], ''],
        ['OYUN ', 'Enter', ['oyun'], ''],
        [long, 'Enter', ['oyun'], long, 'Etiket en fazla 24 karakter'],
        ['a'.repeat(24), 'Enter', ['oyun', 'a'.repeat(24)], ''],
        ['', 'Backspace', ['oyun', 'a'.repeat(24)], ''],
        ...['t3', 't4', 't5', 't6', 't7', 't8'].map((t, i, all) => [t, 'Enter', ['oyun', 'a'.repeat(24), ...all.slice(0, i + 1)], '']),
        ['t9', 'Enter', ['oyun', 'a'.repeat(24), 't3', 't4', 't5', 't6', 't7', 't8'], 't9', 'En fazla 8 etiket'],
      ];
      for (const [typed, key, after, field, shown] of steps) {
        await tagField(page).fill(typed);
        await tagField(page).press(key);
        if (shown) await toast(page, shown).waitFor();
        assert.deepEqual(await chips(page), after, `${typed} ${key}`);
        assert.equal(await tagField(page).inputValue(), field, `${typed} ${key}`);
      }
      // Nothing was saved.
      assert.deepEqual(await tagsOf(s.id), []);
    } finally {
      await context.close();
    }
  });

  test('a save refused by the backend keeps the dialog open with what was typed', async () => {
    // Bora's server, where Zeynep manages through a role that loses the right once the dialog is open.
    const s = await makeServer(bora, [zeynep]);
    await rest(bora, 'POST', 'roles', { server_id: s.id, name: 'Yönetici', color: '#F1C40F', permissions: ['MANAGE_SERVER'], position: 1 });
    const [role] = await rest(bora, 'GET', `roles?server_id=eq.${s.id}&name=eq.Yönetici&select=id`);
    await rpc(bora, 'set_member_role', { _server_id: s.id, _user_id: zeynep.id, _role_id: role.id });
    const { context, page, errors } = await openApp(`/server/${s.id}`);
    try {
      await openSettings(page);
      await rest(bora, 'PATCH', `roles?id=eq.${role.id}`, { permissions: [] });
      await nameField(page).fill('Olmayacak Ad');
      await dialog(page).getByRole('button', { name: 'Kaydet' }).click();
      await toast(page, 'Sunucu güncellenemedi — yetkiniz yok veya sunucu bulunamadı').waitFor();
      await dialog(page).getByRole('button', { name: 'Kaydet' }).waitFor();
      assert.equal(await dialog(page).getByRole('button', { name: 'Kaydet' }).isEnabled(), true);
      assert.equal(await nameField(page).inputValue(), 'Olmayacak Ad');
      assert.equal((await serverRow(s.id)).name, s.name);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('a save whose tags are refused after the row was stored keeps the dialog open and the page shows what was stored', async () => {
    const s = await makeServer(zeynep);
    // As the database's owner: the tag step of this one server fails, the row step goes through.
    const guard = `test_refuse_tags_${s.id.replaceAll('-', '')}`;
    psql(`create function public.${guard}() returns trigger language plpgsql as $$ begin
            if new.server_id = '${s.id}' then raise exception 'no tags here'; end if; return new; end $$;
          create trigger ${guard} before insert on public.server_tags for each row execute function public.${guard}()`);
    const { context, page, errors } = await openApp(`/server/${s.id}`);
    try {
      await openSettings(page);
      await nameField(page).fill('Yarım Kayıt');
      await tagField(page).fill('oyun');
      await tagField(page).press('Enter');
      await dialog(page).getByRole('button', { name: 'Kaydet' }).click();
      await toast(page, 'Etiketler kaydedilemedi').waitFor();
      assert.equal((await serverRow(s.id)).name, 'Yarım Kayıt');
      await page.getByTestId('channel-server-name').filter({ hasText: 'Yarım Kayıt' }).waitFor();
      assert.equal(await nameField(page).inputValue(), 'Yarım Kayıt');
      assert.deepEqual(await chips(page), ['oyun']);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      psql(`drop trigger ${guard} on public.server_tags; drop function public.${guard}()`);
    }
  });

  test('deleting asks first, then removes the server and returns to "/"', async () => {
    const s = await makeServer(zeynep, [bora]);
    const { context, page, errors } = await openApp(`/server/${s.id}`);
    try {
      await openSettings(page);
      const area = dialog(page).getByTestId('server-delete');
      await area.getByRole('button', { name: 'Sunucuyu Sil' }).click();
      await area.getByText('Kalıcı silinecek. Emin misin?').waitFor();
      await area.getByRole('button', { name: 'İptal' }).click();
      await area.getByRole('button', { name: 'Sunucuyu Sil' }).waitFor();
      assert.equal(await area.getByText('Kalıcı silinecek. Emin misin?').count(), 0);
      assert.ok(await serverRow(s.id));

      await area.getByRole('button', { name: 'Sunucuyu Sil' }).click();
      await area.getByRole('button', { name: 'Sil', exact: true }).click();
      await page.waitForURL((url) => url.pathname === '/');
      await toast(page, 'Sunucu silindi').waitFor();
      assert.equal(await dialog(page).count(), 0);
      assert.equal(await serverRow(s.id), undefined);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('the "Roller" tab shows the role editor with the server\'s roles; closing leaves the server as it was', async () => {
    const s = await makeServer(zeynep);
    const { context, page, errors } = await openApp(`/server/${s.id}`);
    try {
      await openSettings(page);
      await dialog(page).getByRole('tab', { name: 'Roller' }).click();
      await dialog(page).getByTestId('role-editor').waitFor();
      assert.deepEqual(await dialog(page).locator('.role-name').allTextContents(), ['Admin', 'Üye']);
      await dialog(page).getByRole('tab', { name: 'Genel' }).click();
      await nameField(page).fill('Vazgeçilen');
      await dialog(page).getByRole('button', { name: 'Kapat' }).click();
      await dialog(page).waitFor({ state: 'detached' });
      assert.equal((await serverRow(s.id)).name, s.name);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
