// Tables and procedures through the official client, and the access rules between two users.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { createHmac } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { conversation, jwtSecret, makeServer, rest, signedInUser, startServer, stopProcess, waitFor } from './support.mjs';

let server, alice, bob, carol;
const psql = (sql) => execFileSync('psql', [process.env.CORVEL_TEST_DATABASE_URL, '-qAtX', '-v', 'ON_ERROR_STOP=1', '-c', sql], { encoding: 'utf8' }).trim();

before(async () => {
  server = await startServer({ CORVEL_AUTO_CONFIRM: 'true' });
  [alice, bob, carol] = await Promise.all([signedInUser(server, 'alice'), signedInUser(server, 'bob'), signedInUser(server, 'carol')]);
});
after(() => stopProcess(server?.child));

describe('query forms', () => {
  test('select, filters, order, limit, single and maybe-single', async () => {
    const { data, error } = await alice.sb.from('profiles').select('id, email, friendship_code').in('id', [alice.id, bob.id]).order('email', { ascending: false });
    assert.equal(error, null);
    assert.deepEqual(data.map((p) => p.email), [alice.email, bob.email].sort().reverse());
    assert.deepEqual(Object.keys(data[0]).sort(), ['email', 'friendship_code', 'id']);

    const one = await alice.sb.from('profiles').select('*').eq('id', bob.id).single();
    assert.equal(one.error, null);
    assert.equal(one.data.email, bob.email);
    assert.equal(one.data.status, 'online');
    assert.equal(one.data.nickname, '');
    assert.deepEqual(one.data.favorite_gifs, []);

    const none = await alice.sb.from('profiles').select('*').eq('friendship_code', 'NOSUCHCODE').single();
    assert.equal(none.error.code, 'PGRST116');
    assert.equal(none.status, 406);
    assert.equal((await alice.sb.from('profiles').select('*').eq('friendship_code', 'NOSUCHCODE').maybeSingle()).data, null);

    const or = await alice.sb.from('profiles').select('id').or(`and(id.eq.${alice.id},status.eq.online),and(id.eq.${carol.id},status.neq.dnd)`);
    assert.deepEqual(or.data.map((p) => p.id).sort(), [alice.id, carol.id].sort());
    const limited = await alice.sb.from('profiles').select('id').in('id', [alice.id, bob.id, carol.id]).limit(2);
    assert.equal(limited.data.length, 2);
    const counted = await alice.sb.from('profiles').select('*', { count: 'exact', head: true }).in('id', [alice.id, bob.id, carol.id]);
    assert.equal(counted.count, 3);
    assert.equal(counted.data, null);
  });

  test('update returning rows; a refused update returns none', async () => {
    const mine = await alice.sb.from('profiles').update({ nickname: 'alice', about: 'merhaba; drop table profiles; --' }).eq('id', alice.id).select();
    assert.equal(mine.error, null);
    assert.equal(mine.data[0].about, 'merhaba; drop table profiles; --');
    const theirs = await alice.sb.from('profiles').update({ nickname: 'hacked' }).eq('id', bob.id).select();
    assert.equal(theirs.error, null);
    assert.deepEqual(theirs.data, [], 'refused by the row policy');
    assert.equal((await bob.sb.from('profiles').select('nickname').eq('id', bob.id).single()).data.nickname, '');
  });

  test('friend request, accepted by the addressed user in one step; nobody writes another\'s rows', async () => {
    assert.equal((await alice.sb.rpc('send_friend_request', { _to: bob.id })).data, 'sent');
    const incoming = await bob.sb.from('friendships').select('user_id, created_at').eq('friend_id', bob.id).eq('status', 'pending');
    assert.deepEqual(incoming.data.map((r) => r.user_id), [alice.id]);
    // Statuses change only through the procedure, which writes both rows.
    assert.deepEqual((await bob.sb.from('friendships').update({ status: 'accepted' }).eq('user_id', alice.id).eq('friend_id', bob.id).select()).data ?? [], []);
    assert.equal((await bob.sb.rpc('accept_friend_request', { _from: alice.id })).data, true);
    const friends = await alice.sb.from('friendships').select('friend_id, status').eq('user_id', alice.id).eq('status', 'accepted');
    assert.deepEqual(friends.data, [{ friend_id: bob.id, status: 'accepted' }]);
    // Nobody writes rows in someone else's name, and a third user sees none of it.
    assert.ok((await carol.sb.from('friendships').insert({ user_id: alice.id, friend_id: carol.id, status: 'accepted' })).error);
    assert.deepEqual((await carol.sb.from('friendships').select('*').eq('user_id', alice.id)).data, []);
    // The addressed user can never re-address the row.
    assert.ok((await bob.sb.from('friendships').update({ user_id: carol.id }).eq('user_id', alice.id).eq('friend_id', bob.id)).error);
  });
});

describe('notifications', () => {
  test('recipient reads theirs; senders notify in their own name; others see nothing', async () => {
    await conversation(alice, bob); // messages are announced between people who share one
    const sent = await alice.sb.from('notifications').insert({ user_id: bob.id, type: 'message', data: { text: 'selam' }, from_user_id: alice.id });
    assert.equal(sent.error, null);
    assert.ok((await alice.sb.from('notifications').insert({ user_id: bob.id, type: 'message', data: {}, from_user_id: carol.id })).error, 'forged sender');
    const bobs = await bob.sb.from('notifications').select('*').eq('user_id', bob.id);
    assert.equal(bobs.data.length, 1);
    assert.deepEqual(bobs.data[0].data, { text: 'selam' });
    assert.deepEqual((await carol.sb.from('notifications').select('*').eq('user_id', bob.id)).data, []);
    // The sender folds a new message into the unread notification through notify_message only…
    assert.deepEqual((await alice.sb.from('notifications').update({ data: { text: 'ikinci' } }).eq('id', bobs.data[0].id).select()).data ?? [], []);
    assert.equal((await alice.sb.rpc('notify_message', { _to: bob.id, _data: { text: 'ikinci' } })).data, bobs.data[0].id);
    assert.deepEqual((await bob.sb.from('notifications').select('data').eq('id', bobs.data[0].id).single()).data.data, { text: 'ikinci' });
    // …and once read it is the recipient's alone.
    assert.equal((await bob.sb.from('notifications').update({ read: true }).eq('id', bobs.data[0].id)).error, null);
    assert.deepEqual((await alice.sb.from('notifications').update({ data: { text: 'üçüncü' } }).eq('id', bobs.data[0].id).select()).data, []);
    assert.deepEqual((await alice.sb.from('notifications').select('*').eq('id', bobs.data[0].id)).data, []);
    assert.deepEqual((await carol.sb.from('notifications').delete().eq('id', bobs.data[0].id).select()).data, []);
  });
});

