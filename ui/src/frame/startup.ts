// What the first screen needs, asked of the core as soon as the script runs and before React draws
// anything. In the desktop window the core shares its thread with the engine, and every frame
// painted there (a spinner, an empty guard, a skeleton) holds the core's answers back; asked one
// render after another, the session, the guard's decision and Home's reads cost a frame each.
// The first render takes what has come. Each answer is stamped with the session's version (how
// many session answers and updates have arrived): one taken after the session changed is asked
// again by its screen instead.
import { call, onUpdate, type Result } from '../bridge/bridge';
import type { UpdateSession } from '../bridge/api.gen';
import { readHome, type HomeData } from '../profiles/homeLoad';

type Decision = Result<'requireAuth'>;
type SessionMessage = Result<'getSession'> | UpdateSession;

let version = 0;
let session: SessionMessage | undefined;
let decision: { path: string; value: Decision; version: number } | undefined;
let homeReads: { value: HomeData; version: number } | undefined;
let homeTaken = false;
let rendered = false; // past the first render, late reads would only repeat the screens' own

const isHomePath = (path: string) => /^\/(home\/?)?$/i.test(path);

/** Resolves once the first screen's answers are in (never rejects); nothing is asked twice. */
export function startEarly(path: string): Promise<void> {
  let ready!: () => void;
  const settled = new Promise<void>((r) => (ready = r));
  const record = (s: SessionMessage) => {
    version++;
    session = s;
    if (!s.loading) ready();
  };
  onUpdate((u) => {
    if (u['@type'] === 'updateSession') record(u);
  });
  // A transport failure leaves the session unknown: the screens then ask for themselves.
  call('getSession', {}).then(record, () => ready());
  return settled.then(async () => {
    if (rendered || !session || session.loading) return;
    const at = version;
    // Home's reads only when Home will show: signed in, profile finished, no recovery pending.
    const home = session.userData?.nickName && !session.passwordRecovery && isHomePath(path);
    await Promise.all([
      call('requireAuth', { path, requireProfile: true }).then(
        (value) => void (decision = { path, value, version }),
        () => undefined,
      ),
      home ? readHome().then((value) => void (homeReads = { value, version: at }), () => undefined) : undefined,
    ]);
  });
}

/** The first render is under way: whatever comes later is for the screens to ask. */
export function startRendering() {
  rendered = true;
}

/** The newest session the page has been told of, and its version; none before startEarly. */
export function earlySession(): { value: SessionMessage; version: number } | undefined {
  return session && { value: session, version };
}

/** The guard's decision for this path, if nothing changed the session since it was made. */
export function earlyDecision(path: string, requireProfile: boolean): Decision | undefined {
  if (!requireProfile || !decision || decision.path !== path || decision.version !== version) return undefined;
  return decision.value;
}

/** Home's reads for the first Home drawn, if the session is still the one they were read for. */
export function earlyHome(): HomeData | undefined {
  if (homeTaken || !homeReads || homeReads.version !== version) return undefined;
  return homeReads.value;
}

/** Whether these reads are still for the session as it is now. */
export const earlyHomeFresh = (data: HomeData) => homeReads?.value === data && homeReads.version === version;

/** The first Home is on screen: a later one reads afresh. */
export function earlyHomeShown() {
  homeTaken = true;
}
