// A server's members beside its conversation: grouped by role in role order, each group with the
// owner first and then by nickname; a member's card on a click, and, for those with the right,
// a menu to give a role or remove the member, offering only what the backend would allow.
import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import { ChevronsRight, MoreVertical } from 'lucide-react';
import toast from 'react-hot-toast';
import { call } from '../bridge/bridge';
import type { MemberProfile, ServerData } from '../bridge/api.gen';
import { fallbackAvatar } from '../frame/images';
import { Menu, MenuItem } from '../frame/overlay';
import { errorText } from '../frame/submit';
import { ProfileCard } from '../profiles/ProfileCard';
import { statusColour } from '../profiles/presence';
import { compareRoles, mayAssignRole, mayKick, roleColour } from './permissions';
import './servers.css';

export interface MemberListProps {
  serverData: ServerData;
  currentUid: string;
  onRefresh: () => void | Promise<void>;
  shown: boolean;
  onHide: () => void;
}

export interface MemberRow extends MemberProfile {
  roleId: string | null;
  roleName: string | null;
  roleColor: string | null;
  rolePermissions: string[];
  rolePosition: number;
  isOwner: boolean;
}

interface Group {
  key: string;
  title: string;
  color: string | null;
  members: MemberRow[];
}

const refreshEvery = 30_000;
const collator = new Intl.Collator('tr');

// Role fields come from the server's roles; a role id no role of the server has counts as none.
function withRole(m: MemberProfile, data: ServerData): MemberRow {
  const role = typeof m.roleId === 'string' ? data.Roles.find((r) => r.RoleID === m.roleId) : undefined;
  return {
    ...m,
    roleId: role ? role.RoleID : null,
    roleName: role ? role.RoleName : null,
    roleColor: role ? roleColour(role.RoleColor) : null,
    rolePermissions: role ? role.Permissions ?? [] : [],
    rolePosition: role ? Number(role.Position) || 0 : -1,
    isOwner: m.userID === data.ServerOwnerID,
  };
}

const byOwnerThenName = (a: MemberRow, b: MemberRow) =>
  Number(b.isOwner) - Number(a.isOwner) || collator.compare(a.nickName, b.nickName) || (a.userID < b.userID ? -1 : a.userID > b.userID ? 1 : 0);

function groupRows(rows: MemberRow[]): Group[] {
  const groups = new Map<string, Group & { rank: { position: number; id: string } | null }>();
  for (const r of rows) {
    const key = r.roleId ?? '';
    let g = groups.get(key);
    if (!g) {
      g = {
        key,
        title: r.roleName ?? 'Üyeler',
        color: r.roleColor,
        members: [],
        rank: r.roleId ? { position: r.rolePosition, id: r.roleId } : null,
      };
      groups.set(key, g);
    }
    g.members.push(r);
  }
  return [...groups.values()]
    .sort((a, b) => (a.rank && b.rank ? compareRoles(a.rank, b.rank) : a.rank ? -1 : b.rank ? 1 : 0))
    .map(({ rank: _rank, ...g }) => ({ ...g, members: g.members.sort(byOwnerThenName) }));
}

type Card = { member: MemberRow; x: number; y: number; open: boolean };