describe('direct conversations', () => {
  test('members read and write; outsiders are refused', async () => {
    const id = await conversation(alice, bob);
    const msg = await alice.sb.from('messages').insert({ channel_id: id, sender_id: alice.id, content: 'merhaba' }).select().single();
    assert.equal(msg.error, null);
    assert.equal((await bob.sb.from('messages').select('content').eq('channel_id', id)).data[0].content, 'merhaba');
    assert.deepEqual((await carol.sb.from('messages').select('*').eq('channel_id', id)).data, []);
    assert.deepEqual((await carol.sb.from('channels').select('*').eq('id', id)).data, []);
    assert.ok((await carol.sb.from('messages').insert({ channel_id: id, sender_id: carol.id, content: 'x' })).error);
    // Only the sender edits or deletes.
    assert.deepEqual((await bob.sb.from('messages').update({ content: 'değişti' }).eq('id', msg.data.id).select()).data, []);
    assert.equal((await alice.sb.from('messages').update({ content: 'düzenlendi', edited_at: new Date().toISOString() }).eq('id', msg.data.id).select()).data[0].content, 'düzenlendi');
    assert.deepEqual((await bob.sb.from('messages').delete().eq('id', msg.data.id).select()).data, []);
    // Members see each other's membership; read marks are one's own.
    const members = await bob.sb.from('channel_members').select('user_id').eq('channel_id', id);
    assert.equal(members.data.length, 2);
    assert.equal((await bob.sb.from('channel_members').update({ last_read_at: new Date().toISOString() }).eq('channel_id', id).eq('user_id', bob.id)).error, null);
    assert.deepEqual((await bob.sb.from('channel_members').update({ last_read_at: new Date().toISOString() }).eq('channel_id', id).eq('user_id', alice.id).select()).data, []);
    const unread = await bob.sb.from('messages').select('*', { count: 'exact', head: true }).eq('channel_id', id).neq('sender_id', bob.id);
    assert.equal(unread.count, 1);
  });
});

describe('servers, roles and procedures', () => {
  test('creation, listing with member counts and embedded servers', async () => {
    const { srv } = await makeServer(alice, [bob]);
    const listed = await carol.sb.from('servers').select('*, server_members(count)').eq('type', 'public').eq('id', srv.id);
    assert.deepEqual(listed.data[0].server_members, [{ count: 2 }]);
    const mine = await bob.sb.from('server_members').select('server_id, joined_at, servers(id, name, owner_id)').eq('user_id', bob.id).eq('server_id', srv.id);
    assert.deepEqual(mine.data[0].servers, { id: srv.id, name: 'Test', owner_id: alice.id });
    assert.ok((await alice.sb.from('server_tags').insert([{ server_id: srv.id, tag: 'oyun' }, { server_id: srv.id, tag: 'müzik' }])).error === null);
    assert.ok((await alice.sb.from('server_tags').insert({ server_id: srv.id, tag: 'Büyük ' })).error, 'tags are trimmed lower case');
    assert.ok((await bob.sb.from('servers').update({ name: 'Mine now' }).eq('id', srv.id).select()).data.length === 0);
    // Without the rights, members write neither tags nor roles, and delete no server.
    assert.ok((await bob.sb.from('server_tags').insert({ server_id: srv.id, tag: 'spam' })).error);
    assert.ok((await bob.sb.from('roles').insert({ server_id: srv.id, name: 'Boss', color: '#000000', permissions: ['ADMINISTRATOR'], position: 9 })).error);
    assert.deepEqual((await bob.sb.from('servers').delete().eq('id', srv.id).select()).data, []);
    assert.equal((await carol.sb.from('roles').select('*').eq('server_id', srv.id)).data.length, 0, 'roles are for members');
  });

  test('private servers are visible to members only; servers are made and joined only in one step', async () => {
    const { srv } = await makeServer(alice, [], 'private');
    assert.deepEqual((await carol.sb.from('servers').select('id').eq('id', srv.id)).data, []);
    assert.equal((await carol.sb.rpc('join_server', { _server: srv.id })).data, false);
    const open = await makeServer(alice);
    // No way around the procedures: no bare server rows, no self-made memberships.
    assert.ok((await carol.sb.from('servers').insert({ name: 'Boş', owner_id: carol.id })).error, 'no bare server');
    assert.ok((await carol.sb.from('server_members').insert({ server_id: open.srv.id, user_id: carol.id, role_id: open.admin.id })).error, 'no self-promotion');
    assert.ok((await carol.sb.from('server_members').insert({ server_id: open.srv.id, user_id: carol.id })).error, 'joining is join_server\'s');
    assert.ok((await alice.sb.from('servers').update({ type: 'Private' }).eq('id', open.srv.id)).error, 'a type is public or private');
    assert.equal((await carol.sb.rpc('join_server', { _server: open.srv.id })).data, true);
    const row = await carol.sb.from('server_members').select('role_id').eq('server_id', open.srv.id).eq('user_id', carol.id).single();
    assert.equal(row.data.role_id, open.member.id);
  });

  test('set_member_role and kick_server_member need the right', async () => {
    const { srv, admin, member } = await makeServer(alice, [bob, carol]);
    const denied = await bob.sb.rpc('set_member_role', { _server_id: srv.id, _user_id: carol.id, _role_id: admin.id });
    assert.equal(denied.error.code, '42501');
    assert.ok((await bob.sb.rpc('kick_server_member', { _server_id: srv.id, _user_id: carol.id })).error);
    const other = await makeServer(carol);
    assert.ok((await alice.sb.rpc('set_member_role', { _server_id: srv.id, _user_id: bob.id, _role_id: other.admin.id })).error, 'roles of another server');
    assert.equal((await alice.sb.rpc('set_member_role', { _server_id: srv.id, _user_id: bob.id, _role_id: admin.id })).error, null);
    // Bob, now an administrator, may kick; nobody kicks the owner.
    assert.equal((await bob.sb.rpc('kick_server_member', { _server_id: srv.id, _user_id: carol.id })).error, null);
    assert.ok((await bob.sb.rpc('kick_server_member', { _server_id: srv.id, _user_id: alice.id })).error);
    // Deleting a role leaves its members without one.
    assert.equal((await alice.sb.from('roles').delete().eq('id', admin.id)).error, null);
    const bobRow = await alice.sb.from('server_members').select('role_id').eq('server_id', srv.id).eq('user_id', bob.id).single();
    assert.equal(bobRow.data.role_id, null);
    assert.ok(member);
  });

  test('delete_server_channel, categories and deleting a server', async () => {
    const { srv, text } = await makeServer(alice, [bob]);
    const cat = randomUUID();
    assert.equal((await alice.sb.from('channel_categories').insert({ id: cat, server_id: srv.id, name: 'Yeni Kategori', position: 1 })).error, null);
    assert.ok((await bob.sb.from('channel_categories').insert({ id: randomUUID(), server_id: srv.id, position: 2 })).error, 'needs MANAGE_CHANNELS');
    assert.equal((await alice.sb.from('channels').update({ category_id: cat }).eq('id', text.id)).error, null);
    assert.equal((await alice.sb.from('channel_categories').delete().eq('id', cat)).error, null);
    assert.equal((await alice.sb.from('channels').select('category_id').eq('id', text.id).single()).data.category_id, null);
    assert.equal((await bob.sb.from('messages').insert({ channel_id: text.id, sender_id: bob.id, content: 'selam' })).error, null);
    assert.equal((await bob.sb.rpc('delete_server_channel', { _channel_id: text.id })).error.code, '42501');
    assert.deepEqual((await bob.sb.from('channels').delete().eq('id', text.id).select()).data, [], 'only through the procedure');
    assert.equal((await alice.sb.rpc('delete_server_channel', { _channel_id: text.id })).error, null);
    assert.deepEqual((await bob.sb.from('messages').select('*').eq('channel_id', text.id)).data, []);
    assert.equal((await alice.sb.from('servers').delete().eq('id', srv.id)).error, null);
    assert.deepEqual((await alice.sb.from('roles').select('*').eq('server_id', srv.id)).data, []);
  });

  test('delete_own_account removes the account and its data', async () => {
    const dave = await signedInUser(server, 'dave');
    await makeServer(dave);
    assert.equal((await dave.sb.rpc('delete_own_account')).error, null);
    assert.deepEqual((await alice.sb.from('profiles').select('*').eq('id', dave.id)).data, []);
    assert.deepEqual((await alice.sb.from('servers').select('*').eq('owner_id', dave.id)).data, []);
    const again = await dave.sb.auth.signInWithPassword({ email: dave.email, password: 'secret-pass-1' });
    assert.equal(again.error.code, 'invalid_credentials');
  });
});

