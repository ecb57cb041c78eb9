import { useEffect, useState, type FormEvent } from 'react';
import { useNavigate } from 'react-router-dom';
import toast from 'react-hot-toast';
import { call } from '../bridge/bridge';
import { useSubmit } from '../frame/submit';
import { useSession } from '../frame/session';
import { defaultAvatars } from './defaults';
import { checkNickname } from './nickname';
import { PhotoUploadButton } from './PhotoUploadButton';
import './profiles.css';
import { formError } from '../frame/formErrors';

// The onboarding step after sign-up: a nickname and a photo.
export function CreateProfile() {
  const { currentUser, userData } = useSession();
  const navigate = useNavigate();
  const [nickname, setNickname] = useState('');
  const [avatar, setAvatar] = useState(defaultAvatars[0]);
  const { busy: saving, run } = useSubmit();
  const uid = currentUser?.uid;

  useEffect(() => {
    if (userData && userData.nickName) navigate('/', { replace: true });
  }, [userData, navigate]);

  function save(e: FormEvent) {
    e.preventDefault();
    if (saving) return;
    const nick = nickname.trim();
    const problem = checkNickname(nick);
    if (problem === 'blank') return void formError('Nickname cannot be blank');
    if (problem === 'long') return void formError('Nickname should be less than 12 characters');
    if (!uid) {
      toast.error('Oturum bulunamadı. Lütfen tekrar giriş yap.');
      navigate('/login', { replace: true });
      return;
    }
    void run(async () => {
      await call('completeProfile', { nickname: nick, avatarUrl: avatar }); // a refusal throws
      await call('refreshUserData', {});
      toast.success('Profile created successfully!');
      navigate('/', { replace: true });
    }, (err) => {
      console.error('Failed to update profile:', err);
      return 'Failed to update profile';
    });
  }

  return (
    <main className="background profile-screen" data-screen="CreateProfile">
      <form className="profile-panel create-profile" onSubmit={save}>
        <h1>Create Your Profile</h1>
        <img className="create-profile-preview" src={avatar} alt="Selected Profile" />
        <div className="create-profile-avatars">
          {defaultAvatars.map((src, i) => (
            <button key={src} type="button" data-selected={src === avatar} onClick={() => setAvatar(src)}>
              <img src={src} alt={`profile-${i}`} />
            </button>
          ))}
        </div>
        <PhotoUploadButton uid={uid} onUploaded={setAvatar} bucket="avatars" label="Fotoğraf Yükle" />
        <input
          className="profile-input"
          type="text"
          value={nickname}
          placeholder="Enter your nickname"
          dir="auto"
          onChange={(e) => setNickname(e.target.value)}
        />
        <button type="submit" className="profile-save" disabled={saving}>
          {saving ? 'Saving…' : 'Save'}
        </button>
      </form>
    </main>
  );
}
