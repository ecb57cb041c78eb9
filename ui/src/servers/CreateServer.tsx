import { useEffect, useRef, useState, type FormEvent } from 'react';
import { useNavigate } from 'react-router-dom';
import toast from 'react-hot-toast';
import { ArrowLeft, Loader2 } from 'lucide-react';
import { call } from '../bridge/bridge';
import { errorText, useSubmit } from '../frame/submit';
import { formError } from '../frame/formErrors';
import { useSession } from '../frame/session';
import { defaultImages } from '../profiles/defaults';
import { ImagePicker } from '../profiles/ImagePicker';
import appIcon from '../assets/corvel-icon.png';
import { TagField } from './TagField';
import './serverPages.css';

const serverIcons = defaultImages('server-icons', 6);
const serverBanners = defaultImages('server-banners', 6);
const failedText = 'Sunucu oluşturulamadı. Lütfen tekrar deneyin.';

export function CreateServer() {
  const { currentUser } = useSession();
  const uid = currentUser?.uid;
  const navigate = useNavigate();
  const [name, setName] = useState('');
  const [description, setDescription] = useState('');
  const [type, setType] = useState<'public' | 'private'>('public');
  const [icon, setIcon] = useState('');
  const [banner, setBanner] = useState('');
  const [tags, setTags] = useState<string[]>([]);
  const [iconFailed, setIconFailed] = useState(false);
  // useSubmit's guard is a ref set before the first await, so two clicks in one frame make one server.
  const { busy: creating, run, stillShown } = useSubmit(failedText);
  const nameInput = useRef<HTMLInputElement>(null);

  useEffect(() => nameInput.current?.focus(), []);
  useEffect(() => setIconFailed(false), [icon]);



  function submit(e: FormEvent) {
    e.preventDefault();
    if (name.trim() === '') return void formError('Sunucu adı boş olamaz');
    const input = {
      name: name.trim(),
      description: description.trim(),
      iconUrl: icon.trim(),
      bannerUrl: banner.trim(),
      type,
      tags,
    };
    void run(async () => {
      const created = await call('createServer', input);
      toast.success('Sunucu başarıyla oluşturuldu!');
      if (stillShown()) navigate(`/server/${created.serverId}`);
    }, (err) => {
      console.error('Error creating server:', err);
      return errorText(err, failedText);
    });
  }

  return (
    <main className="background server-form-screen" data-screen="CreateServer">
      <form className="server-form-card" onSubmit={submit}>
        <div className="server-form-banner">
          {banner && <img src={banner} alt="" />}
          <button type="button" className="server-form-back" aria-label="Geri" onClick={() => navigate(-1)}>
            <ArrowLeft size={18} />
          </button>
          <img
            className="server-form-icon"
            src={icon && !iconFailed ? icon : appIcon}
            alt=""
            onError={() => setIconFailed(true)}
          />
        </div>
        <div className="server-form-body">
          <h1>Sunucu Oluştur</h1>
          <p className="server-form-lead">Topluluğun için bir alan oluştur. Bu bilgileri sonra düzenleyebilirsin.</p>

          <label className="server-form-field">
            <span className="server-form-label">Sunucu Adı</span>
            <input
              ref={nameInput}
              className="server-form-input"
              value={name}
              maxLength={50}
              placeholder="Örn. Oyun Kulübü"
              dir="auto"
              onChange={(e) => setName(e.target.value)}
            />
          </label>

          <div className="server-form-field" role="radiogroup" aria-label="Gizlilik">
            <span className="server-form-label">Gizlilik</span>
            <div className="server-form-privacy">
              {([
                ['public', 'Herkese Açık', 'Keşfette görünür'],
                ['private', 'Özel', 'Sadece davetle'],
              ] as const).map(([value, title, line]) => (
                <button
                  key={value}
                  type="button"
                  role="radio"
                  aria-checked={type === value}
                  className="server-form-choice"
                  data-selected={type === value}
                  onClick={() => setType(value)}
                >
                  <strong>{title}</strong>
                  <span>{line}</span>
                </button>
              ))}
            </div>
          </div>

          <label className="server-form-field">
            <span className="server-form-label">
              Açıklama <span className="server-form-hint">(isteğe bağlı)</span>
            </span>
            <textarea
              className="server-form-input"
              value={description}
              maxLength={300}
              placeholder="Sunucun ne hakkında?"
              dir="auto"
              onChange={(e) => setDescription(e.target.value)}
            />
          </label>

          <div className="server-form-field">
            <span className="server-form-label">
              Sunucu İkonu <span className="server-form-hint">(isteğe bağlı)</span>
            </span>
            <ImagePicker value={icon} onChange={setIcon} defaults={serverIcons} uid={uid} bucket="server-icons" shape="square" />
          </div>

          <div className="server-form-field">
            <span className="server-form-label">
              Sunucu Bannerı <span className="server-form-hint">(isteğe bağlı)</span>
            </span>
            <ImagePicker value={banner} onChange={setBanner} defaults={serverBanners} uid={uid} bucket="server-banners" shape="wide" />
          </div>

          <div className="server-form-field">
            <span className="server-form-label">
              Etiketler <span className="server-form-hint">(en fazla 8)</span>
            </span>
            <TagField
              tags={tags}
              onChange={setTags}
              tooLongText="Etiket en fazla 24 karakter olabilir"
              fullText="En fazla 8 etiket ekleyebilirsin"
              removeLabel={(tag) => `${tag} etiketini kaldır`}
              backspaceRemoves
            />
          </div>

          <div className="server-form-actions">
            <button type="button" className="server-form-cancel" onClick={() => navigate(-1)}>
              İptal
            </button>
            <button type="submit" className="server-form-submit" disabled={creating || name.trim() === ''}>
              {creating ? (
                <>
                  <Loader2 className="spin" size={16} /> Oluşturuluyor...
                </>
              ) : (
                'Sunucuyu Oluştur'
              )}
            </button>
          </div>
        </div>
      </form>
    </main>
  );
}
