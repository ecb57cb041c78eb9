-- The records of the chat service. Identifiers are UUIDs, times timestamptz.

-- Helpers that rules and triggers use; not part of the public API.
create schema corvel;

create table public.profiles (
  id uuid primary key references auth.users (id) on delete cascade,
  nickname text not null default '',
  avatar_url text not null default '',
  name text not null default '',
  surname text not null default '',
  birthdate text,
  email text not null default '',
  friendship_code text not null unique,
  status text not null default 'online',
  last_seen timestamptz,
  created_at timestamptz not null default now(),
  about text not null default '',
  profile_banner_url text not null default '',
  favorite_gifs jsonb not null default '[]' check (jsonb_typeof(favorite_gifs) = 'array')
);

-- Directed: a request is one "pending" row, a friendship two "accepted" rows.
create table public.friendships (
  user_id uuid not null references auth.users (id) on delete cascade,
  friend_id uuid not null references auth.users (id) on delete cascade,
  status text not null default 'pending' check (status in ('pending', 'accepted')),
  created_at timestamptz not null default now(),
  primary key (user_id, friend_id)
);
create index friendships_friend_idx on public.friendships (friend_id);

create table public.notifications (
  id uuid primary key default gen_random_uuid(),
  user_id uuid not null references auth.users (id) on delete cascade,
  type text not null,
  data jsonb not null default '{}',
  from_user_id uuid references auth.users (id) on delete cascade,
  read boolean not null default false,
  created_at timestamptz not null default now()
);
create index notifications_user_idx on public.notifications (user_id, created_at desc);

create table public.servers (
  id uuid primary key default gen_random_uuid(),
  name text not null check (char_length(btrim(name)) between 1 and 50),
  owner_id uuid not null references auth.users (id) on delete cascade,
  description text check (char_length(description) <= 300),
  type text not null default 'public',
  icon_url text,
  banner_url text,
  created_at timestamptz not null default now()
);

create table public.roles (
  id uuid primary key default gen_random_uuid(),
  server_id uuid not null references public.servers (id) on delete cascade,
  name text not null check (name <> ''),
  color text not null default '#99aab5',
  permissions text[] not null default '{}',
  position integer not null default 0
);
create index roles_server_idx on public.roles (server_id);

create table public.server_members (
  server_id uuid not null references public.servers (id) on delete cascade,
  user_id uuid not null references auth.users (id) on delete cascade,
  role_id uuid references public.roles (id) on delete set null,
  joined_at timestamptz not null default now(),
  primary key (server_id, user_id)
);
create index server_members_user_idx on public.server_members (user_id);

create table public.channel_categories (
  id uuid primary key default gen_random_uuid(),
  server_id uuid not null references public.servers (id) on delete cascade,
  name text not null default 'Yeni Kategori',
  position integer not null default 1
);
create index channel_categories_server_idx on public.channel_categories (server_id);

-- Server channels ("text", "voice") and direct conversations ("dm", "group_dm", no server).
create table public.channels (
  id uuid primary key default gen_random_uuid(),
  type text not null check (type in ('dm', 'group_dm', 'text', 'voice')),
  name text,
  server_id uuid references public.servers (id) on delete cascade,
  category_id uuid references public.channel_categories (id) on delete set null,
  position integer not null default 1,
  check ((server_id is null) = (type in ('dm', 'group_dm')))
);
create index channels_server_idx on public.channels (server_id);

create table public.channel_members (
  channel_id uuid not null references public.channels (id) on delete cascade,
  user_id uuid not null references auth.users (id) on delete cascade,
  last_read_at timestamptz,
  primary key (channel_id, user_id)
);
create index channel_members_user_idx on public.channel_members (user_id);

create table public.messages (
  id uuid primary key default gen_random_uuid(),
  channel_id uuid not null references public.channels (id) on delete cascade,
  sender_id uuid not null references public.profiles (id) on delete cascade,
  content text not null default '',
  type text not null default 'text',
  reply_to uuid references public.messages (id) on delete set null,
  created_at timestamptz not null default now(),
  edited_at timestamptz
);
create index messages_channel_idx on public.messages (channel_id, created_at desc);

create table public.server_tags (
  server_id uuid not null references public.servers (id) on delete cascade,
  tag text not null check (tag = lower(btrim(tag)) and char_length(tag) between 1 and 24),
  primary key (server_id, tag)
);

-- At most eight tags per server. The lock serialises concurrent inserts for one server.
create function corvel.server_tags_limit() returns trigger
language plpgsql security definer set search_path = pg_catalog as $$
begin
  perform 1 from public.servers where id = new.server_id for update;
  if (select count(*) from public.server_tags where server_id = new.server_id) >= 8 then
    raise exception 'a server has at most 8 tags' using errcode = 'check_violation';
  end if;
  return new;
end $$;
create trigger server_tags_limit before insert on public.server_tags
  for each row execute function corvel.server_tags_limit();
