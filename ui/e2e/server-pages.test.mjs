// The server creation form and public server discovery in Chromium, against `corvel --serve`
// and a real corvel-server.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { bridgeCall } from '../test-support/bridge.mjs';
import { tapBridge } from '../test-support/bridge-tap.mjs';
import { serverAccount } from '../test-support/stack.mjs';
import { browserSuite } from '../test-support/e2e-page.mjs';

let server, serve, browser;
const { openPage } = browserSuite((stack) => ({ server, serve, browser } = stack));

const toast = (page, text) => page.getByRole('status').filter({ hasText: text }).first().waitFor({ timeout: 15000 });
const unique = () => `${Date.now().toString(36)}${Math.random().toString(36).slice(2, 6)}`;

// A fresh account with a profile, signed in on the core.
async function signedIn(nickname) {
  await bridgeCall(serve, 'signOut');
  const me = await serverAccount(server.url, nickname);
  const r = await bridgeCall(serve, 'signInWithEmail', { email: me.email, password: 'secret-pass-1' });
  assert.equal(r['@type'], 'authResult', JSON.stringify(r));
  return me;
}

const myServers = async () => (await bridgeCall(serve, 'getUserServers')).servers;

async function openForm(page) {
  await page.goto(`${serve.origin}/create-server`);
  await page.locator('[data-screen="CreateServer"]').waitFor({ timeout: 15000 });
}

describe('CreateServer', () => {
  test('two clicks in one frame create one server, which then opens', async () => {
    await signedIn('çifttık');
    const context = await browser.newContext();
    const page = await context.newPage();
    const tap = await tapBridge(page);
    await page.goto(serve.address);
    await openForm(page);
    const name = page.getByPlaceholder('Örn. Oyun Kulübü');
    assert.equal(await name.evaluate((el) => el === document.activeElement), true);
    const submit = page.locator('.server-form-submit');
    assert.equal(await submit.isDisabled(), true, 'no name, no submit');
    await name.fill('   ');
    assert.equal(await submit.isDisabled(), true, 'spaces are no name');

    const title = `Çift Tık ${unique()}`;
    await name.fill(title);
    await page.getByRole('radio', { name: /Özel/ }).click();
    const held = tap.hold((r) => r['@type'] === 'createServer');
    await page.evaluate(() => {
      const b = document.querySelector('.server-form-submit');
      b.click();
      b.click();
    });
    await held.caught;
    await page.getByRole('button', { name: 'Oluşturuluyor...' }).waitFor();
    assert.equal(await submit.isDisabled(), true, 'disabled while creating');
    await held.release();
    await toast(page, 'Sunucu başarıyla oluşturuldu!');
    await page.waitForURL(/\/server\/[^/]+$/);
    await tap.answered('createServer', tap.sent('createServer').length);
    assert.equal(tap.sent('createServer').length, 1);
    const mine = await myServers();
    assert.deepEqual(mine.map((s) => s.ServerName), [title]);
    assert.equal(new URL(page.url()).pathname, `/server/${mine[0].serverID}`);
    await context.close();
  });

  test('tag entry', async () => {
    await signedIn('etiketçi');
    const { context, page } = await openPage('/create-server');
    await page.locator('[data-screen="CreateServer"]').waitFor({ timeout: 15000 });
    const field = page.getByPlaceholder("Etiket yaz, Enter'a bas");
    const chips = () => page.getByTestId('server-tag').allTextContents();
    const long = 'u'.repeat(25);
    // [keys typed into the emptied field, key that ends them, chips after, field after, toast]
    const steps = [
      ['Oyun', ',', ['oyun'], '', null],
      ['OYUN', 'Enter', ['oyun'], '', null],
      ['  Müzik  ', 'Enter', ['oyun', 'müzik'], '', null],
      [long, 'Enter', ['oyun', 'müzik'], long, 'Etiket en fazla 24 karakter olabilir'],
      ['x'.repeat(24), 'Enter', ['oyun', 'müzik', 'x'.repeat(24)], '', null],
      ['', 'Backspace', ['oyun', 'müzik'], '', null],
      ['', 'Enter', ['oyun', 'müzik'], '', null],
      ['a,b,c,d,e,f', 'Enter', ['oyun', 'müzik', 'a', 'b', 'c', 'd', 'e', 'f'], '', null],
      ['dokuz', 'Enter', ['oyun', 'müzik', 'a', 'b', 'c', 'd', 'e', 'f'], 'dokuz', 'En fazla 8 etiket ekleyebilirsin'],
    ];
    for (const [typed, end, after, left, shown] of steps) {
      await field.fill('');
      if (typed) await field.pressSequentially(typed);
      await field.press(end);
      if (shown) await toast(page, shown);
      assert.deepEqual(await chips(), after, `after ${JSON.stringify(typed)} ${end}`);
      assert.equal(await field.inputValue(), left, `field after ${JSON.stringify(typed)} ${end}`);
    }
    // A chip goes by its button; leaving the field enters what it holds.
    await page.getByRole('button', { name: 'a etiketini kaldır', exact: true }).click();
    await field.fill('Son');
    await page.getByPlaceholder('Örn. Oyun Kulübü').click();
    assert.deepEqual(await chips(), ['oyun', 'müzik', 'b', 'c', 'd', 'e', 'f', 'son']);

    const title = `Etiketli ${unique()}`;
    await page.getByPlaceholder('Örn. Oyun Kulübü').fill(title);
    await page.getByRole('button', { name: 'Sunucuyu Oluştur' }).click();
    await page.waitForURL(/\/server\/[^/]+$/);
    const id = new URL(page.url()).pathname.split('/').pop();
    const stored = (await bridgeCall(serve, 'getServerById', { serverId: id })).server;
    assert.equal(stored.ServerName, title);
    assert.deepEqual([...stored.ServerTags].sort(), ['b', 'c', 'd', 'e', 'f', 'müzik', 'oyun', 'son']);
    await context.close();
  });

  test('a refused creation keeps the form filled and shows the reason', async () => {
    await signedIn('reddedilen');
    const { context, page } = await openPage('/create-server');
    await page.locator('[data-screen="CreateServer"]').waitFor({ timeout: 15000 });
    const name = page.getByPlaceholder('Örn. Oyun Kulübü');
    // A name past the field's limit, as only a changed page could send it.
    await name.evaluate((el) => el.removeAttribute('maxlength'));
    const tooLong = 'n'.repeat(51);
    await name.fill(tooLong);
    await page.getByPlaceholder('Sunucun ne hakkında?').fill('kalır');
    await page.getByRole('button', { name: 'Sunucuyu Oluştur' }).click();
    await toast(page, 'Sunucu adı en fazla 50 karakter olabilir');
    await page.getByRole('button', { name: 'Sunucuyu Oluştur' }).waitFor();
    assert.equal(new URL(page.url()).pathname, '/create-server');
    assert.equal(await name.inputValue(), tooLong);
    assert.equal(await page.getByPlaceholder('Sunucun ne hakkında?').inputValue(), 'kalır');
    assert.deepEqual(await myServers(), []);
    await context.close();
  });
});

