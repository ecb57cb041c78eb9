// The call panel: one at the root beside the frame, shown while a session is active or
// connecting. On a server page it sits docked in the channel column unless detached; elsewhere
// it floats at the bottom centre, can be dragged and dropped into the docking zone, and shows
// the watched screen or the own preview in a resizable box.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import type { PointerEvent as ReactPointerEvent, ReactNode, RefObject } from 'react';
import { createPortal } from 'react-dom';
import { useLocation, useNavigate } from 'react-router-dom';
import {
  Eye, EyeOff, Headphones, LoaderCircle, LogOut, Mic, MicOff, Monitor, MonitorOff, MoveDiagonal2, PanelLeftClose,
  PanelLeftOpen, PhoneOff, ScreenShare, ScreenShareOff, Settings, Users, Volume2, VolumeX,
} from 'lucide-react';
import type { VoiceState } from '../bridge/api.gen';
import { fallbackAvatar } from '../frame/images';
import { useSession } from '../frame/session';
import { setVoiceFlags, voiceCall } from './actions';
import { dockRectOf, overDock, useDockElement } from './dock';
import { StreamVideo } from './ScreenTheater';
import { useVoice } from './VoiceProvider';
import { volumeOf, voiceLayout } from './voiceView';
import type { Participant, VoiceLayout } from './voiceView';
import './voice.css';

const BOX = { width: 560, height: 315 };
const ELASTICITY = 0.05;
// A press that moves less than this is a click, not a drag (and no drop).
const DRAG_START = 4;
// Presses here act on the control instead of moving the panel.
const NOT_DRAGGABLE = 'button, input, select, textarea, [role="slider"], .voice-popup';
const POPUP_WIDTH = 300;

const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), Math.max(lo, hi));
const elastic = (v: number, lo: number, hi: number) => (v < lo ? lo + (v - lo) * ELASTICITY : v > hi ? hi + (v - hi) * ELASTICITY : v);
// The video box's size within what the window allows.
function fitBox(b: typeof BOX): typeof BOX {
  const width = clamp(b.width, 280, Math.round(0.9 * window.innerWidth));
  const height = clamp(b.height, 160, Math.round(0.8 * window.innerHeight));
  return width === b.width && height === b.height ? b : { width, height };
}

interface Gesture {
  move: (e: PointerEvent) => void;
  up: (e: PointerEvent) => void;
  /** Ended without a release: the panel went, or the release was never seen. */
  cancel: () => void;
}

export function VoicePanel() {
  const { state, streams } = useVoice();
  const { pathname } = useLocation();
  if (!state) return null;
  const layout = voiceLayout(state, streams, pathname);
  if (!layout.active && !layout.connecting) return null;
  return <Panel state={state} layout={layout} />;
}

