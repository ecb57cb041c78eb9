// The pieces of the channel column: a channel row with its options menu and voice occupants,
// a category block with its header, menu and collapsible body. They draw what the column gives
// them and report what the user did; the column decides and talks to the core.
import { useLayoutEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type ReactNode } from 'react';
import * as Menu from '@radix-ui/react-dropdown-menu';
import { ChevronRight, GripVertical, Hash, MicOff, Monitor, MoreHorizontal, Plus, Volume2 } from 'lucide-react';
import type { ChannelItem, ChannelType, MoveTarget } from './channelLists';
import '../frame/overlay.css';

export interface Occupant {
  socketId: string;
  nickName: string;
  photo: string;
  speaking: boolean;
  muted: boolean;
  sharing: boolean;
}

// Menus open under their button's right edge, 176 px wide, above it when there is no room below.
function OptionsMenu({ open, onOpenChange, label, keepFocus, children }: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  label: string;
  keepFocus: () => boolean; // true: closing leaves the focus where an action put it
  children: ReactNode;
}) {
  return (
    <Menu.Root modal open={open} onOpenChange={onOpenChange}>
      <Menu.Trigger asChild>
        <button type="button" className="channel-options" aria-label={label} title={label} data-open={open}>
          <MoreHorizontal size={15} aria-hidden />
        </button>
      </Menu.Trigger>
      <Menu.Portal>
        <Menu.Content
          className="menu channel-menu"
          side="bottom"
          align="end"
          sideOffset={4}
          collisionPadding={8}
          aria-label={label}
          onCloseAutoFocus={(e) => keepFocus() && e.preventDefault()}
        >
          {children}
        </Menu.Content>
      </Menu.Portal>
    </Menu.Root>
  );
}

// An entry that keeps the menu open (a sub-list or a question opens inside it).
const stay = (then: () => void) => (e: Event) => {
  e.preventDefault();
  then();
};

function Confirm({ question, onYes, onNo }: { question: ReactNode; onYes: () => void; onNo: () => void }) {
  return (
    <div className="channel-confirm" data-testid="channel-confirm">
      <p className="channel-confirm-text">{question}</p>
      <div className="channel-confirm-buttons">
        <Menu.Item className="menu-item channel-danger" onSelect={onYes}>Sil</Menu.Item>
        <Menu.Item className="menu-item" onSelect={stay(onNo)}>İptal</Menu.Item>
      </div>
    </div>
  );
}

export function TypeMenuItems({ onAdd }: { onAdd: (type: ChannelType) => void }) {
  return (
    <>
      <Menu.Item className="menu-item" onSelect={() => onAdd('text')}>
        <Hash size={14} aria-hidden /> Yazı Kanalı
      </Menu.Item>
      <Menu.Item className="menu-item" onSelect={() => onAdd('voice')}>
        <Volume2 size={14} aria-hidden /> Sesli Kanal
      </Menu.Item>
    </>
  );
}

/** The header's "Kanal" button and its two choices. */
export function AddChannelMenu({ open, onOpenChange, onAdd }: { open: boolean; onOpenChange: (open: boolean) => void; onAdd: (type: ChannelType) => void }) {
  return (
    <Menu.Root modal open={open} onOpenChange={onOpenChange}>
      <Menu.Trigger asChild>
        <button type="button" className="channel-add">
          <Plus size={14} aria-hidden /> Kanal
        </button>
      </Menu.Trigger>
      <Menu.Portal>
        <Menu.Content className="menu channel-menu" side="bottom" align="start" sideOffset={4} collisionPadding={8} aria-label="Kanal ekle">
          <TypeMenuItems onAdd={onAdd} />
        </Menu.Content>
      </Menu.Portal>
    </Menu.Root>
  );
}

export interface RenameInput {
  text: string;
  onText: (text: string) => void;
  onCommit: () => void;
  onCancel: () => void;
}

// Enter or Escape in a name field hands the keyboard back to `target` once the field is gone;
// leaving the field by pointer or Tab leaves the focus where it went.
function useFocusBack(renaming: boolean) {
  const target = useRef<HTMLButtonElement>(null);
  const byKey = useRef(false);
  useLayoutEffect(() => {
    if (!renaming && byKey.current) target.current?.focus();
    byKey.current = false;
  }, [renaming]);
  return { target, keyed: () => (byKey.current = true) };
}

