// Pure rules of the home dashboard.

export function greetingForHour(h: number): string {
  if (h < 6) return 'İyi geceler';
  if (h < 12) return 'Günaydın';
  if (h < 18) return 'İyi günler';
  return 'İyi akşamlar';
}

export function formatShortRelativeTime(at: string | null | undefined, now = Date.now()): string {
  if (!at) return '';
  const m = Math.floor((now - new Date(at).getTime()) / 60000);
  if (m < 1) return 'şimdi';
  if (m < 60) return `${m}dk`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}sa`;
  const d = Math.floor(h / 24);
  if (d < 7) return `${d}g`;
  return `${Math.floor(d / 7)}h`;
}

export interface PreviewEntry {
  lastContent?: string | null;
  lastType?: string | null;
  fromMe: boolean;
}

export const OWN_PREFIX = 'Sen: ';

export function lastMessagePreview(e: PreviewEntry): string {
  if (!e.lastContent) return 'Henüz mesaj yok';
  if (e.lastType === 'gif') return 'GIF gönderdi';
  if (e.lastType === 'image') return 'Görsel gönderdi';
  const chars = Array.from(e.lastContent);
  const text = chars.length > 38 ? `${chars.slice(0, 38).join('')}…` : e.lastContent;
  return (e.fromMe ? OWN_PREFIX : '') + text;
}

export const countBadge = (n: number) => (n > 9 ? '9+' : String(n));

export interface Occupant {
  socketId: string;
  nickName: string;
}
export type Occupancy = Record<string, Record<string, Occupant[]>>;

export interface ActiveVoiceChannel {
  serverId: string;
  channelId: string;
  channelName: string;
  serverName: string;
  participants: Occupant[];
}

export function activeVoiceChannels(
  occupancy: Occupancy,
  channelNames: Record<string, { name?: string; serverId?: string }>,
  servers: { id: string; name: string }[],
): ActiveVoiceChannel[] {
  const out: ActiveVoiceChannel[] = [];
  for (const [serverId, channels] of Object.entries(occupancy))
    for (const [channelId, participants] of Object.entries(channels ?? {})) {
      if (!Array.isArray(participants) || participants.length === 0) continue;
      out.push({
        serverId,
        channelId,
        channelName: channelNames[channelId]?.name || 'Ses Kanalı',
        serverName: servers.find((s) => s.id === serverId)?.name || 'Sunucu',
        participants,
      });
    }
  return out;
}

// Only the newest of overlapping loads may apply its results.
export function latestOnly() {
  let current = 0;
  return () => {
    const mine = ++current;
    return () => mine === current;
  };
}