describe('bad input gets the protocol errors and writes nothing', () => {
  test('a table of malformed requests', async () => {
    const t = alice.session.access_token;
    const cases = [
      ['/rest/v1/profiles?id=zz.1', 400, 'PGRST100'],
      ['/rest/v1/profiles?id=eq.not-a-uuid', 400, '22P02'],
      ['/rest/v1/profiles?nope=eq.1', 400, '42703'],
      ['/rest/v1/profiles?select=id,nope', 400, '42703'],
      ['/rest/v1/profiles?select=id,(', 400, 'PGRST100'],
      ['/rest/v1/profiles?or=(id.eq.1', 400, 'PGRST100'],
      ['/rest/v1/profiles?order=email.sideways', 400, 'PGRST100'],
      ['/rest/v1/profiles?limit=-1', 400, 'PGRST100'],
      ['/rest/v1/profiles?select=servers(*)', 400, 'PGRST200'],
      ['/rest/v1/no_such_table', 404, 'PGRST205'],
      [`/rest/v1/profiles?nickname=eq.${encodeURIComponent("x'; drop table profiles; --")}`, 200, null],
      [`/rest/v1/profiles?${encodeURIComponent('id"; drop')}=eq.1`, 400, 'PGRST100'],
    ];
    for (const [path, status, code] of cases) {
      const r = await rest(server, path, { token: t });
      assert.equal(r.status, status, path);
      if (code) assert.equal(r.body.code, code, path);
    }
    const posts = [
      ['{not json', 400, 'PGRST102'],
      ['"text"', 400, 'PGRST102'],
      [JSON.stringify({ nope: 1 }), 400, 'PGRST204'],
    ];
    for (const [body, status, code] of posts) {
      const r = await rest(server, '/rest/v1/notifications', { method: 'POST', token: t, body });
      assert.equal(r.status, status, body);
      assert.equal(r.body.code, code, body);
    }
    const missing = await alice.sb.rpc('no_such_function', { _x: 1 });
    assert.equal(missing.error.code, 'PGRST202');
    assert.equal(missing.status, 404);
    // The tables are all still there.
    assert.equal((await alice.sb.from('profiles').select('id').eq('id', alice.id)).data.length, 1);
  });

  test('an expired token and a huge body are refused', async () => {
    const [h, p] = alice.session.access_token.split('.');
    const claims = { ...JSON.parse(Buffer.from(p, 'base64url')), exp: Math.floor(Date.now() / 1000) - 10 };
    const body = `${h}.${Buffer.from(JSON.stringify(claims)).toString('base64url')}`;
    const expired = `${body}.${createHmac('sha256', jwtSecret).update(body).digest('base64url')}`;
    const r = await rest(server, '/rest/v1/profiles?select=id', { token: expired });
    assert.equal(r.status, 401);
    assert.equal(r.body.code, 'PGRST303');
    const huge = await rest(server, '/rest/v1/notifications', {
      method: 'POST', token: alice.session.access_token,
      body: { user_id: bob.id, type: 'message', from_user_id: alice.id, data: { text: 'x'.repeat(9 << 20) } },
    });
    assert.equal(huge.status, 413);
    assert.deepEqual((await bob.sb.from('notifications').select('id').eq('from_user_id', alice.id).eq('type', 'message').eq('read', false)).data, []);
  });

  test('signed-out callers read nothing', async () => {
    const r = await rest(server, '/rest/v1/profiles?select=id');
    assert.equal(r.status, 401);
    assert.equal(r.body.code, '42501');
  });
});

