// Characters as people count them: an emoji built of several code points is one.
const segmenter = 'Segmenter' in Intl ? new Intl.Segmenter(undefined, { granularity: 'grapheme' }) : null;

export function visibleLength(s: string): number {
  return segmenter ? [...segmenter.segment(s)].length : [...s].length;
}

// The first `max` characters as people count them.
export function clipVisible(s: string, max: number): string {
  if (!segmenter) return [...s].slice(0, max).join('');
  let out = '';
  let n = 0;
  for (const { segment } of segmenter.segment(s)) {
    if (n++ === max) break;
    out += segment;
  }
  return out;
}
