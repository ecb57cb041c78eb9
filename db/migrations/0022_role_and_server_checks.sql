-- Role names as stored (not after trimming spaces): 1 to 30 code points, something that shows,
-- no control or direction-override characters, as channel names.
create function corvel.is_role_name(_name text) returns boolean
language sql immutable set search_path = pg_catalog as $$
  select char_length(_name) <= 30 and corvel.is_channel_name(_name)
$$;

-- Rows stored before their rules are repaired, then every rule is checked for all rows: an
-- unchecked old row would make a later write of it fail, and the live stream, which puts a
-- deleted row back for a moment to ask who could read it, would drop that deletion.
-- The repair is the database's own: the rules' triggers (who may change what) stay out of it.
alter table public.roles disable trigger user;
alter table public.servers disable trigger user;
-- One statement per table: an update is checked against every rule, the unvalidated ones too.
update public.roles
   set name = case when corvel.is_role_name(name) then name
                   else (select case when corvel.is_role_name(n) then n else 'Rol' end
                           from (select btrim(left(corvel.repaired_channel_name(name, 'Rol'), 30)) as n) r) end,
       color = case when color ~ '^#[0-9A-Fa-f]{6}$' then color else '#B9BBBE' end
 where not corvel.is_role_name(name) or color is null or color !~ '^#[0-9A-Fa-f]{6}$';
update public.servers
   set type = case when type in ('public', 'private') then type else 'public' end,
       icon_url = case when corvel.is_server_image(icon_url, 'server-icons') then icon_url end,
       banner_url = case when corvel.is_server_image(banner_url, 'server-banners') then banner_url end
 where type is null or type not in ('public', 'private')
    or not corvel.is_server_image(icon_url, 'server-icons') or not corvel.is_server_image(banner_url, 'server-banners');
alter table public.roles enable trigger user;
alter table public.servers enable trigger user;

alter table public.roles drop constraint roles_name_length,
  add constraint roles_name_length check (corvel.is_role_name(name));
alter table public.roles validate constraint roles_color;
alter table public.servers validate constraint servers_type,
  validate constraint servers_icon_address,
  validate constraint servers_banner_address;
