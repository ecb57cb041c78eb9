// Image buckets through the official client: uploads into one's own folder, public reads and
// every refusal.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { request } from 'node:http';
import { publishableKey, rest, signedInUser, startServer, stopProcess } from './support.mjs';

let server, alice, bob;
const png = readFileSync(new URL('../../public/icon-192.png', import.meta.url));
const jpeg = readFileSync(new URL('../../public/corvel-logo.jpg', import.meta.url));

before(async () => {
  server = await startServer({ CORVEL_AUTO_CONFIRM: 'true' });
  [alice, bob] = await Promise.all([signedInUser(server, 'alice'), signedInUser(server, 'bob')]);
});
after(() => stopProcess(server?.child));

test('upload into one’s own folder and read it back at its public address', async () => {
  const path = `${alice.id}/${Date.now()}.png`;
  const up = await alice.sb.storage.from('avatars').upload(path, png, { cacheControl: '3600', upsert: true, contentType: 'image/png' });
  assert.equal(up.error, null);
  assert.equal(up.data.path, path);
  const { data } = alice.sb.storage.from('avatars').getPublicUrl(path);
  const res = await fetch(data.publicUrl);
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), 'image/png');
  assert.equal(res.headers.get('cache-control'), 'max-age=3600');
  assert.ok(Buffer.from(await res.arrayBuffer()).equals(png));
  // Upsert overwrites; a blob (multipart) upload works the same way.
  const again = await alice.sb.storage.from('avatars').upload(path, new Blob([jpeg], { type: 'image/jpeg' }), { upsert: true });
  assert.equal(again.error, null);
  const res2 = await fetch(data.publicUrl);
  assert.equal(res2.headers.get('content-type'), 'image/jpeg');
  assert.ok(Buffer.from(await res2.arrayBuffer()).equals(jpeg));
  // Without upsert an existing object is kept.
  assert.ok((await alice.sb.storage.from('avatars').upload(path, png, { contentType: 'image/png' })).error);
});

test('refusals: other folders, non-images, oversize, bad keys, signed out', async () => {
  const cases = [
    ['other user’s folder', bob.sb, `${alice.id}/x.png`, png, 'image/png', 403],
    ['no folder', alice.sb, 'x.png', png, 'image/png', 403],
    ['a PDF', alice.sb, `${alice.id}/doc.pdf`, Buffer.from('%PDF-1.4\n'), 'application/pdf', 415],
    ['text renamed to .png', alice.sb, `${alice.id}/fake.png`, Buffer.from('just text'), 'image/png', 415],
    ['over 4 MiB', alice.sb, `${alice.id}/big.png`, Buffer.concat([png, Buffer.alloc(4 * 1024 * 1024)]), 'image/png', 413],
  ];
  for (const [what, sb, path, body, contentType, status] of cases) {
    const r = await sb.storage.from('avatars').upload(path, body, { contentType });
    assert.ok(r.error, what);
    assert.equal(String(r.error.statusCode ?? r.error.status), String(status), `${what}: ${r.error.message}`);
  }
  // Exactly the limit is accepted.
  const limit = Buffer.concat([png, Buffer.alloc(4 * 1024 * 1024 - png.length)]);
  assert.equal((await alice.sb.storage.from('avatars').upload(`${alice.id}/exact.png`, limit, { contentType: 'image/png' })).error, null);
  // Sent raw: fetch would tidy the dots away before they reach the server.
  for (const key of [`${alice.id}/../${bob.id}/x.png`, `${alice.id}/%2e%2e/${bob.id}/x.png`, `${alice.id}//x.png`, `${alice.id}/a%5Cb.png`]) {
    const status = await new Promise((ok, fail) => {
      const req = request({ host: '127.0.0.1', port: new URL(server.url).port, method: 'POST', path: `/storage/v1/object/avatars/${key}`,
        headers: { apikey: publishableKey, authorization: `Bearer ${alice.session.access_token}`, 'content-type': 'image/png' } },
      (res) => { res.resume(); ok(res.statusCode); });
      req.on('error', fail);
      req.end(png);
    });
    assert.equal(status, 400, key);
  }
  const anon = await rest(server, `/storage/v1/object/avatars/${alice.id}/anon.png`, { method: 'POST', body: 'x', headers: { 'content-type': 'image/png' } });
  assert.equal(anon.status, 415);
  assert.equal((await fetch(`${server.url}/storage/v1/object/public/avatars/${alice.id}/missing.png`)).status, 404);
  assert.equal((await fetch(`${server.url}/storage/v1/object/public/nobucket/x.png`)).status, 404);
});
