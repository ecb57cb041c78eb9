-- Image buckets: public read; uploads only by signed-in users, only into the folder named by
-- their own user id, images only, at most 4 MiB.
insert into storage.buckets (id, name, public, file_size_limit, allowed_mime_types)
values ('avatars', 'avatars', true, 4194304, array['image/*']),
       ('profile-banners', 'profile-banners', true, 4194304, array['image/*']),
       ('server-icons', 'server-icons', true, 4194304, array['image/*']),
       ('server-banners', 'server-banners', true, 4194304, array['image/*'])
on conflict (id) do update set public = excluded.public, file_size_limit = excluded.file_size_limit,
  allowed_mime_types = excluded.allowed_mime_types;

create policy corvel_images_read on storage.objects for select
  using (bucket_id in ('avatars', 'profile-banners', 'server-icons', 'server-banners'));
create policy corvel_images_upload on storage.objects for insert to authenticated
  with check (bucket_id in ('avatars', 'profile-banners', 'server-icons', 'server-banners')
              and (storage.foldername(name))[1] = auth.uid()::text);
create policy corvel_images_overwrite on storage.objects for update to authenticated
  using (bucket_id in ('avatars', 'profile-banners', 'server-icons', 'server-banners')
         and (storage.foldername(name))[1] = auth.uid()::text)
  with check ((storage.foldername(name))[1] = auth.uid()::text);
