// The channel column's lists as plain values: entries from the core's records, groups in display
// order, end positions, and the lists after a drag or a move. Nothing here talks to the core.
import type { CategoryEntry, ChannelCategory, ChannelEntry, RoomEntry, ServerData } from '../bridge/api.gen';

export type ChannelType = 'text' | 'voice';

export interface ChannelItem {
  id: string;
  name: string;
  type: ChannelType;
  position: number;
  categoryId: string | null;
}

export interface CategoryItem {
  id: string;
  name: string;
  position: number;
}

export interface Structure {
  channels: ChannelItem[];
  categories: CategoryItem[];
}

export interface Placement {
  id: string;
  categoryId: string | null;
  position: number;
}

const idOrNull = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export const fromChannelEntry = (c: ChannelEntry): ChannelItem => ({
  id: c.id,
  name: c.name,
  type: c.type === 'voice' ? 'voice' : 'text',
  position: num(c.position),
  categoryId: idOrNull(c.categoryId),
});

export const fromCategoryEntry = (c: ChannelCategory): CategoryItem => ({ id: c.id, name: c.name, position: num(c.position) });

const fromRoom = (r: RoomEntry): ChannelItem => ({
  id: r.RoomID,
  name: r.RoomName,
  type: r.Type === 'TextRoom' ? 'text' : 'voice',
  position: num(r.Position),
  categoryId: idOrNull(r.CategoryID),
});

const fromServerCategory = (c: CategoryEntry): CategoryItem => ({ id: c.CategoryID, name: c.CategoryName, position: num(c.Position) });

export function structureOf(server: ServerData): Structure {
  return { channels: (server.Rooms ?? []).map(fromRoom), categories: (server.Categories ?? []).map(fromServerCategory) };
}

export function structureFrom(channels: readonly ChannelEntry[], categories: readonly ChannelCategory[]): Structure {
  return { channels: channels.map(fromChannelEntry), categories: categories.map(fromCategoryEntry) };
}

// Array.prototype.sort is stable: equal positions keep the order held.
const byPosition = <T extends { position: number }>(list: readonly T[]) => [...list].sort((a, b) => a.position - b.position);

export const sortedCategories = (categories: readonly CategoryItem[]) => byPosition(categories);

/** The group a channel is shown in: its category when that category is listed, else none. */
export function groupOf(channel: ChannelItem, categories: readonly CategoryItem[]): string | null {
  return channel.categoryId !== null && categories.some((c) => c.id === channel.categoryId) ? channel.categoryId : null;
}

/** One group's channels in display order (null: the uncategorised group). */
export function channelsIn(s: Structure, group: string | null): ChannelItem[] {
  return byPosition(s.channels.filter((c) => groupOf(c, s.categories) === group));
}

/** The end of a group: its size without `except` + 1. */
export function endPosition(s: Structure, group: string | null, except?: string): number {
  return s.channels.filter((c) => c.id !== except && groupOf(c, s.categories) === group).length + 1;
}

/** The channels with one group in the order `ids`, numbered 1, 2, 3 …; other groups unchanged
 * and listed first. */
export function reorderGroup(s: Structure, group: string | null, ids: readonly string[]): ChannelItem[] {
  const inGroup = new Map(s.channels.filter((c) => groupOf(c, s.categories) === group).map((c) => [c.id, c]));
  const others = s.channels.filter((c) => !inGroup.has(c.id));
  const ordered = ids.filter((id) => inGroup.has(id));
  // Entries the order does not name (arrived during the drag) stay at the end.
  for (const id of inGroup.keys()) if (!ordered.includes(id)) ordered.push(id);
  return [...others, ...ordered.map((id, i) => ({ ...inGroup.get(id)!, categoryId: group, position: i + 1 }))];
}

/** The categories in the order `ids`, numbered 1, 2, 3 …. */
export function reorderCategories(categories: readonly CategoryItem[], ids: readonly string[]): CategoryItem[] {
  const held = new Map(categories.map((c) => [c.id, c]));
  const ordered = ids.filter((id) => held.has(id));
  for (const c of sortedCategories(categories)) if (!ordered.includes(c.id)) ordered.push(c.id);
  return ordered.map((id, i) => ({ ...held.get(id)!, position: i + 1 }));
}

export type MoveTarget = { categoryId: string | null; label: string };

/** Where a channel can be moved: "Kategorisiz" when it has a category, then every other
 * category in category order. Empty: nowhere ("Kategori yok"). */
export function moveTargets(channel: ChannelItem, categories: readonly CategoryItem[]): MoveTarget[] {
  const own = groupOf(channel, categories);
  const targets: MoveTarget[] = own === null ? [] : [{ categoryId: null, label: 'Kategorisiz' }];
  for (const c of sortedCategories(categories)) if (c.id !== own) targets.push({ categoryId: c.id, label: c.name });
  return targets;
}

/** The channels after `id` moved to the end of `group`. */
export function moveChannel(s: Structure, id: string, group: string | null): ChannelItem[] {
  const position = endPosition(s, group, id);
  return s.channels.map((c) => (c.id === id ? { ...c, categoryId: group, position } : c));
}

/** What a placement save sends: every channel with the group it is shown in. */
export function placementsOf(s: Structure): Placement[] {
  return s.channels.map((c) => ({ id: c.id, categoryId: groupOf(c, s.categories), position: c.position }));
}
