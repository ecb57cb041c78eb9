// The four presence statuses, their colours and their two label sets. Anything else is shown
// as "offline". Which status others see is decided by the core (`displayStatus` of a record).
export const statuses = ['online', 'sleeping', 'dnd', 'offline'] as const;
export type Status = (typeof statuses)[number];

export const knownStatus = (s: string | null | undefined): Status =>
  (statuses as readonly string[]).includes(s ?? '') ? (s as Status) : 'offline';

const colours: Record<Status, string> = {
  online: 'var(--color-green-500)',
  sleeping: 'var(--color-blue-500)',
  dnd: 'var(--color-red-500)',
  offline: 'var(--color-gray-500)',
};
export const statusColour = (s: string | null | undefined) => colours[knownStatus(s)];

// The home dashboard says "Uyuyor"; the profile screen and the badge say "Uykuda".
export const homeLabels: Record<Status, string> = {
  online: 'Çevrimiçi',
  sleeping: 'Uyuyor',
  dnd: 'Rahatsız Etmeyin',
  offline: 'Çevrimdışı',
};
export const profileLabels: Record<Status, string> = { ...homeLabels, sleeping: 'Uykuda' };
