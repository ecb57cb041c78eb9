import { useEffect, useState } from 'react';
import { call } from '../bridge/bridge';
import { backgroundTile, defaultBanner, productIcon } from './images';

type Link = { state: 'connecting' } | { state: 'ready'; version: string } | { state: 'failed'; reason: string };

// Stands in for the application until its screens arrive; it proves the page reaches the core.
export function Placeholder() {
  const [link, setLink] = useState<Link>({ state: 'connecting' });

  useEffect(() => {
    let live = true;
    call('ping', { text: 'hello' })
      .then((pong) => live && setLink({ state: 'ready', version: pong.version }))
      .catch((err: Error) => live && setLink({ state: 'failed', reason: err.message }));
    return () => {
      live = false;
    };
  }, []);

  return (
    <main className="placeholder" style={{ backgroundImage: `url(${backgroundTile})` }}>
      <div className="placeholder-card">
        <img className="placeholder-banner" src={defaultBanner} alt="" />
        <img src={productIcon} alt="" width={96} height={96} />
        <h1>Corvel</h1>
        <p data-testid="bridge-status" data-state={link.state}>
          {link.state === 'connecting' && 'Bağlanıyor…'}
          {link.state === 'ready' && `Çekirdek hazır (sürüm ${link.version})`}
          {link.state === 'failed' && `Çekirdeğe ulaşılamadı: ${link.reason}`}
        </p>
      </div>
    </main>
  );
}
