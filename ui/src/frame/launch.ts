// The page address's fragment and query, copied once at load before anything rewrites them.
// Only the link-landing screen reads this copy.
export const launchUrlParts = { hash: window.location.hash, search: window.location.search };

export function launchParam(name: string): string | null {
  const fromHash = new URLSearchParams(launchUrlParts.hash.replace(/^#/, '')).get(name);
  return fromHash ?? new URLSearchParams(launchUrlParts.search).get(name);
}
