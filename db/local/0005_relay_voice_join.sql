-- Joins of one voice room happen one after another: each joiner sees every earlier one and
-- none that comes later, so of every pair exactly the later one offers (two joining at once
-- would otherwise both offer, and neither connection would come up).
create or replace function corvel_relay.join_voice(_socket text, _node uuid, _server uuid, _channel uuid, _user uuid, _fallback text)
returns table (socket_id text, user_id text, nick_name text, muted boolean, sharing boolean, is_self boolean)
language plpgsql
set search_path = pg_catalog
as $$
begin
  perform pg_advisory_xact_lock(hashtextextended('corvel-voice:' || _server::text || ':' || _channel::text, 0));
  insert into corvel_relay.voice (socket_id, node_id, server_id, channel_id, user_id, nick_name)
  select _socket, _node, _server, _channel, _user,
         coalesce(nullif((select p.nickname from public.profiles p where p.id = _user), ''), _fallback)
  on conflict on constraint voice_pkey do update set server_id = excluded.server_id, channel_id = excluded.channel_id,
    nick_name = excluded.nick_name, muted = false, sharing = false, joined_at = clock_timestamp();
  -- A statement of its own: it sees every join committed before the lock was ours.
  return query
    select v.socket_id, v.user_id::text, v.nick_name, v.muted, v.sharing, v.socket_id = _socket
    from corvel_relay.voice v
    where v.server_id = _server and v.channel_id = _channel
    order by v.socket_id = _socket desc, v.joined_at;
end
$$;
revoke all on function corvel_relay.join_voice(text, uuid, uuid, uuid, uuid, text) from public;
