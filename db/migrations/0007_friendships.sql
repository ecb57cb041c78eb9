-- Friend requests change state in one step each, on the database: sending never turns an
-- accepted friendship back into a request, and only the addressed user accepts, only while the
-- request is still open. The table's own rules keep the rest: a sender creates "pending" rows
-- only, and only open requests are deleted (declined or withdrawn).
drop policy friendships_update_either on public.friendships;
revoke update on public.friendships from authenticated;
drop policy friendships_insert_own on public.friendships;
create policy friendships_insert_own on public.friendships for insert to authenticated
  with check (user_id = auth.uid() and friend_id <> auth.uid() and status = 'pending');
drop policy friendships_delete_either on public.friendships;
create policy friendships_delete_pending on public.friendships for delete to authenticated
  using ((user_id = auth.uid() or friend_id = auth.uid()) and status = 'pending');

-- Both directions of a pair take the same lock, so two requests crossing each other are
-- decided one after the other.
create function corvel.lock_pair(_a uuid, _b uuid) returns void
language sql volatile set search_path = pg_catalog as $$
  select pg_advisory_xact_lock(hashtextextended(least(_a::text, _b::text) || greatest(_a::text, _b::text), 7));
$$;

-- The checks and the request in one transaction: "sent", "self", "already_friends",
-- "already_sent", "incoming_exists", or "error" (no such account, or too many requests).
create function public.send_friend_request(_to uuid) returns text
language plpgsql security definer set search_path = pg_catalog as $$
declare
  me uuid := auth.uid();
  mine text;
  theirs text;
begin
  if me is null or _to is null then return 'error'; end if;
  if _to = me then return 'self'; end if;
  if not exists (select 1 from auth.users where id = _to) then return 'error'; end if;
  perform corvel.lock_pair(me, _to);
  select status into mine from public.friendships where user_id = me and friend_id = _to;
  select status into theirs from public.friendships where user_id = _to and friend_id = me;
  if mine = 'accepted' or theirs = 'accepted' then return 'already_friends'; end if;
  if mine = 'pending' then return 'already_sent'; end if;
  if theirs = 'pending' then return 'incoming_exists'; end if;
  -- A flood of requests from one account is refused.
  if (select count(*) from public.friendships where user_id = me and status = 'pending'
      and created_at > now() - interval '1 minute') >= 30 then
    return 'error';
  end if;
  insert into public.friendships (user_id, friend_id, status) values (me, _to, 'pending');
  return 'sent';
end $$;

-- Accepts the open request from `_from` to the caller: both rows accepted, in one step. False
-- when there is no open request (withdrawn or declined meanwhile); nothing changes then.
create function public.accept_friend_request(_from uuid) returns boolean
language plpgsql security definer set search_path = pg_catalog as $$
declare
  me uuid := auth.uid();
begin
  if me is null or _from is null then return false; end if;
  perform corvel.lock_pair(me, _from);
  update public.friendships set status = 'accepted' where user_id = _from and friend_id = me and status = 'pending';
  if not found then return false; end if;
  insert into public.friendships (user_id, friend_id, status) values (me, _from, 'accepted')
    on conflict (user_id, friend_id) do update set status = 'accepted';
  return true;
end $$;

revoke execute on function corvel.lock_pair(uuid, uuid) from public, anon, authenticated;
revoke execute on function public.send_friend_request(uuid), public.accept_friend_request(uuid) from public, anon;
grant execute on function public.send_friend_request(uuid), public.accept_friend_request(uuid) to authenticated;
