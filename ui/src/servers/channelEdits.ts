// The user's own changes shown over the core's lists until the core's lists show them too.
// The core's lists arrive whole after every change it sees, one row's changes in the order they
// were stored, and the answer to a write can come before or after the live change it caused.
// So an edit stays drawn while it waits for its answer; once the core has shown its value, any
// other value is a later change; once accepted, it goes when the core shows its value or the
// entry changes to anything but a value of our own earlier edits, and at the latest after a
// while. A refused edit goes at once, and the core's value shows again.
import type { CategoryItem, ChannelItem, Placement, Structure } from './channelLists';

/** How long an accepted edit may stay drawn while the core's lists do not change that entry. */
export const ACCEPTED_EDIT_LIMIT_MS = 5000;

interface Edit<T> {
  value: T;
  seq: number;
  accepted: boolean;
  // Values the core showed while our edits of the entry were out: older than ours.
  older: Set<string>;
  // The values of our own earlier edits of the entry, which the core may show before this one.
  own: Set<string>;
  // The core has shown our value since, and it was no value it could have shown before.
  seen: boolean;
  // What the core showed when the answer came.
  atAnswer?: string;
}

type Spot = { categoryId: string | null; position: number };
const spotKey = (s: Spot) => `${s.categoryId ?? ''}\n${s.position}`;

function put<T>(map: Map<string, Edit<T>>, id: string, value: T, seq: number, shown: T | undefined, key: (v: T) => string) {
  const before = map.get(id);
  const older = new Set(before?.older ?? []);
  const own = new Set(before?.own ?? []);
  if (before) own.add(key(before.value));
  if (shown !== undefined) older.add(key(shown));
  map.set(id, { value, seq, accepted: false, older, own, seen: false });
}

// Whether an edit still has to be drawn over `now`, the core's value of its entry.
function stillNeeded<T>(e: Edit<T>, now: string, key: (v: T) => string): boolean {
  const mine = key(e.value);
  if (now === mine) {
    if (!e.own.has(mine) && !e.older.has(mine)) e.seen = true;
    return !e.accepted;
  }
  if (e.seen) return false; // ours was shown: this came after it
  if (!e.accepted) return true;
  if (e.own.has(now)) return true; // an earlier write of ours; this one lands after it
  if (e.older.has(now)) return now === e.atAnswer; // moved back after the answer: a later change
  return false;
}

// Drops the edits the core has caught up with, those overtaken by a later change, and those of
// entries it no longer holds.
function settleMap<T>(map: Map<string, Edit<T>>, shown: (id: string) => T | undefined, key: (v: T) => string, keep: (id: string) => boolean) {
  for (const [id, e] of map) {
    const now = shown(id);
    if (now === undefined) {
      if (!keep(id)) map.delete(id);
      continue;
    }
    if (!stillNeeded(e, key(now), key)) map.delete(id);
  }
}

const same = (s: string) => s;
const number = (n: number) => String(n);

export type OrderKind = 'channels' | 'categories';

export class LocalEdits {
  private channelNames = new Map<string, Edit<string>>();
  private categoryNames = new Map<string, Edit<string>>();
  private spots = new Map<string, Edit<Spot>>();
  private categoryPositions = new Map<string, Edit<number>>();
  private addedChannels = new Map<string, ChannelItem>();
  private addedCategories = new Map<string, CategoryItem>();
  private goneChannels = new Set<string>();
  private goneCategories = new Set<string>();
  private seq = 0;

  /** The core's lists with the edits drawn over them. */
  view(core: Structure): Structure {
    const channels: ChannelItem[] = [];
    for (const c of core.channels) {
      if (this.goneChannels.has(c.id)) continue;
      const spot = this.spots.get(c.id)?.value;
      channels.push({ ...c, name: this.channelNames.get(c.id)?.value ?? c.name, ...(spot ?? {}) });
    }
    for (const c of this.addedChannels.values()) if (!core.channels.some((k) => k.id === c.id)) channels.push(c);
    const categories: CategoryItem[] = [];
    for (const c of core.categories) {
      if (this.goneCategories.has(c.id)) continue;
      categories.push({
        ...c,
        name: this.categoryNames.get(c.id)?.value ?? c.name,
        position: this.categoryPositions.get(c.id)?.value ?? c.position,
      });
    }
    for (const c of this.addedCategories.values()) if (!core.categories.some((k) => k.id === c.id)) categories.push(c);
    return { channels, categories };
  }

  private next() {
    return ++this.seq;
  }

  private maps() {
    return [this.channelNames, this.categoryNames, this.spots, this.categoryPositions] as Map<string, Edit<unknown>>[];
  }