export function MemberList({ serverData, currentUid, onRefresh, shown, onHide }: MemberListProps) {
  const [members, setMembers] = useState<MemberProfile[] | null>(null);
  const [failed, setFailed] = useState('');
  const held = useRef<MemberProfile[] | null>(null);
  const [card, setCard] = useState<Card | null>(null);
  const latest = useRef(serverData);
  latest.current = serverData;
  const refresh = useRef(onRefresh);
  refresh.current = onRefresh;
  // Each build takes a number; an answer to anything but the newest, or after unmount, is dropped.
  const builds = useRef(0);
  const alive = useRef(true);
  // Roles being given, laid over any list that arrives meanwhile: a read can land between the
  // change being asked and being written.
  const assigning = useRef(new Map<string, string | null>());

  const show = (list: MemberProfile[]) => {
    held.current = list;
    setMembers(list);
  };

  const build = useCallback(async () => {
    const seq = ++builds.current;
    const serverId = latest.current.ServerId;
    try {
      const { members: list } = await call('getServerMembers', { serverId });
      if (!alive.current || seq !== builds.current) return;
      show(list.map((m) => (assigning.current.has(m.userID) ? { ...m, roleId: assigning.current.get(m.userID) } : m)));
      setFailed('');
    } catch (err) {
      if (!alive.current || seq !== builds.current) return;
      // A list already drawn stays; the next build tries again.
      setFailed(errorText(err, 'Üyeler yüklenemedi'));
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  useEffect(() => {
    void build();
  }, [serverData, build]);
  useEffect(() => {
    const timer = setInterval(() => void build(), refreshEvery);
    return () => clearInterval(timer);
  }, [build]);

  const rows = useMemo(() => (members ? members.map((m) => withRole(m, serverData)) : null), [members, serverData]);
  const groups = useMemo(() => (rows ? groupRows(rows) : []), [rows]);
  const roles = useMemo(() => [...serverData.Roles].sort(compareRoles), [serverData]);
  // Members being removed: a second press while one runs asks nothing.
  const kicking = useRef(new Set<string>());

  const notifyRefresh = () => {
    Promise.resolve()
      .then(() => refresh.current())
      .catch(() => undefined);
  };

  const assign = async (member: MemberRow, roleId: string) => {
    if (member.roleId === roleId) return;
    const serverId = latest.current.ServerId;
    const userId = member.userID;
    assigning.current.set(userId, roleId);
    builds.current++; // a read already under way may predate the change
    if (held.current) show(held.current.map((m) => (m.userID === userId ? { ...m, roleId } : m)));
    try {
      await call('assignMemberRole', { serverId, userId, roleId });
      if (assigning.current.get(userId) === roleId) assigning.current.delete(userId);
      if (!alive.current) return;
      builds.current++;
      notifyRefresh();
    } catch (err) {
      if (assigning.current.get(userId) === roleId) assigning.current.delete(userId);
      if (!alive.current) return;
      toast.error(errorText(err, 'Rol atanamadı'));
      // The stored role comes back with the list.
      void build();
    }
  };

  const remove = async (member: MemberRow) => {
    const serverId = latest.current.ServerId;
    const userId = member.userID;
    if (kicking.current.has(userId)) return;
    kicking.current.add(userId);
    try {
      await call('kickMember', { serverId, userId });
      if (!alive.current) return;
      builds.current++; // a read already under way may still hold the member
      if (held.current) show(held.current.filter((m) => m.userID !== userId));
      setCard((c) => (c?.member.userID === userId ? null : c));
      notifyRefresh();
    } catch (err) {
      if (alive.current) toast.error(errorText(err, 'Üye atılamadı'));
    } finally {
      kicking.current.delete(userId);
    }
  };

  const openCard = (e: MouseEvent<HTMLElement>, member: MemberRow) => {
    const box = (e.currentTarget.closest('.member-row') ?? e.currentTarget).getBoundingClientRect();
    setCard({ member, x: box.left, y: box.top, open: true });
  };

  const row = (m: MemberRow) => {
    const others = !m.isOwner && m.userID !== currentUid;
    const assignable = others ? roles.filter((r) => mayAssignRole(serverData, m.rolePermissions, r.Permissions)) : [];
    const kick = others && mayKick(serverData, m.rolePermissions);
    const options = assignable.length > 0 || kick;
    const nameColor = m.roleColor ?? 'var(--secondary-text)';
    return (
      <li key={m.userID} className="member-row" data-testid="member-row" data-user={m.userID} data-role={m.roleId ?? ''}>
        <button type="button" className="member-main" onClick={(e) => openCard(e, m)}>
          <span className="member-photo">
            <img src={m.photoURL || fallbackAvatar} alt="" />
            <span className="member-status" style={{ background: statusColour(m.status) }} data-status={m.status} aria-hidden />
          </span>
          <span className="member-name" style={{ color: nameColor }} dir="auto">{m.nickName}</span>
          {m.isOwner && <span className="member-owner" role="img" title="Sunucu sahibi" aria-label="Sunucu sahibi">👑</span>}
        </button>
        {options && (
          <Menu
            label="Üye seçenekleri"
            trigger={
              <button type="button" className="member-options" aria-label="Üye seçenekleri" title="Üye seçenekleri">
                <MoreVertical size={16} aria-hidden />
              </button>
            }
          >
            {assignable.length > 0 && (
              <>
                <div className="member-menu-title" aria-hidden>Rol Ata</div>
                <div role="group" aria-label="Rol Ata">
                  {assignable.map((r) => (
                    <MenuItem key={r.RoleID} onSelect={() => void assign(m, r.RoleID)}>
                      <span className="member-menu-dot" style={{ background: roleColour(r.RoleColor) }} aria-hidden />
                      <span className="member-menu-role" style={{ color: r.RoleColor ? roleColour(r.RoleColor) : 'var(--secondary-text)' }}
                        dir="auto">{r.RoleName}</span>
                      {r.RoleID === m.roleId && <span className="member-menu-check" title="Şu anki rol">✓</span>}
                    </MenuItem>
                  ))}
                </div>
              </>
            )}
            {kick && (
              <>
                {assignable.length > 0 && <div className="member-menu-separator" role="separator" />}
                <MenuItem onSelect={() => void remove(m)}>
                  <span className="member-menu-kick">Sunucudan At</span>
                </MenuItem>
              </>
            )}
          </Menu>
        )}
      </li>
    );
  };

  const count = rows?.length ?? 0;
  return (
    <aside className={`member-list${shown ? ' shown' : ''}`} data-testid="member-list" data-shown={shown} aria-hidden={!shown}
      aria-label="Üyeler">
      <div className="member-list-inner">
        <div className="member-list-head">
          <span className="member-list-title">Üyeler — {count}</span>
          <button type="button" className="member-list-hide" title="Üye listesini gizle" aria-label="Üye listesini gizle" onClick={onHide}>
            <ChevronsRight size={16} aria-hidden />
          </button>
        </div>
        <div className="member-list-body custom-scrollbar">
          {rows === null ? (
            failed ? (
              <p className="member-list-empty" role="alert">{failed}</p>
            ) : (
              <ul className="member-placeholders" aria-busy="true" aria-label="Üyeler yükleniyor">
                {Array.from({ length: 5 }, (_, i) => (
                  <li key={i} className="member-placeholder" data-testid="member-placeholder">
                    <span className="member-placeholder-photo" />
                    <span className="member-placeholder-name" />
                  </li>
                ))}
              </ul>
            )
          ) : rows.length === 0 ? (
            <p className="member-list-empty">Üye bulunamadı.</p>
          ) : (
            groups.map((g) => (
              <section key={g.key || 'none'} className="member-group" data-testid="member-group" data-role={g.key}>
                {/* The name isolated, so its direction marks stay inside it; it gives way to an
                    ellipsis before the count does. */}
                <h3 className="member-group-title" style={{ color: g.color ?? 'var(--primary-text)' }}>
                  <bdi className="member-group-name">{g.title}</bdi>
                  <span className="member-group-count">{` — ${g.members.length}`}</span>
                </h3>
                <ul>{g.members.map(row)}</ul>
              </section>
            ))
          )}
        </div>
      </div>
      {card && (
        <ProfileCard
          open={card.open}
          setOpen={(open) => setCard((c) => (c ? { ...c, open } : c))}
          x={card.x}
          y={card.y}
          nickname={card.member.nickName}
          photoURL={card.member.photoURL}
          friendCode={card.member.friendshipID}
          membershipDate={card.member.createdDate}
          userId={card.member.userID === currentUid ? undefined : card.member.userID}
          about={card.member.about}
          bannerURL={card.member.profileBannerUrl}
        />
      )}
    </aside>
  );
}
