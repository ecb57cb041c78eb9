import { useEffect, useMemo, useRef, useState } from 'react';
import { Link, useNavigate } from 'react-router-dom';
import toast from 'react-hot-toast';
import { Copy, Hash, MessageCircle, Plus, UserPlus } from 'lucide-react';
import { call } from '../bridge/bridge';
import { listen } from '../bridge/listen';
import type { UserRecord } from '../bridge/api.gen';
import { useSession } from '../frame/session';
import { fallbackAvatar } from '../frame/images';
import appIcon from '../assets/corvel-icon.png';
import { StatusMenu } from './StatusMenu';
import { statusColour, type Status } from './presence';
import {
  activeVoiceChannels,
  countBadge,
  formatShortRelativeTime,
  greetingForHour,
  lastMessagePreview,
  OWN_PREFIX,
  latestOnly,
  type Occupancy,
} from './home';
import './home.css';

interface HomeServer { id: string; name: string; photo: string }
interface HomeFriend { userID: string; nickName: string; photoURL: string; status: string }
interface Recent {
  otherId: string;
  name: string;
  photo: string;
  fromMe: boolean;
  channelId: string;
  lastContent: string;
  lastType: string;
  lastAt: string;
  lastSenderId: string;
  unread: number;
}
interface OverviewEntry { channelId?: string; lastContent?: string; lastType?: string; lastAt?: string; lastSenderId?: string; unread?: number }

const displayName = (u: UserRecord) => u.nickName || u.name || 'Kullanıcı';
const fetchUser = (uid: string) => call('fetchUserByUid', { uid }).then((r) => r.user ?? null).catch(() => null);

// "Sen: " reads in the page's direction; the message keeps its own.
function previewOf(r: Recent) {
  const text = lastMessagePreview(r);
  return r.fromMe && text.startsWith(OWN_PREFIX) ? <>{OWN_PREFIX}<bdi>{text.slice(OWN_PREFIX.length)}</bdi></> : text;
}

