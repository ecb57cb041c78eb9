-- Closes the ways around role management and the one-step server procedures:
-- * the base role (what joiners get) changes only to a role within what the changer may grant,
--   so moving or deleting roles cannot turn joining into a way up;
-- * the owner's role is the owner's: others neither change nor delete it;
-- * a manager who is not an administrator changes, deletes and removes only roles and members
--   within their own permissions;
-- * servers are made only by create_server and joined only by join_server;
-- * a server's type is "public" or "private";
-- * image addresses point at this server's own public storage.

create or replace function corvel.guard_role() returns trigger
language plpgsql set search_path = pg_catalog as $$
declare
  target uuid := coalesce(new.server_id, old.server_id);
  mine text[];
begin
  -- The database's own cascades (a server deleted) and the procedures run as the owner.
  if auth.uid() is null or current_user <> 'authenticated' then return coalesce(new, old); end if;
  mine := corvel.grantable_permissions(target);
  if tg_op <> 'INSERT' and old.permissions @> array['ADMINISTRATOR'] and mine is not null then
    raise exception 'only administrators change an administrator role' using errcode = 'insufficient_privilege';
  end if;
  if tg_op <> 'INSERT' and not corvel.is_server_owner(target) and exists (
       select 1 from public.server_members m join public.servers s on s.id = m.server_id and s.owner_id = m.user_id
        where m.server_id = target and m.role_id = old.id) then
    raise exception 'the owner''s role is the owner''s' using errcode = 'insufficient_privilege';
  end if;
  if tg_op <> 'INSERT' and mine is not null and not (mine @> old.permissions) then
    raise exception 'a manager changes only roles within their own permissions' using errcode = 'insufficient_privilege';
  end if;
  if tg_op = 'DELETE' then
    if old.id = (select id from public.roles where server_id = old.server_id order by position, id limit 1)
       and exists (select 1 from public.servers where id = old.server_id) then
      raise exception 'the base role cannot be deleted' using errcode = 'check_violation';
    end if;
    return old;
  end if;
  if mine is not null and not (mine @> new.permissions) then
    raise exception 'a role gets only permissions its maker holds' using errcode = 'insufficient_privilege';
  end if;
  return new;
end $$;

-- Checked once per statement, over all the rows it changed, so no combination of moves in one
-- request slips through.
create function corvel.guard_base_role() returns trigger
language plpgsql set search_path = pg_catalog as $$
declare
  old_ids uuid[] := '{}';
  old_servers uuid[] := '{}';
  old_positions int[] := '{}';
  new_ids uuid[] := '{}';
  new_servers uuid[] := '{}';
  target uuid;
  mine text[];
  before_id uuid;
  after_id uuid;
  after_permissions text[];
begin
  if auth.uid() is null or current_user <> 'authenticated' then return null; end if;
  if tg_op in ('UPDATE', 'DELETE') then
    select coalesce(array_agg(id), '{}'), coalesce(array_agg(server_id), '{}'), coalesce(array_agg(position), '{}')
      into old_ids, old_servers, old_positions from changed_old;
  end if;
  if tg_op in ('UPDATE', 'INSERT') then
    select coalesce(array_agg(id), '{}'), coalesce(array_agg(server_id), '{}') into new_ids, new_servers from changed_new;
  end if;
  for target in select distinct t from unnest(old_servers || new_servers) t loop
    mine := corvel.grantable_permissions(target);
    continue when mine is null;
    select id, permissions into after_id, after_permissions from public.roles where server_id = target order by position, id limit 1;
    -- The base role before the statement: the rows it did not touch, and the touched ones as they were.
    select id into before_id from (
      select id, position from public.roles where server_id = target and id <> all(old_ids || new_ids)
      union all
      select o.id, o.position from unnest(old_ids, old_servers, old_positions) o(id, server_id, position) where o.server_id = target) r
    order by position, id limit 1;
    if after_id is distinct from before_id and not (mine @> coalesce(after_permissions, '{}')) then
      raise exception 'a role gets only permissions its maker holds' using errcode = 'insufficient_privilege';
    end if;
  end loop;
  return null;
end $$;
create trigger roles_guard_base_insert after insert on public.roles referencing new table as changed_new
  for each statement execute function corvel.guard_base_role();
create trigger roles_guard_base_update after update on public.roles referencing old table as changed_old new table as changed_new
  for each statement execute function corvel.guard_base_role();
create trigger roles_guard_base_delete after delete on public.roles referencing old table as changed_old
  for each statement execute function corvel.guard_base_role();

-- Removing a member: with the right, never the owner, and, for managers who are not
-- administrators, only members whose role is within their own permissions.
create or replace function public.kick_server_member(_server_id uuid, _user_id uuid) returns void
language plpgsql security definer set search_path = pg_catalog as $$
declare
  mine text[];
  theirs text[];
begin
  if _user_id is distinct from auth.uid() and not corvel.has_server_permission(_server_id, 'KICK_MEMBERS') then
    raise exception 'KICK_MEMBERS permission required' using errcode = 'insufficient_privilege';
  end if;
  if exists (select 1 from public.servers where id = _server_id and owner_id = _user_id) then
    raise exception 'the owner cannot be removed from the server' using errcode = 'insufficient_privilege';
  end if;
  if _user_id is distinct from auth.uid() then
    mine := corvel.grantable_permissions(_server_id);
    select r.permissions into theirs from public.server_members m
      join public.roles r on r.id = m.role_id and r.server_id = m.server_id
     where m.server_id = _server_id and m.user_id = _user_id;
    if mine is not null and not (mine @> coalesce(theirs, '{}')) then
      raise exception 'a manager removes only members within their own permissions' using errcode = 'insufficient_privilege';
    end if;
  end if;
  delete from public.server_members where server_id = _server_id and user_id = _user_id;
  if not found then
    raise exception 'user % is not a member of server %', _user_id, _server_id ;
  end if;
end $$;

-- Made and joined only in one step, with everything that belongs to it.
drop policy servers_create on public.servers;
revoke insert on public.servers from authenticated;
drop policy server_members_join on public.server_members;
revoke insert on public.server_members from authenticated;

alter table public.servers add constraint servers_type check (type in ('public', 'private')) not valid;

-- Image addresses: a packaged default, or a public file of this server's own storage (the
-- server tells each connection where that is; writes that do not come through it are checked
-- for their form only).
create function corvel.guard_server_images() returns trigger
language plpgsql set search_path = pg_catalog as $$
declare
  storage text := nullif(current_setting('corvel.public_storage', true), '');
begin
  if storage is null then return new; end if;
  if (new.icon_url is not null and new.icon_url !~ '^/defaults/' and left(new.icon_url, length(storage)) <> storage)
     or (new.banner_url is not null and new.banner_url !~ '^/defaults/' and left(new.banner_url, length(storage)) <> storage) then
    raise exception 'server images come from this server''s storage' using errcode = 'check_violation';
  end if;
  return new;
end $$;
create trigger servers_images before insert or update of icon_url, banner_url on public.servers
  for each row execute function corvel.guard_server_images();
