// Images bundled with the page (content-hashed by the build).
export { default as backgroundTile } from '../assets/tile.png';
export { default as defaultBanner } from '../assets/profile-banner.png';
export { default as productIcon } from '../assets/corvel-icon.png';

// Backend records store a chosen default image as its path, so these paths are permanent.
export const fallbackAvatar = '/defaults/avatars/1.png';
