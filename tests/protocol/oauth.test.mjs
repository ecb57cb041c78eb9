// Sign-in through the external OpenID Connect provider "google", with a stand-in provider on
// loopback: authorize redirect, code exchange, account creation and linking.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startOidcProvider } from '../../ui/test-support/oidc.mjs';
import { client, startServer, stopProcess, uniqueEmail } from './support.mjs';

let provider, server, providerUrl;
const site = 'http://127.0.0.1:3998';

before(async () => {
  provider = await startOidcProvider();
  providerUrl = provider.url;
  server = await startServer({ CORVEL_SITE_URL: site, ...provider.serverEnv });
});
after(async () => {
  await stopProcess(server?.child);
  provider?.close();
});

// Walks the browser's part: start at the client's address, come back with a code.
async function signIn(code = 'good-code') {
  const { data } = await client(server).auth.signInWithOAuth({
    provider: 'google',
    options: { redirectTo: `${site}/auth/callback`, skipBrowserRedirect: true, queryParams: { prompt: 'select_account' } },
  });
  const toProvider = await fetch(data.url, { redirect: 'manual' });
  assert.equal(toProvider.status, 302);
  const authorize = new URL(toProvider.headers.get('location'));
  assert.equal(authorize.origin + authorize.pathname, `${providerUrl}/authorize`);
  assert.equal(authorize.searchParams.get('prompt'), 'select_account');
  assert.equal(authorize.searchParams.get('client_id'), 'corvel-client');
  const back = new URL(authorize.searchParams.get('redirect_uri'));
  back.searchParams.set('code', code);
  back.searchParams.set('state', authorize.searchParams.get('state'));
  const done = await fetch(back, { redirect: 'manual' });
  const location = done.headers.get('location');
  return { location, fragment: Object.fromEntries(new URLSearchParams(new URL(location).hash.slice(1))) };
}

test('a new Google account signs in; the same identity comes back to the same account', async () => {
  provider.account = { sub: `g-${Date.now()}`, email: uniqueEmail('google'), email_verified: true, name: 'Ada Lovelace', picture: 'http://127.0.0.1/p.png' };
  const first = await signIn();
  assert.ok(first.location.startsWith(`${site}/auth/callback#`), first.location);
  assert.equal(first.fragment.provider_token, 'provider-access');
  const sb = client(server);
  const { data } = await sb.auth.setSession({ access_token: first.fragment.access_token, refresh_token: first.fragment.refresh_token });
  assert.equal(data.user.email, provider.account.email);
  assert.ok(data.user.email_confirmed_at);
  assert.deepEqual(data.user.identities.map((i) => i.provider), ['google']);
  assert.equal(data.user.user_metadata.full_name, 'Ada Lovelace');
  const second = await signIn();
  const again = await client(server).auth.setSession({ access_token: second.fragment.access_token, refresh_token: second.fragment.refresh_token });
  assert.equal(again.data.user.id, data.user.id);
});

test('a verified address links to the existing password account', async () => {
  const email = uniqueEmail('link');
  const auto = await startServer({ CORVEL_AUTO_CONFIRM: 'true' });
  const { data: created } = await client(auto).auth.signUp({ email, password: 'secret-pass-1' });
  await stopProcess(auto.child);
  provider.account = { sub: `g-link-${Date.now()}`, email, email_verified: true, name: 'Linked' };
  const { fragment } = await signIn();
  const { data } = await client(server).auth.setSession({ access_token: fragment.access_token, refresh_token: fragment.refresh_token });
  assert.equal(data.user.id, created.user.id);
  assert.deepEqual(data.user.identities.map((i) => i.provider).sort(), ['email', 'google']);
});

test('a bad code or a forged state ends on the site with an error', async () => {
  provider.account = { sub: 'g-x', email: uniqueEmail('bad'), email_verified: true };
  const bad = await signIn('wrong-code');
  assert.equal(bad.fragment.error, 'server_error');
  const forged = await fetch(`${server.url}/auth/v1/callback?code=good-code&state=forged`, { redirect: 'manual' });
  const f = Object.fromEntries(new URLSearchParams(new URL(forged.headers.get('location')).hash.slice(1)));
  assert.equal(f.error, 'invalid_request');
  assert.ok(forged.headers.get('location').startsWith(site));
});
