// Accounts through the official client: sign-up with e-mail confirmation, sign-in, refresh
// rotation, user update, sign-out and recovery.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, mailLink, rest, startServer, stopProcess, uniqueEmail } from './support.mjs';

let server, autoServer;
const site = 'http://127.0.0.1:3999';

before(async () => {
  server = await startServer({ CORVEL_SITE_URL: site, CORVEL_EMAIL_INTERVAL: '0' });
  autoServer = await startServer({ CORVEL_AUTO_CONFIRM: 'true', CORVEL_REFRESH_REUSE_INTERVAL: '0' });
});
after(async () => {
  await stopProcess(server?.child);
  await stopProcess(autoServer?.child);
});

function fragmentOf(location) {
  return Object.fromEntries(new URLSearchParams(new URL(location).hash.slice(1)));
}

describe('sign-up and confirmation', () => {
  test('sign-up sends a link; the link confirms and signs in', async () => {
    const sb = client(server);
    const email = uniqueEmail('signup');
    const { data, error } = await sb.auth.signUp({
      email, password: 'secret-pass-1',
      options: { emailRedirectTo: `${site}/auth/callback`, data: { full_name: 'Ada Byron Lovelace' } },
    });
    assert.equal(error, null);
    assert.equal(data.session, null, 'no session before confirmation');
    assert.equal(data.user.email, email);
    assert.deepEqual(data.user.user_metadata, { full_name: 'Ada Byron Lovelace' });
    assert.equal(data.user.identities.length, 1);

    const before = await sb.auth.signInWithPassword({ email, password: 'secret-pass-1' });
    assert.equal(before.error.code, 'email_not_confirmed');

    const res = await fetch(mailLink(server, email), { redirect: 'manual' });
    assert.equal(res.status, 303);
    const location = res.headers.get('location');
    assert.ok(location.startsWith(`${site}/auth/callback#`), location);
    const f = fragmentOf(location);
    assert.equal(f.type, 'signup');
    assert.equal(f.token_type, 'bearer');
    assert.equal(f.expires_in, '3600');
    const { data: set, error: setError } = await sb.auth.setSession({ access_token: f.access_token, refresh_token: f.refresh_token });
    assert.equal(setError, null);
    assert.equal(set.user.email, email);
    assert.ok(set.user.email_confirmed_at);

    // The link works once.
    const again = await fetch(mailLink(server, email), { redirect: 'manual' });
    assert.equal(fragmentOf(again.headers.get('location')).error_code, 'otp_expired');
  });

  test('an address already registered is answered both ways the service does', async () => {
    const email = uniqueEmail('dup');
    await client(autoServer).auth.signUp({ email, password: 'secret-pass-1' });
    const withConfirmation = await client(server).auth.signUp({ email, password: 'other-pass-2' });
    assert.equal(withConfirmation.error, null);
    assert.deepEqual(withConfirmation.data.user.identities, [], 'confirmation on: a user without identities');
    const autoConfirm = await client(autoServer).auth.signUp({ email, password: 'other-pass-2' });
    assert.equal(autoConfirm.error.code, 'user_already_exists');
    assert.equal(autoConfirm.error.status, 422);
  });

  test('signing up again before confirming replaces the password: whoever registered first cannot get in', async () => {
    const email = uniqueEmail('prereg');
    const squatter = client(server);
    assert.equal((await squatter.auth.signUp({ email, password: 'squatter-pass', options: { data: { nickName: 'squat' } } })).error, null);
    const owner = client(server);
    assert.equal((await owner.auth.signUp({ email, password: 'owner-pass-1', options: { data: { nickName: 'owner' } } })).error, null);
    const res = await fetch(mailLink(server, email), { redirect: 'manual' });
    assert.equal(fragmentOf(res.headers.get('location')).type, 'signup');
    const asSquatter = await client(server).auth.signInWithPassword({ email, password: 'squatter-pass' });
    assert.equal(asSquatter.error?.code, 'invalid_credentials');
    const asOwner = await client(server).auth.signInWithPassword({ email, password: 'owner-pass-1' });
    assert.equal(asOwner.error, null);
    assert.equal(asOwner.data.user.user_metadata.nickName, 'owner');
  });

  test('bad sign-up input gets the service error codes', async () => {
    const sb = client(server);
    const weak = await sb.auth.signUp({ email: uniqueEmail('weak'), password: '12345' });
    assert.equal(weak.error.code, 'weak_password');
    assert.equal(weak.error.name, 'AuthWeakPasswordError');
    const invalid = await sb.auth.signUp({ email: 'not-an-address', password: 'secret-pass-1' });
    assert.equal(invalid.error.code, 'validation_failed');
  });

  test('a link pointing elsewhere falls back to the site, never an open redirect', async () => {
    const sb = client(server);
    const email = uniqueEmail('redir');
    await sb.auth.signUp({ email, password: 'secret-pass-1', options: { emailRedirectTo: 'https://evil.example/steal' } });
    const res = await fetch(mailLink(server, email), { redirect: 'manual' });
    assert.ok(res.headers.get('location').startsWith(`${site}#access_token=`), res.headers.get('location'));
  });
});

