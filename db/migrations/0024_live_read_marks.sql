-- Read marks reach live subscribers, so a conversation read on one device stops counting as
-- unread on the others at once. Rows are offered under channel_members_read, as a read would.
alter table public.channel_members replica identity full;

do $$
begin
  if exists (select 1 from pg_publication where pubname = 'supabase_realtime') then
    alter publication supabase_realtime add table public.channel_members;
  end if;
end $$;
