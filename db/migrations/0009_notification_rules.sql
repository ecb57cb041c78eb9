-- Tighter notification and friendship writes. A request's answer (responded, accepted) is the
-- recipient's to write, never the sender's; a notification's time and read state are the
-- database's; friend requests are created only through send_friend_request (its lock and limit).
create or replace function corvel.is_notification_payload(_data jsonb, _sender uuid) returns boolean
language sql immutable set search_path = pg_catalog as $$
  select jsonb_typeof(_data) = 'object' and pg_column_size(_data) <= 4096
     and (_data->>'fromUid' is null or _data->>'fromUid' = _sender::text)
     and not (_data ? 'responded') and not (_data ? 'accepted')
$$;

revoke insert, update on public.notifications from authenticated;
grant insert (user_id, type, data, from_user_id) on public.notifications to authenticated;
grant update (read, data) on public.notifications to authenticated;
-- Senders fold messages only through notify_message.
drop policy notifications_sender_fold on public.notifications;

drop policy friendships_insert_own on public.friendships;
revoke insert on public.friendships from authenticated;

-- Folds a message into the recipient's unread one from the caller, or starts one; the rules
-- above are checked here, since it runs with the owner's rights to set the time.
create or replace function public.notify_message(_to uuid, _data jsonb) returns uuid
language plpgsql volatile security definer set search_path = pg_catalog as $$
declare
  me uuid := auth.uid();
  payload jsonb := coalesce(_data, '{}');
  result uuid;
begin
  if me is null or _to is null or _to = me then raise exception 'not allowed' using errcode = 'insufficient_privilege'; end if;
  if not corvel.is_notification_payload(payload, me) then
    raise exception 'payload refused' using errcode = 'check_violation';
  end if;
  if not exists (select 1 from auth.users where id = _to) then raise exception 'no such account' using errcode = 'foreign_key_violation'; end if;
  insert into public.notifications as n (user_id, type, data, from_user_id)
  values (_to, 'message', payload, me)
  on conflict (user_id, from_user_id) where type = 'message' and not read
  do update set data = n.data || excluded.data, created_at = now()
  returning id into result;
  return result;
end $$;
revoke execute on function public.notify_message(uuid, jsonb) from public, anon;
grant execute on function public.notify_message(uuid, jsonb) to authenticated;