function Panel({ state, layout }: { state: VoiceState; layout: VoiceLayout }) {
  const dockElement = useDockElement();
  const [popupOpen, setPopupOpen] = useState(false);
  const [offset, setOffset] = useState({ x: 0, y: 0 });
  const [box, setBox] = useState(BOX);
  const panelRef = useRef<HTMLDivElement>(null);
  const participantsButton = useRef<HTMLButtonElement>(null);
  const endGesture = useRef<(() => void) | null>(null);
  const { docked, onServerPage, shownStream } = layout;
  const boxShown = !docked && shownStream !== null;

  // Whatever the drag code reads mid-gesture is the latest, not what it was at the press.
  const latest = useRef({ onServerPage, showSidebar: state.showSidebar, dockElement, box, offset });
  latest.current = { onServerPage, showSidebar: state.showSidebar, dockElement, box, offset };

  // A docked panel whose column goes away floats.
  useEffect(() => {
    if (docked && !state.showSidebar) setVoiceFlags({ isDetached: true });
  }, [docked, state.showSidebar]);

  // Floating again, docking, or the video box coming or going: back to the bottom centre.
  useLayoutEffect(() => {
    setOffset({ x: 0, y: 0 });
    if (boxShown) setBox(BOX);
  }, [docked, boxShown]);

  // A gesture cut short by the panel going or docking ends as cancelled.
  useEffect(() => () => endGesture.current?.(), [docked]);

  // Back inside the window, unless a gesture is moving it: after a drop, a resize of the window
  // or of the panel (its box, its buttons).
  const keepInside = useCallback(() => {
    const el = panelRef.current;
    if (!el || endGesture.current) return;
    const r = el.getBoundingClientRect();
    const w = window.innerWidth;
    const h = window.innerHeight;
    const dx = r.left < 0 || r.width > w ? -r.left : Math.min(0, w - r.right);
    const dy = r.top < 0 || r.height > h ? -r.top : Math.min(0, h - r.bottom);
    if (dx || dy) setOffset((o) => ({ x: o.x + dx, y: o.y + dy }));
  }, []);

  useEffect(() => {
    const el = panelRef.current;
    if (docked || !el) return;
    const onResize = () => {
      setBox(fitBox);
      keepInside();
    };
    const sized = new ResizeObserver(() => keepInside());
    sized.observe(el);
    window.addEventListener('resize', onResize);
    return () => {
      sized.disconnect();
      window.removeEventListener('resize', onResize);
    };
  }, [docked, keepInside]);

  // One pointer gesture at a time, followed on the window so it survives leaving the panel. A
  // release let go outside the window never comes: the first sign of it (a move with no button
  // held, a cancelled or uncaptured pointer, the window losing focus) cancels, so the next click
  // is not taken for the drop.
  function follow(press: PointerEvent, g: Gesture) {
    endGesture.current?.();
    const pointer = press.pointerId;
    const stop = () => {
      window.removeEventListener('pointermove', onMove);
      window.removeEventListener('pointerup', onUp);
      window.removeEventListener('pointercancel', onCancel);
      window.removeEventListener('lostpointercapture', onCancel);
      window.removeEventListener('blur', lost);
      document.documentElement.classList.remove('voice-dragging');
      endGesture.current = null;
    };
    const lost = () => {
      stop();
      g.cancel();
    };
    const onMove = (e: PointerEvent) => {
      if (e.pointerId !== pointer) return;
      if (e.buttons === 0) return lost();
      g.move(e);
    };
    const onUp = (e: PointerEvent) => {
      if (e.pointerId !== pointer) return;
      stop();
      g.up(e);
    };
    const onCancel = (e: PointerEvent) => {
      if (e.pointerId === pointer) lost();
    };
    window.addEventListener('pointermove', onMove);
    window.addEventListener('pointerup', onUp);
    window.addEventListener('pointercancel', onCancel);
    window.addEventListener('lostpointercapture', onCancel);
    window.addEventListener('blur', lost);
    document.documentElement.classList.add('voice-dragging');
    endGesture.current = lost;
  }

  const place = (x: number) =>
    overDock(x, {
      onServerPage: latest.current.onServerPage,
      sidebarShown: latest.current.showSidebar,
      dockRect: dockRectOf(latest.current.dockElement),
    });

  function startDrag(e: ReactPointerEvent<HTMLDivElement>) {
    if (e.button !== 0 || (e.target as Element).closest(NOT_DRAGGABLE) || !panelRef.current) return;
    const rect = panelRef.current.getBoundingClientRect();
    const { x: ox, y: oy } = latest.current.offset;
    const start = { px: e.clientX, py: e.clientY };
    // Offsets that keep the panel inside the window.
    const lo = { x: ox - rect.left, y: oy - rect.top };
    const hi = { x: ox + window.innerWidth - rect.right, y: oy + window.innerHeight - rect.bottom };
    const settle = () => setOffset((o) => ({ x: clamp(o.x, lo.x, hi.x), y: clamp(o.y, lo.y, hi.y) }));
    let moved = false;
    let over = false;
    follow(e.nativeEvent, {
      move: (ev) => {
        if (!moved && Math.hypot(ev.clientX - start.px, ev.clientY - start.py) < DRAG_START) return;
        moved = true;
        setOffset({ x: elastic(ox + ev.clientX - start.px, lo.x, hi.x), y: elastic(oy + ev.clientY - start.py, lo.y, hi.y) });
        const now = place(ev.clientX);
        if (now !== over) setVoiceFlags({ isDragOverSidebar: (over = now) });
      },
      up: (ev) => {
        if (!moved) return;
        settle();
        if (place(ev.clientX)) setVoiceFlags({ isDetached: false, isDragOverSidebar: false });
        else if (over) setVoiceFlags({ isDragOverSidebar: false });
      },
      cancel: () => {
        if (moved) settle();
        if (over) setVoiceFlags({ isDragOverSidebar: false });
      },
    });
  }

  // The box grows towards the top left; its bottom right corner stays where it is.
  function startResize(e: ReactPointerEvent<HTMLButtonElement>) {
    if (e.button !== 0) return;
    e.preventDefault();
    const start = { x: e.clientX, y: e.clientY, ...latest.current.box, offsetX: latest.current.offset.x };
    follow(e.nativeEvent, {
      move: (ev) => {
        const width = clamp(start.width + (start.x - ev.clientX), 280, Math.round(0.9 * window.innerWidth));
        const height = clamp(start.height + (start.y - ev.clientY), 160, Math.round(0.8 * window.innerHeight));
        setBox({ width, height });
        setOffset((o) => ({ ...o, x: start.offsetX - (width - start.width) / 2 }));
      },
      up: keepInside,
      cancel: keepInside,
    });
  }

  const closePopup = useCallback(() => setPopupOpen(false), []);
  const popup = popupOpen && (
    <ParticipantsPopup state={state} layout={layout} anchor={participantsButton} close={closePopup} placement={[offset.x, offset.y, box.width, box.height, docked, boxShown, layout.count, layout.someShared, layout.watching, state.isScreenSharing].join()} />
  );
  const participants = (
    <ParticipantsButton
      buttonRef={participantsButton}
      count={layout.count}
      someShared={!docked && layout.someShared}
      open={popupOpen}
      toggle={() => setPopupOpen((o) => !o)}
    />
  );

  if (docked) {
    const panel = (
      <div className="voice-panel voice-panel--docked" data-testid="voice-panel" data-layout="docked" data-fixed={!dockElement}>
        <div className="voice-docked-row">
          <Status state={state} layout={layout} small />
          {participants}
          <button type="button" className="voice-icon-button" title="Kenar çubuğundan çıkar" aria-label="Kenar çubuğundan çıkar" onClick={() => setVoiceFlags({ isDetached: true })}>
            <PanelLeftOpen size={16} />
          </button>
        </div>
        <div className="voice-docked-actions">
          <button
            type="button"
            className="voice-labelled-button"
            data-on={state.isScreenSharing}
            title={state.isScreenSharing ? 'Paylaşımı durdur' : 'Ekran paylaş'}
            disabled={!layout.active}
            onClick={() => voiceCall(state.isScreenSharing ? 'stopScreenShare' : 'startScreenShare', {})}
          >
            {state.isScreenSharing ? <ScreenShareOff size={15} /> : <ScreenShare size={15} />}
            <span>Paylaş</span>
          </button>
          <button
            type="button"
            className="voice-labelled-button"
            data-tone={state.muted ? 'red' : undefined}
            title={state.muted ? 'Sesi aç' : 'Sustur'}
            disabled={!layout.active}
            onClick={() => voiceCall('toggleMute', {})}
          >
            {state.muted ? <MicOff size={15} /> : <Mic size={15} />}
            <span>{state.muted ? 'Aç' : 'Sustur'}</span>
          </button>
          <button type="button" className="voice-labelled-button" data-tone="red" title="Ayrıl" onClick={() => voiceCall('leaveVoice', {})}>
            <LogOut size={15} />
            <span>Ayrıl</span>
          </button>
        </div>
        {popup}
      </div>
    );
    return dockElement ? createPortal(panel, dockElement) : panel;
  }

  return (
    <div
      ref={panelRef}
      className="voice-panel voice-panel--floating"
      data-testid="voice-panel"
      data-layout="floating"
      style={{ transform: `translate(calc(-50% + ${offset.x}px), ${offset.y}px)` }}
      onPointerDown={startDrag}
    >
      {boxShown && shownStream && (
        <div className="voice-video-box" data-testid="voice-video-box" style={{ width: box.width, height: box.height }}>
          <StreamVideo stream={shownStream} muted={layout.ownShown} />
          <div className="voice-video-label">
            {layout.ownShown ? <Monitor size={14} /> : <Eye size={14} />}
            <span dir="auto">{layout.videoLabel}</span>
          </div>
          <button
            type="button"
            className="voice-resize-handle"
            title="Boyutlandır (sol üstten çek)"
            aria-label="Boyutlandır (sol üstten çek)"
            onPointerDown={startResize}
          >
            <MoveDiagonal2 size={14} />
          </button>
        </div>
      )}
      <div className="voice-row">
        {onServerPage && state.showSidebar && (
          <button type="button" className="voice-icon-button" title="Kenar çubuğuna sabitle" aria-label="Kenar çubuğuna sabitle" onClick={() => setVoiceFlags({ isDetached: false })}>
            <PanelLeftClose size={18} />
          </button>
        )}
        <Status state={state} layout={layout} />
        {participants}
        <IconButton
          label={state.isScreenSharing ? 'Paylaşımı durdur' : 'Ekran paylaş'}
          on={state.isScreenSharing}
          disabled={!layout.active}
          onClick={() => voiceCall(state.isScreenSharing ? 'stopScreenShare' : 'startScreenShare', {})}
        >
          {state.isScreenSharing ? <ScreenShareOff size={18} /> : <ScreenShare size={18} />}
        </IconButton>
        {state.isScreenSharing && !layout.watching && (
          <IconButton label={state.showSelfPreview ? 'Önizlemeyi gizle' : 'Önizlemeyi göster'} onClick={() => voiceCall('toggleSelfPreview', {})}>
            {state.showSelfPreview ? <EyeOff size={18} /> : <Eye size={18} />}
          </IconButton>
        )}
        {layout.watching && (
          <IconButton label="İzlemeyi durdur" onClick={() => voiceCall('stopWatching', {})}>
            <MonitorOff size={18} />
          </IconButton>
        )}
        <IconButton label={state.muted ? 'Sesi aç' : 'Sustur'} tone={state.muted ? 'red' : undefined} disabled={!layout.active} onClick={() => voiceCall('toggleMute', {})}>
          {state.muted ? <MicOff size={18} /> : <Mic size={18} />}
        </IconButton>
        <IconButton label="Ayrıl" tone="red" onClick={() => voiceCall('leaveVoice', {})}>
          <PhoneOff size={18} />
        </IconButton>
      </div>
      {popup}
    </div>
  );
}

