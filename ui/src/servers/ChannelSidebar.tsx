// The server page's channel column: the server's header, its channels in their groups and
// categories, voice occupants, and for those allowed to manage channels adding, renaming,
// moving, reordering and deleting. The core keeps the lists current (listenServerStructure);
// the user's own renames and reorders show at once and stay drawn over the core's lists until
// they are seen there, while a refusal puts the core's version back with its text.
import { useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { useNavigate } from 'react-router-dom';
import { ArrowLeft, FolderPlus, PanelLeftClose, Settings } from 'lucide-react';
import toast from 'react-hot-toast';
import { call } from '../bridge/bridge';
import { listen } from '../bridge/listen';
import type { OrderSaved, ServerData, UpdateServerStructure } from '../bridge/api.gen';
import { fallbackAvatar } from '../frame/images';
import { useSession } from '../frame/session';
import { errorText } from '../frame/submit';
import { voiceCall } from '../voice/actions';
import { VoiceDockArea } from '../voice/VoiceDock';
import { useVoice } from '../voice/VoiceProvider';
import { ACCEPTED_EDIT_LIMIT_MS, LocalEdits, type OrderKind } from './channelEdits';
import {
  channelsIn, fromCategoryEntry, fromChannelEntry, groupOf, moveChannel, moveTargets, placementsOf, reorderCategories, reorderGroup,
  sortedCategories, structureFrom, structureOf, type ChannelItem, type ChannelType, type Structure,
} from './channelLists';
import { AddChannelMenu, CategoryBlock, ChannelRow, type Occupant } from './channelRows';
import { can } from './permissions';
import { followPress } from './reorder';
import './channels.css';

export type { ChannelItem } from './channelLists';

export interface ChannelSidebarProps {
  serverData: ServerData;
  /** The open text channel, shared with the server page, which shows it. */
  openChannel: ChannelItem | null;
  onOpenChannel: (channel: ChannelItem | null) => void;
  /** "Kanal listesini gizle". */
  onHide: () => void;
  /** "Sunucu ayarları" (shown with MANAGE_SERVER). */
  onOpenSettings: () => void;
}

const DEFAULT_BANNER = '/defaults/server-banners/0.png';
const OPEN_CHANNEL_DELETED = 'Açık kanal silindi';

type Drag =
  | { kind: 'channels'; group: string | null; dragged: string; ids: string[] }
  | { kind: 'categories'; dragged: string; ids: string[] };

interface Renaming {
  id: string;
  text: string;
}

function activeChannel(value: unknown): { serverId: string; channelId: string } | null {
  if (!value || typeof value !== 'object') return null;
  const a = value as Record<string, unknown>;
  return { serverId: String(a.serverId ?? ''), channelId: String(a.channelId ?? '') };
}

/** The column of one server; another server starts afresh. */
export function ChannelSidebar(props: ChannelSidebarProps) {
  return <Column key={props.serverData.ServerId} {...props} />;
}

function Column({ serverData, openChannel, onOpenChannel, onHide, onOpenSettings }: ChannelSidebarProps) {
  const serverId = serverData.ServerId;
  const navigate = useNavigate();
  const uid = useSession().currentUser?.uid ?? '';
  const voice = useVoice().state;
  const manage = can(serverData, 'MANAGE_CHANNELS');
  const mayConfigure = can(serverData, 'MANAGE_SERVER');

  const [edits] = useState(() => new LocalEdits());
  const [core, setCoreState] = useState<Structure>(() => structureOf(serverData));
  const coreRef = useRef(core);
  const [version, setVersion] = useState(0);
  const redraw = () => setVersion((v) => v + 1);
  const setCore = (s: Structure) => {
    coreRef.current = s;
    edits.settle(s);
    setCoreState(s);
  };
  const live = useRef(false);
  // Live lists received so far: a refusal's stored lists are older than any that came after the
  // request went out.
  const liveLists = useRef(0);
  const stoppedShown = useRef('');
  const alive = useRef(true);

  const [addOpen, setAddOpen] = useState(false);
  const [menuFor, setMenuFor] = useState<string | null>(null);
  const [categoryMenuFor, setCategoryMenuFor] = useState<string | null>(null);
  const [confirmFor, setConfirmFor] = useState<string | null>(null);
  const [renaming, setRenamingState] = useState<Renaming | null>(null);
  const renamingRef = useRef(renaming);
  const setRenaming = (r: Renaming | null) => {
    renamingRef.current = r;
    setRenamingState(r);
  };
  const [categoryRenaming, setCategoryRenamingState] = useState<Renaming | null>(null);
  const categoryRenamingRef = useRef(categoryRenaming);
  const setCategoryRenaming = (r: Renaming | null) => {
    categoryRenamingRef.current = r;
    setCategoryRenamingState(r);
  };
  // Set when a menu action moved the focus into a name field: the closing menu leaves it there.
  const keepFocusFlag = useRef(false);
  const keepFocus = () => {
    const keep = keepFocusFlag.current;
    keepFocusFlag.current = false;
    return keep;
  };
  const [drag, setDrag] = useState<Drag | null>(null);
  const endPress = useRef<(() => void) | null>(null);

  const view = useMemo(() => edits.view(core), [edits, core, version]);
  const viewRef = useRef(view);
  viewRef.current = view;
  const shown = useMemo<Structure>(() => {
    if (!drag) return view;
    if (drag.kind === 'channels') return { ...view, channels: reorderGroup(view, drag.group, drag.ids) };
    return { ...view, categories: reorderCategories(view.categories, drag.ids) };
  }, [view, drag]);

  const opened = useRef(openChannel);
  opened.current = openChannel;
  const openSetter = useRef(onOpenChannel);
  openSetter.current = onOpenChannel;
  // Channels this page deleted: their disappearance is no news to the user.
  const ownDeletions = useRef(new Set<string>());

  // A refreshed record counts until the live lists arrive; after that they are the newer ones.
  useEffect(() => {
    if (!live.current) setCore(structureOf(serverData));
  }, [serverData]);

  useEffect(() => {
    alive.current = true;
    const stop = listen('listenServerStructure', { serverId }, 'updateServerStructure', (u) => {
      const next = structureFrom(u.channels, u.categories);
      const before = coreRef.current;
      live.current = true;
      liveLists.current++;
      setCore(next);
      // The core repeats it on every list while live updates are stopped: told once per stop.
      const stopped = (u as UpdateServerStructure & { error?: string }).error ?? '';
      if (stopped && stopped !== stoppedShown.current) toast.error(stopped);
      stoppedShown.current = stopped;
      const open = opened.current;
      if (open && before.channels.some((c) => c.id === open.id) && !next.channels.some((c) => c.id === open.id)) {
        openSetter.current(null);
        if (!ownDeletions.current.has(open.id)) toast(OPEN_CHANNEL_DELETED, { icon: '🗑️' });
      }
    }, undefined, (err) => console.warn('listenServerStructure:', err));
    return () => {
      alive.current = false;
      stop();
      endPress.current?.();
    };
  }, [serverId]);

  useEffect(() => {
    voiceCall('watchServerVoice', { serverId });
    return () => voiceCall('watchServerVoice', {});
  }, [serverId]);

  // The server page shows the open channel's current name.
  useEffect(() => {
    if (!openChannel) return;
    const now = view.channels.find((c) => c.id === openChannel.id);
    if (now && now.name !== openChannel.name) onOpenChannel(now);
  }, [view, openChannel, onOpenChannel]);

  // --- writes ------------------------------------------------------------------------------

  const failed = (fallback: string) => (err: unknown) => {
    if (alive.current) toast.error(errorText(err, fallback));
  };

  const accepted = (seq: number) => {
    edits.accept(seq, coreRef.current);
    redraw();
    // A list read again after a gap can skip our value and stay on an older one: after a while
    // the core's lists win.
    setTimeout(() => alive.current && edits.expire(seq) && redraw(), ACCEPTED_EDIT_LIMIT_MS);
  };

  const orderAnswered = (seq: number, kind: OrderKind, listsAtSend: number, fallback: string) => (r: OrderSaved) => {
    if (!alive.current) return;
    if (r.saved) return accepted(seq);
    edits.refuseOrder(seq, kind);
    // The core reads the lists again after a refusal; a live list that came after the request
    // is as new as the stored lists of the answer, or newer.
    if (liveLists.current === listsAtSend && r.channels && r.categories) setCore(structureFrom(r.channels, r.categories));
    redraw();
    toast.error(r.message || fallback);
  };
  const orderFailed = (seq: number, kind: OrderKind, fallback: string) => (err: unknown) => {
    if (!alive.current) return;
    edits.refuseOrder(seq, kind);
    redraw();
    toast.error(errorText(err, fallback));
  };

  const savePlacements = (next: Structure) => {
    const placements = placementsOf(next);
    const seq = edits.place(placements, coreRef.current);
    redraw();
    const fallback = 'Kanal düzeni kaydedilemedi';
    call('saveChannelPlacements', { serverId, placements })
      .then(orderAnswered(seq, 'channels', liveLists.current, fallback), orderFailed(seq, 'channels', fallback));
  };

  const saveCategoryOrder = (ids: string[]) => {
    const order = reorderCategories(viewRef.current.categories, ids).map((c) => ({ id: c.id, position: c.position }));
    const seq = edits.order(order, coreRef.current);
    redraw();
    const fallback = 'Kategori sırası kaydedilemedi';
    call('reorderCategories', { serverId, order })
      .then(orderAnswered(seq, 'categories', liveLists.current, fallback), orderFailed(seq, 'categories', fallback));
  };

  const nameAnswered = (seq: number, fallback: string) => [
    () => {
      if (alive.current) accepted(seq);
    },
    (err: unknown) => {
      if (!alive.current) return;
      edits.refuseName(seq);
      redraw();
      toast.error(errorText(err, fallback));
    },
  ] as const;

  // The core names and places additions, one after another per server: two quick ones never
  // read the same lists.
  const addChannel = (type: ChannelType, group: string | null) => {
    setAddOpen(false);
    call('createChannel', { serverId, type, ...(group ? { categoryId: group } : {}) }).then(({ channel }) => {
      if (!alive.current) return;
      const made = fromChannelEntry(channel);
      if (viewRef.current.channels.some((c) => c.id === made.id)) return; // the live insertion came first
      edits.addChannel({ ...made, categoryId: made.categoryId ?? group });
      redraw();
    }, failed('Kanal oluşturulamadı'));
  };

  const addCategory = () => {
    call('createCategory', { serverId }).then(({ category }) => {
      if (!alive.current) return;
      const made = fromCategoryEntry(category);
      if (viewRef.current.categories.some((c) => c.id === made.id)) return;
      edits.addCategory(made);
      redraw();
    }, failed('Kategori oluşturulamadı'));
  };

  const commitRename = () => {
    const r = renamingRef.current;
    if (!r) return;
    setRenaming(null);
    const name = r.text.trim();
    if (!name) return;
    const seq = edits.renameChannel(r.id, name, coreRef.current);
    redraw();
    call('renameChannel', { channelId: r.id, name }).then(...nameAnswered(seq, 'Kanal adı güncellenemedi'));
  };

  const commitCategoryRename = () => {
    const r = categoryRenamingRef.current;
    if (!r) return;
    setCategoryRenaming(null);
    const name = r.text.trim();
    const current = viewRef.current.categories.find((c) => c.id === r.id)?.name;
    if (!name || name === current) return;
    const seq = edits.renameCategory(r.id, name, coreRef.current);
    redraw();
    call('renameCategory', { categoryId: r.id, name }).then(...nameAnswered(seq, 'Kategori adı güncellenemedi'));
  };

  const deleteChannel = (c: ChannelItem) => {
    setMenuFor(null);
    setConfirmFor(null);
    ownDeletions.current.add(c.id);
    call('deleteChannel', { channelId: c.id }).then(() => {
      if (!alive.current) return;
      if (opened.current?.id === c.id) openSetter.current(null);
      edits.removeChannel(c.id);
      redraw();
    }, (err) => {
      ownDeletions.current.delete(c.id);
      failed('Kanal silinemedi')(err);
    });
  };

  const deleteCategory = (id: string) => {
    setCategoryMenuFor(null);
    call('deleteCategory', { categoryId: id }).then(() => {
      if (!alive.current) return;
      edits.removeCategory(id);
      redraw();
    }, failed('Kategori silinemedi'));
  };

  const moveTo = (c: ChannelItem, group: string | null) => {
    setMenuFor(null);
    const v = viewRef.current;
    savePlacements({ ...v, channels: moveChannel(v, c.id, group) });
  };

  const openEntry = (c: ChannelItem) => {
    if (c.type === 'text') return onOpenChannel(c);
    const args = { serverId, channelId: c.id, channelName: c.name, serverName: serverData.ServerName };
    call('joinVoice', args).catch(failed('Sesli kanala katılınamadı'));
  };

  // --- dragging ----------------------------------------------------------------------------

  const pressChannel = (e: ReactPointerEvent<HTMLElement>, c: ChannelItem) => {
    if (!manage || e.button !== 0 || renamingRef.current) return;
    if ((e.target as HTMLElement).closest('.channel-options, input')) return;
    const list = e.currentTarget.closest<HTMLElement>('[data-drag-list]');
    if (!list) return;
    const group = groupOf(c, viewRef.current.categories);
    const order = () => channelsIn(viewRef.current, group).map((x) => x.id);
    endPress.current?.();
    endPress.current = followPress(e.nativeEvent, list, c.id, {
      onStart: () => {
        setMenuFor(null);
        setDrag({ kind: 'channels', group, dragged: c.id, ids: order() });
      },
      onOrder: (ids) => setDrag((d) => d && { ...d, ids }),
      onDrop: (ids) => {
        setDrag(null);
        if (ids.join() === order().join()) return;
        const v = viewRef.current;
        savePlacements({ ...v, channels: reorderGroup(v, group, ids) });
      },
      onCancel: () => setDrag(null),
    });
  };

  const pressCategory = (e: ReactPointerEvent<HTMLElement>, id: string) => {
    if (!manage || e.button !== 0) return;
    e.preventDefault();
    const list = e.currentTarget.closest<HTMLElement>('[data-drag-list]');
    if (!list) return;
    const order = () => sortedCategories(viewRef.current.categories).map((c) => c.id);
    endPress.current?.();
    endPress.current = followPress(e.nativeEvent, list, id, {
      onStart: () => {
        setCategoryMenuFor(null);
        setDrag({ kind: 'categories', dragged: id, ids: order() });
      },
      onOrder: (ids) => setDrag((d) => d && { ...d, ids }),
      onDrop: (ids) => {
        setDrag(null);
        if (ids.join() !== order().join()) saveCategoryOrder(ids);
      },
      onCancel: () => setDrag(null),
    });
  };

  // --- drawing -----------------------------------------------------------------------------

  const active = activeChannel(voice?.active);
  const occupantsOf = (channelId: string): Occupant[] => {
    const list = voice?.voiceState?.[channelId];
    if (!Array.isArray(list)) return [];
    return list.map((o: Record<string, unknown>) => {
      const userId = String(o.userId ?? '');
      const socketId = String(o.socketId ?? '');
      const photo = voice?.voiceAvatars?.[userId];
      const speaking = userId === uid ? voice?.speaking?.self : voice?.speaking?.[socketId];
      return {
        socketId,
        nickName: typeof o.nickName === 'string' && o.nickName ? o.nickName : 'Bilinmeyen',
        photo: typeof photo === 'string' && photo ? photo : fallbackAvatar,
        speaking: speaking === true,
        muted: Boolean(o.muted),
        sharing: Boolean(o.sharing),
      };
    });
  };

  const renameInput = (r: Renaming | null, id: string, set: (r: Renaming | null) => void, commit: () => void) =>
    r?.id === id ? { text: r.text, onText: (text: string) => set({ id, text }), onCommit: commit, onCancel: () => set(null) } : null;

  const rowsOf = (group: string | null) => (
    <ul className="channel-list" data-drag-list="" data-testid="channel-list" data-group={group ?? ''}>
      {channelsIn(shown, group).map((c) => (
        <ChannelRow
          key={c.id}
          channel={c}
          active={c.type === 'voice' ? active?.serverId === serverId && active.channelId === c.id : openChannel?.id === c.id}
          manage={manage}
          dragging={drag?.kind === 'channels' && drag.dragged === c.id}
          occupants={c.type === 'voice' ? occupantsOf(c.id) : []}
          rename={renameInput(renaming, c.id, setRenaming, commitRename)}
          menuOpen={menuFor === c.id}
          confirming={confirmFor === c.id}
          targets={moveTargets(c, shown.categories)}
          onOpen={() => openEntry(c)}
          onMenu={(open) => {
            setMenuFor(open ? c.id : null);
            setConfirmFor(null);
          }}
          onStartRename={() => {
            keepFocusFlag.current = true;
            setRenaming({ id: c.id, text: c.name });
            setMenuFor(null);
            setConfirmFor(null);
          }}
          onMove={(group) => moveTo(c, group)}
          onAskDelete={(ask) => setConfirmFor(ask ? c.id : null)}
          onDelete={() => deleteChannel(c)}
          onPress={(e) => pressChannel(e, c)}
          keepFocus={keepFocus}
        />
      ))}
    </ul>
  );

  const categories = sortedCategories(shown.categories);
  const empty = shown.channels.length === 0 && shown.categories.length === 0;

  return (
    <aside className="channel-column" data-testid="channel-column">
      <header className="channel-header">
        <img className="channel-banner" src={serverData.ServerBannerURL || DEFAULT_BANNER} alt="" />
        <div className="channel-header-bar">
          <button type="button" className="channel-header-button" title="Geri dön" aria-label="Geri dön" onClick={() => navigate('/')}>
            <ArrowLeft size={16} aria-hidden />
          </button>
          <span className="channel-header-gap" />
          {mayConfigure && (
            <button type="button" className="channel-header-button" title="Sunucu ayarları" aria-label="Sunucu ayarları" onClick={onOpenSettings}>
              <Settings size={16} aria-hidden />
            </button>
          )}
          <button type="button" className="channel-header-button" title="Kanal listesini gizle" aria-label="Kanal listesini gizle" onClick={onHide}>
            <PanelLeftClose size={16} aria-hidden />
          </button>
        </div>
        <h2 className="channel-server-name" dir="auto" data-testid="channel-server-name">{serverData.ServerName || '...'}</h2>
      </header>
      {manage && (
        <div className="channel-tools">
          <AddChannelMenu open={addOpen} onOpenChange={setAddOpen} onAdd={(type) => addChannel(type, null)} />
          <button type="button" className="channel-add-category" title="Kategori ekle" aria-label="Kategori ekle" onClick={addCategory}>
            <FolderPlus size={16} aria-hidden />
          </button>
        </div>
      )}
      <div className="channel-area custom-scrollbar" data-testid="channel-area" data-drag-over={voice?.isDragOverSidebar === true}>
        {rowsOf(null)}
        <div className="channel-categories" data-drag-list="categories">
          {categories.map((k) => (
            <CategoryBlock
              key={k.id}
              id={k.id}
              name={k.name}
              manage={manage}
              dragging={drag?.kind === 'categories' && drag.dragged === k.id}
              rename={renameInput(categoryRenaming, k.id, setCategoryRenaming, commitCategoryRename)}
              menuOpen={categoryMenuFor === k.id}
              onMenu={(open) => setCategoryMenuFor(open ? k.id : null)}
              onStartRename={() => {
                keepFocusFlag.current = true;
                setCategoryRenaming({ id: k.id, text: k.name });
                setCategoryMenuFor(null);
              }}
              onAdd={(type) => {
                setCategoryMenuFor(null);
                addChannel(type, k.id);
              }}
              onDelete={() => deleteCategory(k.id)}
              onGrip={(e) => pressCategory(e, k.id)}
              keepFocus={keepFocus}
              empty={channelsIn(shown, k.id).length === 0}
            >
              {rowsOf(k.id)}
            </CategoryBlock>
          ))}
        </div>
        {empty && <p className="channel-empty">Henüz kanal yok. Yukarıdan ekle.</p>}
      </div>
      <VoiceDockArea />
    </aside>
  );
}
