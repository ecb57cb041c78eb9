// Backend records store a chosen default image as its path, so these paths are permanent.
export const fallbackAvatar = '/defaults/avatars/1.png';
