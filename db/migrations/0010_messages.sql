-- After sending, only a message's text changes (and the database marks it edited); its
-- conversation, sender, kind and time stay as they were. A reply points into the same
-- conversation.
create function corvel.message_in_channel(_message uuid, _channel uuid) returns boolean
language sql stable security definer set search_path = pg_catalog as $$
  select exists (select 1 from public.messages where id = _message and channel_id = _channel)
$$;
revoke execute on function corvel.message_in_channel(uuid, uuid) from public, anon;
grant execute on function corvel.message_in_channel(uuid, uuid) to authenticated;

revoke insert, update on public.messages from authenticated;
grant insert (id, channel_id, sender_id, content, type, reply_to) on public.messages to authenticated;
grant update (content, edited_at) on public.messages to authenticated;

drop policy messages_send on public.messages;
create policy messages_send on public.messages for insert to authenticated
  with check (sender_id = auth.uid() and corvel.can_use_channel(channel_id)
              and (reply_to is null or corvel.message_in_channel(reply_to, channel_id)));

create function corvel.mark_edited() returns trigger
language plpgsql set search_path = pg_catalog as $$
begin
  if new.content is distinct from old.content then new.edited_at := now(); else new.edited_at := old.edited_at; end if;
  return new;
end $$;
create trigger messages_mark_edited before update on public.messages
  for each row execute function corvel.mark_edited();

-- Pages of a conversation go by (time, id), newest first.
create index if not exists messages_channel_page_idx on public.messages (channel_id, created_at desc, id desc);

-- The one-to-one conversation of the caller and `_other`: found when it exists, created with
-- exactly those two members otherwise, in one step (two people opening it at once get the same
-- one).
create function public.open_direct_conversation(_other uuid) returns uuid
language plpgsql security definer set search_path = pg_catalog as $$
declare
  me uuid := auth.uid();
  found uuid;
begin
  if me is null or _other is null or _other = me then
    raise exception 'a conversation needs two different accounts' using errcode = 'check_violation';
  end if;
  if not exists (select 1 from public.profiles where id = _other) then
    raise exception 'no such account' using errcode = 'foreign_key_violation';
  end if;
  perform corvel.lock_pair(me, _other);
  select mine.channel_id into found
    from public.channel_members mine
    join public.channel_members theirs on theirs.channel_id = mine.channel_id and theirs.user_id = _other
    join public.channels c on c.id = mine.channel_id and c.type = 'dm' and c.server_id is null
   where mine.user_id = me
     and (select count(*) from public.channel_members m where m.channel_id = mine.channel_id) = 2
   order by mine.channel_id limit 1;
  if found is not null then return found; end if;
  insert into public.channels (type) values ('dm') returning id into found;
  insert into public.channel_members (channel_id, user_id) values (found, me), (found, _other);
  return found;
end $$;
revoke execute on function public.open_direct_conversation(uuid) from public, anon;
grant execute on function public.open_direct_conversation(uuid) to authenticated;
