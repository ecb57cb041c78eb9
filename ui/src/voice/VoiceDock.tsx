// The docking area the channel column renders as its last child, across its whole width: the
// docked voice panel is drawn into it, and its right edge bounds the zone a dragged panel docks
// in. While a floating panel is dragged over that zone it shows where the panel will go.
import { useLayoutEffect, useRef } from 'react';
import { registerDock } from './dock';
import { useVoice } from './VoiceProvider';
import './voice.css';

export function VoiceDockArea() {
  const { state } = useVoice();
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => registerDock(ref.current!), []);
  return <div ref={ref} className="voice-dock" data-voice-dock="" data-drag-over={state?.isDragOverSidebar === true} />;
}
