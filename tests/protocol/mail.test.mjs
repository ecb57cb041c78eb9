// Account mails through a mail server: a minimal SMTP peer on loopback receives the message.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { client, startServer, stopProcess, uniqueEmail, waitFor } from './support.mjs';

let smtp, server;
const received = [];

before(async () => {
  smtp = createServer((socket) => {
    let buffer = '';
    let inData = false;
    let mail = { data: '' };
    socket.write('220 sink ESMTP\r\n');
    socket.on('data', (chunk) => {
      buffer += chunk;
      let nl;
      while ((nl = buffer.indexOf('\r\n')) >= 0) {
        const line = buffer.slice(0, nl);
        buffer = buffer.slice(nl + 2);
        if (inData) {
          if (line === '.') {
            inData = false;
            received.push(mail);
            mail = { data: '' };
            socket.write('250 queued\r\n');
          } else mail.data += (line.startsWith('..') ? line.slice(1) : line) + '\n';
          continue;
        }
        const verb = line.split(' ')[0].toUpperCase();
        if (verb === 'EHLO') socket.write('250-sink\r\n250 8BITMIME\r\n');
        else if (verb === 'MAIL') { mail.from = line; socket.write('250 ok\r\n'); }
        else if (verb === 'RCPT') { mail.to = line; socket.write('250 ok\r\n'); }
        else if (verb === 'DATA') { inData = true; socket.write('354 go\r\n'); }
        else if (verb === 'QUIT') { socket.end('221 bye\r\n'); }
        else socket.write('502 no\r\n');
      }
    });
  });
  await new Promise((ok) => smtp.listen(0, '127.0.0.1', ok));
  server = await startServer({ CORVEL_SMTP_HOST: '127.0.0.1', CORVEL_SMTP_PORT: String(smtp.address().port) });
});
after(async () => {
  await stopProcess(server?.child);
  smtp?.close();
});

test('the confirmation mail goes to the mail server with its link', async () => {
  const email = uniqueEmail('smtp');
  const { error } = await client(server).auth.signUp({ email, password: 'secret-pass-1' });
  assert.equal(error, null);
  const mail = await waitFor(() => received.find((m) => m.to === `RCPT TO:<${email}>`));
  assert.equal(mail.from, 'MAIL FROM:<no-reply@corvel.local>');
  assert.match(mail.data, /Subject: Confirm your signup/);
  assert.match(mail.data, /http:\/\/127\.0\.0\.1:\d+\/auth\/v1\/verify\?token=/);
});

test('with a mail server there is no outbox page', async () => {
  assert.equal((await fetch(`${server.url}/outbox`)).status, 404);
});