export function Home() {
  const { currentUser, userData } = useSession();
  const navigate = useNavigate();
  const uid = currentUser?.uid ?? '';
  const [servers, setServers] = useState<HomeServer[]>([]);
  const [friends, setFriends] = useState<HomeFriend[]>([]);
  const [recent, setRecent] = useState<Recent[]>([]);
  const [loading, setLoading] = useState(true);
  const [ownStatus, setOwnStatus] = useState<string>('online');
  const [occupancy, setOccupancy] = useState<Occupancy>({});
  const [channelNames, setChannelNames] = useState<Record<string, { name?: string; serverId?: string }>>({});
  const nextLoad = useRef(latestOnly()).current;

  useEffect(() => {
    if (userData) setOwnStatus(userData.displayStatus || 'online');
  }, [userData?.status, userData?.lastSeen, userData?.displayStatus]);

  useEffect(() => {
    if (!uid || !userData) return;
    const current = nextLoad();
    void (async () => {
      setLoading(true);
      const [serverList, friendList, overview] = await Promise.all([
        call('getUserServers', {}).then((r) => r.servers).catch(() => []),
        call('getFriendsList', {}).then((r) => r.friends).catch(() => []),
        call('getDmOverview', {}).then((r) => r.entries as Record<string, OverviewEntry>).catch(() => ({} as Record<string, OverviewEntry>)),
      ]);
      const records = await Promise.all(friendList.map((f) => fetchUser(f.uid)));
      if (!current()) return;
      const kept = serverList.map((s) => ({ id: s.serverID, name: s.ServerName, photo: s.ServerPhotoURL || appIcon }));
      setServers(kept);
      const ids = kept.map((s) => s.id);
      if (ids.length)
        call('getVoiceChannelsMap', { serverIds: ids })
          .then((r) => current() && setChannelNames(r.channels as Record<string, { name?: string; serverId?: string }>))
          .catch(() => undefined);
      else setChannelNames({});
      const found = records.filter((r): r is UserRecord => Boolean(r));
      const list = found.map((u) => ({ userID: u.userID, nickName: displayName(u), photoURL: u.photoURL || fallbackAvatar, status: u.displayStatus }));
      setFriends([...list.filter((f) => f.status !== 'offline'), ...list.filter((f) => f.status === 'offline')]);
      const entries = await Promise.all(
        Object.entries(overview)
          .filter(([, e]) => e?.lastAt)
          .map(async ([otherId, e]) => {
            const other = found.find((u) => u.userID === otherId) ?? (await fetchUser(otherId));
            return {
              otherId,
              name: other ? displayName(other) : 'Kullanıcı',
              photo: other?.photoURL || fallbackAvatar,
              fromMe: e.lastSenderId === uid,
              channelId: e.channelId ?? '',
              lastContent: e.lastContent ?? '',
              lastType: e.lastType ?? '',
              lastAt: e.lastAt ?? '',
              lastSenderId: e.lastSenderId ?? '',
              unread: e.unread ?? 0,
            };
          }),
      );
      if (!current()) return;
      entries.sort((a, b) => new Date(b.lastAt).getTime() - new Date(a.lastAt).getTime());
      setRecent(entries.slice(0, 20));
      setLoading(false);
    })();
  }, [uid, userData]);

  // Occupancy follows the list of server ids, not each new copy of the list.
  const serverKey = servers.map((s) => s.id).join(',');
  useEffect(() => {
    const ids = serverKey ? serverKey.split(',') : [];
    setOccupancy((prev) => Object.fromEntries(Object.entries(prev).filter(([id]) => ids.includes(id))));
    if (!ids.length) return;
    return listen('listenVoiceOccupancy', { serverIds: ids }, 'updateVoiceOccupancy', (u) => {
      setOccupancy((prev) => ({ ...prev, [u.serverId]: u.state as Occupancy[string] }));
    });
  }, [serverKey]);

  const online = friends.filter((f) => f.status !== 'offline');
  const unread = recent.filter((r) => r.unread > 0);
  const totalUnread = unread.reduce((n, r) => n + r.unread, 0);
  const active = useMemo(() => activeVoiceChannels(occupancy, channelNames, servers), [occupancy, channelNames, servers]);
  const nickname = userData?.nickName || 'gezgin';
  const code = userData?.friendshipID ?? '';

  const changeStatus = async (s: Status) => {
    setOwnStatus(s);
    await call('updateStatus', { status: s }).catch(() => undefined);
    await call('refreshUserData', {}).catch(() => undefined);
  };

  const copyCode = async () => {
    if (!code) return;
    try {
      if (!navigator.clipboard) throw new Error('no clipboard');
      await navigator.clipboard.writeText(code);
      toast.success('Arkadaşlık kodu kopyalandı');
    } catch {
      toast.error('Arkadaşlık kodu kopyalanamadı');
    }
  };

  const openDm = (userID: string) => navigate('/DirectMessaging', { state: { userID } });

  return (
    <main className="background home-screen" data-screen="Home">
      <div className="home-main">
        <section className="home-greeting">
          <h1>
            <span className="home-greeting-text">{greetingForHour(new Date().getHours())},</span>{' '}
            <span className="home-nickname"><bdi>{nickname}</bdi> 👋</span>
          </h1>
          <div className="home-stats">
            <div className="home-stat" data-stat="servers"><strong>{servers.length}</strong><span>Sunucu</span></div>
            <div className="home-stat" data-stat="friends"><strong>{friends.length}</strong><span>Arkadaş</span></div>
            <div className="home-stat" data-stat="online"><strong>{online.length}</strong><span>Çevrimiçi</span></div>
            {totalUnread > 0 && <div className="home-stat" data-stat="unread"><strong>{totalUnread}</strong><span>Okunmamış</span></div>}
          </div>
        </section>

        <div className="home-actions">
          <button type="button" onClick={() => navigate('/create-server')}><Plus size={16} />Sunucu Oluştur</button>
          <button type="button" onClick={() => navigate('/AddFriends')}><UserPlus size={16} />Arkadaş Ekle</button>
          <button type="button" onClick={() => navigate('/DirectMessaging')}><MessageCircle size={16} />Mesajlar</button>
        </div>

        {!loading && unread.length > 0 && (
          <section className="home-section" data-testid="home-unread">
            <header>
              <h2>Okunmamış Mesajlar <span className="home-badge">{countBadge(totalUnread)}</span></h2>
              <button type="button" className="home-link" onClick={() => navigate('/DirectMessaging')}>Tümü</button>
            </header>
            {unread.map((r) => (
              <button type="button" key={r.otherId} className="home-unread-row" data-user={r.otherId} onClick={() => openDm(r.otherId)}>
                <img src={r.photo} alt="" />
                <span className="home-unread-body">
                  <span className="home-unread-top"><strong dir="auto">{r.name}</strong><time>{formatShortRelativeTime(r.lastAt)}</time></span>
                  <span className="home-unread-preview" dir={r.fromMe ? undefined : 'auto'}>{previewOf(r)}</span>
                </span>
                <span className="home-badge">{countBadge(r.unread)}</span>
              </button>
            ))}
          </section>
        )}

        <section className="home-section" data-testid="home-servers">
          <header><h2>Sunucuların</h2></header>
          {loading ? (
            <div className="home-tiles">{[0, 1, 2, 3].map((i) => <div key={i} className="home-tile home-placeholder" />)}</div>
          ) : servers.length === 0 ? (
            <div className="home-empty">
              <p>Henüz bir sunucuda değilsin.</p>
              <button type="button" onClick={() => navigate('/create-server')}>Oluştur</button>
              <button type="button" onClick={() => navigate('/SearchServer')}>Keşfet</button>
            </div>
          ) : (
            <div className="home-tiles">
              {servers.map((s) => (
                <button type="button" key={s.id} className="home-tile" data-server={s.id} onClick={() => navigate(`/server/${s.id}`)}>
                  <img src={s.photo} alt="" />
                  <span dir="auto">{s.name}</span>
                </button>
              ))}
            </div>
          )}
        </section>

        <section className="home-section" data-testid="home-friends">
          <header>
            <h2>Arkadaşların{online.length > 0 && <span className="home-muted"> · {online.length} çevrimiçi</span>}</h2>
          </header>
          {loading ? (
            <div className="home-tiles">{[0, 1, 2].map((i) => <div key={i} className="home-tile home-placeholder" />)}</div>
          ) : friends.length === 0 ? (
            <div className="home-empty">
              <p>Henüz arkadaşın yok.</p>
              <button type="button" onClick={() => navigate('/AddFriends')}>Arkadaş Ekle</button>
            </div>
          ) : (
            <div className="home-tiles">
              {friends.map((f) => (
                <button type="button" key={f.userID} className="home-tile" data-user={f.userID} onClick={() => openDm(f.userID)}>
                  <span className="home-avatar"><img src={f.photoURL} alt="" /><span className="status-dot" style={{ background: statusColour(f.status) }} /></span>
                  <span dir="auto">{f.nickName}</span>
                </button>
              ))}
            </div>
          )}
        </section>

        <Link className="home-link" to="/Profile">Profilini görüntüle ve düzenle →</Link>
      </div>

      <aside className="home-side">
        <section className="home-card home-own">
          <span className="home-avatar home-own-photo">
            <img src={userData?.photoURL || fallbackAvatar} alt="" />
            <span className="status-dot" style={{ background: statusColour(ownStatus) }} />
          </span>
          <strong dir="auto">{nickname}</strong>
          {code && (
            <button type="button" className="home-code" title="Arkadaşlık kodunu kopyala" onClick={() => void copyCode()}>
              <Hash size={14} /><span>{code}</span><Copy size={14} />
            </button>
          )}
          <StatusMenu status={ownStatus} onChange={(s) => void changeStatus(s)} />
        </section>

        {active.length > 0 && (
          <section className="home-card" data-testid="home-voice">
            <h2>Aktif Ses Kanalları</h2>
            {active.map((a) => (
              <button type="button" key={`${a.serverId}:${a.channelId}`} className="home-voice-row" data-server={a.serverId} data-channel={a.channelId} onClick={() => navigate(`/server/${a.serverId}`)}>
                <span className="home-voice-names"><strong dir="auto">{a.channelName}</strong><span dir="auto">{a.serverName}</span></span>
                <span className="home-voice-people">
                  {a.participants.slice(0, 3).map((p) => <img key={p.socketId} src={fallbackAvatar} alt="" title={p.nickName} />)}
                  {a.participants.length > 3 && <span className="home-more">+{a.participants.length - 3}</span>}
                </span>
              </button>
            ))}
          </section>
        )}

        <section className="home-card" data-testid="home-online">
          <h2>Çevrimiçi — {online.length}</h2>
          {loading ? (
            [0, 1, 2].map((i) => <div key={i} className="home-row home-placeholder" />)
          ) : online.length === 0 ? (
            <p className="home-muted">Şu an kimse çevrimiçi değil.</p>
          ) : (
            online.slice(0, 8).map((f) => (
              <div key={f.userID} className="home-row" data-user={f.userID}>
                <span className="home-avatar"><img src={f.photoURL} alt="" /><span className="status-dot" style={{ background: statusColour(f.status) }} /></span>
                <span dir="auto">{f.nickName}</span>
                <button type="button" className="home-chat" title="Sohbet başlat" onClick={() => openDm(f.userID)}><MessageCircle size={14} /></button>
              </div>
            ))
          )}
        </section>
      </aside>
    </main>
  );
}
