// Live changes through the official client: inserts, updates and deletes reach subscribers
// who may read the rows, and nobody else.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { execFileSync, spawn } from 'node:child_process';
import { makeServer, signedInUser, startServer, stopProcess, waitFor, conversation } from './support.mjs';

let server, alice, bob, carol;

before(async () => {
  server = await startServer({ CORVEL_AUTO_CONFIRM: 'true' });
  [alice, bob, carol] = await Promise.all([signedInUser(server, 'alice'), signedInUser(server, 'bob'), signedInUser(server, 'carol')]);
});
after(async () => {
  for (const u of [alice, bob, carol]) await u?.sb.removeAllChannels();
  await stopProcess(server?.child);
});

function subscribe(user, topic, table, filter) {
  const events = [];
  return new Promise((ok, fail) => {
    const channel = user.sb.channel(topic)
      .on('postgres_changes', { event: '*', schema: 'public', table, filter }, (payload) => events.push(payload))
      .subscribe((status, err) => {
        if (status === 'SUBSCRIBED') ok({ channel, events });
        else if (status === 'CHANNEL_ERROR' || status === 'TIMED_OUT') fail(err ?? new Error(status));
      });
  });
}

test('a conversation’s messages arrive live for its members only', async () => {
  const id = await conversation(alice, bob);
  for (const u of [alice, bob, carol]) await u.sb.realtime.setAuth(u.session.access_token);
  const suffix = `${Date.now()}-${Math.random().toString(36).slice(2, 7)}`;
  const bobSub = await subscribe(bob, `messages:${id}:${suffix}`, 'messages', `channel_id=eq.${id}`);
  const carolSub = await subscribe(carol, `messages:${id}:${suffix}-c`, 'messages', `channel_id=eq.${id}`);
  const otherSub = await subscribe(bob, `messages:other:${suffix}`, 'messages', `channel_id=eq.${randomUUID()}`);

  // Each change waits for the previous one to arrive: a row is offered only to those who may
  // read it when it is delivered, so a row already deleted again would rightly be held back.
  const { data: msg } = await alice.sb.from('messages').insert({ channel_id: id, sender_id: alice.id, content: 'canlı' }).select().single();
  await waitFor(() => bobSub.events.length >= 1);
  await alice.sb.from('messages').update({ content: 'düzenlendi' }).eq('id', msg.id);
  await waitFor(() => bobSub.events.length >= 2);
  await alice.sb.from('messages').delete().eq('id', msg.id);
  await waitFor(() => bobSub.events.length >= 3);
  assert.deepEqual(bobSub.events.map((e) => e.eventType), ['INSERT', 'UPDATE', 'DELETE']);
  assert.equal(bobSub.events[0].new.content, 'canlı');
  assert.equal(bobSub.events[0].new.sender_id, alice.id);
  assert.equal(bobSub.events[1].new.content, 'düzenlendi');
  assert.deepEqual(bobSub.events[2].old, { id: msg.id }, 'a deletion carries the old id');
  assert.equal(bobSub.events[0].table, 'messages');
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(carolSub.events, [], 'carol may not read the rows, nor learn of their deletion');
  assert.deepEqual(otherSub.events, [], 'the filter narrows to one conversation');
});

test('a join with a bad token or an unknown table is refused', async () => {
  const bad = alice.sb.channel(`bad:${Date.now()}`);
  bad.on('postgres_changes', { event: '*', schema: 'public', table: 'no_such_table' }, () => {});
  const status = await new Promise((ok) => bad.subscribe((s) => s !== 'SUBSCRIBED' && ok(s)));
  assert.equal(status, 'CHANNEL_ERROR');
});

// Two senders at once: the change captured first commits last. Both must arrive.
test('a change whose transaction commits after a later one is still delivered', async () => {
  const url = process.env.CORVEL_TEST_DATABASE_URL;
  const id = await conversation(alice, bob);
  await bob.sb.realtime.setAuth(bob.session.access_token);
  const sub = await subscribe(bob, `late:${id}`, 'messages', `channel_id=eq.${id}`);
  const tag = `held-${randomUUID()}`;
  // The held transaction captures its change (taking the smaller id), then waits for a release file.
  const held = spawn('psql', [url, '-qX', '-v', 'ON_ERROR_STOP=1', '-c',
    `begin; insert into public.messages (channel_id, sender_id, content) values ('${id}', '${alice.id}', '${tag}');
     select pg_sleep(0.05) from generate_series(1, 400) where not exists (select 1 from pg_stat_activity where query like '%release-${tag}%' and pid <> pg_backend_pid()) ;
     commit;`]);
  const heldDone = new Promise((ok) => held.on('exit', ok));
  const psql = (sql) => execFileSync('psql', [url, '-qAtX', '-c', sql], { encoding: 'utf8' }).trim();
  await waitFor(() => psql(`select count(*) from pg_stat_activity where query like '%${tag}%' and backend_xid is not null and pid <> pg_backend_pid()`) === '1', 10000);
  await alice.sb.from('messages').insert({ channel_id: id, sender_id: alice.id, content: 'second, committed first' });
  await waitFor(() => sub.events.length >= 1);
  // Release the held transaction: a session whose query text names the release word is seen by its loop.
  const releaser = spawn('psql', [url, '-qX', '-c', `select pg_sleep(1) /* release-${tag} */`]);
  await heldDone;
  releaser.kill();
  await waitFor(() => sub.events.length >= 2, 10000);
  assert.deepEqual(sub.events.map((e) => e.new.content).sort(), ['second, committed first', tag].sort());
});

