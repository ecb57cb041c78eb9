// Shared helpers: a real corvel-server per suite and the official client pointed at it.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { randomUUID } from 'node:crypto';
import { createClient } from '@supabase/supabase-js';
import ws from 'ws';
import { publishableKey, startServer, stopProcess, jwtSecret } from '../../ui/test-support/stack.mjs';

export { publishableKey, startServer, stopProcess, jwtSecret };

export function client(server) {
  return createClient(server.url, publishableKey, {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    realtime: { transport: ws }, // Node 20 has no WebSocket of its own
  });
}

export const uniqueEmail = (tag = 'user') => `${tag}-${randomUUID().slice(0, 8)}@corvel.test`;

// A confirmed, signed-in account on a server that confirms accounts at once.
export async function signedInUser(server, tag) {
  const sb = client(server);
  const email = uniqueEmail(tag);
  const { data, error } = await sb.auth.signUp({ email, password: 'secret-pass-1' });
  if (error) throw error;
  if (!data.session) throw new Error('expected a session: start the server with CORVEL_AUTO_CONFIRM=true');
  const code = Math.random().toString(36).slice(2, 12).toUpperCase().padEnd(10, 'X');
  const { error: profileError } = await sb.from('profiles').insert({ id: data.user.id, email, friendship_code: code });
  if (profileError) throw profileError;
  return { sb, id: data.user.id, email, session: data.session };
}

// The verification link of the newest mail sent to `email`.
export function mailLink(server, email) {
  const dir = join(server.dataDir, 'outbox');
  const mails = readdirSync(dir).sort().reverse().map((f) => readFileSync(join(dir, f), 'utf8'));
  const mail = mails.find((m) => m.includes(`To: ${email}`));
  if (!mail) throw new Error(`no mail to ${email}`);
  return mail.match(/http:\/\/\S+\/auth\/v1\/verify\?\S+/)[0];
}

export async function rest(server, path, { method = 'GET', token = publishableKey, body, headers = {} } = {}) {
  const res = await fetch(`${server.url}${path}`, {
    method,
    headers: { apikey: publishableKey, authorization: `Bearer ${token}`, 'content-type': 'application/json', ...headers },
    body: typeof body === 'string' ? body : body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let json = null;
  try { json = text ? JSON.parse(text) : null; } catch { json = text; }
  return { status: res.status, body: json, headers: res.headers };
}

export const waitFor = async (check, ms = 5000) => {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const v = check();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error('timed out');
};

// The one-to-one conversation of two signed-in users, found or made by the backend.
export async function conversation(a, b) {
  const { data, error } = await a.sb.rpc('open_direct_conversation', { _other: b.id });
  if (error) throw new Error(`conversation: ${error.message}`);
  return data;
}

// A server owned by `owner` with Admin/Member roles, two channels, and `members` joined.
export async function makeServer(owner, members = [], type = 'public') {
  // Made and joined as clients do, in one step each; a private server is made public while its
  // members join (there is no other way in).
  const { data: id, error } = await owner.sb.rpc('create_server', {
    _name: 'Test', _description: '', _type: 'public', _icon_url: '', _banner_url: '', _tags: [],
  });
  assert.equal(error, null);
  for (const m of members) assert.equal((await m.sb.rpc('join_server', { _server: id })).data, true);
  if (type === 'private') assert.equal((await owner.sb.from('servers').update({ type }).eq('id', id)).error, null);
  const srv = (await owner.sb.from('servers').select().eq('id', id).single()).data;
  const roles = (await owner.sb.from('roles').select().eq('server_id', id)).data;
  const admin = roles.find((r) => r.name === 'Admin'), member = roles.find((r) => r.name === 'Üye');
  const channels = (await owner.sb.from('channels').select().eq('server_id', id)).data;
  return { srv, admin, member, text: channels.find((c) => c.type === 'text') };
}
