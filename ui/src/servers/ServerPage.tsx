// One server's screen at "/server/:serverId/*": reads the server and shows it, or the skeleton
// while there is nothing to show. Moving to another server keeps this page and its view alive.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useParams } from 'react-router-dom';
import { call } from '../bridge/bridge';
import type { ServerData } from '../bridge/api.gen';
import { ServerView } from './ServerView';
import './serverPage.css';

export function ServerPageSkeleton() {
  const params = useParams();
  return (
    <main className="background server-page" data-screen="ServerPage" data-params={JSON.stringify(params)} data-testid="server-skeleton"
      aria-busy="true">
      <div className="server-skeleton-column server-pulse" aria-hidden>
        <div className="server-skeleton-banner" />
        <div className="server-skeleton-bar" />
        {Array.from({ length: 6 }, (_, i) => <div key={i} className="server-skeleton-row" />)}
      </div>
      <div className="server-skeleton-main" aria-hidden>
        <div className="server-skeleton-circle server-pulse" />
      </div>
    </main>
  );
}

export function ServerPage() {
  const { serverId = '' } = useParams();
  const [record, setRecord] = useState<ServerData | null>(null);
  // Only the newest request may set the record: an answer for the server the user left, or
  // one overtaken by a later read, would put an older or wrong server on screen.
  const asked = useRef(0);
  // A refresh of the server the user left (a save finishing late calls it) reads nothing: its
  // answer would draw that server under this address and drop the newer read.
  const routeId = useRef(serverId);
  routeId.current = serverId;

  const refresh = useCallback(async () => {
    if (serverId !== routeId.current) return;
    const seq = ++asked.current;
    try {
      const { server } = await call('getServerById', { serverId });
      if (seq === asked.current && serverId === routeId.current) setRecord(server ?? null);
    } catch (err) {
      console.warn('getServerById:', err);
    }
  }, [serverId]);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  if (!record) return <ServerPageSkeleton />;
  return <ServerView serverData={record} refresh={refresh} />;
}
