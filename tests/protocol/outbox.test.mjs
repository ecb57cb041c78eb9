// Without a mail server, mails stay in the outbox, and a page on loopback lists them for
// whoever runs the server on this machine; nobody else can read it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';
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

test('only a loopback name without proxy headers gets the page', async () => {
  const port = new URL(server.url).port;
  const cases = [
    [{ host: `127.0.0.1:${port}` }, 200],
    [{ host: `localhost:${port}` }, 200],
    [{ host: `evil.example:${port}` }, 404], // a web page whose name points here
    [{ host: `127.0.0.1:${port}`, 'x-forwarded-for': '203.0.113.9' }, 404],
    [{ host: `127.0.0.1:${port}`, forwarded: 'for=203.0.113.9' }, 404],
  ];
  for (const [headers, status] of cases) {
    const res = await raw(port, headers);
    assert.equal(res, status, JSON.stringify(headers));
  }
});

// fetch() will not send another Host; a raw request does.
function raw(port, headers) {
  return new Promise((ok, fail) => {
    const socket = connect(Number(port), '127.0.0.1', () => {
      const lines = Object.entries(headers).map(([k, v]) => `${k}: ${v}`).join('\r\n');
      socket.write(`GET /outbox HTTP/1.1\r\n${lines}\r\nconnection: close\r\n\r\n`);
    });
    let text = '';
    socket.on('data', (d) => (text += d));
    socket.on('end', () => ok(Number(text.split(' ')[1])));
    socket.on('error', fail);
  });
}

test('a peer that is not on loopback gets no outbox page', async (t) => {
  const outside = Object.values(networkInterfaces()).flat().find((a) => a && a.family === 'IPv4' && !a.internal);
  if (!outside) return t.skip('this machine has no address outside loopback');
  const port = new URL(server.url).port;
  const res = await fetch(`http://${outside.address}:${port}/outbox`);
  assert.equal(res.status, 404);
  assert.doesNotMatch(await res.text(), /@corvel\.test/);
});
