// A form's error toasts belong to its screen: they go when the form next succeeds or the
// screen changes, so an old "wrong password" never sits over the signed-in page.
import toast from 'react-hot-toast';

const shown = new Set<string>();

export function formError(text: string): string {
  const id = toast.error(text);
  shown.add(id);
  return id;
}

export function clearFormErrors() {
  for (const id of shown) toast.dismiss(id);
  shown.clear();
}