  renameChannel(id: string, name: string, core: Structure): number {
    const seq = this.next();
    put(this.channelNames, id, name, seq, core.channels.find((c) => c.id === id)?.name, same);
    return seq;
  }

  renameCategory(id: string, name: string, core: Structure): number {
    const seq = this.next();
    put(this.categoryNames, id, name, seq, core.categories.find((c) => c.id === id)?.name, same);
    return seq;
  }

  /** A placement save of every channel. */
  place(placements: readonly Placement[], core: Structure): number {
    const seq = this.next();
    for (const p of placements) {
      const c = core.channels.find((k) => k.id === p.id);
      put(this.spots, p.id, { categoryId: p.categoryId, position: p.position }, seq, c && { categoryId: c.categoryId, position: c.position }, spotKey);
    }
    return seq;
  }

  /** A category order save. */
  order(list: readonly { id: string; position: number }[], core: Structure): number {
    const seq = this.next();
    for (const p of list) put(this.categoryPositions, p.id, p.position, seq, core.categories.find((c) => c.id === p.id)?.position, number);
    return seq;
  }

  /** The write numbered `seq` was accepted. */
  accept(seq: number, core: Structure) {
    const channel = new Map(core.channels.map((c) => [c.id, c]));
    const category = new Map(core.categories.map((c) => [c.id, c]));
    const mark = <T>(map: Map<string, Edit<T>>, now: (id: string) => string | undefined) => {
      for (const [id, e] of map) if (e.seq === seq) (e.accepted = true), (e.atAnswer = now(id));
    };
    mark(this.channelNames, (id) => channel.get(id)?.name);
    mark(this.categoryNames, (id) => category.get(id)?.name);
    mark(this.spots, (id) => {
      const c = channel.get(id);
      return c && spotKey({ categoryId: c.categoryId, position: c.position });
    });
    mark(this.categoryPositions, (id) => {
      const c = category.get(id);
      return c && number(c.position);
    });
    this.settle(core);
  }

  /** The accepted write numbered `seq` has waited long enough: the core's values show. True
   * when something changed. */
  expire(seq: number): boolean {
    let changed = false;
    for (const map of this.maps())
      for (const [id, e] of map) if (e.seq === seq && e.accepted) changed = map.delete(id) || changed;
    return changed;
  }

  /** A rename numbered `seq` was refused: the entry shows the core's name again, unless a later
   * rename of it is still out. */
  refuseName(seq: number) {
    for (const map of [this.channelNames, this.categoryNames])
      for (const [id, e] of map) if (e.seq === seq) map.delete(id);
  }

  /** A placement or order save numbered `seq` was refused: it and every earlier one of its kind
   * go; the other kind's saves are not its business. */
  refuseOrder(seq: number, kind: OrderKind) {
    const map: Map<string, Edit<unknown>> = kind === 'channels' ? this.spots : this.categoryPositions;
    for (const [id, e] of map) if (e.seq <= seq) map.delete(id);
  }

  /** Made by the user: shown until the core lists it. */
  addChannel(c: ChannelItem) {
    this.addedChannels.set(c.id, c);
  }

  addCategory(c: CategoryItem) {
    this.addedCategories.set(c.id, c);
  }

  /** Deleted by the user: hidden until the core drops it. */
  removeChannel(id: string) {
    this.goneChannels.add(id);
    this.addedChannels.delete(id);
  }

  removeCategory(id: string) {
    this.goneCategories.add(id);
    this.addedCategories.delete(id);
  }

  /** Called with every new list of the core. */
  settle(core: Structure) {
    const channel = new Map(core.channels.map((c) => [c.id, c]));
    const category = new Map(core.categories.map((c) => [c.id, c]));
    const keepChannel = (id: string) => this.addedChannels.has(id);
    const keepCategory = (id: string) => this.addedCategories.has(id);
    settleMap(this.channelNames, (id) => channel.get(id)?.name, same, keepChannel);
    settleMap(this.categoryNames, (id) => category.get(id)?.name, same, keepCategory);
    settleMap(this.spots, (id) => {
      const c = channel.get(id);
      return c && { categoryId: c.categoryId, position: c.position };
    }, spotKey, keepChannel);
    settleMap(this.categoryPositions, (id) => category.get(id)?.position, number, keepCategory);
    for (const id of this.addedChannels.keys()) if (channel.has(id)) this.addedChannels.delete(id);
    for (const id of this.addedCategories.keys()) if (category.has(id)) this.addedCategories.delete(id);
    for (const id of this.goneChannels) if (!channel.has(id)) this.goneChannels.delete(id);
    for (const id of this.goneCategories) if (!category.has(id)) this.goneCategories.delete(id);
  }
}
