import { useEffect, useMemo, useRef, useState } from 'react';
import { Link, useNavigate } from 'react-router-dom';
import toast from 'react-hot-toast';
import { Copy, Hash, MessageCircle, Plus, UserPlus } from 'lucide-react';
import { call } from '../bridge/bridge';
import { listen } from '../bridge/listen';
import { useSession } from '../frame/session';
import { fallbackAvatar } from '../frame/images';
import { StatusMenu } from './StatusMenu';
import { statusColour, type Status } from './presence';
import { earlyHome, earlyHomeFresh, earlyHomeShown } from '../frame/startup';
import { readHome, type ChannelNames, type HomeFriend, type HomeServer, type Recent } from './homeLoad';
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

// "Sen: " reads in the page's direction; the message keeps its own.
function previewOf(r: Recent, uid: string) {
  const fromMe = r.lastSenderId === uid;
  const text = lastMessagePreview({ ...r, fromMe });
  return fromMe && text.startsWith(OWN_PREFIX) ? <>{OWN_PREFIX}<bdi>{text.slice(OWN_PREFIX.length)}</bdi></> : text;
}

export function Home() {
  const { currentUser, userData } = useSession();
  const navigate = useNavigate();
  const uid = currentUser?.uid ?? '';
  // The first Home after start draws what was read before the first render (startup.ts).
  const [early] = useState(earlyHome);
  const [servers, setServers] = useState<HomeServer[]>(early?.servers ?? []);
  const [friends, setFriends] = useState<HomeFriend[]>(early?.friends ?? []);
  const [recent, setRecent] = useState<Recent[]>(early?.recent ?? []);
  const [loading, setLoading] = useState(!early);
  const [ownStatus, setOwnStatus] = useState<string>('online');
  const [occupancy, setOccupancy] = useState<Occupancy>({});
  const [channelNames, setChannelNames] = useState<ChannelNames>({});
  const nextLoad = useRef(latestOnly()).current;

  useEffect(() => {
    if (userData) setOwnStatus(userData.displayStatus || 'online');
  }, [userData?.status, userData?.lastSeen, userData?.displayStatus]);

  useEffect(() => {
    earlyHomeShown();
    if (!uid || !userData) return;
    const current = nextLoad();
    // Still the session the early reads were made for: only the channel names are owed.
    const fresh = early && earlyHomeFresh(early);
    void (async () => {
      let data = fresh ? early : undefined;
      if (!data) {
        setLoading(true);
        data = await readHome();
      }
      if (!current()) return;
      setServers(data.servers);
      setFriends(data.friends);
      setRecent(data.recent);
      setLoading(false);
      data.channelNames.then((names) => current() && setChannelNames(names)).catch(() => undefined);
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
                  <span className="home-unread-preview" dir={r.lastSenderId === uid ? undefined : 'auto'}>{previewOf(r, uid)}</span>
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
