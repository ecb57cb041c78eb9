// The user's own changes shown over the core's lists until the core's lists show them too.
// The core's lists arrive whole after every change it sees, and an answer to a write can come
// before or after the live change it caused; so an edit stays drawn while it waits for its
// answer, and once accepted until the core shows its value (or someone else's later one).
// A refused edit goes at once, and the core's value shows again.
import type { CategoryItem, ChannelItem, Placement, Structure } from './channelLists';

interface Edit<T> {
  value: T;
  seq: number;
  accepted: boolean;
  // Values the core may still show before it reaches ours: the one it showed when the edit was
  // made and those of our own earlier edits of the entry. Anything else is a later change.
  catching: Set<string>;
}

type Spot = { categoryId: string | null; position: number };
const spotKey = (s: Spot) => `${s.categoryId ?? ''}\n${s.position}`;

function put<T>(map: Map<string, Edit<T>>, id: string, value: T, seq: number, shown: T | undefined, key: (v: T) => string) {
  const before = map.get(id);
  const catching = new Set(before?.catching ?? []);
  if (before) catching.add(key(before.value));
  if (shown !== undefined) catching.add(key(shown));
  map.set(id, { value, seq, accepted: false, catching });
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
    if (!e.accepted) continue;
    const k = key(now);
    if (k === key(e.value) || !e.catching.has(k)) map.delete(id);
  }
}

const same = (s: string) => s;
const number = (n: number) => String(n);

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
    for (const map of [this.channelNames, this.categoryNames, this.spots, this.categoryPositions] as Map<string, Edit<unknown>>[])
      for (const e of map.values()) if (e.seq === seq) e.accepted = true;
    this.settle(core);
  }

  /** A rename numbered `seq` was refused: the entry shows the core's name again, unless a later
   * rename of it is still out. */
  refuseName(seq: number) {
    for (const map of [this.channelNames, this.categoryNames])
      for (const [id, e] of map) if (e.seq === seq) map.delete(id);
  }

  /** A placement or order save numbered `seq` was refused: it and every earlier one go. */
  refuseOrder(seq: number) {
    for (const map of [this.spots, this.categoryPositions] as Map<string, Edit<unknown>>[])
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