function NameInput({ label, rename, onKey }: { label: string; rename: RenameInput; onKey: () => void }) {
  return (
    <input
      className="channel-rename"
      aria-label={label}
      dir="auto"
      autoFocus
      value={rename.text}
      onChange={(e) => rename.onText(e.target.value)}
      onBlur={rename.onCommit}
      onPointerDown={(e) => e.stopPropagation()}
      onKeyDown={(e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          onKey();
          rename.onCommit();
        } else if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          onKey();
          rename.onCancel();
        }
      }}
    />
  );
}

export interface ChannelRowProps {
  channel: ChannelItem;
  active: boolean;
  manage: boolean;
  dragging: boolean;
  occupants: Occupant[];
  rename: RenameInput | null;
  menuOpen: boolean;
  confirming: boolean;
  targets: MoveTarget[];
  onOpen: () => void;
  onMenu: (open: boolean) => void;
  onStartRename: () => void;
  onMove: (categoryId: string | null) => void;
  onAskDelete: (ask: boolean) => void;
  onDelete: () => void;
  onPress: (e: ReactPointerEvent<HTMLElement>) => void;
  keepFocus: () => boolean;
}

export function ChannelRow(p: ChannelRowProps) {
  const { channel } = p;
  const [moveOpen, setMoveOpen] = useState(false);
  const focusBack = useFocusBack(p.rename !== null);
  const voice = channel.type === 'voice';
  const Icon = voice ? Volume2 : Hash;
  return (
    <li className="channel-item" data-drag-id={channel.id}>
      <div
        className="channel-row"
        data-testid="channel-row"
        data-channel-id={channel.id}
        data-type={channel.type}
        data-active={p.active}
        data-dragging={p.dragging}
        data-manage={p.manage}
        onPointerDown={p.onPress}
      >
        {p.manage && <GripVertical size={12} className="channel-grip" aria-hidden />}
        {p.rename ? (
          <span className="channel-open channel-open--editing">
            <Icon size={15} className="channel-icon" aria-label={voice ? 'Sesli kanal' : 'Yazı kanalı'} />
            <NameInput label="Kanal adı" rename={p.rename} onKey={focusBack.keyed} />
          </span>
        ) : (
          <button ref={focusBack.target} type="button" className="channel-open" onClick={p.onOpen} aria-current={p.active || undefined}>
            <Icon size={15} className="channel-icon" aria-label={voice ? 'Sesli kanal' : 'Yazı kanalı'} />
            <span className="channel-name" dir="auto" data-testid="channel-name">{channel.name}</span>
          </button>
        )}
        {p.manage && (
          <OptionsMenu
            open={p.menuOpen}
            label="Kanal seçenekleri"
            keepFocus={p.keepFocus}
            onOpenChange={(open) => {
              setMoveOpen(false);
              p.onMenu(open);
            }}
          >
            <Menu.Item className="menu-item" onSelect={p.onStartRename}>Yeniden Adlandır</Menu.Item>
            <Menu.Item className="menu-item" onSelect={stay(() => setMoveOpen((o) => !o))} aria-expanded={moveOpen}>
              Kategoriye taşı
              <ChevronRight size={14} className="channel-menu-chevron" data-open={moveOpen} aria-hidden />
            </Menu.Item>
            {moveOpen && (
              <div className="channel-sublist" role="group" aria-label="Kategoriye taşı">
                {p.targets.length === 0 ? (
                  <div className="channel-sublist-empty">Kategori yok</div>
                ) : (
                  p.targets.map((t) => (
                    <Menu.Item key={t.categoryId ?? ''} className="menu-item channel-subitem" onSelect={() => p.onMove(t.categoryId)}>
                      <span dir="auto" className="channel-subitem-name">{t.label}</span>
                    </Menu.Item>
                  ))
                )}
              </div>
            )}
            {p.confirming ? (
              <Confirm question={<>"<bdi>{channel.name}</bdi>" silinsin mi?</>} onYes={p.onDelete} onNo={() => p.onAskDelete(false)} />
            ) : (
              <Menu.Item className="menu-item channel-danger" onSelect={stay(() => p.onAskDelete(true))}>Sil</Menu.Item>
            )}
          </OptionsMenu>
        )}
      </div>
      {voice && p.occupants.length > 0 && (
        <ul className="channel-occupants" aria-label="Kanaldakiler">
          {p.occupants.map((o) => (
            <li key={o.socketId} className="channel-occupant" data-testid="channel-occupant" data-speaking={o.speaking}>
              <img className="channel-occupant-photo" data-ring={o.speaking ? 'speaking' : 'idle'} src={o.photo} alt="" />
              <span className="channel-occupant-name" dir="auto">{o.nickName}</span>
              {o.muted && <MicOff size={13} className="channel-occupant-mark channel-red" role="img" aria-label="Susturuldu" />}
              {o.sharing && <Monitor size={13} className="channel-occupant-mark" role="img" aria-label="Ekran paylaşıyor" />}
            </li>
          ))}
        </ul>
      )}
    </li>
  );
}