describe('sessions', () => {
  test('password sign-in, wrong password, unknown user', async () => {
    const email = uniqueEmail('signin');
    await client(autoServer).auth.signUp({ email, password: 'secret-pass-1' });
    const sb = client(autoServer);
    const ok = await sb.auth.signInWithPassword({ email: email.toUpperCase(), password: 'secret-pass-1' });
    assert.equal(ok.error, null);
    assert.equal(ok.data.user.email, email);
    const payload = JSON.parse(Buffer.from(ok.data.session.access_token.split('.')[1], 'base64url'));
    assert.equal(payload.role, 'authenticated');
    assert.equal(payload.aud, 'authenticated');
    assert.equal(payload.sub, ok.data.user.id);
    assert.equal(payload.exp - payload.iat, 3600);
    for (const [e, p] of [[email, 'wrong-pass'], [uniqueEmail('nobody'), 'secret-pass-1']]) {
      const bad = await sb.auth.signInWithPassword({ email: e, password: p });
      assert.equal(bad.error.code, 'invalid_credentials');
      assert.equal(bad.error.message, 'Invalid login credentials');
    }
  });

  test('refresh rotates the token and a reused one ends the session', async () => {
    const email = uniqueEmail('refresh');
    const sb = client(autoServer);
    const { data } = await sb.auth.signUp({ email, password: 'secret-pass-1' });
    const first = data.session.refresh_token;
    const rotated = await sb.auth.refreshSession({ refresh_token: first });
    assert.equal(rotated.error, null);
    const second = rotated.data.session.refresh_token;
    assert.notEqual(second, first);
    const reused = await client(autoServer).auth.refreshSession({ refresh_token: first });
    assert.equal(reused.error.code, 'refresh_token_already_used');
    const afterReuse = await client(autoServer).auth.refreshSession({ refresh_token: second });
    assert.ok(afterReuse.error, 'the whole session was revoked');
  });

  test('a token whose successor was never used may be retried within the interval', async () => {
    const lenient = await startServer({ CORVEL_AUTO_CONFIRM: 'true' });
    try {
      const sb = client(lenient);
      const { data } = await sb.auth.signUp({ email: uniqueEmail('retry'), password: 'secret-pass-1' });
      const first = data.session.refresh_token;
      assert.equal((await client(lenient).auth.refreshSession({ refresh_token: first })).error, null);
      // The answer was lost: the same token again gets a fresh successor, once.
      const retried = await client(lenient).auth.refreshSession({ refresh_token: first });
      assert.equal(retried.error, null);
      assert.equal((await client(lenient).auth.refreshSession({ refresh_token: retried.data.session.refresh_token })).error, null);
      const late = await client(lenient).auth.refreshSession({ refresh_token: first });
      assert.equal(late.error.code, 'refresh_token_already_used', 'the successor was used: this is reuse');
    } finally {
      await stopProcess(lenient.child);
    }
  });

  test('user update changes the password; sign-out ends the session', async () => {
    const email = uniqueEmail('update');
    const sb = client(autoServer);
    const su = await sb.auth.signUp({ email, password: 'secret-pass-1' }); if (su.error) console.log('SIGNUP', su.error);
    const updated = await sb.auth.updateUser({ password: 'new-secret-2', data: { theme: 'dark' } });
    assert.equal(updated.error, null);
    assert.equal(updated.data.user.user_metadata.theme, 'dark');
    const weak = await sb.auth.updateUser({ password: 'abc' });
    assert.equal(weak.error.code, 'weak_password');
    const token = (await sb.auth.getSession()).data.session.access_token;
    assert.equal((await sb.auth.signOut()).error, null);
    const user = await rest(autoServer, '/auth/v1/user', { token });
    assert.equal(user.status, 403);
    assert.equal(user.body.error_code, 'session_not_found');
    assert.equal((await client(autoServer).auth.signInWithPassword({ email, password: 'secret-pass-1' })).error.code, 'invalid_credentials');
    assert.equal((await client(autoServer).auth.signInWithPassword({ email, password: 'new-secret-2' })).error, null);
  });

  test('recovery mails a link that signs in with type recovery', async () => {
    const email = uniqueEmail('recover');
    const sb = client(server);
    await sb.auth.signUp({ email, password: 'secret-pass-1' });
    const { error } = await sb.auth.resetPasswordForEmail(email, { redirectTo: `${site}/auth/callback` });
    assert.equal(error, null);
    const res = await fetch(mailLink(server, email), { redirect: 'manual' });
    const f = fragmentOf(res.headers.get('location'));
    assert.equal(f.type, 'recovery');
    assert.ok(f.access_token);
    // Unknown addresses get the same answer.
    assert.equal((await sb.auth.resetPasswordForEmail(uniqueEmail('ghost'))).error, null);
  });
});

