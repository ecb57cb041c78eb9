-- The relay's shared state, so that several corvel-server processes on one database form one
-- relay: the processes alive now, and who is in which voice channel. Everything here can be
-- rebuilt: a process that stops beating is taken out with its occupants.
create schema if not exists corvel_relay;
revoke all on schema corvel_relay from public;

create table if not exists corvel_relay.nodes (
  id uuid primary key,
  seen_at timestamptz not null default now()
);

create table if not exists corvel_relay.voice (
  socket_id text primary key,
  node_id uuid not null,
  server_id uuid not null,
  channel_id uuid not null,
  user_id uuid not null,
  nick_name text not null,
  muted boolean not null default false,
  sharing boolean not null default false,
  joined_at timestamptz not null default clock_timestamp()
);
create index if not exists voice_server_idx on corvel_relay.voice (server_id);
create index if not exists voice_node_idx on corvel_relay.voice (node_id);

-- Messages between processes too large for a notification travel through here.
create table if not exists corvel_relay.parcels (
  id bigserial primary key,
  body text not null,
  sent_at timestamptz not null default now()
);
