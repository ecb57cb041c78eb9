import type { ReactNode } from 'react';

// The voice session lives around the whole frame so a call outlives every change of screen.
// Calls arrive with the voice service; until then there is no session to share.
export function VoiceProvider({ children }: { children: ReactNode }) {
  return <>{children}</>;
}

// The call panel beside the frame; it shows only while a session is active or connecting.
export function VoicePanel() {
  return null;
}