describe('servers made and joined in one step', () => {
  test('a new server holds its starting contents; a failure leaves nothing', async () => {
    const tags = ['  Oyun ', 'oyun', 'MÜZİK', '', 'x'.repeat(25), 'a', 'b', 'c', 'd', 'e', 'f', 'g'];
    const { data: id, error } = await alice.sb.rpc('create_server', {
      _name: '  Kulüp ', _description: '', _type: 'gizli', _icon_url: '', _banner_url: '', _tags: tags,
    });
    assert.equal(error, null);
    const srv = (await alice.sb.from('servers').select('name, owner_id, type, description, icon_url').eq('id', id).single()).data;
    assert.deepEqual(srv, { name: 'Kulüp', owner_id: alice.id, type: 'public', description: null, icon_url: null });
    const roles = (await alice.sb.from('roles').select('id, name, color, permissions, position').eq('server_id', id).order('position')).data;
    assert.deepEqual(roles.map((r) => [r.name, r.color, r.permissions, r.position]), [['Üye', '#B9BBBE', [], 0], ['Admin', '#FF5733', ['ADMINISTRATOR'], 1]]);
    const channels = (await alice.sb.from('channels').select('type, name, position, category_id').eq('server_id', id).order('position')).data;
    assert.deepEqual(channels, [{ type: 'text', name: 'General', position: 1, category_id: null }, { type: 'voice', name: 'General', position: 2, category_id: null }]);
    const members = (await alice.sb.from('server_members').select('user_id, role_id').eq('server_id', id)).data;
    assert.deepEqual(members, [{ user_id: alice.id, role_id: roles[1].id }]);
    const stored = (await alice.sb.from('server_tags').select('tag').eq('server_id', id)).data.map((t) => t.tag).sort();
    assert.deepEqual(stored, ['a', 'b', 'c', 'd', 'e', 'f', 'müzik', 'oyun'].sort(), 'trimmed, lower case, no repeats, 1–24 characters, the first 8');

    // A name the table refuses fails the whole step: no server, role or channel is left.
    const before = (await carol.sb.from('servers').select('id').eq('owner_id', carol.id)).data.length;
    const refused = await carol.sb.rpc('create_server', { _name: '   ', _description: '', _type: 'public', _icon_url: '', _banner_url: '', _tags: [] });
    assert.ok(refused.error);
    assert.equal((await carol.sb.from('servers').select('id').eq('owner_id', carol.id)).data.length, before);
  });

  test('joining gives the base role, once, also when two joins meet', async () => {
    const { data: id } = await alice.sb.rpc('create_server', { _name: 'Açık', _description: 'd', _type: 'public', _icon_url: '', _banner_url: '', _tags: [] });
    const [x, y] = await Promise.all([bob.sb.rpc('join_server', { _server: id }), bob.sb.rpc('join_server', { _server: id })]);
    assert.equal(x.error, null);
    assert.equal(y.error, null);
    assert.deepEqual([x.data, y.data], [true, true]);
    const base = (await alice.sb.from('roles').select('id').eq('server_id', id).eq('name', 'Üye').single()).data.id;
    assert.deepEqual((await alice.sb.from('server_members').select('user_id, role_id').eq('server_id', id).eq('user_id', bob.id)).data,
      [{ user_id: bob.id, role_id: base }]);
    const { data: hidden } = await alice.sb.rpc('create_server', { _name: 'Gizli', _description: '', _type: 'private', _icon_url: '', _banner_url: '', _tags: [] });
    assert.equal((await carol.sb.rpc('join_server', { _server: hidden })).data, false, 'a private server is not joined');
  });
});

describe('role management is not a way up', () => {
  test('escalation attempts are refused; what one holds may be handed on; the owner deletes the server', async () => {
    const make = (who, name, type = 'public') => who.sb.rpc('create_server', { _name: name, _description: '', _type: type, _icon_url: '', _banner_url: '', _tags: [] });
    const { data: id } = await make(alice, 'Merdiven');
    assert.equal((await bob.sb.rpc('join_server', { _server: id })).data, true);
    const roles = async () => (await alice.sb.from('roles').select('id, name, permissions').eq('server_id', id)).data;
    const admin = (await roles()).find((r) => r.name === 'Admin');
    const base = (await roles()).find((r) => r.name === 'Üye');
    const { data: mod, error } = await alice.sb.from('roles').insert({ server_id: id, name: 'Mod', color: '#123456', permissions: ['MANAGE_ROLES', 'KICK_MEMBERS'], position: 2 }).select().single();
    assert.equal(error, null);
    assert.equal((await alice.sb.rpc('set_member_role', { _server_id: id, _user_id: bob.id, _role_id: mod.id })).error, null);
    const { data: other } = await make(carol, 'Başka');
    const foreign = (await carol.sb.from('roles').select('id').eq('server_id', other).limit(1).single()).data.id;

    const attempts = [
      ['administrator for one\'s own role', () => bob.sb.from('roles').update({ permissions: ['MANAGE_ROLES', 'KICK_MEMBERS', 'ADMINISTRATOR'] }).eq('id', mod.id).select()],
      ['a permission one lacks for one\'s own role', () => bob.sb.from('roles').update({ permissions: ['MANAGE_ROLES', 'KICK_MEMBERS', 'MANAGE_SERVER'] }).eq('id', mod.id).select()],
      ['a new administrator role', () => bob.sb.from('roles').insert({ server_id: id, name: 'Süper', color: '#000000', permissions: ['ADMINISTRATOR'], position: 3 }).select()],
      ['the administrator role for oneself', () => bob.sb.rpc('set_member_role', { _server_id: id, _user_id: bob.id, _role_id: admin.id })],
      ['kicking the owner', () => bob.sb.rpc('kick_server_member', { _server_id: id, _user_id: alice.id })],
      ['a role of another server', () => bob.sb.rpc('set_member_role', { _server_id: id, _user_id: bob.id, _role_id: foreign })],
      ['the owner\'s role changed', () => bob.sb.rpc('set_member_role', { _server_id: id, _user_id: alice.id, _role_id: base.id })],
      ['the administrator role renamed', () => bob.sb.from('roles').update({ name: 'Eski' }).eq('id', admin.id).select()],
      ['a role moved to another server', () => bob.sb.from('roles').update({ server_id: other }).eq('id', mod.id).select()],
      ['a colour that is not #RRGGBB', () => bob.sb.from('roles').insert({ server_id: id, name: 'Renk', color: 'red', permissions: [], position: 3 }).select()],
      ['the base role deleted, even by the owner', () => alice.sb.from('roles').delete().eq('id', base.id).select()],
    ];
    for (const [what, attempt] of attempts) {
      const r = await attempt();
      assert.ok(r.error || (Array.isArray(r.data) && r.data.length === 0), what);
    }
    assert.deepEqual((await roles()).find((r) => r.id === mod.id).permissions, ['MANAGE_ROLES', 'KICK_MEMBERS'], 'unchanged');
    assert.equal((await alice.sb.from('server_members').select('role_id').eq('server_id', id).eq('user_id', alice.id).single()).data.role_id, admin.id);
    // What one holds may be handed on.
    const handed = await bob.sb.from('roles').insert({ server_id: id, name: 'Kapıcı', color: '#abcdef', permissions: ['KICK_MEMBERS'], position: 3 }).select();
    assert.equal(handed.error, null);
    // The owner deletes the server with all its roles.
    assert.equal((await alice.sb.from('servers').delete().eq('id', id).select()).data.length, 1);
    assert.deepEqual((await roles()), []);
  });
});

