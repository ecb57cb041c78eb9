// Where the floating voice panel docks. The channel column renders the docking area
// (`VoiceDockArea`), which registers its element here; the zone a drop docks in runs from the
// window's left edge (the navigation strip) to that area's right edge.
import { useSyncExternalStore } from 'react';

/** The navigation strip (4rem) and the channel column (16rem) at the default font size. */
export const DEFAULT_DOCK_RIGHT = 320;

export interface DockPlace {
  onServerPage: boolean;
  /** The server page shows its channel column. */
  sidebarShown: boolean;
  /** The registered docking area's box, or null when none is registered. */
  dockRect: { right: number; width: number } | null;
}

/** The right edge of the docking zone (exclusive), or null where nothing docks. */
export function dockZoneRight({ onServerPage, sidebarShown, dockRect }: DockPlace): number | null {
  if (!onServerPage || !sidebarShown) return null;
  if (!dockRect) return DEFAULT_DOCK_RIGHT;
  // A registered area that takes no room is a column not drawn.
  return dockRect.width > 0 ? dockRect.right : null;
}

/** Whether a pointer at `x` is over the docking zone, so releasing the panel there docks it. */
export function overDock(x: number, place: DockPlace): boolean {
  const right = dockZoneRight(place);
  return right !== null && x >= 0 && x < right;
}

let dockElement: HTMLElement | null = null;
const watchers = new Set<() => void>();

function setDockElement(el: HTMLElement | null) {
  if (dockElement === el) return;
  dockElement = el;
  for (const w of watchers) w();
}

/** Registers the docking area's element; the returned function lets it go again. */
export function registerDock(el: HTMLElement): () => void {
  setDockElement(el);
  return () => {
    if (dockElement === el) setDockElement(null);
  };
}

function subscribe(watcher: () => void) {
  watchers.add(watcher);
  return () => watchers.delete(watcher);
}

export function useDockElement(): HTMLElement | null {
  return useSyncExternalStore(subscribe, () => dockElement);
}

export function dockRectOf(el: HTMLElement | null): DockPlace['dockRect'] {
  if (!el) return null;
  const r = el.getBoundingClientRect();
  return { right: r.right, width: r.width };
}