function IconButton({ label, onClick, children, disabled, tone, on }: {
  label: string;
  onClick: () => void;
  children: ReactNode;
  disabled?: boolean;
  tone?: 'red';
  on?: boolean;
}) {
  return (
    <button type="button" className="voice-icon-button" title={label} aria-label={label} data-tone={tone} data-on={on} disabled={disabled} onClick={onClick}>
      {children}
    </button>
  );
}

function Status({ state, layout, small = false }: { state: VoiceState; layout: VoiceLayout; small?: boolean }) {
  const navigate = useNavigate();
  const { active, connecting } = layout;
  const place = active ? `${active.serverName} · ${active.channelName}` : '';
  return (
    <div className="voice-status" data-small={small}>
      <span className="voice-status-icon" data-speaking={state.speaking?.self === true} data-testid="voice-self-ring">
        {connecting ? <LoaderCircle size={small ? 14 : 18} className="voice-spin" /> : <Headphones size={small ? 14 : 18} />}
      </span>
      <div className="voice-status-text">
        <div className="voice-status-line">
          <span className="voice-dot" data-state={connecting ? 'connecting' : 'connected'} />
          <span data-testid="voice-status">{connecting ? 'Bağlanıyor...' : 'Sesli Bağlı'}</span>
        </div>
        {active && (
          <button
            type="button"
            className="voice-channel-link"
            title={small ? `${place} (Gitmek için tıklayın)` : 'Sunucuya git'}
            onClick={() => navigate(`/server/${active.serverId}`)}
          >
            <bdi>{active.serverName}</bdi> · <bdi>{active.channelName}</bdi>
          </button>
        )}
      </div>
    </div>
  );
}