describe('moving, emptying and removing roles is no way up either', () => {
  let owner, mod, admin, stranger;
  before(async () => {
    [owner, mod, admin, stranger] = await Promise.all(['owner', 'mod', 'admin', 'stranger'].map((t) => signedInUser(server, `ladder-${t}`)));
  });

  // A public server with "Üye" (base), "Admin" held by `admin`, and "Mod" (roles and kicks) held by `mod`.
  async function ladder() {
    const { data: id } = await owner.sb.rpc('create_server', { _name: 'Merdiven', _description: '', _type: 'public', _icon_url: '', _banner_url: '', _tags: [] });
    const byName = Object.fromEntries((await owner.sb.from('roles').select('id, name').eq('server_id', id)).data.map((r) => [r.name, r.id]));
    const { data: modRole } = await owner.sb.from('roles').insert({ server_id: id, name: 'Mod', color: '#123456', permissions: ['MANAGE_ROLES', 'KICK_MEMBERS'], position: 2 }).select().single();
    const { data: serverRole } = await owner.sb.from('roles').insert({ server_id: id, name: 'Ayar', color: '#654321', permissions: ['MANAGE_SERVER'], position: 3 }).select().single();
    for (const [who, role] of [[mod, modRole.id], [admin, byName.Admin]]) {
      assert.equal((await who.sb.rpc('join_server', { _server: id })).data, true);
      assert.equal((await owner.sb.rpc('set_member_role', { _server_id: id, _user_id: who.id, _role_id: role })).error, null);
    }
    const base = async () => (await owner.sb.from('roles').select('id').eq('server_id', id).order('position').order('id').limit(1).single()).data.id;
    const roleOf = async (uid) => (await owner.sb.from('server_members').select('role_id').eq('server_id', id).eq('user_id', uid).maybeSingle()).data?.role_id;
    return { id, admin: byName.Admin, member: byName['Üye'], mod: modRole.id, serverRole: serverRole.id, base, roleOf };
  }

  test('refused: what would hand joiners more, or touch the owner\'s role, or a bigger one', async () => {
    // [what, attempt(server)]
    const attempts = [
      ['the base role moved above the administrator role', (s) => mod.sb.from('roles').update({ position: 5 }).eq('id', s.member).select()],
      ['every role moved in one request', (s) => mod.sb.from('roles').update({ position: 9 }).eq('server_id', s.id).lte('position', 0).select()],
      ['the owner\'s role emptied by an administrator', (s) => admin.sb.from('roles').update({ permissions: [] }).eq('id', s.admin).select()],
      ['the owner\'s role deleted by an administrator', (s) => admin.sb.from('roles').delete().eq('id', s.admin).select()],
      ['an administrator kicked by a manager', (s) => mod.sb.rpc('kick_server_member', { _server_id: s.id, _user_id: admin.id })],
      ['a role with a permission one lacks deleted', (s) => mod.sb.from('roles').delete().eq('id', s.serverRole).select()],
      ['a role with a permission one lacks emptied', (s) => mod.sb.from('roles').update({ permissions: [] }).eq('id', s.serverRole).select()],
    ];
    for (const [what, attempt] of attempts) {
      const s = await ladder();
      const r = await attempt(s);
      assert.ok(r.error || (Array.isArray(r.data) && r.data.length === 0), what);
      assert.equal(await s.base(), s.member, `${what}: the base role stays`);
      assert.equal(await s.roleOf(owner.id), s.admin, `${what}: the owner keeps the role`);
      assert.equal(await s.roleOf(admin.id), s.admin, `${what}: the administrator stays`);
      assert.equal((await stranger.sb.rpc('join_server', { _server: s.id })).data, true);
      assert.equal(await s.roleOf(stranger.id), s.member, `${what}: a newcomer gets the base role`);
    }
  });

  test('allowed: a lower role within one\'s own permissions; the owner reorders freely; a null argument is null', async () => {
    const s = await ladder();
    const { data: door, error } = await mod.sb.from('roles').insert({ server_id: s.id, name: 'Kapı', color: '#000000', permissions: ['KICK_MEMBERS'], position: -1 }).select().single();
    assert.equal(error, null);
    assert.equal(await s.base(), door.id);
    assert.equal((await owner.sb.from('roles').update({ position: -5 }).eq('id', s.admin).select()).data.length, 1);
    // A JSON null reaches the procedure as SQL null: the owner takes a member's role away.
    assert.equal((await owner.sb.rpc('set_member_role', { _server_id: s.id, _user_id: mod.id, _role_id: null })).error, null);
    assert.equal(await s.roleOf(mod.id), null);
    const { data: made } = await owner.sb.rpc('create_server', { _name: 'Boş', _description: null, _type: 'public', _icon_url: null, _banner_url: null, _tags: [] });
    assert.deepEqual((await owner.sb.from('servers').select('description, icon_url').eq('id', made).single()).data, { description: null, icon_url: null });
  });
});

describe('server tags', () => {
  test('saved whole in one step by those who may; two saves at once leave one of them', async () => {
    const { data: id } = await alice.sb.rpc('create_server', { _name: 'Etiket', _description: '', _type: 'public', _icon_url: '', _banner_url: '', _tags: ['eski'] });
    const tags = async () => (await alice.sb.from('server_tags').select('tag').eq('server_id', id)).data.map((t) => t.tag).sort();
    const cases = [
      [[' Yeni ', 'YENI', 'ikinci', ''], ['ikinci', 'yeni']],
      [Array.from({ length: 12 }, (_, i) => `t${i}`), Array.from({ length: 8 }, (_, i) => `t${i}`).sort()],
      [[], []],
    ];
    for (const [given, expected] of cases) {
      const r = await alice.sb.rpc('set_server_tags', { _server: id, _tags: given });
      assert.equal(r.error, null);
      assert.deepEqual([...r.data].sort(), expected);
      assert.deepEqual(await tags(), expected);
    }
    assert.ok((await bob.sb.rpc('set_server_tags', { _server: id, _tags: ['benim'] })).error, 'not without the right');
    assert.deepEqual(await tags(), []);
    const [x, y] = await Promise.all([
      alice.sb.rpc('set_server_tags', { _server: id, _tags: ['a', 'b'] }),
      alice.sb.rpc('set_server_tags', { _server: id, _tags: ['c'] }),
    ]);
    assert.equal(x.error, null);
    assert.equal(y.error, null);
    assert.ok([JSON.stringify(['a', 'b']), JSON.stringify(['c'])].includes(JSON.stringify(await tags())), 'one save whole, never a mix');
  });
});

