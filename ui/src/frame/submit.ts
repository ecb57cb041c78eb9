// One way for a screen to run what a button or form starts: once at a time, busy while it runs,
// a refusal shown as the core worded it, a lost core as the unreachable text.
import { useCallback, useEffect, useRef, useState } from 'react';
import { BridgeError } from '../bridge/bridge';
import { unexpectedError, unreachable } from '../accounts/messages';
import { clearFormErrors, formError } from './formErrors';

/** The text to show for a failure. */
export function errorText(err: unknown, fallback = unexpectedError): string {
  if (err instanceof BridgeError) return err.transport ? unreachable : err.message || fallback;
  return (err as Error)?.message || fallback;
}

/** `run(work)` does nothing while a run is going on; a thrown error becomes a toast, and
 * success takes the form's earlier error toasts away. */
export function useSubmit(fallback = unexpectedError) {
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  // A result that comes back after its screen went says nothing on the next one.
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const run = useCallback(async (work: () => Promise<void>, failure?: (err: unknown) => string) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    try {
      await work();
      if (mounted.current) clearFormErrors();
    } catch (err) {
      if (mounted.current) formError(failure ? failure(err) : errorText(err, fallback));
    } finally {
      running.current = false;
      setBusy(false);
    }
  }, [fallback]);
  const stillShown = useCallback(() => mounted.current, []);
  return { busy, run, stillShown };
}
