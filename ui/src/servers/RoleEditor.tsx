// A server's roles: the list in display order, one role opened at a time for its name, colour,
// permissions and deletion, and a new role on top. Each change is written at once; a refused
// write puts back only what it changed. What the backend would refuse is not offered: without
// the right to manage roles, and on roles beyond the viewer's reach, the editor only shows.
import { useEffect, useId, useRef, useState } from 'react';
import { ChevronRight, Loader2, Plus, Trash2 } from 'lucide-react';
import toast from 'react-hot-toast';
import { call } from '../bridge/bridge';
import type { RoleEntry, ServerData } from '../bridge/api.gen';
import { errorText } from '../frame/submit';
import { useSession } from '../frame/session';
import {
  DEFAULT_ROLE_COLOR, PERMISSIONS, PERMISSION_ORDER, ROLE_COLORS, ROLE_NAME_MAX, baseRoleId, can, clipText, compareRoles,
  mayEditRole, mayGrant, roleColour, textLength, type PermissionKey,
} from './permissions';
import './servers.css';

export interface RoleEditorProps {
  serverData: ServerData;
  onChange: () => void | Promise<void>;
}

interface Entry {
  id: string;
  name: string;
  color: string;
  permissions: string[];
  position: number;
}

type Field = 'name' | 'color';

// The writes of a role's name or colour. The core writes a role's changes in call order, so the
// page fires them without waiting; a refusal restores only when it was the latest write, and
// only once every earlier write has settled, to the newest value the backend accepted.
interface Track {
  issued: number; // sequence number of the latest write
  sent: Map<number, string>; // writes not answered yet
  accepted: string;
  acceptedSeq: number;
  restore: boolean;
}

// Permission writes carry the whole list: the last accepted one with the ticks not answered yet
// applied in order. A refused write takes back only its own tick, so a tick made after it is
// sent without the refused one.
interface Ticks {
  accepted: string[];
  acceptedSeq: number;
  pending: { seq: number; key: string; on: boolean }[];
}

const withTicks = (list: readonly string[], ticks: Ticks['pending']) =>
  ticks.reduce<string[]>((acc, t) => (t.on ? (acc.includes(t.key) ? acc : [...acc, t.key]) : acc.filter((k) => k !== t.key)), [...list]);

// The newest value written that was not refused: the latest still unanswered, else the accepted one.
const newest = (t: Track) => {
  let seq = t.acceptedSeq;
  let value = t.accepted;
  for (const [s, v] of t.sent) if (s > seq) [seq, value] = [s, v];
  return value;
};

const toEntry = (r: RoleEntry): Entry => ({
  id: r.RoleID,
  name: r.RoleName,
  color: roleColour(r.RoleColor),
  permissions: [...(r.Permissions ?? [])],
  position: Number(r.Position) || 0,
});

const sorted = (list: Entry[]) => [...list].sort(compareRoles);

