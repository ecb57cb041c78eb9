-- Notifications are written by the sender's client for the recipient: only the kinds the
-- client creates, in the sender's own name, with a small payload that names the same sender.
create function corvel.is_notification_payload(_data jsonb, _sender uuid) returns boolean
language sql immutable set search_path = pg_catalog as $$
  select jsonb_typeof(_data) = 'object' and pg_column_size(_data) <= 4096
     and (_data->>'fromUid' is null or _data->>'fromUid' = _sender::text)
$$;
grant execute on function corvel.is_notification_payload(jsonb, uuid) to authenticated;

drop policy notifications_send on public.notifications;
create policy notifications_send on public.notifications for insert to authenticated
  with check (from_user_id = auth.uid() and user_id <> auth.uid() and type in ('friend_request', 'message')
              and corvel.is_notification_payload(data, from_user_id));
drop policy notifications_sender_fold on public.notifications;
create policy notifications_sender_fold on public.notifications for update to authenticated
  using (from_user_id = auth.uid() and type = 'message' and not read)
  with check (from_user_id = auth.uid() and type = 'message' and not read and corvel.is_notification_payload(data, from_user_id));

-- At most one unread "message" notification per recipient and sender, whichever device sends:
-- the newest message folds into it (its text, the server's time).
delete from public.notifications n using public.notifications m
  where n.type = 'message' and not n.read and m.type = 'message' and not m.read
    and n.user_id = m.user_id and n.from_user_id = m.from_user_id and (n.created_at, n.id) < (m.created_at, m.id);
create unique index notifications_one_unread_message on public.notifications (user_id, from_user_id)
  where type = 'message' and not read;

-- Runs with the caller's rights, so the rules above decide.
create function public.notify_message(_to uuid, _data jsonb) returns uuid
language sql volatile security invoker set search_path = pg_catalog as $$
  insert into public.notifications as n (user_id, type, data, from_user_id)
  values (_to, 'message', coalesce(_data, '{}'), auth.uid())
  on conflict (user_id, from_user_id) where type = 'message' and not read
  do update set data = n.data || excluded.data, created_at = now()
  returning id
$$;
revoke execute on function public.notify_message(uuid, jsonb) from public, anon;
grant execute on function public.notify_message(uuid, jsonb) to authenticated;
