// A server's roles: the list in display order, one role opened at a time for its name, colour,
// permissions and deletion, and a new role on top. Each change is written at once; a refused
// write puts the field back to what the backend last accepted.
import { useEffect, useId, useRef, useState } from 'react';
import { ChevronRight, Loader2, Plus, Trash2 } from 'lucide-react';
import toast from 'react-hot-toast';
import { call } from '../bridge/bridge';
import type { RoleEntry, ServerData } from '../bridge/api.gen';
import { errorText } from '../frame/submit';
import {
  DEFAULT_ROLE_COLOR, PERMISSIONS, PERMISSION_ORDER, ROLE_COLORS, ROLE_NAME_MAX, baseRoleId, clipText, compareRoles,
  textLength, type PermissionKey,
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

type Field = 'name' | 'color' | 'permissions';
type Values = Pick<Entry, Field>;

// The writes of one field of one role. The core writes a role's changes in call order, so the
// page fires them without waiting; a refusal restores only when it was the latest write, and
// only once every earlier write has settled, to the newest value the backend accepted.
interface Track {
  issued: number; // sequence number of the latest write
  inflight: number;
  accepted: Values[Field];
  acceptedSeq: number;
  restore: boolean;
}

const toEntry = (r: RoleEntry): Entry => ({
  id: r.RoleID,
  name: r.RoleName,
  color: r.RoleColor || DEFAULT_ROLE_COLOR,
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
  const tracksReady = useRef(false);
  const nextSeq = useRef(0);
  const changed = useRef(onChange);
  changed.current = onChange;
  const serverId = serverData.ServerId;

  const commit = (next: Entry[]) => {
    held.current = next;
    setEntries(next);
  };
  const patch = (id: string, values: Partial<Values>) => {
    if (!held.current.some((e) => e.id === id)) return;
    commit(held.current.map((e) => (e.id === id ? { ...e, ...values } : e)));
  };
  const find = (id: string) => held.current.find((e) => e.id === id);

  const track = (id: string, field: Field): Track => {
    const key = `${id}\n${field}`;
    let t = tracks.current.get(key);
    if (!t) {
      const e = find(id);
      t = { issued: 0, inflight: 0, accepted: e ? e[field] : '', acceptedSeq: 0, restore: false };
      tracks.current.set(key, t);
    }
    return t;
  };
  // The values a role arrived with are the first accepted ones (taken before any edit).
  const remember = (e: Entry) => {
    for (const field of ['name', 'color', 'permissions'] as const) track(e.id, field);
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

  function write<F extends Field>(id: string, field: F, value: Values[F]) {
    const t = track(id, field);
    const seq = ++nextSeq.current;
    t.issued = seq;
    t.inflight++;
    t.restore = false;
    const settle = (ok: boolean) => {
      t.inflight--;
      if (ok && seq > t.acceptedSeq) {
        t.accepted = value;
        t.acceptedSeq = seq;
      }
      if (!ok && seq === t.issued) t.restore = true;
      if (t.restore && t.inflight === 0) {
        t.restore = false;
        patch(id, { [field]: t.accepted } as Partial<Values>);
      }
    };
    call('updateRole', { roleId: id, [field]: value })
      .then(
        () => settle(true),
        (err) => {
          toast.error(errorText(err, 'Rol güncellenemedi'));
          settle(false);
        },
      )
      .finally(notify);
  }

  const create = async () => {
    if (creatingNow.current) return;
    creatingNow.current = true;
    setCreating(true);
    try {
      const position = Math.max(0, ...held.current.map((e) => e.position)) + 1;
      const { role } = await call('createRole', {
        serverId, name: 'Yeni Rol', color: DEFAULT_ROLE_COLOR, permissions: [], position,
      });
      const entry = toEntry(role);
      commit(sorted([...held.current.filter((e) => e.id !== entry.id), entry]));
      remember(entry);
      setExpanded(entry.id);
      setConfirming(null);
      notify();
    } catch (err) {
      toast.error(errorText(err, 'Rol oluşturulamadı'));
    } finally {
      creatingNow.current = false;
      setCreating(false);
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
    const e = find(id);
    if (!e) return;
    const name = e.name.trim();
    if (!name) {
      toast.error('Rol adı boş olamaz');
      patch(id, { name: track(id, 'name').accepted as string });
      return;
    }
    if (name !== e.name) patch(id, { name });
    write(id, 'name', name);
  };

  const setColor = (id: string, color: string) => {
    patch(id, { color });
    write(id, 'color', color);
  };

  const togglePermission = (id: string, key: PermissionKey) => {
    const e = find(id);
    if (!e) return;
    const permissions = e.permissions.includes(key) ? e.permissions.filter((k) => k !== key) : [...e.permissions, key];
    patch(id, { permissions });
    write(id, 'permissions', permissions);
  };

  const remove = async (id: string) => {
    if (deletingNow.current.has(id)) return;
    deletingNow.current.add(id);
    setDeleting(new Set(deletingNow.current));
    try {
      await call('deleteRole', { roleId: id });
      commit(held.current.filter((e) => e.id !== id));
      setExpanded((cur) => (cur === id ? null : cur));
      setConfirming((cur) => (cur === id ? null : cur));
      notify();
    } catch (err) {
      toast.error(errorText(err, 'Rol silinemedi'));
    } finally {
      deletingNow.current.delete(id);
      setDeleting(new Set(deletingNow.current));
    }
  };

  const base = baseRoleId(entries);
  const idBase = useId();

  return (
    <section className="role-editor" data-testid="role-editor" aria-labelledby={`${idBase}-title`}>
      <div className="role-editor-head">
        <h2 id={`${idBase}-title`}>Roller</h2>
        <button type="button" className="servers-button primary" onClick={create} disabled={creating} aria-busy={creating}>
          {creating ? <Loader2 className="servers-spin" size={15} aria-hidden /> : <Plus size={15} aria-hidden />}
          Yeni Rol
        </button>
      </div>
      <p className="role-editor-hint">Üyeler ve sohbette rol rengiyle gösterilir. Yönetici izni tüm izinleri kapsar.</p>
      <ul className="role-list">
        {entries.map((e, i) => {
          const open = expanded === e.id;
          const panelId = `${idBase}-role-${i}`;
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
                      onChange={(ev) => typeName(e.id, ev.currentTarget)}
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
                            aria-label={c} title={c} aria-pressed={chosen} onClick={() => setColor(e.id, c)} />
                        );
                      })}
                      <ColourInput value={e.color} onPreview={(c) => patch(e.id, { color: c })} onSettle={(c) => setColor(e.id, c)} />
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
                            onChange={() => togglePermission(e.id, key)} />
                          <span className="role-permission-text">
                            <span className="role-permission-label">{p.label}</span>
                            <span className="role-permission-description" id={descId}>{p.description}</span>
                          </span>
                        </label>
                      );
                    })}
                  </fieldset>
                  {e.id !== base && (confirming === e.id ? (
                    <div className="role-confirm" role="alertdialog" aria-label="Rolü sil" data-testid="role-confirm">
                      <p dir="auto">"{e.name}" silinsin mi? Bu roldeki üyeler rolsüz kalır.</p>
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
function ColourInput({ value, onPreview, onSettle }: { value: string; onPreview: (c: string) => void; onSettle: (c: string) => void }) {
  const ref = useRef<HTMLInputElement>(null);
  const handlers = useRef({ onPreview, onSettle });
  handlers.current = { onPreview, onSettle };
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const input = () => handlers.current.onPreview(el.value.toUpperCase());
    const change = () => handlers.current.onSettle(el.value.toUpperCase());
    el.addEventListener('input', input);
    el.addEventListener('change', change);
    return () => {
      el.removeEventListener('input', input);
      el.removeEventListener('change', change);
    };
  }, []);
  // Uncontrolled, kept in step with the role's colour (a swatch, a restore).
  useEffect(() => {
    const el = ref.current;
    const want = /^#[0-9a-f]{6}$/i.test(value) ? value.toLowerCase() : DEFAULT_ROLE_COLOR.toLowerCase();
    if (el && el.value !== want) el.value = want;
  }, [value]);
  return <input ref={ref} type="color" className="role-colour-input" title="Özel renk" aria-label="Özel renk" />;
}
