// Profile screens, upload widgets and presence widgets in Chromium, against `corvel --serve`
// and a real corvel-server.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { publishableKey, startBrowserStack } from '../test-support/stack.mjs';
import { bridgeCall } from '../test-support/bridge.mjs';
import { startWidgets } from '../test-support/widgets.mjs';

let server, serve, browser, stack;

before(async () => {
  stack = await startBrowserStack();
  ({ server, serve, browser } = stack);
});

after(() => stack?.stop());

// A signed-in account in the core; `profile` columns are written straight to its row.
async function signedIn(profile = null) {
  await bridgeCall(serve, 'signOut');
  const email = `profile-${Date.now()}-${Math.random().toString(36).slice(2, 6)}@corvel.test`;
  const r = await bridgeCall(serve, 'signUpWithEmail', { name: 'Ada', surname: 'Lovelace', email, password: 'secret-pass-1' });
  assert.equal(r['@type'], 'authResult', JSON.stringify(r)); // a refusal would be the error answer
  const uid = r.user.id;
  const token = (await (await fetch(`${server.url}/auth/v1/token?grant_type=password`, {
    method: 'POST', headers: { apikey: publishableKey, 'content-type': 'application/json' },
    body: JSON.stringify({ email, password: 'secret-pass-1' }),
  })).json()).access_token;
  const rest = (method, body) => fetch(`${server.url}/rest/v1/profiles?id=eq.${uid}`, {
    method, headers: { apikey: publishableKey, authorization: `Bearer ${token}`, 'content-type': 'application/json' },
    body: body && JSON.stringify(body),
  });
  const row = async () => (await (await rest('GET')).json())[0];
  // The core creates the row at sign-in; wait for it.
  for (let i = 0; i < 50 && !(await row()); i++) await new Promise((ok) => setTimeout(ok, 100));
  if (profile) {
    assert.equal((await rest('PATCH', profile)).status, 204);
    await bridgeCall(serve, 'refreshUserData');
  }
  return { uid, email, row };
}

async function openPage(path) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(serve.address);
  await page.goto(serve.origin + path);
  return { context, page, errors };
}

const toast = (page, text) => page.getByRole('status').filter({ hasText: text }).first().waitFor({ timeout: 15000 });

const png = (size) => {
  const b = Buffer.alloc(size);
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]).copy(b);
  return b;
};

