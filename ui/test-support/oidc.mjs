// A stand-in OpenID Connect provider on loopback, shared by the suites: /authorize signs in at
// once (back to the redirect address with code "good-code"), /token takes only that code with
// the client's id and secret, /userinfo reports `provider.account`.
import { createServer } from 'node:http';

export async function startOidcProvider() {
  const provider = { account: null };
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      const url = new URL(req.url, 'http://x');
      if (url.pathname === '/authorize') {
        const back = new URL(url.searchParams.get('redirect_uri'));
        back.searchParams.set('code', 'good-code');
        back.searchParams.set('state', url.searchParams.get('state'));
        res.writeHead(302, { location: String(back) });
        return res.end();
      }
      res.setHeader('content-type', 'application/json');
      if (url.pathname === '/token') {
        const form = new URLSearchParams(body);
        const ok = form.get('code') === 'good-code' && form.get('client_id') === 'corvel-client' && form.get('client_secret') === 'shh';
        res.statusCode = ok ? 200 : 400;
        return res.end(JSON.stringify(ok ? { access_token: 'provider-access', token_type: 'Bearer' } : { error: 'invalid_grant' }));
      }
      if (url.pathname === '/userinfo') {
        res.statusCode = req.headers.authorization === 'Bearer provider-access' ? 200 : 401;
        return res.end(JSON.stringify(provider.account));
      }
      res.statusCode = 404;
      res.end('{}');
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  provider.url = `http://127.0.0.1:${server.address().port}`;
  // corvel-server's settings for this provider as "google".
  provider.serverEnv = {
    CORVEL_GOOGLE_CLIENT_ID: 'corvel-client',
    CORVEL_GOOGLE_CLIENT_SECRET: 'shh',
    CORVEL_GOOGLE_AUTHORIZE_URL: `${provider.url}/authorize`,
    CORVEL_GOOGLE_TOKEN_URL: `${provider.url}/token`,
    CORVEL_GOOGLE_USERINFO_URL: `${provider.url}/userinfo`,
  };
  provider.close = () => server.close();
  return provider;
}
