import { visibleLength } from '../frame/text';

export const maxNickname = 12;
// The about text, wherever it is edited.
export const maxAbout = 200;

// The nickname rule of every nickname input: 1 to 12 characters after trimming, counted as
// people see them. Yields which rule failed, or null.
export function checkNickname(raw: string): 'blank' | 'long' | null {
  const nick = raw.trim();
  if (!nick) return 'blank';
  if (visibleLength(nick) > maxNickname) return 'long';
  return null;
}