function ParticipantsButton({ buttonRef, count, someShared, open, toggle }: {
  buttonRef: RefObject<HTMLButtonElement>;
  count: number;
  someShared: boolean;
  open: boolean;
  toggle: () => void;
}) {
  return (
    <button
      ref={buttonRef}
      type="button"
      className="voice-participants-button"
      title="Katılımcılar"
      aria-label="Katılımcılar"
      aria-expanded={open}
      onClick={toggle}
    >
      <Users size={16} />
      <span data-testid="voice-count">{count}</span>
      {someShared && <Monitor size={14} className="voice-pulse" data-testid="voice-shared-mark" />}
    </button>
  );
}

// A value the user changes: drawn from the local copy at once, replaced by what the core reports.
function useDraft<T>(value: T): [T, (v: T) => void] {
  const [draft, setDraft] = useState(value);
  useEffect(() => setDraft(value), [value]);
  return [draft, setDraft];
}

function ParticipantsPopup({ state, layout, anchor, close, placement }: {
  state: VoiceState;
  layout: VoiceLayout;
  anchor: RefObject<HTMLButtonElement>;
  close: () => void;
  /** Changes whenever the button may have moved. */
  placement: string;
}) {
  const { userData } = useSession();
  const [vadOpen, setVadOpen] = useState(false);
  const [position, setPosition] = useState<{ left: number; bottom: number } | null>(null);
  const ref = useRef<HTMLDivElement>(null);
  const shown = position !== null;
  const vad = state.vad as { enabled?: boolean; aggressiveness?: number };
  const [enabled, setEnabled] = useDraft(vad.enabled !== false);
  const [aggressiveness, setAggressiveness] = useDraft(Number(vad.aggressiveness ?? 12));

  // Above its button, kept inside the window; it follows the panel as that moves or resizes.
  useLayoutEffect(() => {
    const place = () => {
      const r = anchor.current?.getBoundingClientRect();
      if (!r) return;
      const left = clamp(r.left + r.width / 2 - POPUP_WIDTH / 2, 8, window.innerWidth - POPUP_WIDTH - 8);
      setPosition({ left, bottom: window.innerHeight - r.top + 8 });
    };
    place();
    window.addEventListener('resize', place);
    return () => window.removeEventListener('resize', place);
  }, [anchor, placement]);

  // The keyboard goes into the pop-up once it shows, and back to its button when it closes,
  // unless the user put it somewhere else meanwhile.
  useLayoutEffect(() => {
    if (shown) ref.current?.focus({ preventScroll: true });
  }, [shown]);
  useLayoutEffect(() => {
    const popup = ref.current;
    const button = anchor.current;
    return () => {
      const at = document.activeElement;
      if (!at || at === document.body || popup?.contains(at)) button?.focus({ preventScroll: true });
    };
  }, [anchor]);

  useEffect(() => {
    const onPress = (e: PointerEvent) => {
      const t = e.target as Node;
      if (!ref.current?.contains(t) && !anchor.current?.contains(t)) close();
    };
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && close();
    document.addEventListener('pointerdown', onPress, true);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('pointerdown', onPress, true);
      document.removeEventListener('keydown', onKey);
    };
  }, [anchor, close]);

  const ownRing = state.muted ? 'muted' : state.speaking?.self === true ? 'speaking' : 'idle';
  return createPortal(
    <div
      ref={ref}
      className="voice-popup custom-scrollbar"
      tabIndex={-1}
      role="dialog"
      aria-label="Katılımcılar"
      data-testid="voice-participants"
      style={position ? { left: position.left, bottom: position.bottom, width: POPUP_WIDTH, maxHeight: `calc(100vh - ${position.bottom + 8}px)` } : { visibility: 'hidden' }}
    >
      <div className="voice-popup-header">
        <span data-testid="voice-popup-title">Seste ({layout.count})</span>
        <button
          type="button"
          className="voice-icon-button voice-icon-button--small"
          title="Konuşma algılama ayarları"
          aria-label="Konuşma algılama ayarları"
          aria-expanded={vadOpen}
          data-on={vadOpen}
          onClick={() => setVadOpen((o) => !o)}
        >
          <Settings size={15} />
        </button>
      </div>
      {vadOpen && (
        <div className="voice-vad" data-testid="voice-vad">
          <label className="voice-vad-toggle">
            <input
              type="checkbox"
              checked={enabled}
              onChange={(e) => {
                setEnabled(e.target.checked);
                voiceCall('setVadEnabled', { enabled: e.target.checked });
              }}
            />
            <span>Konuşma algılama</span>
          </label>
          {!enabled && <p className="voice-note">Kapalı: eleme yapılmaz, sessizlik dışındaki her seste halka yanar.</p>}
          <div className="voice-vad-level" data-disabled={!enabled}>
            <div className="voice-vad-label">
              <span>Agresiflik</span>
              <span data-testid="voice-vad-value">{aggressiveness}</span>
            </div>
            <input
              type="range"
              min={0}
              max={100}
              step={1}
              value={aggressiveness}
              disabled={!enabled}
              aria-label="Konuşma algılama agresifliği"
              onChange={(e) => {
                const value = Number(e.target.value);
                setAggressiveness(value);
                voiceCall('setVadAggressiveness', { value });
              }}
            />
          </div>
          <p className="voice-note">Yüksek değer arka plan gürültüsünü eler, alçak sesle konuşmayı da kaçırabilir.</p>
        </div>
      )}
      <ul className="voice-people">
        <li className="voice-person" data-testid="voice-self">
          <img className="voice-person-photo" data-ring={ownRing} src={userData?.photoURL || fallbackAvatar} alt="" />
          <span className="voice-person-name" dir="auto">
            <bdi>{userData?.nickName || 'Sen'}</bdi> (sen)
          </span>
          {state.isScreenSharing && <Monitor size={14} className="voice-person-mark" role="img" aria-label="Ekran paylaşıyor" />}
          {state.muted && <MicOff size={14} className="voice-person-mark voice-red" role="img" aria-label="Susturuldu" />}
        </li>
        {layout.participants.map((p) => (
          <ParticipantRow key={p.socketId} p={p} state={state} />
        ))}
      </ul>
      {layout.participants.length === 0 && <p className="voice-alone">Kanalda tek başınasın.</p>}
    </div>,
    document.body,
  );
}

