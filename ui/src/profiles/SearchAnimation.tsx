import { useEffect, useRef } from 'react';
import { call } from '../bridge/bridge';

// The idle animation of the friend search, fetched by the core from its configured address and
// drawn by the light player, which has no expression support: nothing in the file can run as
// script. Without one (not configured, unreachable, not an animation) only the caption shows.
export function SearchAnimation() {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    let live = true;
    let stop: (() => void) | undefined;
    call('fetchSearchAnimation', {})
      .then(async ({ animation }) => {
        const { default: lottie } = await import('lottie-web/build/player/lottie_light');
        if (!live || !box.current) return;
        try {
          const player = lottie.loadAnimation({ container: box.current, renderer: 'svg', loop: true, autoplay: true, animationData: animation });
          stop = () => player.destroy();
        } catch {
          // Not drawable after all: the caption is enough.
        }
      })
      .catch(() => undefined);
    return () => {
      live = false;
      stop?.();
    };
  }, []);
  return (
    <div className="add-friends-idle-box">
      <div ref={box} className="add-friends-animation" data-testid="search-animation" />
      <div className="add-friends-idle">ARKADAŞLARINI BUL</div>
    </div>
  );
}
