-- Who may read and change what. Row-level security is on for every table; the helpers below
-- run as their owner so rules can look at memberships without recursing into their own rules.

grant usage on schema corvel to anon, authenticated;

create function corvel.is_server_member(_server_id uuid) returns boolean
language sql stable security definer set search_path = pg_catalog as $$
  select exists (select 1 from public.server_members where server_id = _server_id and user_id = auth.uid())
$$;

create function corvel.is_server_owner(_server_id uuid) returns boolean
language sql stable security definer set search_path = pg_catalog as $$
  select exists (select 1 from public.servers where id = _server_id and owner_id = auth.uid())
$$;

-- The owner holds every right; "ADMINISTRATOR" grants every right; otherwise the member's
-- role must list the permission.
create function corvel.has_server_permission(_server_id uuid, _permission text) returns boolean
language sql stable security definer set search_path = pg_catalog as $$
  select corvel.is_server_owner(_server_id) or exists (
    select 1 from public.server_members m join public.roles r on r.id = m.role_id
    where m.server_id = _server_id and m.user_id = auth.uid()
      and (r.permissions @> array['ADMINISTRATOR'] or r.permissions @> array[_permission]))
$$;

create function corvel.is_channel_member(_channel_id uuid) returns boolean
language sql stable security definer set search_path = pg_catalog as $$
  select exists (select 1 from public.channel_members where channel_id = _channel_id and user_id = auth.uid())
$$;

-- A conversation's members: direct members for "dm"/"group_dm", the server's members otherwise.
create function corvel.can_use_channel(_channel_id uuid) returns boolean
language sql stable security definer set search_path = pg_catalog as $$
  select case when c.server_id is null then corvel.is_channel_member(c.id)
              else corvel.is_server_member(c.server_id) or corvel.is_server_owner(c.server_id) end
  from public.channels c where c.id = _channel_id
$$;

create function corvel.channel_has_members(_channel_id uuid) returns boolean
language sql stable security definer set search_path = pg_catalog as $$
  select exists (select 1 from public.channel_members where channel_id = _channel_id)
$$;

create function corvel.is_direct_channel(_channel_id uuid) returns boolean
language sql stable security definer set search_path = pg_catalog as $$
  select exists (select 1 from public.channels where id = _channel_id and server_id is null)
$$;

-- A membership row may carry the server's lowest role (the one members get on joining), or
-- none; the owner may give any role of the same server.
create function corvel.is_joinable_role(_server_id uuid, _role_id uuid) returns boolean
language sql stable security definer set search_path = pg_catalog as $$
  select _role_id is null
      or (corvel.is_server_owner(_server_id)
          and exists (select 1 from public.roles where id = _role_id and server_id = _server_id))
      or _role_id = (select id from public.roles where server_id = _server_id order by position asc, id limit 1)
$$;

create function corvel.is_public_server(_server_id uuid) returns boolean
language sql stable security definer set search_path = pg_catalog as $$
  select exists (select 1 from public.servers where id = _server_id and coalesce(type, 'public') <> 'private')
$$;

revoke execute on all functions in schema corvel from public;
grant execute on all functions in schema corvel to anon, authenticated;

-- Nothing here is for signed-out callers.
revoke all on all tables in schema public from anon;

alter table public.profiles enable row level security;
alter table public.friendships enable row level security;
alter table public.notifications enable row level security;
alter table public.servers enable row level security;
alter table public.roles enable row level security;
alter table public.server_members enable row level security;
alter table public.channel_categories enable row level security;
alter table public.channels enable row level security;
alter table public.channel_members enable row level security;
alter table public.messages enable row level security;
alter table public.server_tags enable row level security;

-- profiles: everyone signed in reads them (search by friend code, names in lists); each user
-- writes only their own row. Deletion goes through delete_own_account.
create policy profiles_read on public.profiles for select to authenticated using (true);
create policy profiles_insert_own on public.profiles for insert to authenticated with check (id = auth.uid());
create policy profiles_update_own on public.profiles for update to authenticated
  using (id = auth.uid()) with check (id = auth.uid());

-- friendships: both sides read a row. The owner writes their rows; the addressed user may
-- accept (status only, by column grant) or delete the sender's row.
create policy friendships_read on public.friendships for select to authenticated
  using (user_id = auth.uid() or friend_id = auth.uid());
create policy friendships_insert_own on public.friendships for insert to authenticated
  with check (user_id = auth.uid() and friend_id <> auth.uid());
create policy friendships_update_either on public.friendships for update to authenticated
  using (user_id = auth.uid() or friend_id = auth.uid())
  with check (user_id = auth.uid() or friend_id = auth.uid());
create policy friendships_delete_either on public.friendships for delete to authenticated
  using (user_id = auth.uid() or friend_id = auth.uid());
revoke update on public.friendships from authenticated;
grant update (status) on public.friendships to authenticated;

-- notifications: the recipient reads, changes and deletes theirs. Anyone signed in may notify
-- another user in their own name. The sender of an unread "message" notification may read,
-- rewrite and remove it, which is how repeated messages fold into one notification; the
-- sender can neither see nor touch it once it has been read.
create policy notifications_recipient on public.notifications for all to authenticated
  using (user_id = auth.uid()) with check (user_id = auth.uid());
create policy notifications_send on public.notifications for insert to authenticated
  with check (from_user_id = auth.uid() and user_id <> auth.uid());
create policy notifications_sender_read on public.notifications for select to authenticated
  using (from_user_id = auth.uid() and type = 'message' and not read);