describe('limits and refusals', () => {
  test('a second mail to one address within the interval is refused', async () => {
    const limited = await startServer({ CORVEL_EMAIL_INTERVAL: '60' });
    try {
      const sb = client(limited);
      const email = uniqueEmail('rate');
      await sb.auth.signUp({ email, password: 'secret-pass-1' });
      const link = mailLink(limited, email);
      const second = await sb.auth.resetPasswordForEmail(email);
      assert.equal(second.error.code, 'over_email_send_rate_limit');
      assert.equal(second.error.status, 429);
      // A sign-up again within the interval is refused too, and changes nothing: the first
      // link still confirms the first password.
      const again = await client(limited).auth.signUp({ email, password: 'other-pass-1' });
      assert.equal(again.error?.status, 429);
      assert.equal((await fetch(link, { redirect: 'manual' })).status, 303);
      assert.equal((await client(limited).auth.signInWithPassword({ email, password: 'other-pass-1' })).error?.code, 'invalid_credentials');
      assert.equal((await client(limited).auth.signInWithPassword({ email, password: 'secret-pass-1' })).error, null);
    } finally {
      await stopProcess(limited.child);
    }
  });

  test('requests without the publishable key or with a forged token are refused', async () => {
    const noKey = await fetch(`${autoServer.url}/rest/v1/profiles`);
    assert.equal(noKey.status, 401);
    const email = uniqueEmail('forge');
    const { data } = await client(autoServer).auth.signUp({ email, password: 'secret-pass-1' });
    const [h, p] = data.session.access_token.split('.');
    const forged = `${h}.${p}.${Buffer.from('not the signature').toString('base64url')}`;
    const r = await rest(autoServer, '/rest/v1/profiles?select=id', { token: forged });
    assert.equal(r.status, 401);
    assert.equal(r.body.code, 'PGRST301');
    const claims = JSON.parse(Buffer.from(p, 'base64url'));
    const elevated = Buffer.from(JSON.stringify({ ...claims, role: 'service_role' })).toString('base64url');
    assert.equal((await rest(autoServer, '/rest/v1/profiles', { token: `${h}.${elevated}.${data.session.access_token.split('.')[2]}` })).status, 401);
  });
});
