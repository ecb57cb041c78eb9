// What roles may do in a server, the colours offered for them, and the one role order every
// server widget uses. What the signed-in user holds is the core's to say (OwnPermissions);
// the page only looks keys up.
import type { RoleEntry, ServerData } from '../bridge/api.gen';

export type PermissionKey =
  | 'ADMINISTRATOR'
  | 'MANAGE_CHANNELS'
  | 'MANAGE_ROLES'
  | 'KICK_MEMBERS'
  | 'MANAGE_SERVER'
  | 'MANAGE_MESSAGES';

export interface Permission {
  key: PermissionKey;
  label: string;
  description: string;
}

export const PERMISSIONS: Readonly<Record<PermissionKey, Permission>> = {
  ADMINISTRATOR: { key: 'ADMINISTRATOR', label: 'Yönetici', description: 'Tüm izinlere sahip olur ve tüm kısıtlamaları geçer.' },
  MANAGE_CHANNELS: { key: 'MANAGE_CHANNELS', label: 'Kanalları Yönet', description: 'Kanal ve kategori ekle, sil, yeniden adlandır, taşı.' },
  MANAGE_ROLES: { key: 'MANAGE_ROLES', label: 'Rolleri Yönet', description: 'Rol oluştur, düzenle, sil ve üyelere rol ata.' },
  KICK_MEMBERS: { key: 'KICK_MEMBERS', label: 'Üyeleri At', description: 'Üyeleri sunucudan çıkar.' },
  MANAGE_SERVER: { key: 'MANAGE_SERVER', label: 'Sunucuyu Yönet', description: 'Sunucu adı, açıklaması ve ayarlarını değiştir.' },
  MANAGE_MESSAGES: { key: 'MANAGE_MESSAGES', label: 'Mesajları Yönet', description: 'Başkalarının mesajlarını sil.' },
};

export const PERMISSION_ORDER: readonly PermissionKey[] = [
  'ADMINISTRATOR', 'MANAGE_SERVER', 'MANAGE_ROLES', 'MANAGE_CHANNELS', 'MANAGE_MESSAGES', 'KICK_MEMBERS',
];

export const ROLE_COLORS: readonly string[] = [
  '#FF5733', '#F1C40F', '#2ECC71', '#3498DB', '#9B59B6', '#E91E63', '#1ABC9C', '#E67E22', '#B9BBBE', '#95A5A6',
];

// A role without a colour of its own is drawn in this grey.
export const DEFAULT_ROLE_COLOR = '#B9BBBE';

export const ROLE_NAME_MAX = 30;

/** Whether the signed-in user holds `key` in the server (already expanded by the core). */
export function can(serverData: ServerData | null | undefined, key: PermissionKey): boolean {
  return Boolean(serverData?.OwnPermissions?.includes(key));
}

// What the backend lets a role manager do (its role guard and its two membership procedures).
// Those it refuses are not offered; the backend still decides.

type Keys = readonly string[] | null | undefined;

/** What the signed-in user may hand out: null for everything (the owner and administrators),
 * else the keys they hold. */
export function grantable(serverData: ServerData | null | undefined): ReadonlySet<string> | null {
  const own = serverData?.OwnPermissions ?? [];
  return own.includes('ADMINISTRATOR') ? null : new Set(own);
}

const within = (mine: ReadonlySet<string> | null, keys: Keys) => mine === null || (keys ?? []).every((k) => mine.has(k));

/** The role the owner's membership holds, if any. */
export function ownerRoleId(serverData: ServerData): string | null {
  const entry = serverData.Users?.find((u) => u.UserID === serverData.ServerOwnerID);
  return entry && serverData.Roles?.some((r) => r.RoleID === entry.RoleID) ? entry.RoleID : null;
}

/** Giving a role holding `given` to a member whose role holds `current` (null: no role). A
 * manager who is not an administrator gives only what they hold, and never to a member whose
 * role is an administrator's. */
export function mayAssignRole(serverData: ServerData, current: Keys, given: Keys): boolean {
  if (!can(serverData, 'MANAGE_ROLES')) return false;
  const mine = grantable(serverData);
  return mine === null || (within(mine, given) && !(current ?? []).includes('ADMINISTRATOR'));
}

/** Removing a member whose role holds `theirs`: a manager who is not an administrator only
 * members within their own permissions. */
export function mayKick(serverData: ServerData, theirs: Keys): boolean {
  return can(serverData, 'KICK_MEMBERS') && within(grantable(serverData), theirs);
}

/** Changing or deleting a role that holds `keys`: the owner's role is the owner's alone (also
 * against administrators), and a manager who is not an administrator touches only roles within
 * their own permissions (never an administrator's). */
export function mayEditRole(serverData: ServerData, viewerUid: string | null | undefined, roleId: string, keys: Keys): boolean {
  if (!can(serverData, 'MANAGE_ROLES')) return false;
  if (viewerUid !== serverData.ServerOwnerID && roleId === ownerRoleId(serverData)) return false;
  return within(grantable(serverData), keys);
}

/** Ticking `key` on a role: only a key the manager holds, unless an administrator. */
export function mayGrant(serverData: ServerData, key: string): boolean {
  return within(grantable(serverData), [key]);
}

const colourForm = /^#[0-9a-fA-F]{6}$/;

/** A stored colour fit for a style: #RRGGBB, anything else the default grey. */
export function roleColour(c: string | null | undefined): string {
  return typeof c === 'string' && colourForm.test(c) ? c : DEFAULT_ROLE_COLOR;
}

// Where a role stands: its position and id, from a backend role or an editor's entry.
export interface RoleRank {
  position: number;
  id: string;
}
type Ranked = RoleRank | Pick<RoleEntry, 'Position' | 'RoleID'>;

const rankOf = (r: Ranked): RoleRank =>
  'RoleID' in r ? { position: Number(r.Position) || 0, id: r.RoleID } : r;

// Ids compared by code unit, lower-cased: the order PostgreSQL gives uuids (a locale's collation
// would skip the hyphens and could disagree).
const idOrder = (a: string, b: string) => {
  const x = a.toLowerCase();
  const y = b.toLowerCase();
  return x < y ? -1 : x > y ? 1 : 0;
};

/** Display order: higher position first; on a tie the larger id first, so the backend's base
 * role (`order by position, id` → first) always comes last. */
export function compareRoles(a: Ranked, b: Ranked): number {
  const x = rankOf(a);
  const y = rankOf(b);
  return y.position - x.position || idOrder(y.id, x.id);
}

/** The base role new members get: the lowest position, on a tie the smallest id. */
export function baseRoleId(roles: readonly Ranked[]): string | null {
  let base: RoleRank | null = null;
  for (const r of roles) {
    const rank = rankOf(r);
    if (!base || compareRoles(rank, base) > 0) base = rank;
  }
  return base?.id ?? null;
}

/** Characters as the database counts them (char_length: code points). */
export function textLength(s: string): number {
  return [...s].length;
}

/** The first `max` code points of `s`. */
export function clipText(s: string, max: number): string {
  return [...s].slice(0, max).join('');
}
