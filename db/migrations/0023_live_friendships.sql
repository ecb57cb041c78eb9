-- Friendships reach live subscribers, so the sender of a request hears at once that it was
-- accepted. Both sides may read a row (friendships_read), and the check runs as the receiver.
alter table public.friendships replica identity full;

do $$
begin
  if exists (select 1 from pg_publication where pubname = 'supabase_realtime') then
    alter publication supabase_realtime add table public.friendships;
  end if;
end $$;