create policy notifications_sender_fold on public.notifications for update to authenticated
  using (from_user_id = auth.uid() and type = 'message' and not read)
  with check (from_user_id = auth.uid() and type = 'message' and not read);
create policy notifications_sender_delete on public.notifications for delete to authenticated
  using (from_user_id = auth.uid() and type = 'message' and not read);

-- servers: public ones are listed to everyone signed in; private ones to members. The owner
-- always sees theirs (it is not a member yet while creating it).
create policy servers_read on public.servers for select to authenticated
  using (coalesce(type, 'public') <> 'private' or owner_id = auth.uid() or corvel.is_server_member(id));
create policy servers_create on public.servers for insert to authenticated with check (owner_id = auth.uid());
create policy servers_update on public.servers for update to authenticated
  using (corvel.has_server_permission(id, 'MANAGE_SERVER'))
  with check (corvel.has_server_permission(id, 'MANAGE_SERVER'));
create policy servers_delete on public.servers for delete to authenticated
  using (corvel.has_server_permission(id, 'MANAGE_SERVER'));
-- Ownership does not move through updates.
revoke update on public.servers from authenticated;
grant update (name, description, type, icon_url, banner_url) on public.servers to authenticated;

-- server_tags: readable with the server; written with MANAGE_SERVER.
create policy server_tags_read on public.server_tags for select to authenticated
  using (exists (select 1 from public.servers s where s.id = server_id));
create policy server_tags_write on public.server_tags for all to authenticated
  using (corvel.has_server_permission(server_id, 'MANAGE_SERVER'))
  with check (corvel.has_server_permission(server_id, 'MANAGE_SERVER'));

-- roles: members read them; MANAGE_ROLES writes them.
create policy roles_read on public.roles for select to authenticated
  using (corvel.is_server_member(server_id) or corvel.is_server_owner(server_id));
create policy roles_write on public.roles for all to authenticated
  using (corvel.has_server_permission(server_id, 'MANAGE_ROLES'))
  with check (corvel.has_server_permission(server_id, 'MANAGE_ROLES'));

-- server_members: members see each other. Memberships of public servers are readable by
-- everyone signed in (discovery shows member counts, and anyone may join and see them anyway).
-- A membership is created only by the user joining a public server (with the lowest role or
-- none) or by the owner for themselves at creation. Roles change and members leave only
-- through set_member_role and kick_server_member.
create policy server_members_read on public.server_members for select to authenticated
  using (user_id = auth.uid() or corvel.is_server_member(server_id) or corvel.is_server_owner(server_id)
         or corvel.is_public_server(server_id));
create policy server_members_join on public.server_members for insert to authenticated
  with check (user_id = auth.uid()
              and (corvel.is_server_owner(server_id) or corvel.is_public_server(server_id))
              and corvel.is_joinable_role(server_id, role_id));
revoke update, delete on public.server_members from authenticated;

-- channel_categories and server channels: members read; MANAGE_CHANNELS writes.
create policy categories_read on public.channel_categories for select to authenticated
  using (corvel.is_server_member(server_id) or corvel.is_server_owner(server_id));
create policy categories_write on public.channel_categories for all to authenticated
  using (corvel.has_server_permission(server_id, 'MANAGE_CHANNELS'))
  with check (corvel.has_server_permission(server_id, 'MANAGE_CHANNELS'));

-- channels: a direct conversation is visible to its members; anyone signed in may open a new
-- one. Server channels follow the server's members and MANAGE_CHANNELS.
create policy channels_read on public.channels for select to authenticated
  using (case when server_id is null then corvel.is_channel_member(id)
              else corvel.is_server_member(server_id) or corvel.is_server_owner(server_id) end);
create policy channels_create_direct on public.channels for insert to authenticated
  with check (server_id is null and type in ('dm', 'group_dm'));
create policy channels_create_server on public.channels for insert to authenticated
  with check (server_id is not null and corvel.has_server_permission(server_id, 'MANAGE_CHANNELS'));
create policy channels_update_server on public.channels for update to authenticated
  using (server_id is not null and corvel.has_server_permission(server_id, 'MANAGE_CHANNELS'))
  with check (server_id is not null and corvel.has_server_permission(server_id, 'MANAGE_CHANNELS'));
-- Channels are deleted only through delete_server_channel; no delete rule.

-- channel_members: members of a conversation see its members. Members are added only while a
-- direct conversation has none yet (its creator adds everyone in one request) or by a member.
-- Each member may move only their own read mark (column grant).
create policy channel_members_read on public.channel_members for select to authenticated
  using (user_id = auth.uid() or corvel.is_channel_member(channel_id));
create policy channel_members_add on public.channel_members for insert to authenticated
  with check (corvel.is_direct_channel(channel_id)
              and (not corvel.channel_has_members(channel_id) or corvel.is_channel_member(channel_id)));
create policy channel_members_mark_read on public.channel_members for update to authenticated
  using (user_id = auth.uid()) with check (user_id = auth.uid());
revoke update on public.channel_members from authenticated;
grant update (last_read_at) on public.channel_members to authenticated;

-- messages: read and written by the conversation's members; edited and deleted by the sender.
create policy messages_read on public.messages for select to authenticated
  using (corvel.can_use_channel(channel_id));
create policy messages_send on public.messages for insert to authenticated
  with check (sender_id = auth.uid() and corvel.can_use_channel(channel_id));
create policy messages_edit_own on public.messages for update to authenticated
  using (sender_id = auth.uid()) with check (sender_id = auth.uid() and corvel.can_use_channel(channel_id));
create policy messages_delete_own on public.messages for delete to authenticated
  using (sender_id = auth.uid());
