// The packaged default images, addressed by path (records store the path itself).
export const defaultImages = (folder: string, count: number) =>
  Array.from({ length: count }, (_, i) => `/defaults/${folder}/${i}.png`);

export const defaultAvatars = defaultImages('avatars', 8);
export const defaultProfileBanners = defaultImages('profile-banners', 6);