describe('server images and the member list', () => {
  test('images are packaged defaults or public addresses in the server buckets', async () => {
    const make = (icon, banner = '') => alice.sb.rpc('create_server', { _name: 'Görsel', _description: '', _type: 'public', _icon_url: icon, _banner_url: banner, _tags: [] });
    const bucket = (b) => `${server.url}/storage/v1/object/public/${b}/`;
    // [icon, banner, accepted]
    const cases = [
      ['', '', true],
      ['/defaults/server-icons/0.png', '/defaults/server-banners/5.png', true],
      [`${bucket('server-icons')}${alice.id}/icon.png`, `${bucket('server-banners')}${alice.id}/b.png`, true],
      ['https://tracker.example/pixel.png', '', false],
      ['/defaults/server-banners/1.png', '', false],
      [`${bucket('avatars')}${alice.id}/a.png`, '', false],
      [`${bucket('server-icons')}../../../auth/v1/user`, '', false],
      [`${bucket('server-icons')}%2e%2e/x`, '', false],
      [`${bucket('server-icons')}x.png?u=1`, '', false],
      ['', 'javascript:alert(1)', false],
    ];
    for (const [icon, banner, accepted] of cases) {
      const r = await make(icon, banner);
      assert.equal(r.error === null, accepted, `${icon} ${banner}`);
    }
    const { data: id } = await make('');
    assert.ok((await alice.sb.from('servers').update({ banner_url: 'https://tracker.example/b.png' }).eq('id', id).select()).error, 'nor on update');
  });

  test('one read gives the members with their profiles, to those who may see them', async () => {
    const made = (type) => alice.sb.rpc('create_server', { _name: 'Üyeler', _description: '', _type: type, _icon_url: '', _banner_url: '', _tags: [] });
    const { data: open } = await made('public');
    await bob.sb.rpc('join_server', { _server: open });
    const { data, error } = await carol.sb.rpc('server_member_list', { _server: open });
    assert.equal(error, null);
    assert.deepEqual(data.map((m) => m.user_id).sort(), [alice.id, bob.id].sort());
    assert.ok('friendship_code' in data[0] && !('email' in data[0]), 'what the list shows, no more');
    const { data: hidden } = await made('private');
    assert.deepEqual((await carol.sb.rpc('server_member_list', { _server: hidden })).data, [], 'a private server\'s members are its members\' only');
    assert.equal((await alice.sb.rpc('server_member_list', { _server: hidden })).data.length, 1);
  });
});

