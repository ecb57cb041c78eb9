import { createContext, useContext, useEffect, useRef, useState } from 'react';
import type { ReactNode } from 'react';
import toast from 'react-hot-toast';
import { listen } from '../bridge/listen';
import type { VoiceState } from '../bridge/api.gen';
import { useSession } from '../frame/session';
import { MediaEngine } from './media/engine';
import type { MediaStreams } from './media/engine';

export interface VoiceView {
  /** The core's voice session, as last reported (null before the first report). */
  state: VoiceState | null;
  /** The own captured screen and the watched member's screen. */
  streams: MediaStreams;
}

const noStreams: MediaStreams = { screen: null, watched: null };
const VoiceContext = createContext<VoiceView>({ state: null, streams: noStreams });

export function useVoice(): VoiceView {
  return useContext(VoiceContext);
}

// The voice session lives around the whole frame so a call outlives every change of screen.
// While signed in, this page is the core's media engine: it carries out the core's commands.
export function VoiceProvider({ children }: { children: ReactNode }) {
  const { currentUser } = useSession();
  const signedIn = Boolean(currentUser);
  const [state, setState] = useState<VoiceState | null>(null);
  const [streams, setStreams] = useState<MediaStreams>(noStreams);
  const shownNotice = useRef<number | null>(null);

  useEffect(() => {
    if (!signedIn) return;
    const engine = new MediaEngine(undefined, setStreams);
    shownNotice.current = null;
    const stopState = listen('listenVoice', {}, 'updateVoice', (u) => {
      // A session that ended on its own says why, once; the first report only sets the mark.
      const notice = u.state.notice as { id: number; text: string } | undefined;
      if (notice && shownNotice.current !== null && notice.id !== shownNotice.current) toast.error(notice.text);
      shownNotice.current = notice?.id ?? 0;
      setState(u.state);
    }, undefined, (err) =>
      console.warn('listenVoice:', err),
    );
    const stopMedia = listen(
      'attachVoiceMedia',
      {},
      'updateVoiceMedia',
      (u) => engine.enqueue(u.commands as Record<string, unknown>[]),
      undefined,
      (err) => console.warn('attachVoiceMedia:', err),
    );
    return () => {
      stopMedia();
      stopState();
      engine.dispose();
      setState(null);
      setStreams(noStreams);
    };
  }, [signedIn]);

  return (
    <VoiceContext.Provider value={{ state, streams }}>
      {children}
      <ScreenSink kind="screen" stream={streams.screen} />
      <ScreenSink kind="watched" stream={streams.watched} />
    </VoiceContext.Provider>
  );
}

// Screens are held in a video element that plays out of sight until a viewer draws them, so
// their picture size is known (and readable: `video[data-voice-screen]`).
function ScreenSink({ kind, stream }: { kind: string; stream: MediaStream | null }) {
  const ref = useRef<HTMLVideoElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.srcObject = stream;
    if (stream) el.play().catch(() => undefined);
  }, [stream]);
  if (!stream) return null;
  return (
    <video
      ref={ref}
      data-voice-screen={kind}
      autoPlay
      muted
      playsInline
      aria-hidden="true"
      style={{ position: 'fixed', left: -10, top: -10, width: 1, height: 1, opacity: 0, pointerEvents: 'none' }}
    />
  );
}
