import { useRef, useState, type ChangeEvent } from 'react';
import toast from 'react-hot-toast';
import { BridgeError, call } from '../bridge/bridge';
import { formError } from '../frame/formErrors';

const failedText = 'Görsel yüklenemedi';

// The core checks the file first; only then do its bytes go, in one PUT to the single-use
// address it gave, never through the bridge's JSON.
export async function uploadImage(bucket: string, file: File): Promise<string> {
  // A refused file comes back as the core's words; a core out of reach as ours.
  const slot = await call('prepareUpload', { bucket, name: file.name, type: file.type, size: file.size }).catch((err) => {
    throw new Error(err instanceof BridgeError && !err.transport ? err.message || failedText : failedText);
  });
  let answer: { ok?: boolean; url?: string; error?: string };
  try {
    // A file deleted or changed while the browser reads it fails here.
    const res = await fetch(slot.url, { method: 'PUT', body: file });
    answer = await res.json();
  } catch {
    throw new Error(failedText);
  }
  if (!answer.ok || !answer.url) throw new Error(answer.error || failedText);
  return answer.url;
}

// The hidden file chooser both upload widgets share, with its busy flag, toasts and log.
export function useImageUpload(bucket: string, uid: string | undefined, onUploaded: (url: string) => void) {
  const [busy, setBusy] = useState(false);
  const input = useRef<HTMLInputElement>(null);

  async function chosen(e: ChangeEvent<HTMLInputElement>) {
    const file = e.target.files?.[0];
    e.target.value = ''; // choosing the same file again starts a new upload
    if (!file || busy) return;
    if (!uid) {
      formError('Oturum bulunamadı.');
      return;
    }
    setBusy(true);
    try {
      onUploaded(await uploadImage(bucket, file));
      toast.success('Görsel yüklendi');
    } catch (err) {
      console.error('Media upload error:', err);
      formError((err as Error)?.message || failedText);
    } finally {
      setBusy(false);
    }
  }

  const chooser = <input ref={input} type="file" accept="image/*" hidden onChange={chosen} data-testid={`file-${bucket}`} />;
  return { busy, chooser, open: () => !busy && input.current?.click() };
}
