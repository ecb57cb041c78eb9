import { Check, Loader2, Pencil, Plus } from 'lucide-react';
import { useImageUpload } from './upload';
import './profiles.css';

interface Props {
  value: string;
  onChange: (value: string) => void;
  defaults: string[];
  uid: string | undefined;
  bucket: string;
  shape?: 'square' | 'wide';
  allowClear?: boolean;
}

// Five default tiles and an upload tile; a value outside the whole default list is custom.
export function ImagePicker({ value, onChange, defaults, uid, bucket, shape = 'square', allowClear = true }: Props) {
  const upload = useImageUpload(bucket, uid, onChange);
  const custom = value !== '' && !defaults.includes(value);
  return (
    <div className="image-picker" data-shape={shape}>
      <div className="image-picker-grid">
        {defaults.slice(0, 5).map((src) => (
          <button
            key={src}
            type="button"
            className="image-tile"
            data-selected={src === value}
            onClick={() => onChange(src)}
          >
            <img src={src} alt="" />
            {src === value && <Check className="image-tile-check" size={22} />}
          </button>
        ))}
        <div className="image-tile-upload-wrap">
          <button
            type="button"
            className="image-tile image-tile-upload"
            data-selected={custom}
            disabled={upload.busy}
            onClick={() => (custom ? onChange(value) : upload.open())}
          >
            {upload.busy ? (
              <Loader2 className="spin" size={22} />
            ) : custom ? (
              <>
                <img src={value} alt="" />
                <Check className="image-tile-check" size={22} />
              </>
            ) : (
              <>
                <Plus size={22} />
                <span>Görsel Yükle</span>
              </>
            )}
          </button>
          {custom && !upload.busy && (
            <button type="button" className="image-tile-change" title="Görseli Değiştir" onClick={upload.open}>
              <Pencil size={12} />
            </button>
          )}
        </div>
      </div>
      {upload.chooser}
      {allowClear && value !== '' && (
        <button type="button" className="link-button image-picker-clear" onClick={() => onChange('')}>
          Seçimi Kaldır
        </button>
      )}
    </div>
  );
}
