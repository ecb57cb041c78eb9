-- A deletion is sent to those who could read the old row, but the rows that let them read it
-- may go in the same transaction (deleting a server takes its memberships, channels and
-- messages). Deletions of tables outside the publication are kept here for a while, so the
-- check can put back everything its transaction removed.
create table if not exists corvel_realtime.deletions (
  xid xid8 not null default pg_current_xact_id(),
  table_name text not null,
  old_row jsonb not null,
  deleted_at timestamptz not null default now()
);
create index if not exists deletions_xid_idx on corvel_realtime.deletions (xid);

create or replace function corvel_realtime.keep_deleted() returns trigger
language plpgsql security definer set search_path = pg_catalog as $$
begin
  insert into corvel_realtime.deletions (table_name, old_row) select tg_table_name, to_jsonb(o) from old_rows o;
  return null;
end $$;

-- Published tables get the change capture; the other tables of schema public keep their deletions.
create or replace function corvel_realtime.sync() returns void
language plpgsql security definer set search_path = pg_catalog as $$
declare
  t record;
begin
  for t in
    select c.oid::regclass as rel, g.tgname from pg_trigger g join pg_class c on c.oid = g.tgrelid
    where g.tgname in ('corvel_realtime_capture', 'corvel_realtime_context')
      and (g.tgname = 'corvel_realtime_capture') <> exists (
        select 1 from pg_publication_tables p join pg_namespace n on n.nspname = p.schemaname
        where p.pubname = 'supabase_realtime' and p.tablename = c.relname and n.oid = c.relnamespace)
  loop
    execute format('drop trigger %I on %s', t.tgname, t.rel);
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
  for t in
    select c.oid::regclass as rel from pg_class c join pg_namespace n on n.oid = c.relnamespace
    where n.nspname = 'public' and c.relkind = 'r'
      and not exists (select 1 from pg_publication_tables p
                      where p.pubname = 'supabase_realtime' and p.schemaname = 'public' and p.tablename = c.relname)
      and not exists (select 1 from pg_trigger g where g.tgname = 'corvel_realtime_context' and g.tgrelid = c.oid)
  loop
    execute format('create trigger corvel_realtime_context after delete on %s referencing old table as old_rows '
                   'for each statement execute function corvel_realtime.keep_deleted()', t.rel);
  end loop;
end $$;

-- Puts back, for a check that is rolled back, what transaction `_xid` deleted from the tables
-- a read rule may look at: every unpublished table, and the published tables `_table` refers
-- to (a message's channel). Children of `_table` are left out; there may be many.
create or replace function corvel_realtime.restore_context(_xid xid8, _table text) returns void
language plpgsql set search_path = pg_catalog as $$
declare
  t record;
begin
  for t in
    with recursive parents(rel) as (
      select format('public.%I', _table)::regclass::oid
      union
      select f.confrelid from pg_constraint f join parents p on f.conrelid = p.rel where f.contype = 'f')
    select d.table_name, jsonb_agg(d.old_row) as old_rows from (
      select table_name, old_row from corvel_realtime.deletions where xid = _xid
      union all
      select c.table_name, c.old_row from corvel_realtime.changes c
      where c.xid = _xid and c.op = 'DELETE' and c.schema_name = 'public' and c.table_name <> _table
        and format('public.%I', c.table_name)::regclass::oid in (select rel from parents)) d
    group by d.table_name
  loop
    execute format('insert into public.%I select * from jsonb_populate_recordset(null::public.%I, $1) on conflict do nothing',
                   t.table_name, t.table_name) using t.old_rows;
  end loop;
end $$;
revoke all on function corvel_realtime.restore_context(xid8, text) from public;
