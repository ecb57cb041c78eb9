// The server screen: the channel column, the screen area above the open text channel's
// conversation, and the member list. Whether the column shows belongs to the voice session,
// which the voice panel reads too; the member list's visibility is this view's own.
import { useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate, useParams } from 'react-router-dom';
import { Hash, PanelLeftOpen, Users } from 'lucide-react';
import type { ServerData } from '../bridge/api.gen';
import { useSession } from '../frame/session';
import { ConversationView } from '../messaging/ConversationView';
import { setVoiceFlags } from '../voice/actions';
import { ServerScreenArea } from '../voice/ScreenTheater';
import { useVoice } from '../voice/VoiceProvider';
import { ChannelSidebar, type ChannelItem } from './ChannelSidebar';
import { MemberList } from './MemberList';
import { ServerSettings } from './ServerSettings';
import './serverPage.css';

export interface ServerViewProps {
  serverData: ServerData;
  refresh: () => Promise<void>;
}

// Members whose role has a colour, by user id.
function colorsOf(data: ServerData): Record<string, string> {
  const colour = new Map(data.Roles.filter((r) => r.RoleColor).map((r) => [r.RoleID, r.RoleColor]));
  const out: Record<string, string> = {};
  for (const u of data.Users) {
    const c = colour.get(u.RoleID);
    if (c) out[u.UserID] = c;
  }
  return out;
}

export function ServerView({ serverData, refresh }: ServerViewProps) {
  const serverId = serverData.ServerId;
  const uid = useSession().currentUser?.uid ?? '';
  const params = useParams();
  const showSidebar = useVoice().state?.showSidebar ?? true;
  const [openChannel, setOpenChannel] = useState<ChannelItem | null>(null);
  const [membersShown, setMembersShown] = useState(true);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const navigate = useNavigate();
  // A deletion answered after the user moved on must not pull them away from where they went.
  const routeServer = useRef(params.serverId);
  routeServer.current = params.serverId;
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  // Another server's record clears the open channel before it is drawn with the new server.
  const [channelsOf, setChannelsOf] = useState(serverId);
  if (channelsOf !== serverId) {
    setChannelsOf(serverId);
    setOpenChannel(null);
    setSettingsOpen(false); // its form belongs to the server it was opened for
  }
  const memberColors = useMemo(() => colorsOf(serverData), [serverData]);
  const channel = channelsOf === serverId ? openChannel : null;

  return (
    <main className="background server-page" data-screen="ServerPage" data-params={JSON.stringify(params)} data-testid="server-view"
      data-server={serverId} data-sidebar={showSidebar}>
      <div className={`server-sidebar${showSidebar ? ' shown' : ''}`} data-testid="server-sidebar">
        <ChannelSidebar
          serverData={serverData}
          openChannel={channel}
          onOpenChannel={setOpenChannel}
          onHide={() => setVoiceFlags({ showSidebar: false })}
          onOpenSettings={() => setSettingsOpen(true)}
        />
      </div>
      {!showSidebar && (
        <button type="button" className="server-float-button server-show-sidebar" title="Kanal listesini göster" aria-label="Kanal listesini göster"
          onClick={() => setVoiceFlags({ showSidebar: true })}>
          <PanelLeftOpen size={18} aria-hidden />
        </button>
      )}
      <section className="server-main">
        <ServerScreenArea />
        {channel ? (
          <ConversationView
            key={channel.id}
            context={{ serverId, channelId: channel.id }}
            channelName={channel.name}
            memberColors={memberColors}
          />
        ) : (
          <div className="server-empty" data-testid="server-empty">
            <span className="server-empty-symbol" aria-hidden><Hash size={32} /></span>
            <h2 dir="auto">{serverData.ServerName}</h2>
            <p>Başlamak için soldaki menüden bir kanal seç.</p>
          </div>
        )}
      </section>
      {!membersShown && (
        <button type="button" className="server-float-button server-show-members" title="Üye listesini göster" aria-label="Üye listesini göster"
          onClick={() => setMembersShown(true)}>
          <Users size={18} aria-hidden />
        </button>
      )}
      <MemberList serverData={serverData} currentUid={uid} onRefresh={refresh} shown={membersShown} onHide={() => setMembersShown(false)} />
      {settingsOpen && channelsOf === serverId && (
        <ServerSettings
          serverData={serverData}
          onClose={() => setSettingsOpen(false)}
          onSaved={refresh}
          onDeleted={() => {
            setSettingsOpen(false);
            if (mounted.current && routeServer.current === serverId) navigate('/');
          }}
        />
      )}
    </main>
  );
}
