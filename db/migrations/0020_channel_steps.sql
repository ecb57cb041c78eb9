-- Channels and categories:
-- * rows are written only by those who manage channels (the rules of 0003), and change only in
--   their own columns: a channel in name, position and category, a category in name and
--   position; neither moves to another server and a channel keeps its type;
-- * a channel's category is a category of the channel's own server;
-- * names are 1–100 characters (code points, trimmed) without control or direction-override
--   characters, which could hide or reverse what others read;
-- * a server's channel placements and its category order are each saved whole in one step:
--   all of the list or nothing, one save after the other.
-- Deleting a category leaves its channels uncategorised (the key of 0002: on delete set null).

create function corvel.is_channel_name(_name text) returns boolean
language sql immutable set search_path = pg_catalog as $$
  select _name is not null and char_length(btrim(_name)) between 1 and 100
     and _name !~ '[\u0001-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069]'
$$;

alter table public.channels add constraint channels_name check (server_id is null or corvel.is_channel_name(name)) not valid;
alter table public.channel_categories add constraint channel_categories_name check (corvel.is_channel_name(name)) not valid;

revoke update on public.channels from authenticated;
grant update (name, position, category_id) on public.channels to authenticated;
revoke update on public.channel_categories from authenticated;
grant update (name, position) on public.channel_categories to authenticated;

-- Also for the procedures and whoever else writes: the owner of the table reads the category,
-- whatever the writer may see.
create function corvel.guard_channel() returns trigger
language plpgsql security definer set search_path = pg_catalog as $$
begin
  if tg_op = 'UPDATE' and (new.server_id is distinct from old.server_id or new.type is distinct from old.type) then
    raise exception 'a channel keeps its server and type' using errcode = 'insufficient_privilege';
  end if;
  if new.category_id is not null and not exists (
       select 1 from public.channel_categories where id = new.category_id and server_id = new.server_id) then
    raise exception 'category % is not a category of the channel''s server', new.category_id using errcode = 'foreign_key_violation';
  end if;
  return new;
end $$;
create trigger channels_guard before insert or update of server_id, type, category_id on public.channels
  for each row execute function corvel.guard_channel();

create function corvel.guard_category() returns trigger
language plpgsql set search_path = pg_catalog as $$
begin
  if new.server_id is distinct from old.server_id then
    raise exception 'a category keeps its server' using errcode = 'insufficient_privilege';
  end if;
  return new;
end $$;
create trigger channel_categories_guard before update of server_id on public.channel_categories
  for each row execute function corvel.guard_category();

-- Saves go one after the other per server, so two saves never interleave row by row.
create function corvel.lock_server_structure(_server uuid) returns void
language sql set search_path = pg_catalog as $$
  select pg_advisory_xact_lock(hashtextextended(_server::text, 20))
$$;

-- Every placement {"id", "category_id" (null: uncategorised), "position"} of a server's
-- channels, written in one statement; a channel or category of another server, a repeat or a
-- missing position refuses the whole list.
create function public.save_channel_placements(_server uuid, _placements jsonb) returns void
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
  select p.id into bad from jsonb_to_recordset(_placements) p(id uuid)
   where not exists (select 1 from public.channels c where c.id = p.id and c.server_id = _server) limit 1;
  if found then
    raise exception 'channel % is not in server %', bad, _server using errcode = 'foreign_key_violation';
  end if;
  select p.category_id into bad from jsonb_to_recordset(_placements) p(category_id uuid)
   where p.category_id is not null
     and not exists (select 1 from public.channel_categories k where k.id = p.category_id and k.server_id = _server) limit 1;
  if found then
    raise exception 'category % is not in server %', bad, _server using errcode = 'foreign_key_violation';
  end if;
  update public.channels c set category_id = p.category_id, position = p.position
    from jsonb_to_recordset(_placements) p(id uuid, category_id uuid, position int)
   where c.id = p.id and c.server_id = _server
     and (c.category_id is distinct from p.category_id or c.position is distinct from p.position);
end $$;

-- Every category {"id", "position"} of a server, written in one statement, under the same rules.
create function public.reorder_channel_categories(_server uuid, _order jsonb) returns void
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
  select p.id into bad from jsonb_to_recordset(_order) p(id uuid)
   where not exists (select 1 from public.channel_categories k where k.id = p.id and k.server_id = _server) limit 1;
  if found then
    raise exception 'category % is not in server %', bad, _server using errcode = 'foreign_key_violation';
  end if;
  update public.channel_categories k set position = p.position
    from jsonb_to_recordset(_order) p(id uuid, position int)
   where k.id = p.id and k.server_id = _server and k.position is distinct from p.position;
end $$;

revoke execute on function public.save_channel_placements(uuid, jsonb), public.reorder_channel_categories(uuid, jsonb) from public, anon;
grant execute on function public.save_channel_placements(uuid, jsonb), public.reorder_channel_categories(uuid, jsonb) to authenticated;
