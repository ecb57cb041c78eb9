// The server page's screen area: the watched screen or the own preview above the conversation,
// resizable from its bottom edge, and a bar that offers to expand it while a screen is shared.
// Collapsed, the area closes but keeps its video playing: a watched screen's sound goes on.
import { useEffect, useRef, useState } from 'react';
import type { PointerEvent as ReactPointerEvent } from 'react';
import { useLocation } from 'react-router-dom';
import { ChevronUp, Eye, Monitor, MonitorOff } from 'lucide-react';
import { setVoiceFlags, voiceCall } from './actions';
import { useVoice } from './VoiceProvider';
import { voiceLayout } from './voiceView';
import './voice.css';

/** A media stream in a video element; the own screen plays muted. */
export function StreamVideo({ stream, muted }: { stream: MediaStream; muted: boolean }) {
  const ref = useRef<HTMLVideoElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    // React sets `muted` only as the first attribute; later changes need the property.
    el.muted = muted;
    if (el.srcObject !== stream) el.srcObject = stream;
    el.play().catch((err) => console.debug('Video play error:', err));
  }, [stream, muted]);
  return <video ref={ref} className="voice-video" autoPlay playsInline muted={muted} data-own={muted} />;
}

export interface ScreenTheaterProps {
  stream: MediaStream;
  isOwn: boolean;
  label: string;
  height: number;
  setHeight: (height: number) => void;
  stopWatching: () => void;
  collapse: () => void;
  /** Told when a resize starts and ends (the theater itself never animates meanwhile). */
  setResizing?: (resizing: boolean) => void;
  /** Collapsed, the area takes no room but its video stays mounted and playing. */
  expanded: boolean;
}

export function ScreenTheater({ stream, isOwn, label, height, setHeight, stopWatching, collapse, setResizing, expanded }: ScreenTheaterProps) {
  const [resizing, setLocalResizing] = useState(false);
  // Drawn closed first, so opening animates too.
  const [drawn, setDrawn] = useState(false);
  const endResize = useRef<(() => void) | null>(null);
  useEffect(() => {
    const frame = requestAnimationFrame(() => setDrawn(true));
    return () => {
      cancelAnimationFrame(frame);
      endResize.current?.();
    };
  }, []);
  const open = drawn && expanded;

  function startResize(e: ReactPointerEvent<HTMLDivElement>) {
    if (e.button !== 0) return;
    e.preventDefault();
    const start = { y: e.clientY, height };
    const move = (ev: PointerEvent) => setHeight(Math.min(Math.max(start.height + ev.clientY - start.y, 160), 0.8 * window.innerHeight));
    const end = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', end);
      window.removeEventListener('pointercancel', end);
      document.documentElement.classList.remove('voice-dragging');
      endResize.current = null;
      setLocalResizing(false);
      setResizing?.(false);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', end);
    window.addEventListener('pointercancel', end);
    document.documentElement.classList.add('voice-dragging');
    endResize.current = end;
    setLocalResizing(true);
    setResizing?.(true);
  }

  return (
    <section
      className="voice-theater"
      data-testid="voice-theater"
      data-expanded={open}
      data-resizing={resizing}
      aria-hidden={!open}
      style={{ height: open ? height : 0 }}
    >
      <div className="voice-theater-inner" style={{ height }}>
        <StreamVideo stream={stream} muted={isOwn} />
        <div className="voice-theater-label">
          {isOwn ? <Monitor size={14} /> : <Eye size={14} />}
          <span dir="auto">{label}</span>
        </div>
        <div className="voice-theater-actions">
          <button type="button" className="voice-icon-button" title="Ekranı Gizle" aria-label="Ekranı Gizle" onClick={collapse}>
            <ChevronUp size={18} />
          </button>
          {!isOwn && (
            <button type="button" className="voice-icon-button" title="İzlemeyi durdur" aria-label="İzlemeyi durdur" onClick={stopWatching}>
              <MonitorOff size={18} />
            </button>
          )}
        </div>
        <div className="voice-theater-grab" aria-hidden="true" />
        <div
          className="voice-theater-resize"
          role="separator"
          aria-orientation="horizontal"
          title="Boyutlandır (yukarı-aşağı çek)"
          aria-label="Boyutlandır (yukarı-aşağı çek)"
          onPointerDown={startResize}
        />
      </div>
    </section>
  );
}

/**
 * The screen area as the server page places it, across its content column above the
 * conversation: the theater while the session (docked, not detached) shows a stream, and the
 * bar that brings it back while a screen is shared and the theater is closed.
 */
export function ServerScreenArea() {
  const { state, streams } = useVoice();
  const { pathname } = useLocation();
  const [height, setHeight] = useState(300);
  if (!state) return null;
  const layout = voiceLayout(state, streams, pathname);
  if (!layout.active || state.isDetached) return null;
  const { shownStream } = layout;
  const expanded = state.isTheaterExpanded && shownStream !== null;
  return (
    <>
      {shownStream && (
        <ScreenTheater
          stream={shownStream}
          isOwn={layout.ownShown}
          label={layout.theaterLabel}
          height={height}
          setHeight={setHeight}
          stopWatching={() => voiceCall('stopWatching', {})}
          collapse={() => setVoiceFlags({ isTheaterExpanded: false })}
          expanded={state.isTheaterExpanded}
        />
      )}
      {!expanded && layout.someShared && (
        <div className="voice-screen-bar" data-testid="voice-screen-bar">
          <Monitor size={16} className="voice-pulse" />
          <span>{!shownStream && state.isScreenSharing ? 'Ekran önizlemesi kapalı' : 'Yayını izlemek için genişletin'}</span>
          <button
            type="button"
            className="voice-show-button"
            onClick={() => {
              setVoiceFlags({ isTheaterExpanded: true });
              if (state.isScreenSharing && !state.showSelfPreview) voiceCall('toggleSelfPreview', {});
            }}
          >
            <Eye size={14} />
            {' Göster'}
          </button>
        </div>
      )}
    </>
  );
}