describe('CreateProfile', () => {
  test('nickname rules, then the chosen avatar and nickname are stored and the screen is left for good', async () => {
    const me = await signedIn();
    const { context, page, errors } = await openPage('/');
    await page.locator('[data-screen="CreateProfile"]').waitFor({ timeout: 15000 });
    // No sidebar here, so the card sits in the middle, under the centred toasts.
    const card = await page.locator('.create-profile').boundingBox();
    assert.ok(Math.abs(card.x + card.width / 2 - page.viewportSize().width / 2) < 1, `centred: ${JSON.stringify(card)}`);
    const nick = page.getByPlaceholder('Enter your nickname');
    const coder = '\u{1F469}\u200D\u{1F4BB}';
    const refused = [
      ['   ', 'Nickname cannot be blank'],
      ['abcdefghijklm', 'Nickname should be less than 12 characters'],
      [coder.repeat(13), 'Nickname should be less than 12 characters'],
    ];
    for (const [value, text] of refused) {
      await nick.fill(value);
      await page.getByRole('button', { name: 'Save' }).click();
      await toast(page, text);
    }
    assert.equal((await me.row()).nickname, '', 'nothing stored');
    await page.getByAltText('profile-4').click();
    assert.match(await page.getByAltText('Selected Profile').getAttribute('src'), /\/defaults\/avatars\/4\.png$/);
    const chosen = ` عليّ${coder}abcdefgh `; // 3 + 1 + 8 = 12 as people count them, right-to-left and emoji
    await nick.fill(chosen);
    await page.getByRole('button', { name: 'Save' }).click();
    await toast(page, 'Profile created successfully!').catch(async (e) => {
      throw new Error(`${e.message}\n${await page.locator('body').innerText()}`);
    });
    await page.waitForURL((u) => u.pathname === '/', { timeout: 15000 });
    const row = await me.row();
    assert.equal(row.nickname, chosen.trim());
    assert.equal(row.avatar_url, '/defaults/avatars/4.png');
    await page.goto(serve.origin + '/create_profile');
    await page.waitForURL((u) => u.pathname === '/', { timeout: 15000 });
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('Profile', () => {
  test('missing lines, the status buttons and the about text kept exactly as typed', async () => {
    const me = await signedIn({ nickname: 'ada', email: '', birthdate: null, status: 'online' });
    const { context, page, errors } = await openPage('/Profile');
    await page.locator('[data-screen="Profile"]').waitFor({ timeout: 15000 });
    assert.equal(await page.getByTestId('profile-birthdate').textContent(), 'Doğum Tarihi: Girilmedi');
    assert.equal(await page.getByTestId('profile-email').textContent(), '@');
    await page.getByText('@ada').waitFor();
    await page.getByText(/^Katılma Tarihi: \d{2}\.\d{2}\.\d{4}$/).waitFor();

    const dot = page.getByTestId('status-dot');
    const colourOf = (name) => page.evaluate((n) => {
      const probe = document.createElement('span');
      probe.style.background = `var(${n})`;
      document.body.append(probe);
      const c = getComputedStyle(probe).backgroundColor;
      probe.remove();
      return c;
    }, name);
    assert.equal(await dot.evaluate((d) => getComputedStyle(d).backgroundColor), await colourOf('--color-green-500'));
    await page.getByRole('button', { name: 'Rahatsız Etmeyin' }).click();
    assert.equal(await dot.evaluate((d) => getComputedStyle(d).backgroundColor), await colourOf('--color-red-500'), 'shown at once');
    for (let i = 0; i < 50 && (await me.row()).status !== 'dnd'; i++) await new Promise((ok) => setTimeout(ok, 100));
    assert.equal((await me.row()).status, 'dnd');

    await page.getByRole('button', { name: 'Hakkımda' }).click({ force: true }); // it bounces
    await page.getByText('Hakkınızda henüz bir bilgi girilmedi.').waitFor();
    await page.getByTitle('Düzenle').click();
    await page.getByPlaceholder('Kendinizden bahsedin...').fill('  kept as typed  ');
    await page.getByTitle('Kaydet').click();
    for (let i = 0; i < 50 && (await me.row()).about !== '  kept as typed  '; i++) await new Promise((ok) => setTimeout(ok, 100));
    assert.equal((await me.row()).about, '  kept as typed  ');
    assert.equal(await page.getByTestId('about-text').textContent(), '  kept as typed  ');
    await page.getByRole('button', { name: 'Profil', exact: true }).last().click({ force: true });
    await page.getByTitle('Profil fotoğrafını değiştir').click();
    await page.waitForURL((u) => u.pathname === '/ProfileSettings');
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('ProfileSettings', () => {
  test('nickname limits, trimmed about, the seventh default marks nothing, and the preview follows', async () => {
    const me = await signedIn({ nickname: 'ada', avatar_url: '/defaults/avatars/6.png', about: 'old' });
    const { context, page, errors } = await openPage('/ProfileSettings');
    await page.locator('[data-screen="ProfileSettings"]').waitFor({ timeout: 15000 });
    const photoPicker = page.locator('.image-picker').first();
    await page.getByPlaceholder('Takma adın').waitFor();
    assert.equal(await page.getByPlaceholder('Takma adın').inputValue(), 'ada');
    assert.equal(await photoPicker.locator('[data-selected="true"]').count(), 0, 'the seventh default is neither a tile nor custom');
    await photoPicker.getByText('Görsel Yükle').waitFor();
    assert.equal(await page.getByText('Seçimi Kaldır').count(), 0, 'the photo cannot be cleared; the empty banner has nothing to clear');

    const nick = page.getByPlaceholder('Takma adın');
    for (const [value, text] of [['   ', 'Takma ad boş olamaz'], ['abcdefghijklm', 'Takma ad 12 karakterden kısa olmalı']]) {
      await nick.fill(value);
      await page.getByRole('button', { name: 'Kaydet' }).click();
      await toast(page, text);
    }
    assert.equal((await me.row()).nickname, 'ada');
    await nick.fill('');
    assert.equal(await page.getByTestId('profile-preview').getByText('Takma ad', { exact: true }).count(), 1, 'placeholder in the preview');
    await nick.fill('abcdefghijkl');
    await page.getByPlaceholder('Kendinden bahset...').fill('  trimmed  ');
    await photoPicker.locator('.image-tile').nth(2).click();
    const bannerPicker = page.locator('.image-picker').nth(1);
    await bannerPicker.locator('.image-tile').first().click();
    assert.equal(await bannerPicker.locator('[data-selected="true"]').count(), 1);
    await page.getByRole('button', { name: 'Kaydet' }).click();
    await toast(page, 'Profil güncellendi');
    const row = await me.row();
    assert.deepEqual([row.nickname, row.about, row.avatar_url, row.profile_banner_url],
      ['abcdefghijkl', 'trimmed', '/defaults/avatars/2.png', '/defaults/profile-banners/0.png']);
    await page.getByText('Seçimi Kaldır').click();
    assert.equal(await bannerPicker.locator('[data-selected="true"]').count(), 0);
    await page.getByTitle('Ayarlara dön').click();
    await page.waitForURL((u) => u.pathname === '/Settings');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('uploads: an image is stored and shown; bad files get a clear toast and change nothing', async () => {
    const me = await signedIn({ nickname: 'up' });
    const { context, page } = await openPage('/ProfileSettings');
    await page.locator('[data-screen="ProfileSettings"]').waitFor({ timeout: 15000 });
    const photoPicker = page.locator('.image-picker').first();
    const preview = page.locator('.profile-preview-photo');
    const before = await preview.getAttribute('src');
    const choose = (name, mimeType, buffer) => page.getByTestId('file-avatars').setInputFiles({ name, mimeType, buffer });
    const bad = [
      ['notes.png', 'image/png', Buffer.from('%PDF-1.4 not a picture'), 'Yalnızca resim dosyası yükleyebilirsin.'],
      ['empty.png', 'image/png', Buffer.alloc(0), 'Yalnızca resim dosyası yükleyebilirsin.'],
      ['paper.pdf', 'application/pdf', Buffer.from('%PDF-1.4'), 'Yalnızca resim dosyası yükleyebilirsin.'],
      ['huge.png', 'image/png', png(4 * 1024 * 1024 + 1), 'Dosya çok büyük (en fazla 4 MB).'],
    ];
    for (const [name, type, bytes, text] of bad) {
      await choose(name, type, bytes);
      await toast(page, text);
      assert.equal(await preview.getAttribute('src'), before, `${name} changed nothing`);
    }
    // The file is gone by the time its bytes are sent.
    await page.route('**/drop/**', (route) => route.abort());
    await choose('gone.png', 'image/png', png(64));
    await toast(page, 'Görsel yüklenemedi');
    await page.unroute('**/drop/**');
    assert.equal(await preview.getAttribute('src'), before);

    const { readFileSync } = await import('node:fs');
    const picture = readFileSync(new URL('../../public/defaults/avatars/3.png', import.meta.url));
    // Held for a moment, so the busy state can be seen: no second file while one uploads.
    await page.route('**/drop/**', async (route) => {
      await new Promise((ok) => setTimeout(ok, 1000));
      await route.continue();
    });
    await choose('Me.JPG', 'image/jpeg', picture);
    await photoPicker.locator('.image-tile-upload:disabled .spin').waitFor({ timeout: 5000 });
    await toast(page, 'Görsel yüklendi');
    await page.unroute('**/drop/**');
    assert.equal(await photoPicker.locator('.image-tile-upload:disabled').count(), 0, 'usable again');
    const src = await preview.getAttribute('src');
    assert.match(src, new RegExp(`/storage/v1/object/public/avatars/${me.uid}/\\d+\\.jpg$`));
    await page.waitForFunction(() => document.querySelector('.profile-preview-photo').naturalWidth > 0);
    assert.equal(await photoPicker.locator('.image-tile-upload[data-selected="true"]').count(), 1, 'the upload tile shows the custom image');
    await photoPicker.getByTitle('Görseli Değiştir').waitFor();
    await page.getByRole('button', { name: 'Kaydet' }).click();
    await toast(page, 'Profil güncellendi');
    assert.equal((await me.row()).avatar_url, src);
    await context.close();
  });
});

describe('presence widgets', () => {
  let widgets;
  before(async () => (widgets = await startWidgets()));
  after(async () => widgets?.close());

  test('StatusMenu and StatusBadge: the table, a status outside it, choosing and closing', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    const colour = (locator) => locator.evaluate((e) => getComputedStyle(e).backgroundColor);
    const cases = [
      ['weird', 'Çevrimdışı', '● Çevrimdışı', '--color-gray-500', null],
      ['sleeping', 'Uyuyor', '● Uykuda', '--color-blue-500', 'Uyuyor'],
      ['dnd', 'Rahatsız Etmeyin', '● Rahatsız Etmeyin', '--color-red-500', 'Rahatsız Etmeyin'],
    ];
    for (const [status, pill, badge, token, checked] of cases) {
      await page.goto(widgets.url(`?status=${status}`));
      const menu = page.getByTestId('menu');
      await menu.getByRole('button').first().waitFor({ timeout: 30000 });
      assert.match(await menu.getByRole('button').first().textContent(), new RegExp(pill));
      assert.equal(await page.getByTestId('badge').textContent(), badge);
      const expected = await page.evaluate((t) => getComputedStyle(document.documentElement).getPropertyValue(t).trim(), token);
      const probe = await page.evaluate((c) => {
        const s = document.createElement('span');
        s.style.background = c;
        document.body.append(s);
        const v = getComputedStyle(s).backgroundColor;
        s.remove();
        return v;
      }, expected);
      assert.equal(await colour(menu.locator('.status-dot').first()), probe, `${status}: dot colour`);
      await menu.getByRole('button').first().click();
      const items = page.getByRole('menuitem');
      assert.deepEqual(await items.allTextContents(), ['Çevrimiçi', 'Uyuyor', 'Rahatsız Etmeyin', 'Çevrimdışı']);
      const withCheck = await page.locator('[role="menuitem"]:has(.status-check)').allTextContents();
      assert.deepEqual(withCheck, checked ? [checked] : [], `${status}: check mark`);
      assert.ok(await page.getByRole('menu').evaluate((m) => m.contains(document.activeElement)), 'focus moves into the menu');
      if (status === 'weird') {
        await page.keyboard.press('Escape');
        await items.first().waitFor({ state: 'detached' });
        assert.ok(await menu.getByRole('button').first().evaluate((e) => e === document.activeElement), 'Escape closes it; focus back on the pill');
      } else {
        const { width, height } = page.viewportSize();
        await page.mouse.click(width - 5, height - 5); // clear of the menu
        await items.first().waitFor({ state: 'detached' });
      }
      assert.equal(await items.count(), 0, 'a press outside closes it');
    }
    await page.getByTestId('menu').getByRole('button').first().click();
    await page.getByRole('menuitem', { name: 'Uyuyor' }).click();
    assert.equal(await page.getByTestId('chosen').textContent(), 'sleeping');
    assert.equal(await page.getByRole('menuitem').count(), 0, 'choosing closes it');
    await context.close();
  });
});