function ParticipantRow({ p, state }: { p: Participant; state: VoiceState }) {
  const volume = volumeOf(state, p.userId);
  const [percent, setPercent] = useDraft(Math.round(volume * 100));
  const sharing = (state.sharingSocketIds ?? []).includes(p.socketId);
  const watched = state.watchingSocketId === p.socketId;
  const setVolume = (v: number) => voiceCall('setUserVolume', { userId: p.userId, volume: v });
  return (
    <li className="voice-person voice-person--member" data-testid="voice-participant" data-user-id={p.userId} data-speaking={state.speaking?.[p.socketId] === true}>
      <div className="voice-person-line">
        <img className="voice-person-photo" data-ring={state.speaking?.[p.socketId] === true ? 'speaking' : 'idle'} src={p.photoURL || fallbackAvatar} alt="" />
        <span className="voice-person-name" dir="auto">{p.nickName}</span>
        {p.muted && <MicOff size={14} className="voice-person-mark voice-red" role="img" aria-label="Susturuldu" />}
        {sharing && (
          <IconButton label={watched ? 'İzlemeyi durdur' : 'Ekranı izle'} on={watched} onClick={() => (watched ? voiceCall('stopWatching', {}) : voiceCall('watchScreen', { socketId: p.socketId }))}>
            {watched ? <MonitorOff size={15} /> : <Monitor size={15} />}
          </IconButton>
        )}
      </div>
      <div className="voice-volume">
        <button
          type="button"
          className="voice-icon-button voice-icon-button--small"
          title={volume === 0 ? 'Sesini aç' : 'Sesini kapat'}
          aria-label={volume === 0 ? 'Sesini aç' : 'Sesini kapat'}
          onClick={() => setVolume(volume === 0 ? 1 : 0)}
        >
          {volume === 0 ? <VolumeX size={14} /> : <Volume2 size={14} />}
        </button>
        <input
          type="range"
          min={0}
          max={200}
          step={1}
          value={percent}
          title={`${p.nickName} · %${percent}`}
          aria-label={`${p.nickName} ses seviyesi`}
          onChange={(e) => {
            const value = Number(e.target.value);
            setPercent(value);
            setVolume(value / 100);
          }}
        />
        <span className="voice-volume-value" data-testid="voice-volume-value">%{percent}</span>
      </div>
    </li>
  );
}
