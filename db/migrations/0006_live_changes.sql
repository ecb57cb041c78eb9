-- Tables whose changes reach live subscribers. Deletions carry the old row's id, so the
-- whole old row is kept in the change record.
alter table public.notifications replica identity full;
alter table public.messages replica identity full;
alter table public.channels replica identity full;
alter table public.channel_categories replica identity full;

do $$
begin
  if exists (select 1 from pg_publication where pubname = 'supabase_realtime') then
    alter publication supabase_realtime add table public.notifications, public.messages,
      public.channels, public.channel_categories;
  end if;
end $$;
