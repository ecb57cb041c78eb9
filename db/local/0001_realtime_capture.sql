-- Local change capture for live subscribers: every table in the publication "supabase_realtime"
-- gets a trigger that logs its row changes and signals corvel-server at commit. (A hosted
-- project reads the same publication through logical replication instead.)
create schema if not exists corvel_realtime;
revoke all on schema corvel_realtime from public;

create table if not exists corvel_realtime.changes (
  id bigserial primary key,
  schema_name text not null,
  table_name text not null,
  op text not null,
  new_row jsonb,
  old_row jsonb,
  committed_at timestamptz not null default now()
);

create or replace function corvel_realtime.capture() returns trigger
language plpgsql security definer set search_path = pg_catalog as $$
declare
  change_id bigint;
begin
  insert into corvel_realtime.changes (schema_name, table_name, op, new_row, old_row)
  values (tg_table_schema, tg_table_name, tg_op,
          case when tg_op <> 'DELETE' then to_jsonb(new) end,
          case when tg_op <> 'INSERT' then to_jsonb(old) end)
  returning id into change_id;
  perform pg_notify('corvel_realtime', change_id::text);
  return null;
end $$;

-- Attaches the capture trigger to every published table and removes it from the others.
create or replace function corvel_realtime.sync() returns void
language plpgsql security definer set search_path = pg_catalog as $$
declare
  t record;
begin
  for t in
    select c.oid::regclass as rel from pg_trigger g join pg_class c on c.oid = g.tgrelid
    where g.tgname = 'corvel_realtime_capture'
      and not exists (select 1 from pg_publication_tables p join pg_namespace n on n.nspname = p.schemaname
                      where p.pubname = 'supabase_realtime' and p.tablename = c.relname and n.oid = c.relnamespace)
  loop
    execute format('drop trigger corvel_realtime_capture on %s', t.rel);
  end loop;
  for t in
    select format('%I.%I', p.schemaname, p.tablename)::regclass as rel from pg_publication_tables p
    where p.pubname = 'supabase_realtime'
      and not exists (select 1 from pg_trigger g where g.tgname = 'corvel_realtime_capture'
                      and g.tgrelid = format('%I.%I', p.schemaname, p.tablename)::regclass)
  loop
    execute format('create trigger corvel_realtime_capture after insert or update or delete on %s '
                   'for each row execute function corvel_realtime.capture()', t.rel);
  end loop;
end $$;
