import { useEffect } from 'react';
import { useNavigate } from 'react-router-dom';
import { call, onUpdate } from '../bridge/bridge';

// The page address's fragment and query, copied once at load before anything rewrites them, and
// replaced when a link comes back to the running app through the system browser. Only the
// link-landing screen reads this copy.
export const launchUrlParts = { hash: window.location.hash, search: window.location.search };

export function launchParam(name: string): string | null {
  const fromHash = new URLSearchParams(launchUrlParts.hash.replace(/^#/, '')).get(name);
  return fromHash ?? new URLSearchParams(launchUrlParts.search).get(name);
}

// Tokens a link brought (confirmation, recovery, external sign-in) go to the core; true when
// there were any.
export function takeLinkSession(): boolean {
  if (!/(^|[#&])access_token=/.test(launchUrlParts.hash)) return false;
  call('takeSessionFromUrl', { fragment: launchUrlParts.hash }).catch(() => undefined);
  return true;
}

// A link opened in the system browser while the app runs: continue on the callback screen, as if
// the app had been opened with that address.
export function LinkHandoff() {
  const navigate = useNavigate();
  useEffect(
    () =>
      onUpdate((u) => {
        if (u['@type'] !== 'updateLinkOpened') return;
        launchUrlParts.hash = u.hash;
        launchUrlParts.search = u.search;
        takeLinkSession();
        navigate('/auth/callback', { state: { handoff: true } });
      }),
    [navigate],
  );
  return null;
}
