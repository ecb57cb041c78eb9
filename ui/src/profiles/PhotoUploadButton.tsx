import type { CSSProperties } from 'react';
import { Loader2, Upload } from 'lucide-react';
import { useImageUpload } from './upload';
import './profiles.css';

interface Props {
  uid: string | undefined;
  onUploaded: (url: string) => void;
  bucket?: string;
  label?: string;
  style?: CSSProperties;
}

export function PhotoUploadButton({ uid, onUploaded, bucket = 'avatars', label = 'Fotoğraf Yükle', style }: Props) {
  const upload = useImageUpload(bucket, uid, onUploaded);
  return (
    <>
      <button type="button" className="photo-upload-button" style={style} disabled={upload.busy} onClick={upload.open}>
        {upload.busy ? <Loader2 className="spin" size={16} /> : <Upload size={16} />}
        {upload.busy ? 'Yükleniyor…' : label}
      </button>
      {upload.chooser}
    </>
  );
}
