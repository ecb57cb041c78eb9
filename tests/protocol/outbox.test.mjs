// Without a mail server, mails stay in the outbox, and a page on loopback lists them for
// whoever runs the server on this machine; nobody else can read it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { networkInterfaces } from 'node:os';
import { client, startServer, stopProcess, uniqueEmail } from './support.mjs';

let server;
before(async () => (server = await startServer({ CORVEL_SERVER_ADDRESS: '0.0.0.0' })));
after(() => stopProcess(server?.child));

test('the outbox page lists sign-up mails newest first with their links', async () => {
  const first = uniqueEmail('outbox'), second = uniqueEmail('outbox');
  for (const email of [first, second]) assert.equal((await client(server).auth.signUp({ email, password: 'secret-pass-1' })).error, null);
  const res = await fetch(`${server.url}/outbox`);
  assert.equal(res.status, 200);
  assert.match(res.headers.get('content-type'), /^text\/html/);
  const page = await res.text();
  assert.ok(page.indexOf(second) >= 0 && page.indexOf(second) < page.indexOf(first), 'newest first');
  assert.match(page, /Confirm your signup/);
  assert.match(page, /<a href="http:\/\/[\d.]+:\d+\/auth\/v1\/verify\?token=[^"]+">/);
});

test('a peer that is not on loopback gets no outbox page', async (t) => {
  const outside = Object.values(networkInterfaces()).flat().find((a) => a && a.family === 'IPv4' && !a.internal);
  if (!outside) return t.skip('this machine has no address outside loopback');
  const port = new URL(server.url).port;
  const res = await fetch(`http://${outside.address}:${port}/outbox`);
  assert.equal(res.status, 404);
  assert.doesNotMatch(await res.text(), /@corvel\.test/);
});
