import { useEffect, useRef, useState, type FormEvent } from 'react';
import { useNavigate } from 'react-router-dom';
import { ArrowLeft, Loader2 } from 'lucide-react';
import toast from 'react-hot-toast';
import { call } from '../bridge/bridge';
import { useSubmit } from '../frame/submit';
import defaultBanner from '../assets/profile-banner.png';
import { fallbackAvatar } from '../frame/images';
import { useSession } from '../frame/session';
import { clipVisible } from '../frame/text';
import { defaultAvatars, defaultProfileBanners } from './defaults';
import { ImagePicker } from './ImagePicker';
import { checkNickname, maxAbout } from './nickname';
import './profiles.css';
import type { UserRecord } from '../bridge/api.gen';
import { formError } from '../frame/formErrors';


// The edit form for nickname, about text, photo and banner, with a live preview.
export function ProfileSettings() {
  const { currentUser, userData } = useSession();
  const navigate = useNavigate();
  const [nickname, setNickname] = useState('');
  const [about, setAbout] = useState('');
  const [photo, setPhoto] = useState(fallbackAvatar);
  const [banner, setBanner] = useState('');
  const { busy: saving, run } = useSubmit();
  const filledFor = useRef<string | null>(null);
  const uid = currentUser?.uid;
  const rec: Partial<UserRecord> = userData ?? {};

  useEffect(() => {
    if (!currentUser) navigate('/login');
  }, [currentUser, navigate]);

  // Filled once per record owner: later reloads must not overwrite what the user is typing.
  useEffect(() => {
    if (!userData || filledFor.current === rec.userID) return;
    filledFor.current = rec.userID ?? null;
    setNickname(rec.nickName ?? '');
    setAbout(rec.about ?? '');
    setPhoto(rec.photoURL || fallbackAvatar);
    setBanner(rec.profileBannerUrl ?? '');
  }, [userData, rec.userID, rec.nickName, rec.about, rec.photoURL, rec.profileBannerUrl]);

  function save(e: FormEvent) {
    e.preventDefault();
    if (saving || !userData || !uid) return;
    const nick = nickname.trim();
    const problem = checkNickname(nick);
    if (problem === 'blank') return void formError('Takma ad boş olamaz');
    if (problem === 'long') return void formError('Takma ad 12 karakterden kısa olmalı');
    const changes = { nickName: nick, about: about.trim(), photoURL: photo, profileBannerUrl: banner };
    console.log('[ProfileSettings] Kaydedilen değerler:', changes);
    void run(async () => {
      // The row comes back as saved and the session takes it; a refusal throws.
      const { user } = await call('updateUserProfile', { changes });
      console.log('[ProfileSettings] refreshUserData sonucu:', { profileBannerUrl: user.profileBannerUrl, photoURL: user.photoURL });
      toast.success('Profil güncellendi');
    }, () => 'Kaydedilemedi');
  }

  return (
    <main className="background profile-screen custom-scrollbar" data-screen="ProfileSettings">
      <form className="profile-panel profile-settings" onSubmit={save}>
        <div className="settings-head">
          <button type="button" className="back-button" title="Ayarlara dön" onClick={() => navigate('/Settings')}>
            <ArrowLeft size={18} />
          </button>
          <h1>Profili Düzenle</h1>
        </div>
        <div className="profile-preview" data-testid="profile-preview">
          <img className="profile-preview-banner" src={banner || defaultBanner} alt="" />
          <img className="profile-preview-photo" src={photo} alt="" />
          <div className="profile-preview-text">
            <div className={nickname ? 'profile-preview-nick' : 'profile-preview-nick placeholder'} dir="auto">{nickname || 'Takma ad'}</div>
            <div className="profile-preview-name" dir="auto">{`${rec.name ?? ''} ${rec.surname ?? ''}`}</div>
          </div>
        </div>
        <label className="profile-label">Profil Fotoğrafı</label>
        <ImagePicker value={photo} onChange={(v) => setPhoto(v || fallbackAvatar)} defaults={defaultAvatars} uid={uid}
          bucket="avatars" shape="square" allowClear={false} />
        <label className="profile-label">Profil Kartı Bannerı</label>
        <ImagePicker value={banner} onChange={setBanner} defaults={defaultProfileBanners} uid={uid}
          bucket="profile-banners" shape="wide" allowClear />
        <label className="profile-label">
          Takma Ad
          <input className="profile-input" type="text" value={nickname} placeholder="Takma adın" dir="auto"
            onChange={(e) => setNickname(e.target.value)} />
        </label>
        <label className="profile-label">
          Hakkımda
          <textarea className="profile-input" rows={3} value={about} placeholder="Kendinden bahset..." dir="auto"
            onChange={(e) => setAbout(clipVisible(e.target.value, maxAbout))} />
        </label>
        <button type="submit" className="profile-save" disabled={saving}>
          {saving ? <><Loader2 className="spin" size={16} /> Kaydediliyor...</> : 'Kaydet'}
        </button>
      </form>
    </main>
  );
}