describe('SearchServer', () => {
  test('public servers are listed with member counts, private ones never; joining makes a member', async () => {
    const tag = unique();
    await signedIn('kurucu');
    const made = {};
    for (const [key, args] of [
      ['open', { name: `Açık ${tag}`, type: 'public', description: 'Herkes gelsin' }],
      ['bare', { name: `Boş ${tag}`, type: 'public' }],
      ['hidden', { name: `Gizli ${tag}`, type: 'private' }],
    ]) {
      const r = await bridgeCall(serve, 'createServer', args);
      assert.equal(r['@type'], 'createdServer', JSON.stringify(r));
      made[key] = r.serverId;
    }
    await signedIn('katılan');

    const { context, page, errors } = await openPage('/SearchServer');
    await page.locator('[data-screen="SearchServer"]').waitFor({ timeout: 15000 });
    await page.getByRole('heading', { name: 'Sunucu Keşfet' }).waitFor();
    await page.getByRole('heading', { name: 'Herkese açık sunucular' }).waitFor({ timeout: 15000 });
    const card = (id) => page.locator(`[data-testid="server-card"][data-server-id="${id}"]`);
    await card(made.open).getByText('1 üye').waitFor();
    await card(made.open).getByText('Herkes gelsin').waitFor();
    await card(made.open).getByText(`ID: ${made.open}`).waitFor();
    await card(made.bare).getByText('Açıklama yok.').waitFor();
    assert.equal(await card(made.hidden).count(), 0, 'a private server is not listed');

    const search = page.getByPlaceholder('Sunucu adı veya ID ile ara...');
    // [search text, servers of this test shown, title]
    const searches = [
      [`gizli ${tag}`, [], 'Sunucu bulunamadı'],
      [`  açık ${tag.toUpperCase()} `, [made.open], 'Herkese açık sunucular'],
      [made.bare.slice(4, 16).toUpperCase(), [made.bare], 'Herkese açık sunucular'],
      [tag, [made.open, made.bare], 'Herkese açık sunucular'],
    ];
    for (const [text, ids, title] of searches) {
      await search.fill(text);
      await page.getByRole('heading', { name: title, exact: true }).waitFor();
      const shown = await page.getByTestId('server-card').evaluateAll((cards) => cards.map((c) => c.dataset.serverId));
      assert.deepEqual(shown.filter((id) => Object.values(made).includes(id)), ids, `search ${JSON.stringify(text)}`);
    }

    await search.fill(made.open);
    await card(made.open).getByRole('button', { name: 'Katıl' }).click();
    await toast(page, 'Sunucuya katıldın!');
    await page.waitForURL(`${serve.origin}/server/${made.open}`);
    assert.deepEqual((await myServers()).map((s) => s.serverID), [made.open]);

    // Back in discovery the count has grown; joining again only opens it.
    await page.goto(`${serve.origin}/SearchServer`);
    await card(made.open).getByText('2 üye').waitFor({ timeout: 15000 });
    await page.getByTitle('Yenile').click();
    await card(made.open).getByText('2 üye').waitFor({ timeout: 15000 });
    await card(made.open).getByRole('button', { name: 'Katıl' }).click();
    await toast(page, 'Zaten bu sunucudasın');
    await page.waitForURL(`${serve.origin}/server/${made.open}`);
    assert.deepEqual((await myServers()).map((s) => s.serverID), [made.open]);
    assert.deepEqual(errors.filter((e) => !/favicon/.test(e)), []);
    await context.close();
  });
});
