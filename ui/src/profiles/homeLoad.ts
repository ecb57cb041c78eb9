// Home's reads, as one chain of calls with no render in between: its first three reads, the
// friends' and conversation partners' records, then the channel names of its servers.
import { call } from '../bridge/bridge';
import type { UserRecord } from '../bridge/api.gen';
import { fallbackAvatar } from '../frame/images';
import appIcon from '../assets/corvel-icon.png';

export interface HomeServer { id: string; name: string; photo: string }
export interface HomeFriend { userID: string; nickName: string; photoURL: string; status: string }
export interface Recent {
  otherId: string;
  name: string;
  photo: string;
  channelId: string;
  lastContent: string;
  lastType: string;
  lastAt: string;
  lastSenderId: string;
  unread: number;
}
export type ChannelNames = Record<string, { name?: string; serverId?: string }>;
export interface HomeData {
  servers: HomeServer[];
  friends: HomeFriend[];
  recent: Recent[];
  // Not waited for: the voice rows show without their channel names until these come.
  channelNames: Promise<ChannelNames>;
}
interface OverviewEntry { channelId?: string; lastContent?: string; lastType?: string; lastAt?: string; lastSenderId?: string; unread?: number }

const displayName = (u: UserRecord) => u.nickName || u.name || 'Kullanıcı';
const fetchUser = (uid: string) => call('fetchUserByUid', { uid }).then((r) => r.user ?? null).catch(() => null);

export function askHomeLists() {
  return Promise.all([
    call('getUserServers', {}).then((r) => r.servers).catch(() => []),
    call('getFriendsList', {}).then((r) => r.friends).catch(() => []),
    call('getDmOverview', {}).then((r) => r.entries as Record<string, OverviewEntry>).catch(() => ({} as Record<string, OverviewEntry>)),
  ]);
}

export async function readHome(lists = askHomeLists()): Promise<HomeData> {
  const [serverList, friendList, overview] = await lists;
  const servers = serverList.map((s) => ({ id: s.serverID, name: s.ServerName, photo: s.ServerPhotoURL || appIcon }));
  const ids = servers.map((s) => s.id);
  const channelNames = ids.length
    ? call('getVoiceChannelsMap', { serverIds: ids }).then((r) => r.channels as ChannelNames)
    : Promise.resolve({});
  channelNames.catch(() => undefined); // a caller that has moved on does not wait for it
  const found = (await Promise.all(friendList.map((f) => fetchUser(f.uid)))).filter((r): r is UserRecord => Boolean(r));
  const list = found.map((u) => ({ userID: u.userID, nickName: displayName(u), photoURL: u.photoURL || fallbackAvatar, status: u.displayStatus }));
  const friends = [...list.filter((f) => f.status !== 'offline'), ...list.filter((f) => f.status === 'offline')];
  const recent = await Promise.all(
    Object.entries(overview)
      .filter(([, e]) => e?.lastAt)
      .map(async ([otherId, e]) => {
        const other = found.find((u) => u.userID === otherId) ?? (await fetchUser(otherId));
        return {
          otherId,
          name: other ? displayName(other) : 'Kullanıcı',
          photo: other?.photoURL || fallbackAvatar,
          channelId: e.channelId ?? '',
          lastContent: e.lastContent ?? '',
          lastType: e.lastType ?? '',
          lastAt: e.lastAt ?? '',
          lastSenderId: e.lastSenderId ?? '',
          unread: e.unread ?? 0,
        };
      }),
  );
  recent.sort((a, b) => new Date(b.lastAt).getTime() - new Date(a.lastAt).getTime());
  return { servers, friends, recent: recent.slice(0, 20), channelNames };
}
