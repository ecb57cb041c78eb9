import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import toast from 'react-hot-toast';
import { Loader2, RefreshCw, Search } from 'lucide-react';
import { call, type Result } from '../bridge/bridge';
import { errorText } from '../frame/submit';
import { useSession } from '../frame/session';
import './serverPages.css';

type PublicServer = Result<'getPublicServers'>['servers'][number];

/** Servers whose lower-cased name or id holds the trimmed, lower-cased text, in their given order. */
export function filterServers(servers: PublicServer[], text: string): PublicServer[] {
  const q = text.trim().toLowerCase();
  if (q === '') return servers;
  return servers.filter((s) => s.name.toLowerCase().includes(q) || s.serverID.toLowerCase().includes(q));
}

export function SearchServer() {
  const { currentUser } = useSession();
  const navigate = useNavigate();
  const [search, setSearch] = useState('');
  const [servers, setServers] = useState<PublicServer[]>([]);
  const [loading, setLoading] = useState(true);
  const [joining, setJoining] = useState<string | null>(null);
  // Two clicks in one frame would both see the render state still empty.
  const joiningRef = useRef<string | null>(null);
  const mounted = useRef(true);
  const loadTurn = useRef(0);

  const load = useCallback(async () => {
    const turn = ++loadTurn.current;
    setLoading(true);
    let list: PublicServer[] = [];
    try {
      list = (await call('getPublicServers', {})).servers;
    } catch (err) {
      console.error('Error fetching public servers:', err);
    }
    // Only the latest load may replace the list.
    if (!mounted.current || turn !== loadTurn.current) return;
    setServers(list);
    setLoading(false);
  }, []);

  useEffect(() => {
    mounted.current = true;
    void load();
    return () => {
      mounted.current = false;
    };
  }, [load]);

  const shown = useMemo(() => filterServers(servers, search), [servers, search]);

  async function join(serverId: string) {
    if (!currentUser || joiningRef.current) return;
    joiningRef.current = serverId;
    setJoining(serverId);
    let ok = false;
    try {
      const r = await call('joinServer', { serverId });
      if (r.already) toast('Zaten bu sunucudasın');
      else toast.success('Sunucuya katıldın!');
      ok = true;
    } catch (err) {
      console.error('Error joining server:', err);
      toast.error(errorText(err, 'Sunucuya katılırken bir hata oluştu'));
    } finally {
      joiningRef.current = null;
      if (mounted.current) setJoining(null);
    }
    if (ok && mounted.current) navigate(`/server/${serverId}`);
  }

  const title = loading
    ? 'Yükleniyor...'
    : shown.length > 0
      ? 'Herkese açık sunucular'
      : search.trim() !== ''
        ? 'Sunucu bulunamadı'
        : 'Henüz herkese açık sunucu yok';

  return (
    <main className="background server-search-screen" data-screen="SearchServer">
      <div className="server-search">
        <h1>Sunucu Keşfet</h1>
        <div className="server-search-bar">
          <div className="server-search-field">
            <Search size={16} />
            <input
              value={search}
              placeholder="Sunucu adı veya ID ile ara..."
              dir="auto"
              onChange={(e) => setSearch(e.target.value)}
            />
          </div>
          <button type="button" className="server-search-refresh" title="Yenile" onClick={() => void load()}>
            <RefreshCw size={16} />
          </button>
        </div>
        <h2 className="server-search-title">{title}</h2>
        {loading ? (
          <Loader2 className="spin server-search-spinner" size={28} />
        ) : (
          <div className="server-search-grid">
            {shown.map((s) => (
              <article key={s.serverID} className="server-card" data-testid="server-card" data-server-id={s.serverID}>
                <header>
                  <h3 dir="auto">{s.name}</h3>
                  <span className="server-card-members">{s.memberCount} üye</span>
                </header>
                {s.tags.length > 0 && (
                  <div className="server-card-tags">
                    {s.tags.map((t) => (
                      <span key={t} className="server-tag-chip">#{t}</span>
                    ))}
                  </div>
                )}
                <p className="server-card-description" dir="auto">{s.description || 'Açıklama yok.'}</p>
                <p className="server-card-id">ID: {s.serverID}</p>
                <button
                  type="button"
                  className="server-card-join"
                  disabled={joining === s.serverID}
                  onClick={() => void join(s.serverID)}
                >
                  {joining === s.serverID ? 'Katılınıyor...' : 'Katıl'}
                </button>
              </article>
            ))}
          </div>
        )}
      </div>
    </main>
  );
}
