import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { useNavigate } from 'react-router-dom';
import { BellOff, ChevronDown, ChevronUp, Moon, Pencil, Save, Wifi, WifiOff } from 'lucide-react';
import { call } from '../bridge/bridge';
import { fallbackAvatar } from '../frame/images';
import { useSession } from '../frame/session';
import { clipVisible } from '../frame/text';
import { maxAbout } from './nickname';
import { profileLabels, statusColour, type Status } from './presence';
import './profiles.css';
import type { UserRecord } from '../bridge/api.gen';

const statusButtons: [Status, ReactNode][] = [
  ['online', <Wifi size={16} key="i" />],
  ['offline', <WifiOff size={16} key="i" />],
  ['sleeping', <Moon size={16} key="i" />],
  ['dnd', <BellOff size={16} key="i" />],
];

type Rec = Partial<UserRecord>;

function joinDate(value: string | undefined): string {
  if (!value) return '';
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? '' : d.toLocaleDateString('tr-TR', { day: '2-digit', month: '2-digit', year: 'numeric' });
}

// The own profile: a card with two faces; the front has the status, the back the about text.
export function Profile() {
  const { userData } = useSession();
  const navigate = useNavigate();
  const [rec, setRec] = useState<Rec>({});
  const [status, setStatus] = useState('offline');
  const [about, setAbout] = useState('');
  const [editing, setEditing] = useState(false);
  const [back, setBack] = useState(false);
  const editButton = useRef<HTMLButtonElement>(null);
  const returnFocus = useRef(false);
  useEffect(() => {
    if (!editing && returnFocus.current) editButton.current?.focus();
    returnFocus.current = false;
  }, [editing]);

  useEffect(() => {
    const u: Rec = userData ?? {};
    setRec(u);
    setStatus(u.status ?? 'offline');
    setAbout(u.about ?? '');
  }, [userData]);

  function choose(s: Status) {
    setStatus(s);
    if (rec.userID) call('updateStatus', { status: s }).catch(() => undefined);
  }

  // Escape leaves the editor as it was; focus goes back to the edit button either way.
  function cancelAbout() {
    returnFocus.current = true;
    setAbout(userData?.about ?? '');
    setEditing(false);
  }

  function onAboutKey(e: KeyboardEvent) {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    cancelAbout();
  }

  async function saveAbout() {
    returnFocus.current = true;
    setEditing(false);
    if (!rec.userID) return;
    // Kept exactly as typed here, blanks included.
    // The saved row comes back to the session, which redraws this screen.
    await call('updateUserProfile', { changes: { about } }).catch(() => undefined);
  }

  const joined = joinDate(rec.createdDate);
  return (
    <main className="background profile-screen" data-screen="Profile">
      <div className="flip-card" data-face={back ? 'back' : 'front'}>
        <div className="flip-card-inner">
          <section className="flip-face flip-front profile-panel" aria-hidden={back}>
            <button type="button" className="profile-photo-button" title="Profil fotoğrafını değiştir" onClick={() => navigate('/ProfileSettings')}>
              <img className="profile-photo" src={rec.photoURL || fallbackAvatar} alt="" />
              <span className="profile-status-dot" data-testid="status-dot" style={{ background: statusColour(status) }} />
            </button>
            <h1 className="profile-name" dir="auto">{`${rec.name ?? ''} ${rec.surname ?? ''}`}</h1>
            <div className="profile-nick" dir="auto">@{rec.nickName ?? ''}</div>
            <div className="profile-line" data-testid="profile-email">{rec.email || '@'}</div>
            <div className="profile-line" data-testid="profile-birthdate">Doğum Tarihi: {rec.birthdate || 'Girilmedi'}</div>
            {joined && <div className="profile-line">Katılma Tarihi: {joined}</div>}
            <h2>Durum</h2>
            <div className="profile-statuses">
              {statusButtons.map(([s, icon]) => (
                <button key={s} type="button" data-active={s === status} onClick={() => choose(s)}>
                  {icon} {profileLabels[s]}
                </button>
              ))}
            </div>
            <button type="button" className="flip-arrow" aria-label="Hakkımda" onClick={() => setBack(true)}>
              <ChevronDown size={22} />
            </button>
          </section>
          <section className="flip-face flip-back profile-panel" aria-hidden={!back}>
            <div className="about-head">
              <h2>Hakkımda</h2>
              {editing ? (
                <button type="button" className="about-save" title="Kaydet" onClick={saveAbout}>
                  <Save size={16} />
                </button>
              ) : (
                <button type="button" ref={editButton} className="about-edit" title="Düzenle" onClick={() => setEditing(true)}>
                  <Pencil size={16} />
                </button>
              )}
            </div>
            {editing ? (
              <textarea className="profile-input about-input" value={about} placeholder="Kendinizden bahsedin..." dir="auto" autoFocus
                onKeyDown={onAboutKey} onChange={(e) => setAbout(clipVisible(e.target.value, maxAbout))} />
            ) : (
              <p className="about-text" dir="auto" data-testid="about-text">{about || 'Hakkınızda henüz bir bilgi girilmedi.'}</p>
            )}
            <button type="button" className="flip-arrow" aria-label="Profil" onClick={() => setBack(false)}>
              <ChevronUp size={22} />
            </button>
          </section>
        </div>
      </div>
    </main>
  );
}
