-- The privileged changes, callable over RPC with named "_" arguments. Each checks the caller's
-- right itself and runs as its owner.

create function public.delete_own_account() returns void
language plpgsql security definer set search_path = pg_catalog as $$
declare
  me uuid := auth.uid();
begin
  if me is null then
    raise exception 'not signed in' using errcode = 'insufficient_privilege';
  end if;
  -- Everything of the account hangs off auth.users by cascading keys.
  delete from storage.objects where owner = me;
  delete from auth.users where id = me;
end $$;

create function public.delete_server_channel(_channel_id uuid) returns void
language plpgsql security definer set search_path = pg_catalog as $$
declare
  target_server uuid;
begin
  select server_id into target_server from public.channels where id = _channel_id;
  if target_server is null then
    raise exception 'server channel % not found', _channel_id ;
  end if;
  if not corvel.has_server_permission(target_server, 'MANAGE_CHANNELS') then
    raise exception 'MANAGE_CHANNELS permission required' using errcode = 'insufficient_privilege';
  end if;
  delete from public.channels where id = _channel_id; -- its messages go with it
end $$;

create function public.set_member_role(_server_id uuid, _user_id uuid, _role_id uuid) returns void
language plpgsql security definer set search_path = pg_catalog as $$
begin
  if not corvel.has_server_permission(_server_id, 'MANAGE_ROLES') then
    raise exception 'MANAGE_ROLES permission required' using errcode = 'insufficient_privilege';
  end if;
  if _role_id is not null and not exists (select 1 from public.roles where id = _role_id and server_id = _server_id) then
    raise exception 'role % does not belong to server %', _role_id, _server_id using errcode = 'foreign_key_violation';
  end if;
  update public.server_members set role_id = _role_id where server_id = _server_id and user_id = _user_id;
  if not found then
    raise exception 'user % is not a member of server %', _user_id, _server_id ;
  end if;
end $$;

-- Also how a member leaves: removing oneself needs no right. The owner cannot be removed.
create function public.kick_server_member(_server_id uuid, _user_id uuid) returns void
language plpgsql security definer set search_path = pg_catalog as $$
begin
  if _user_id is distinct from auth.uid() and not corvel.has_server_permission(_server_id, 'KICK_MEMBERS') then
    raise exception 'KICK_MEMBERS permission required' using errcode = 'insufficient_privilege';
  end if;
  if exists (select 1 from public.servers where id = _server_id and owner_id = _user_id) then
    raise exception 'the owner cannot be removed from the server' using errcode = 'insufficient_privilege';
  end if;
  delete from public.server_members where server_id = _server_id and user_id = _user_id;
  if not found then
    raise exception 'user % is not a member of server %', _user_id, _server_id ;
  end if;
end $$;

revoke execute on function public.delete_own_account(), public.delete_server_channel(uuid),
  public.set_member_role(uuid, uuid, uuid), public.kick_server_member(uuid, uuid) from public, anon;
grant execute on function public.delete_own_account(), public.delete_server_channel(uuid),
  public.set_member_role(uuid, uuid, uuid), public.kick_server_member(uuid, uuid) to authenticated;
