-- Server images are the packaged defaults or public addresses in the server buckets; anything
-- else (a tracking pixel elsewhere, a path that climbs out of the bucket) is refused.
create function corvel.is_server_image(_url text, _bucket text) returns boolean
language sql immutable set search_path = pg_catalog as $$
  select _url is null
      or _url ~ ('^/defaults/' || _bucket || '/[0-9]{1,3}\.png$')
      or (_url ~ ('^https?://[^/?#\s@]+/storage/v1/object/public/' || _bucket || '/[^?#\s]+$')
          and _url !~* '(\.\.|%2e|\\)')
$$;
alter table public.servers
  add constraint servers_icon_address check (corvel.is_server_image(icon_url, 'server-icons')) not valid,
  add constraint servers_banner_address check (corvel.is_server_image(banner_url, 'server-banners')) not valid;

-- Role names as the editor takes them: 1 to 30 characters.
alter table public.roles add constraint roles_name_length check (char_length(btrim(name)) between 1 and 30) not valid;

-- A server's members with what the member list shows of their profiles, in one read; the
-- caller's own read rules apply (members, or anyone for a public server).
create function public.server_member_list(_server uuid)
returns table (user_id uuid, role_id uuid, joined_at timestamptz, nickname text, name text, avatar_url text,
               status text, last_seen timestamptz, friendship_code text, about text, profile_banner_url text,
               created_at timestamptz)
language sql stable security invoker set search_path = pg_catalog as $$
  select m.user_id, m.role_id, m.joined_at, p.nickname, p.name, p.avatar_url, p.status, p.last_seen,
         p.friendship_code, p.about, p.profile_banner_url, p.created_at
    from public.server_members m join public.profiles p on p.id = m.user_id
   where m.server_id = _server
$$;
revoke execute on function public.server_member_list(uuid) from public, anon;
grant execute on function public.server_member_list(uuid) to authenticated;