// The body opens and closes in 0.2 s; closed, its rows are gone.
function Collapse({ open, children }: { open: boolean; children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  const [rendered, setRendered] = useState(open);
  const mounted = useRef(false);
  if (open && !rendered) setRendered(true);
  useLayoutEffect(() => {
    if (!mounted.current) {
      mounted.current = true;
      return;
    }
    const el = ref.current;
    if (!el?.animate) {
      if (!open) setRendered(false);
      return;
    }
    const full = `${el.scrollHeight}px`;
    if (open) {
      el.animate([{ height: '0px' }, { height: full }], { duration: 200, easing: 'ease-out' });
      return;
    }
    const closing = el.animate([{ height: full }, { height: '0px' }], { duration: 200, easing: 'ease-in', fill: 'forwards' });
    closing.onfinish = () => setRendered(false);
    return () => closing.cancel();
  }, [open]);
  if (!rendered) return null;
  return (
    <div ref={ref} className="channel-collapse">
      {children}
    </div>
  );
}

export interface CategoryBlockProps {
  id: string;
  name: string;
  manage: boolean;
  dragging: boolean;
  rename: RenameInput | null;
  menuOpen: boolean;
  onMenu: (open: boolean) => void;
  onStartRename: () => void;
  onAdd: (type: ChannelType) => void;
  onDelete: () => void;
  onGrip: (e: ReactPointerEvent<HTMLElement>) => void;
  keepFocus: () => boolean;
  empty: boolean;
  children: ReactNode;
}

export function CategoryBlock(p: CategoryBlockProps) {
  const [collapsed, setCollapsed] = useState(false);
  const [addOpen, setAddOpen] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const focusBack = useFocusBack(p.rename !== null);
  const toggle = () => setCollapsed((c) => !c);
  return (
    <section className="channel-category" data-drag-id={p.id} data-testid="channel-category" data-category-id={p.id} data-dragging={p.dragging} data-collapsed={collapsed}>
      <div className="channel-category-header">
        {p.manage && (
          <span className="channel-category-grip" data-testid="category-grip" onPointerDown={p.onGrip} aria-hidden>
            <GripVertical size={13} />
          </span>
        )}
        <button ref={focusBack.target} type="button" className="channel-chevron" aria-label={collapsed ? 'Genişlet' : 'Daralt'} aria-expanded={!collapsed} onClick={toggle}>
          <ChevronRight size={13} aria-hidden />
        </button>
        {p.rename ? (
          <NameInput label="Kategori adı" rename={p.rename} onKey={focusBack.keyed} />
        ) : (
          <span className="channel-category-name" dir="auto" data-testid="category-name" onClick={toggle}>
            {p.name}
          </span>
        )}
        {p.manage && (
          <OptionsMenu
            open={p.menuOpen}
            label="Kategori seçenekleri"
            keepFocus={p.keepFocus}
            onOpenChange={(open) => {
              if (open) {
                setAddOpen(false);
                setConfirming(false);
              }
              p.onMenu(open);
            }}
          >
            <Menu.Item className="menu-item" onSelect={p.onStartRename}>Kategoriyi Adlandır</Menu.Item>
            <Menu.Item className="menu-item" onSelect={stay(() => setAddOpen((o) => !o))} aria-expanded={addOpen}>
              Kanal Ekle
              <ChevronRight size={14} className="channel-menu-chevron" data-open={addOpen} aria-hidden />
            </Menu.Item>
            {addOpen && (
              <div className="channel-sublist" role="group" aria-label="Kanal Ekle">
                <TypeMenuItems onAdd={p.onAdd} />
              </div>
            )}
            {confirming ? (
              <Confirm question="Kategori silinsin mi? (kanallar kategorisiz kalır)" onYes={p.onDelete} onNo={() => setConfirming(false)} />
            ) : (
              <Menu.Item className="menu-item channel-danger" onSelect={stay(() => setConfirming(true))}>Kategoriyi Sil</Menu.Item>
            )}
          </OptionsMenu>
        )}
      </div>
      <Collapse open={!collapsed}>
        {p.empty && <p className="channel-empty-category">Boş kategori</p>}
        {p.children}
      </Collapse>
    </section>
  );
}