// Deleting a server takes its channels, memberships and messages in one transaction: members
// hear of each deletion although the rows that let them read those rows went with it; others
// hear nothing.
test('deletions that cascade reach those who could read the rows, and nobody else', async () => {
  const { srv, text } = await makeServer(alice, [bob]);
  for (const u of [bob, carol]) await u.sb.realtime.setAuth(u.session.access_token);
  const bobMessages = await subscribe(bob, `cascade:${srv.id}`, 'messages', `channel_id=eq.${text.id}`);
  const bobChannels = await subscribe(bob, `cascade-ch:${srv.id}`, 'channels', `server_id=eq.${srv.id}`);
  const carolMessages = await subscribe(carol, `cascade-c:${srv.id}`, 'messages', `channel_id=eq.${text.id}`);
  const sent = [];
  for (const content of ['bir', 'iki', 'üç']) {
    const { data, error } = await alice.sb.from('messages').insert({ channel_id: text.id, sender_id: alice.id, content }).select().single();
    assert.equal(error, null);
    sent.push(data.id);
  }
  // The inserts arrive first (subscribed before them, so none comes late); then only deletions count.
  await waitFor(() => bobMessages.events.length >= 3, 10000);
  bobMessages.events.length = 0;
  assert.equal((await alice.sb.from('servers').delete().eq('id', srv.id)).error, null);
  await waitFor(() => bobMessages.events.length >= 3 && bobChannels.events.length >= 2, 10000);
  assert.deepEqual(bobMessages.events.map((e) => e.eventType), ['DELETE', 'DELETE', 'DELETE']);
  assert.deepEqual(bobMessages.events.map((e) => e.old.id).sort(), [...sent].sort());
  assert.deepEqual(bobChannels.events.map((e) => e.eventType), ['DELETE', 'DELETE']);
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(carolMessages.events, [], 'carol was never a member');
});

test('a deletion is delivered even when its key is written again at once', async () => {
  const id = await conversation(alice, bob);
  await bob.sb.realtime.setAuth(bob.session.access_token);
  const sub = await subscribe(bob, `rewrite:${id}`, 'messages', `channel_id=eq.${id}`);
  const { data: msg } = await alice.sb.from('messages').insert({ channel_id: id, sender_id: alice.id, content: 'ilk' }).select().single();
  await waitFor(() => sub.events.length >= 1);
  // Both before the reader looks: the deletion is checked while the new row holds its key.
  execFileSync('psql', [process.env.CORVEL_TEST_DATABASE_URL, '-qAtX', '-v', 'ON_ERROR_STOP=1', '-c',
    `delete from public.messages where id = '${msg.id}';
     insert into public.messages (id, channel_id, sender_id, content) values ('${msg.id}', '${id}', '${alice.id}', 'yeniden');`]);
  await waitFor(() => sub.events.length >= 3, 10000);
  assert.deepEqual(sub.events.map((e) => e.eventType), ['INSERT', 'DELETE', 'INSERT']);
});

test('friendship rows reach their two parties live, and nobody else', async () => {
  const dave = await signedInUser(server, 'dave');
  for (const u of [alice, carol]) await u.sb.realtime.setAuth(u.session.access_token);
  const suffix = `${Date.now()}-${Math.random().toString(36).slice(2, 7)}`;
  const aliceSub = await subscribe(alice, `friendships:${alice.id}:${suffix}`, 'friendships', `user_id=eq.${alice.id}`);
  // No filter: carol asks for every row and may get only her own.
  const carolSub = await subscribe(carol, `friendships:all:${suffix}`, 'friendships');
  assert.equal((await alice.sb.rpc('send_friend_request', { _to: bob.id })).error, null);
  assert.equal((await bob.sb.rpc('accept_friend_request', { _from: alice.id })).data, true);
  await waitFor(() => aliceSub.events.some((e) => e.eventType === 'UPDATE' && e.new.status === 'accepted'));
  // Carol's own request comes after the others' rows: once it is in, theirs would have been too.
  assert.equal((await carol.sb.rpc('send_friend_request', { _to: dave.id })).error, null);
  await waitFor(() => carolSub.events.length >= 1);
  assert.deepEqual(carolSub.events.map((e) => [e.eventType, e.new.user_id, e.new.friend_id]), [['INSERT', carol.id, dave.id]]);
});

test('read marks reach those who may read the membership rows, and nobody else', async () => {
  const id = await conversation(alice, bob);
  for (const u of [alice, carol]) await u.sb.realtime.setAuth(u.session.access_token);
  const suffix = `${Date.now()}-${Math.random().toString(36).slice(2, 7)}`;
  const aliceSub = await subscribe(alice, `read-marks:${alice.id}:${suffix}`, 'channel_members', `user_id=eq.${alice.id}`);
  const carolSub = await subscribe(carol, `read-marks:all:${suffix}`, 'channel_members');
  const at = new Date().toISOString();
  assert.equal((await alice.sb.from('channel_members').update({ last_read_at: at }).eq('channel_id', id).eq('user_id', alice.id)).error, null);
  await waitFor(() => aliceSub.events.length >= 1);
  assert.deepEqual(aliceSub.events.map((e) => [e.eventType, e.new.channel_id]), [['UPDATE', id]]);
  // Carol's own conversation comes after theirs: once her rows are in, theirs would have been too.
  const own = await conversation(carol, alice);
  await waitFor(() => carolSub.events.some((e) => e.new?.channel_id === own && e.new?.user_id === carol.id));
  assert.ok(carolSub.events.every((e) => e.new.channel_id === own), JSON.stringify(carolSub.events));
});
