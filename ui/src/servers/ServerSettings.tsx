// A server's settings dialog: the general fields with images and tags, deletion behind a
// question, and the role editor. The form is filled once, when the dialog opens; a refused save
// or deletion leaves it open with what was typed.
import { useEffect, useState, type FormEvent } from 'react';
import toast from 'react-hot-toast';
import { Loader2, X } from 'lucide-react';
import { call } from '../bridge/bridge';
import type { ServerData } from '../bridge/api.gen';
import { Dialog } from '../frame/overlay';
import { formError } from '../frame/formErrors';
import { useSession } from '../frame/session';
import { useSubmit } from '../frame/submit';
import { defaultImages } from '../profiles/defaults';
import { ImagePicker } from '../profiles/ImagePicker';
import appIcon from '../assets/corvel-icon.png';
import { RoleEditor } from './RoleEditor';
import { TagField } from './TagField';
import './serverPages.css';
import './serverSettings.css';

const serverIcons = defaultImages('server-icons', 6);
const serverBanners = defaultImages('server-banners', 6);

export interface ServerSettingsProps {
  serverData: ServerData;
  onClose: () => void;
  onSaved: () => void | Promise<void>;
  onDeleted: () => void;
}

type Tab = 'general' | 'roles';

export function ServerSettings({ serverData, onClose, onSaved, onDeleted }: ServerSettingsProps) {
  const uid = useSession().currentUser?.uid;
  const serverId = serverData.ServerId;
  const [name, setName] = useState(serverData.ServerName ?? '');
  const [description, setDescription] = useState(serverData.ServerDescription ?? '');
  const [type, setType] = useState<'public' | 'private'>(serverData.ServerType === 'private' ? 'private' : 'public');
  const [icon, setIcon] = useState(serverData.ServerPhotoURL ?? '');
  const [banner, setBanner] = useState(serverData.ServerBannerURL ?? '');
  const [tags, setTags] = useState<string[]>(() => [...(serverData.ServerTags ?? [])]);
  const [iconFailed, setIconFailed] = useState(false);
  const [tab, setTab] = useState<Tab>('general');
  const [confirming, setConfirming] = useState(false);
  // Separate guards: a save and a deletion each run once at a time.
  const { busy: saving, run: runSave, stillShown } = useSubmit('Sunucu güncellenemedi');
  const { busy: deleting, run: runDelete } = useSubmit('Sunucu silinemedi');

  useEffect(() => setIconFailed(false), [icon]);



  function save(e: FormEvent) {
    e.preventDefault();
    if (name.trim() === '') return void formError('Sunucu adı boş olamaz');
    const input = {
      serverId,
      name: name.trim(),
      description: description.trim(),
      iconUrl: icon.trim(),
      bannerUrl: banner.trim(),
      type,
      tags,
    };
    void runSave(async () => {
      console.log('[ServerSettings] Kaydedilen değerler:', { iconUrl: input.iconUrl, bannerUrl: input.bannerUrl, name: input.name });
      // A refusal throws here, so the dialog stays open with the core's words as the toast. The
      // row may be stored even so (only the tags refused): the page reads the server again.
      try {
        await call('updateServer', input);
      } catch (e) {
        void onSaved();
        throw e;
      }
      toast.success('Sunucu güncellendi');
      await onSaved();
      if (stillShown()) onClose();
    });
  }

  function remove() {
    void runDelete(async () => {
      await call('deleteServer', { serverId });
      toast.success('Sunucu silindi');
      onDeleted();
    });
  }

  return (
    <Dialog
      open
      onOpenChange={(open) => !open && onClose()}
      title="Sunucu Ayarları"
      titleClassName="visually-hidden"
      className="server-settings"
      testId="server-settings"
    >
      <div className="server-form-banner">
        {banner && <img src={banner} alt="" />}
        <button type="button" className="server-form-back" aria-label="Kapat" onClick={onClose}>
          <X size={18} />
        </button>
        <img className="server-form-icon" src={icon && !iconFailed ? icon : appIcon} alt="" onError={() => setIconFailed(true)} />
      </div>
      <div className="server-settings-tabs" role="tablist">
        {([['general', 'Genel'], ['roles', 'Roller']] as const).map(([value, label]) => (
          <button key={value} type="button" role="tab" aria-selected={tab === value} className="server-settings-tab"
            onClick={() => setTab(value)}>
            {label}
          </button>
        ))}
      </div>
      {tab === 'roles' ? (
        <div className="server-settings-roles" role="tabpanel">
          <RoleEditor serverData={serverData} onChange={onSaved} />
        </div>
      ) : (
        <form className="server-form-body" role="tabpanel" onSubmit={save}>
          <h1 aria-hidden>Sunucu Ayarları</h1>

          <label className="server-form-field">
            <span className="server-form-label">Sunucu Adı</span>
            <input className="server-form-input" value={name} maxLength={50} dir="auto" onChange={(e) => setName(e.target.value)} />
          </label>

          <div className="server-form-field" role="radiogroup" aria-label="Gizlilik">
            <span className="server-form-label">Gizlilik</span>
            <div className="server-form-privacy">
              {([['public', 'Herkese Açık'], ['private', 'Özel']] as const).map(([value, title]) => (
                <button key={value} type="button" role="radio" aria-checked={type === value} className="server-form-choice"
                  data-selected={type === value} onClick={() => setType(value)}>
                  <strong>{title}</strong>
                </button>
              ))}
            </div>
          </div>

          <label className="server-form-field">
            <span className="server-form-label">
              Açıklama <span className="server-form-hint">(isteğe bağlı)</span>
            </span>
            <textarea className="server-form-input" value={description} maxLength={300} dir="auto"
              onChange={(e) => setDescription(e.target.value)} />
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
              tooLongText="Etiket en fazla 24 karakter"
              fullText="En fazla 8 etiket"
              removeLabel={(tag) => `${tag} kaldır`}
              inputLabel="Etiket"
            />
          </div>

          <div className="server-settings-footer">
            <div className="server-settings-delete" data-testid="server-delete">
              {confirming ? (
                <>
                  <span>Kalıcı silinecek. Emin misin?</span>
                  <button type="button" className="server-settings-danger" disabled={deleting} onClick={remove}>
                    {deleting && <Loader2 className="spin" size={14} />} Sil
                  </button>
                  <button type="button" className="server-form-cancel" onClick={() => setConfirming(false)}>
                    İptal
                  </button>
                </>
              ) : (
                <button type="button" className="server-settings-danger" onClick={() => setConfirming(true)}>
                  Sunucuyu Sil
                </button>
              )}
            </div>
            <div className="server-form-actions">
              <button type="button" className="server-form-cancel" onClick={onClose}>
                İptal
              </button>
              <button type="submit" className="server-form-submit" disabled={saving || name.trim() === ''}>
                {saving ? (
                  <>
                    <Loader2 className="spin" size={16} /> Kaydediliyor...
                  </>
                ) : (
                  'Kaydet'
                )}
              </button>
            </div>
          </div>
        </form>
      )}
    </Dialog>
  );
}