describe('channels and categories', () => {
  test('a member without MANAGE_CHANNELS creates, renames, moves and deletes nothing', async () => {
    const { srv, text } = await makeServer(alice, [bob]);
    const cat = randomUUID();
    assert.equal((await alice.sb.from('channel_categories').insert({ id: cat, server_id: srv.id, name: 'Oda', position: 1 })).error, null);
    const before = async () => JSON.stringify([
      (await alice.sb.from('channels').select('id, name, type, position, category_id').eq('server_id', srv.id).order('id')).data,
      (await alice.sb.from('channel_categories').select('id, name, position').eq('server_id', srv.id).order('id')).data,
    ]);
    const stored = await before();
    // [what, attempt, refused: an error, or no row back]
    const attempts = [
      ['create a channel', () => bob.sb.from('channels').insert({ server_id: srv.id, type: 'text', name: 'benim', position: 3 }).select()],
      ['rename a channel', () => bob.sb.from('channels').update({ name: 'benim' }).eq('id', text.id).select()],
      ['move a channel', () => bob.sb.from('channels').update({ category_id: cat, position: 9 }).eq('id', text.id).select()],
      ['delete a channel', () => bob.sb.from('channels').delete().eq('id', text.id).select()],
      ['delete a channel by the procedure', () => bob.sb.rpc('delete_server_channel', { _channel_id: text.id })],
      ['save placements', () => bob.sb.rpc('save_channel_placements', { _server: srv.id, _placements: [{ id: text.id, category_id: cat, position: 1 }] })],
      ['create a category', () => bob.sb.from('channel_categories').insert({ id: randomUUID(), server_id: srv.id, name: 'benim', position: 2 }).select()],
      ['rename a category', () => bob.sb.from('channel_categories').update({ name: 'benim' }).eq('id', cat).select()],
      ['delete a category', () => bob.sb.from('channel_categories').delete().eq('id', cat).select()],
      ['reorder categories', () => bob.sb.rpc('reorder_channel_categories', { _server: srv.id, _order: [{ id: cat, position: 5 }] })],
    ];
    for (const [what, attempt] of attempts) {
      const { data, error } = await attempt();
      assert.ok(error || (Array.isArray(data) && data.length === 0), what);
      if (error && what.includes('procedure')) assert.equal(error.code, '42501', what);
    }
    assert.equal(await before(), stored, 'nothing changed');
  });

  test('rows change only in their own columns, within their server; saves are whole or nothing', async () => {
    const { srv, text } = await makeServer(alice);
    const other = await makeServer(alice);
    const [cat, foreignCat] = [randomUUID(), randomUUID()];
    assert.equal((await alice.sb.from('channel_categories').insert([{ id: cat, server_id: srv.id, name: 'Oda', position: 1 }])).error, null);
    assert.equal((await alice.sb.from('channel_categories').insert([{ id: foreignCat, server_id: other.srv.id, name: 'Yabancı', position: 1 }])).error, null);
    const voice = (await alice.sb.from('channels').select('id').eq('server_id', srv.id).eq('type', 'voice').single()).data.id;
    // [what, attempt, accepted]
    const cases = [
      ['to another server', () => alice.sb.from('channels').update({ server_id: other.srv.id }).eq('id', text.id).select(), false],
      ['another type', () => alice.sb.from('channels').update({ type: 'voice' }).eq('id', text.id).select(), false],
      ['into a direct conversation', () => alice.sb.from('channels').update({ type: 'dm', server_id: null }).eq('id', text.id).select(), false],
      ['a category of another server', () => alice.sb.from('channels').update({ category_id: foreignCat }).eq('id', text.id).select(), false],
      ['created in a category of another server', () => alice.sb.from('channels').insert({ server_id: srv.id, type: 'text', name: 'x', position: 1, category_id: foreignCat }).select(), false],
      ['a category to another server', () => alice.sb.from('channel_categories').update({ server_id: other.srv.id }).eq('id', cat).select(), false],
      ['a name of 101 characters', () => alice.sb.from('channels').update({ name: 'x'.repeat(101) }).eq('id', text.id).select(), false],
      ['a blank name', () => alice.sb.from('channel_categories').update({ name: '   ' }).eq('id', cat).select(), false],
      ['a name that reverses text', () => alice.sb.from('channels').update({ name: 'ab\u202Ecd' }).eq('id', text.id).select(), false],
      ['a category name of 1,000 characters', () => alice.sb.from('channel_categories').insert({ id: randomUUID(), server_id: srv.id, name: 'k'.repeat(1000), position: 2 }).select(), false],
      ['placements with a channel of another server', () => alice.sb.rpc('save_channel_placements', { _server: srv.id, _placements: [{ id: voice, category_id: cat, position: 1 }, { id: other.text.id, category_id: null, position: 2 }] }), false],
      ['placements with a category of another server', () => alice.sb.rpc('save_channel_placements', { _server: srv.id, _placements: [{ id: voice, category_id: cat, position: 1 }, { id: text.id, category_id: foreignCat, position: 2 }] }), false],
      ['a channel placed twice', () => alice.sb.rpc('save_channel_placements', { _server: srv.id, _placements: [{ id: voice, category_id: cat, position: 1 }, { id: voice, category_id: null, position: 2 }] }), false],
      ['placements that are no list', () => alice.sb.rpc('save_channel_placements', { _server: srv.id, _placements: { id: voice } }), false],
      ['an order with a category of another server', () => alice.sb.rpc('reorder_channel_categories', { _server: srv.id, _order: [{ id: cat, position: 2 }, { id: foreignCat, position: 1 }] }), false],
      ['100 emoji, right-to-left text and markup as a name', () => alice.sb.from('channels').update({ name: '🎮'.repeat(98) + 'ش<' }).eq('id', text.id).select(), true],
      ['name, position and category in the same server', () => alice.sb.from('channels').update({ name: 'genel', position: 4, category_id: cat }).eq('id', text.id).select(), true],
    ];
    for (const [what, attempt, accepted] of cases) {
      const { data, error } = await attempt();
      assert.equal(error === null && data?.length !== 0, accepted, `${what}: ${error?.message}`);
    }
    const rows = (await alice.sb.from('channels').select('name, type, server_id, category_id, position').eq('server_id', srv.id).order('type')).data;
    assert.deepEqual(rows, [
      { name: 'genel', type: 'text', server_id: srv.id, category_id: cat, position: 4 },
      { name: 'General', type: 'voice', server_id: srv.id, category_id: null, position: 2 },
    ], 'the refused placements wrote nothing');
    assert.equal((await alice.sb.rpc('save_channel_placements', { _server: srv.id, _placements: [{ id: voice, category_id: cat, position: 1 }, { id: text.id, category_id: null, position: 1 }] })).error, null);
    assert.equal((await alice.sb.rpc('reorder_channel_categories', { _server: srv.id, _order: [{ id: cat, position: 3 }] })).error, null);
    assert.deepEqual((await alice.sb.from('channels').select('type, category_id, position').eq('server_id', srv.id).order('type')).data,
      [{ type: 'text', category_id: null, position: 1 }, { type: 'voice', category_id: cat, position: 1 }]);
    assert.equal((await alice.sb.from('channel_categories').select('position').eq('id', cat).single()).data.position, 3);
    // Deleting the category leaves its channel uncategorised at its position.
    assert.deepEqual((await alice.sb.from('channel_categories').delete().eq('id', cat).select('id')).data, [{ id: cat }]);
    assert.deepEqual((await alice.sb.from('channels').select('category_id, position').eq('id', voice).single()).data, { category_id: null, position: 1 });
  });
  test('names are held to the rule as stored: padding counts, blanks of any script are no name', async () => {
    const { srv, text } = await makeServer(alice);
    const cat = randomUUID();
    assert.equal((await alice.sb.from('channel_categories').insert({ id: cat, server_id: srv.id, name: 'Oda', position: 1 })).error, null);
    // [what, name, accepted]
    const cases = [
      ['one letter padded with half a megabyte of spaces', 'a' + ' '.repeat(500000), false],
      ['padding in front', ' '.repeat(200000) + 'k', false],
      ['only no-break spaces', '\u00a0\u00a0\u00a0', false],
      ['only Hangul fillers', '\u3164\u3164', false],
      ['only zero-width and braille blanks', '\u200b\u2800\ufeff', false],
      ['a direction override', 'ab\u202ecd', false],
      ['a line separator', 'bir\u2028iki', false],
      ['a paragraph separator', 'bir\u2029', false],
      ['101 code points', 'k'.repeat(100) + 'ş', false],
      ['100 code points', 'k'.repeat(99) + 'ş', true],
      ['100 emoji', '🎮'.repeat(100), true],
      ['right-to-left text', 'مرحبا بالجميع', true],
      ['markup', '<b>kalın</b><script>x()</script>', true],
      ['a letter between no-break spaces', '\u00a0a\u00a0', true],
    ];
    for (const [what, name, accepted] of cases) {
      for (const [table, id] of [['channels', text.id], ['channel_categories', cat]]) {
        const { data, error } = await alice.sb.from(table).update({ name }).eq('id', id).select('name');
        assert.equal(error === null && data?.length === 1, accepted, `${table}, ${what}: ${error?.message}`);
        if (accepted) assert.equal(data[0].name, name, `${table}, ${what}: stored as sent`);
      }
    }
    // Role names: the same rule with 30 code points.
    const { data: role } = await alice.sb.from('roles').insert({ server_id: srv.id, name: 'Rol', color: '#123456', permissions: [], position: 5 }).select().single();
    const roleCases = [
      ['padded', 'a' + ' '.repeat(1000), false],
      ['only no-break spaces', '\u00a0\u00a0', false],
      ['a direction override', 'ab\u202ecd', false],
      ['31 code points', 'k'.repeat(30) + 'ş', false],
      ['30 code points', 'k'.repeat(29) + 'ş', true],
      ['right-to-left text', 'مشرف', true],
    ];
    for (const [what, name, accepted] of roleCases) {
      const { data, error } = await alice.sb.from('roles').update({ name }).eq('id', role.id).select('name');
      assert.equal(error === null && data?.length === 1, accepted, `roles, ${what}: ${error?.message}`);
    }
  });

  test('every row meets the rules, old rows repaired: no check is left unvalidated', () => {
    const unvalidated = psql(`select conname from pg_constraint where contype = 'c' and not convalidated
      and conrelid in ('public.channels'::regclass, 'public.channel_categories'::regclass, 'public.messages'::regclass,
                       'public.roles'::regclass, 'public.servers'::regclass) order by 1`);
    assert.equal(unvalidated, '');
    // How an old name is repaired: [stored, repaired]
    const cases = [
      ["repeat('L', 150)", 'L'.repeat(100)],
      ["'a' || repeat(' ', 5000)", 'a'],
      ["'  ' || repeat('ş', 120)", 'ş'.repeat(100)],
      ["'ab' || U&'\\202E' || 'cd' || U&'\\2028'", 'abcd'],
      ["U&'\\00A0\\3164'", 'Kanal'],
      ["''", 'Kanal'],
      ['null', 'Kanal'],
      ["'genel'", 'genel'],
    ];
    for (const [stored, repaired] of cases) assert.equal(psql(`select corvel.repaired_channel_name(${stored}, 'Kanal')`), repaired, stored);
  });

  test('deletions of a channel, a category and a server reach a member', async () => {
    const { srv, text } = await makeServer(alice, [bob]);
    const cat = randomUUID();
    assert.equal((await alice.sb.from('channel_categories').insert({ id: cat, server_id: srv.id, name: 'Oda', position: 1 })).error, null);
    const later = randomUUID();
    assert.equal((await alice.sb.from('channel_categories').insert({ id: later, server_id: srv.id, name: 'Sonra', position: 2 })).error, null);
    await bob.sb.realtime.setAuth(bob.session.access_token);
    const subscribe = (table) => new Promise((ok, fail) => {
      const events = [];
      const channel = bob.sb.channel(`deletions-${table}:${srv.id}`)
        .on('postgres_changes', { event: 'DELETE', schema: 'public', table, filter: `server_id=eq.${srv.id}` }, (e) => events.push(e.old.id))
        .subscribe((status, err) => { if (status === 'SUBSCRIBED') ok({ channel, events }); else if (status === 'CHANNEL_ERROR') fail(err ?? new Error(status)); });
    });
    const [channels, categories] = [await subscribe('channels'), await subscribe('channel_categories')];
    try {
      assert.equal((await alice.sb.rpc('delete_server_channel', { _channel_id: text.id })).error, null);
      await waitFor(() => channels.events.includes(text.id), 10000);
      assert.deepEqual((await alice.sb.from('channel_categories').delete().eq('id', cat).select('id')).data, [{ id: cat }]);
      await waitFor(() => categories.events.includes(cat), 10000);
      const voice = (await alice.sb.from('channels').select('id').eq('server_id', srv.id).single()).data.id;
      assert.equal((await alice.sb.from('servers').delete().eq('id', srv.id)).error, null);
      await waitFor(() => channels.events.includes(voice) && categories.events.includes(later), 10000);
    } finally {
      await bob.sb.removeChannel(channels.channel);
      await bob.sb.removeChannel(categories.channel);
    }
  });

  test('a whole-list save carries what its writer believed; deleted entries are left out', async () => {
    const { srv, text } = await makeServer(alice);
    const other = await makeServer(alice);
    const [cat, gone] = [randomUUID(), randomUUID()];
    assert.equal((await alice.sb.from('channel_categories').insert([{ id: cat, server_id: srv.id, name: 'Oda', position: 1 }, { id: gone, server_id: srv.id, name: 'Eski', position: 2 }])).error, null);
    const voice = (await alice.sb.from('channels').select('id').eq('server_id', srv.id).eq('type', 'voice').single()).data.id;
    const place = (list) => alice.sb.rpc('save_channel_placements', { _server: srv.id, _placements: list });
    assert.equal((await place([{ id: text.id, category_id: cat, position: 1 }])).error, null, 'no belief: no check');
    // text is in the category now; a list that still believes it uncategorised is refused whole.
    const stale = await place([{ id: text.id, category_id: null, position: 1, from_category_id: null }, { id: voice, category_id: cat, position: 2, from_category_id: null }]);
    assert.ok(stale.error);
    assert.deepEqual((await alice.sb.from('channels').select('category_id').eq('server_id', srv.id).order('type')).data,
      [{ category_id: cat }, { category_id: null }], 'nothing of it written');
    assert.equal((await place([{ id: text.id, category_id: null, position: 1, from_category_id: cat }, { id: voice, category_id: cat, position: 1, from_category_id: null }])).error, null);
    // A channel deleted meanwhile is left out; one of another server still refuses the whole list.
    const deleted = randomUUID();
    assert.equal((await place([{ id: deleted, category_id: cat, position: 1, from_category_id: null }, { id: text.id, category_id: null, position: 3 }])).error, null);
    assert.ok((await place([{ id: other.text.id, category_id: null, position: 1 }, { id: text.id, category_id: null, position: 4 }])).error);
    assert.equal((await alice.sb.from('channels').select('position').eq('id', text.id).single()).data.position, 3);
    // The same for categories.
    assert.equal((await alice.sb.from('channel_categories').delete().eq('id', gone)).error, null);
    const order = (list) => alice.sb.rpc('reorder_channel_categories', { _server: srv.id, _order: list });
    assert.equal((await order([{ id: gone, position: 1 }, { id: cat, position: 2 }])).error, null);
    const foreign = randomUUID();
    assert.equal((await alice.sb.from('channel_categories').insert({ id: foreign, server_id: other.srv.id, name: 'Yabancı', position: 1 })).error, null);
    assert.ok((await order([{ id: foreign, position: 1 }, { id: cat, position: 3 }])).error);
    assert.equal((await alice.sb.from('channel_categories').select('position').eq('id', cat).single()).data.position, 2);
  });
});
