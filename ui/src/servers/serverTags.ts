// The tag field's rule, kept pure so both server forms can share it with their own wording.
export const maxTags = 8;
export const maxTagLength = 24;

export type TagStep =
  | { kind: 'none' }
  | { kind: 'tooLong' }
  | { kind: 'duplicate' }
  | { kind: 'full' }
  | { kind: 'added'; tags: string[] };

/** What entering `input` does to `tags`; length counts characters as people see them. */
export function enterTag(tags: string[], input: string): TagStep {
  const tag = input.trim().toLowerCase();
  if (tag === '') return { kind: 'none' };
  if ([...tag].length > maxTagLength) return { kind: 'tooLong' };
  if (tags.includes(tag)) return { kind: 'duplicate' };
  if (tags.length >= maxTags) return { kind: 'full' };
  return { kind: 'added', tags: [...tags, tag] };
}
