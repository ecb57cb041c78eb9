-- Channel and category names, the rows stored before their rules, and whole-list saves that
-- could undo each other:
-- * a name is 1–100 code points as stored (padding counts), with at least one character that
--   shows: spaces of any script, fillers and zero-width characters alone read as no name;
-- * nor may it hold control, direction-override or line-breaking characters, which hide,
--   reverse or break what others read (the client core checks the same sets);
-- * rows stored before a rule are repaired and every rule then holds for every row. A rule an
--   old row breaks fails later writes to that row (a move, the cascade of a category's
--   deletion) and the live-change server's check of a deletion, which puts the old rows back
--   for a moment: one such row lost the deletions of its whole transaction for every member;
-- * a placement may say which category its writer believed the channel was in: a save whose
--   belief is out of date (another device moved the channel meanwhile) is refused whole, so one
--   device's whole list never silently undoes another's move;
-- * a save naming a channel or category deleted meanwhile saves the rest; one of another
--   server still refuses the whole list.

-- Characters that show nothing, and characters a name may not hold; the client core lists the
-- same (servers_channels.cpp).
create or replace function corvel.is_channel_name(_name text) returns boolean
language sql immutable set search_path = pg_catalog as $$
  select _name is not null and char_length(_name) between 1 and 100
     and _name ~ '[^\u0009-\u000d\u0020\u0085\u00a0\u00ad\u034f\u061c\u115f\u1160\u1680\u17b4\u17b5\u180b-\u180f\u2000-\u200f\u2028-\u202f\u205f-\u206f\u2800\u3000\u3164\ufe00-\ufe0f\ufeff\uffa0\ufff9-\ufffb\U000e0000-\U000e007f\U000e0100-\U000e01ef]'
     and _name !~ '[\u0001-\u001f\u007f-\u009f\u2028\u2029\u202a-\u202e\u2066-\u2069]'
$$;

-- An old name as the rules allow it: without the characters a name may not hold, trimmed,
-- clipped to 100 code points; `fallback` when nothing that shows is left.
create function corvel.repaired_channel_name(_name text, _fallback text) returns text
language sql immutable set search_path = pg_catalog as $$
  select case when corvel.is_channel_name(n) then n else _fallback end
    from (select btrim(left(btrim(regexp_replace(coalesce(_name, ''), '[\u0001-\u001f\u007f-\u009f\u2028\u2029\u202a-\u202e\u2066-\u2069]', '', 'g')), 100)) as n) s
$$;

update public.channels set name = corvel.repaired_channel_name(name, 'Kanal')
 where server_id is not null and not corvel.is_channel_name(name);
update public.channel_categories set name = corvel.repaired_channel_name(name, 'Kategori')
 where not corvel.is_channel_name(name);
alter table public.channels drop constraint channels_name,
  add constraint channels_name check (server_id is null or corvel.is_channel_name(name));
alter table public.channel_categories drop constraint channel_categories_name,
  add constraint channel_categories_name check (corvel.is_channel_name(name));

-- Messages stored before their rules (0012): an unknown kind or a GIF that is not one link is
-- shown as the text it holds, and text is clipped to 4,000 characters. Nobody edited them, so
-- they are not marked edited.
alter table public.messages disable trigger messages_mark_edited;
update public.messages
   set type = case when type in ('text', 'gif', 'image') and (type <> 'gif' or content ~ '^https?://[^[:space:]]+$') then type else 'text' end,
       content = left(content, 4000)
 where type not in ('text', 'gif', 'image') or (type = 'gif' and content !~ '^https?://[^[:space:]]+$')
    or char_length(content) > 4000;
alter table public.messages enable trigger messages_mark_edited;
alter table public.messages validate constraint messages_kind,
  validate constraint messages_gif_is_one_link,
  validate constraint messages_length;

-- Every placement {"id", "category_id" (null: uncategorised), "position", and optionally
-- "from_category_id": the category the writer believed the channel was in, null for
-- uncategorised} of a server's channels, written in one statement. A channel or category of
-- another server, a repeat, a missing position or a belief that no longer holds refuses the
-- whole list; a channel that no longer exists is left out.
create or replace function public.save_channel_placements(_server uuid, _placements jsonb) returns void
language plpgsql security definer set search_path = pg_catalog as $$
declare
  bad uuid;