export function RoleEditor({ serverData, onChange }: RoleEditorProps) {
  // Built once: later refreshes of serverData never overwrite what is being edited.
  const [entries, setEntries] = useState<Entry[]>(() => sorted((serverData.Roles ?? []).map(toEntry)));
  const held = useRef(entries); // the list as last set, for handlers between renders
  const [expanded, setExpanded] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const creatingNow = useRef(false);
  const [deleting, setDeleting] = useState<ReadonlySet<string>>(new Set());
  const deletingNow = useRef(new Set<string>());
  const tracks = useRef(new Map<string, Track>());
  const ticks = useRef(new Map<string, Ticks>());
  const tracksReady = useRef(false);
  const nextSeq = useRef(0);
  // The role whose name field has the focus, and the role whose colour chooser shows a colour
  // not settled yet: a refusal arriving meanwhile leaves the user's change alone.
  const typing = useRef<string | null>(null);
  const previewing = useRef<string | null>(null);
  const alive = useRef(true);
  const changed = useRef(onChange);
  changed.current = onChange;
  const uid = useSession().currentUser?.uid ?? null;
  // Rights are read from the newest record at the moment of each action.
  const rights = useRef({ serverData, uid });
  rights.current = { serverData, uid };
  const serverId = serverData.ServerId;

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const commit = (next: Entry[]) => {
    held.current = next;
    setEntries(next);
  };
  const patch = (id: string, values: Partial<Omit<Entry, 'id'>>) => {
    if (!held.current.some((e) => e.id === id)) return;
    commit(held.current.map((e) => (e.id === id ? { ...e, ...values } : e)));
  };
  const find = (id: string) => held.current.find((e) => e.id === id);
  const editable = (e: Entry) => mayEditRole(rights.current.serverData, rights.current.uid, e.id, e.permissions);

  const track = (id: string, field: Field): Track => {
    const key = `${id}\n${field}`;
    let t = tracks.current.get(key);
    if (!t) {
      const e = find(id);
      t = { issued: 0, sent: new Map(), accepted: e ? e[field] : '', acceptedSeq: 0, restore: false };
      tracks.current.set(key, t);
    }
    return t;
  };
  const ticksOf = (id: string): Ticks => {
    let t = ticks.current.get(id);
    if (!t) {
      t = { accepted: [...(find(id)?.permissions ?? [])], acceptedSeq: 0, pending: [] };
      ticks.current.set(id, t);
    }
    return t;
  };
  // The values a role arrived with are the first accepted ones (taken before any edit).
  const remember = (e: Entry) => {
    track(e.id, 'name');
    track(e.id, 'color');
    ticksOf(e.id);
  };
  if (!tracksReady.current) {
    tracksReady.current = true;
    for (const e of entries) remember(e);
  }

  const notify = () => {
    Promise.resolve()
      .then(() => changed.current())
      .catch(() => undefined);
  };

  // One update; its answer goes to `settle` unless the editor is gone by then.
  const update = (args: { roleId: string; name?: string; color?: string; permissions?: string[] }, settle: (ok: boolean) => void) => {
    call('updateRole', args).then(
      () => {
        if (!alive.current) return;
        settle(true);
        notify();
      },
      (err) => {
        if (!alive.current) return;
        toast.error(errorText(err, 'Rol güncellenemedi'));
        settle(false);
        notify();
      },
    );
  };

  function write(id: string, field: Field, value: string) {
    const t = track(id, field);
    const seq = ++nextSeq.current;
    t.issued = seq;
    t.sent.set(seq, value);
    t.restore = false;
    update({ roleId: id, [field]: value }, (ok) => {
      t.sent.delete(seq);
      if (ok && seq > t.acceptedSeq) {
        t.accepted = value;
        t.acceptedSeq = seq;
      }
      if (!ok && seq === t.issued) t.restore = true;
      if (t.restore && t.sent.size === 0) {
        t.restore = false;
        // What the user is changing right now is theirs; leaving the field settles it.
        if ((field === 'name' ? typing : previewing).current !== id) patch(id, { [field]: t.accepted });
      }
    });
  }

  const create = async () => {
    if (creatingNow.current || !can(rights.current.serverData, 'MANAGE_ROLES')) return;
    creatingNow.current = true;
    setCreating(true);
    try {
      const position = Math.max(0, ...held.current.map((e) => e.position)) + 1;
      const { role } = await call('createRole', {
        serverId, name: 'Yeni Rol', color: DEFAULT_ROLE_COLOR, permissions: [], position,
      });
      if (!alive.current) return;
      const entry = toEntry(role);
      commit(sorted([...held.current.filter((e) => e.id !== entry.id), entry]));
      remember(entry);
      setExpanded(entry.id);
      setConfirming(null);
      notify();
    } catch (err) {
      if (alive.current) toast.error(errorText(err, 'Rol oluşturulamadı'));
    } finally {
      creatingNow.current = false;
      if (alive.current) setCreating(false);
    }
  };

  const toggle = (id: string) => {
    setExpanded((cur) => (cur === id ? null : id));
    setConfirming(null);
  };

  // Past the limit the characters just put in (those before the caret) are not taken.
  const typeName = (id: string, input: HTMLInputElement) => {
    const value = input.value;
    const excess = textLength(value) - ROLE_NAME_MAX;
    if (excess <= 0) {
      patch(id, { name: value });
      return;
    }
    const caret = input.selectionEnd ?? value.length;
    const head = [...value.slice(0, caret)];
    const kept = head.slice(0, Math.max(0, head.length - excess)).join('');
    const name = clipText(kept + value.slice(caret), ROLE_NAME_MAX);
    patch(id, { name });
    // The controlled value moves the caret to the end; put it back where typing stopped.
    requestAnimationFrame(() => {
      if (document.activeElement === input) input.setSelectionRange(kept.length, kept.length);
    });
  };

  const saveName = (id: string) => {
    if (typing.current === id) typing.current = null;
    const e = find(id);
    if (!e) return;
    const name = e.name.trim();
    // Blank, or no longer the user's to change: the newest name written comes back (one still
    // on its way counts, so the field ends as the backend will).
    if (!editable(e)) {
      patch(id, { name: newest(track(id, 'name')) });
      return;
    }
    if (!name) {
      toast.error('Rol adı boş olamaz');
      patch(id, { name: newest(track(id, 'name')) });
      return;
    }
    if (name !== e.name) patch(id, { name });
    write(id, 'name', name);
  };

  const setColor = (id: string, color: string) => {
    if (previewing.current === id) previewing.current = null;
    const e = find(id);
    if (!e) return;
    if (!editable(e)) {
      patch(id, { color: newest(track(id, 'color')) });
      return;
    }
    patch(id, { color });
    write(id, 'color', color);
  };
  const previewColor = (id: string, color: string) => {
    const e = find(id);
    if (!e || !editable(e)) return;
    previewing.current = id;
    patch(id, { color });
  };
  // The chooser left without settling: the colour shown goes back to the newest one written.
  const leaveColor = (id: string) => {
    if (previewing.current !== id) return;
    previewing.current = null;
    patch(id, { color: newest(track(id, 'color')) });
  };

  const togglePermission = (id: string, key: PermissionKey) => {
    const e = find(id);
    if (!e || !editable(e) || !mayGrant(rights.current.serverData, key)) return;
    const t = ticksOf(id);
    const seq = ++nextSeq.current;
    t.pending.push({ seq, key, on: !e.permissions.includes(key) });
    const permissions = withTicks(t.accepted, t.pending);
    patch(id, { permissions });
    update({ roleId: id, permissions }, (ok) => {
      if (ok && seq > t.acceptedSeq) {
        t.accepted = permissions;
        t.acceptedSeq = seq;
        t.pending = t.pending.filter((p) => p.seq > seq);
      } else if (!ok) {
        t.pending = t.pending.filter((p) => p.seq !== seq);
      }
      patch(id, { permissions: withTicks(t.accepted, t.pending) });
    });
  };

  const remove = async (id: string) => {
    const e = find(id);
    if (!e || !editable(e) || deletingNow.current.has(id)) return;
    deletingNow.current.add(id);
    setDeleting(new Set(deletingNow.current));
    try {
      await call('deleteRole', { roleId: id });
      if (!alive.current) return;
      commit(held.current.filter((e) => e.id !== id));
      setExpanded((cur) => (cur === id ? null : cur));
      setConfirming((cur) => (cur === id ? null : cur));
      notify();
    } catch (err) {
      if (alive.current) toast.error(errorText(err, 'Rol silinemedi'));
    } finally {
      deletingNow.current.delete(id);
      if (alive.current) setDeleting(new Set(deletingNow.current));
    }
  };

  const base = baseRoleId(entries);
  const idBase = useId();
  const manage = can(serverData, 'MANAGE_ROLES');

  return (
    <section className="role-editor" data-testid="role-editor" aria-labelledby={`${idBase}-title`}>
      <div className="role-editor-head">
        <h2 id={`${idBase}-title`}>Roller</h2>
        {manage && (
          <button type="button" className="servers-button primary" onClick={create} disabled={creating} aria-busy={creating}>
            {creating ? <Loader2 className="servers-spin" size={15} aria-hidden /> : <Plus size={15} aria-hidden />}
            Yeni Rol
          </button>
        )}
      </div>
      <p className="role-editor-hint">Üyeler ve sohbette rol rengiyle gösterilir. Yönetici izni tüm izinleri kapsar.</p>
      <ul className="role-list">
        {entries.map((e, i) => {
          const open = expanded === e.id;
          const panelId = `${idBase}-role-${i}`;
          const canEdit = mayEditRole(serverData, uid, e.id, e.permissions);
          return (
            <li key={e.id} className={`role-item${open ? ' open' : ''}`} data-testid="role-item" data-role-id={e.id}>
              <button type="button" className="role-row" aria-expanded={open} aria-controls={open ? panelId : undefined}
                onClick={() => toggle(e.id)}>
                <ChevronRight className="role-chevron" size={16} aria-hidden />
                <span className="role-dot" style={{ background: e.color }} aria-hidden />
                <span className="role-name" style={{ color: e.color }} dir="auto">{e.name}</span>
                {e.id === base && <span className="role-base" data-testid="role-base">taban</span>}
              </button>
              {open && (
                <div className="role-panel" id={panelId} data-testid="role-panel">
                  <label className="role-field">
                    <span className="role-field-label">Rol Adı</span>
                    <input
                      className="role-name-input"
                      type="text"
                      value={e.name}
                      readOnly={!canEdit}
                      onChange={(ev) => typeName(e.id, ev.currentTarget)}
                      onFocus={() => (typing.current = e.id)}
                      onBlur={() => saveName(e.id)}
                      onKeyDown={(ev) => ev.key === 'Enter' && ev.currentTarget.blur()}
                      dir="auto"
                    />
                  </label>
                  <div className="role-field" role="group" aria-labelledby={`${panelId}-colour`}>
                    <span className="role-field-label" id={`${panelId}-colour`}>Renk</span>
                    <div className="role-swatches">
                      {ROLE_COLORS.map((c) => {
                        const chosen = c.toLowerCase() === e.color.toLowerCase();
                        return (
                          <button key={c} type="button" className={`role-swatch${chosen ? ' chosen' : ''}`} style={{ background: c }}
                            aria-label={c} title={c} aria-pressed={chosen} disabled={!canEdit} onClick={() => setColor(e.id, c)} />
                        );
                      })}
                      <ColourInput value={e.color} disabled={!canEdit} onPreview={(c) => previewColor(e.id, c)}
                        onSettle={(c) => setColor(e.id, c)} onLeave={() => leaveColor(e.id)} />
                    </div>
                  </div>
                  <fieldset className="role-field role-permissions">
                    <legend className="role-field-label">İzinler</legend>
                    {PERMISSION_ORDER.map((key) => {
                      const p = PERMISSIONS[key];
                      const descId = `${panelId}-${key}`;
                      return (
                        <label key={key} className="role-permission" data-permission={key}>
                          <input type="checkbox" checked={e.permissions.includes(key)} aria-describedby={descId}
                            disabled={!canEdit || !mayGrant(serverData, key)} onChange={() => togglePermission(e.id, key)} />
                          <span className="role-permission-text">
                            <span className="role-permission-label">{p.label}</span>
                            <span className="role-permission-description" id={descId}>{p.description}</span>
                          </span>
                        </label>
                      );
                    })}
                  </fieldset>
                  {canEdit && e.id !== base && (confirming === e.id ? (
                    <div className="role-confirm" role="alertdialog" aria-label="Rolü sil" data-testid="role-confirm">
                      {/* The sentence keeps the page's direction; the name is isolated so its own
                          direction marks stay inside it. */}
                      <p dir="ltr">"<bdi>{e.name}</bdi>" silinsin mi? Bu roldeki üyeler rolsüz kalır.</p>
                      <div className="role-confirm-buttons">
                        <button type="button" className="servers-button danger" disabled={deleting.has(e.id)}
                          aria-busy={deleting.has(e.id)} onClick={() => void remove(e.id)}>
                          {deleting.has(e.id) && <Loader2 className="servers-spin" size={14} aria-hidden />}
                          Sil
                        </button>
                        <button type="button" className="servers-button" onClick={() => setConfirming(null)}>İptal</button>
                      </div>
                    </div>
                  ) : (
                    <button type="button" className="servers-button danger role-delete" onClick={() => setConfirming(e.id)}>
                      <Trash2 size={14} aria-hidden /> Rolü Sil
                    </button>
                  ))}
                </div>
              )}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

// The browser's colour chooser. React's onChange fires on every step of a drag; the native
// 'change' event fires once the user settles, so only that one is written.
interface ColourInputProps {
  value: string;
  disabled: boolean;
  onPreview: (c: string) => void;
  onSettle: (c: string) => void;
  onLeave: () => void;
}
function ColourInput({ value, disabled, onPreview, onSettle, onLeave }: ColourInputProps) {
  const ref = useRef<HTMLInputElement>(null);
  const handlers = useRef({ onPreview, onSettle, onLeave });
  handlers.current = { onPreview, onSettle, onLeave };
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const input = () => handlers.current.onPreview(el.value.toUpperCase());
    const change = () => handlers.current.onSettle(el.value.toUpperCase());
    const blur = () => handlers.current.onLeave();
    el.addEventListener('input', input);
    el.addEventListener('change', change);
    el.addEventListener('blur', blur);
    return () => {
      el.removeEventListener('input', input);
      el.removeEventListener('change', change);
      el.removeEventListener('blur', blur);
    };
  }, []);
  // Uncontrolled, kept in step with the role's colour (a swatch, a restore).
  useEffect(() => {
    const el = ref.current;
    const want = roleColour(value).toLowerCase();
    if (el && el.value !== want) el.value = want;
  }, [value]);
  return <input ref={ref} type="color" className="role-colour-input" title="Özel renk" aria-label="Özel renk" disabled={disabled} />;
}
