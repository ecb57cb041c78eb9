-- Each captured change remembers its transaction, so the reader can tell changes that may
-- still be joined by others with smaller ids (their transaction, or an older one, is still
-- running) from those that are final.
alter table corvel_realtime.changes add column if not exists xid xid8 not null default pg_current_xact_id();
create index if not exists changes_xid_idx on corvel_realtime.changes (xid);