begin
  if not corvel.has_server_permission(_server, 'MANAGE_CHANNELS') then
    raise exception 'MANAGE_CHANNELS permission required' using errcode = 'insufficient_privilege';
  end if;
  if jsonb_typeof(_placements) is distinct from 'array' or jsonb_array_length(_placements) > 1000 then
    raise exception 'placements are a list of at most 1000' using errcode = 'invalid_parameter_value';
  end if;
  perform corvel.lock_server_structure(_server);
  if exists (select 1 from jsonb_to_recordset(_placements) p(id uuid, position int) where p.id is null or p.position is null) then
    raise exception 'every placement names a channel and its position' using errcode = 'invalid_parameter_value';
  end if;
  if (select count(*) <> count(distinct p.id) from jsonb_to_recordset(_placements) p(id uuid)) then
    raise exception 'a channel is placed once' using errcode = 'invalid_parameter_value';
  end if;
  select c.id into bad from jsonb_to_recordset(_placements) p(id uuid)
    join public.channels c on c.id = p.id
   where c.server_id is distinct from _server limit 1;
  if found then
    raise exception 'channel % is not in server %', bad, _server using errcode = 'foreign_key_violation';
  end if;
  select p.category_id into bad from jsonb_to_recordset(_placements) p(id uuid, category_id uuid)
   where p.category_id is not null and exists (select 1 from public.channels c where c.id = p.id)
     and not exists (select 1 from public.channel_categories k where k.id = p.category_id and k.server_id = _server) limit 1;
  if found then
    raise exception 'category % is not in server %', bad, _server using errcode = 'foreign_key_violation';
  end if;
  select c.id into bad from jsonb_array_elements(_placements) e
    join public.channels c on c.id = (e->>'id')::uuid
   where e ? 'from_category_id' and c.category_id is distinct from (e->>'from_category_id')::uuid limit 1;
  if found then
    raise exception 'channel % was moved meanwhile', bad using errcode = 'serialization_failure';
  end if;
  update public.channels c set category_id = p.category_id, position = p.position
    from jsonb_to_recordset(_placements) p(id uuid, category_id uuid, position int)
   where c.id = p.id and c.server_id = _server
     and (c.category_id is distinct from p.category_id or c.position is distinct from p.position);
end $$;

-- Every category {"id", "position"} of a server, written in one statement, under the same rules.
create or replace function public.reorder_channel_categories(_server uuid, _order jsonb) returns void
language plpgsql security definer set search_path = pg_catalog as $$
declare
  bad uuid;
begin
  if not corvel.has_server_permission(_server, 'MANAGE_CHANNELS') then
    raise exception 'MANAGE_CHANNELS permission required' using errcode = 'insufficient_privilege';
  end if;
  if jsonb_typeof(_order) is distinct from 'array' or jsonb_array_length(_order) > 1000 then
    raise exception 'an order is a list of at most 1000' using errcode = 'invalid_parameter_value';
  end if;
  perform corvel.lock_server_structure(_server);
  if exists (select 1 from jsonb_to_recordset(_order) p(id uuid, position int) where p.id is null or p.position is null) then
    raise exception 'every entry names a category and its position' using errcode = 'invalid_parameter_value';
  end if;
  if (select count(*) <> count(distinct p.id) from jsonb_to_recordset(_order) p(id uuid)) then
    raise exception 'a category is placed once' using errcode = 'invalid_parameter_value';
  end if;
  select k.id into bad from jsonb_to_recordset(_order) p(id uuid)
    join public.channel_categories k on k.id = p.id
   where k.server_id is distinct from _server limit 1;
  if found then
    raise exception 'category % is not in server %', bad, _server using errcode = 'foreign_key_violation';
  end if;
  update public.channel_categories k set position = p.position
    from jsonb_to_recordset(_order) p(id uuid, position int)
   where k.id = p.id and k.server_id = _server and k.position is distinct from p.position;
end $$;
