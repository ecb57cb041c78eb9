// What the voice panel and the screen area draw, derived from the core's session state and the
// media engine's streams. Nothing here is kept: every value follows from its inputs.
import type { VoiceState } from '../bridge/api.gen';
import type { MediaStreams } from './media/engine';

export interface ActiveChannel {
  serverId: string;
  channelId: string;
  channelName: string;
  serverName: string;
}

export interface Participant {
  socketId: string;
  userId: string;
  nickName: string;
  photoURL: string;
  muted: boolean;
}

export interface VoiceLayout {
  active: ActiveChannel | null;
  connecting: boolean;
  participants: Participant[];
  onServerPage: boolean;
  /** On a server page with the panel not detached: it sits in the channel column. */
  docked: boolean;
  /** The participants and the own user. */
  count: number;
  someShared: boolean;
  watching: boolean;
  selfPreview: boolean;
  shownStream: MediaStream | null;
  /** The shown stream is the own screen (plays muted). */
  ownShown: boolean;
  /** The label of the panel's video box. */
  videoLabel: string;
  /** The label of the server page's screen area. */
  theaterLabel: string;
}

const serverRoute = /^\/server\/[^/]+/i;

export const isServerPage = (pathname: string) => serverRoute.test(pathname);

function activeOf(value: unknown): ActiveChannel | null {
  if (!value || typeof value !== 'object') return null;
  const a = value as Record<string, unknown>;
  return {
    serverId: String(a.serverId ?? ''),
    channelId: String(a.channelId ?? ''),
    channelName: String(a.channelName ?? ''),
    serverName: String(a.serverName ?? ''),
  };
}

function participantsOf(list: Record<string, unknown>[]): Participant[] {
  return list.map((p) => ({
    socketId: String(p.socketId ?? ''),
    userId: String(p.userId ?? ''),
    nickName: String(p.nickName ?? ''),
    photoURL: String(p.photoURL ?? ''),
    muted: Boolean(p.muted),
  }));
}

/** A user's playback volume, 0…2 (1 unless set). */
export function volumeOf(state: VoiceState, userId: string): number {
  const v = state.volumes?.[userId];
  return typeof v === 'number' ? v : 1;
}

export function voiceLayout(state: VoiceState, streams: MediaStreams, pathname: string): VoiceLayout {
  const active = activeOf(state.active);
  const participants = participantsOf(state.participants ?? []);
  const onServerPage = isServerPage(pathname);
  const watching = streams.watched !== null;
  const selfPreview = !watching && state.isScreenSharing && state.showSelfPreview && streams.screen !== null;
  const shownStream = watching ? streams.watched : selfPreview ? streams.screen : null;
  const watched = participants.find((p) => p.socketId === state.watchingSocketId);
  return {
    active,
    connecting: state.connecting,
    participants,
    onServerPage,
    docked: onServerPage && !state.isDetached,
    count: participants.length + 1,
    someShared: state.isScreenSharing || (state.sharingSocketIds ?? []).length > 0,
    watching,
    selfPreview,
    shownStream,
    ownShown: !watching && selfPreview,
    videoLabel: watching ? (watched ? `${watched.nickName} · ekran paylaşımı` : 'Ekran paylaşımı') : 'Senin ekranın · önizleme',
    theaterLabel: watching ? `${watched?.nickName || 'Bilinmeyen'} · ekran paylaşımı` : 'Senin ekranın · önizleme',
  };
}
