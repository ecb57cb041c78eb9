// Reordering a vertical list with the pointer. The list element holds its entries as direct
// children marked `data-drag-id`; a press that moves a few pixels starts a drag, every move
// reports the order with the dragged entry at the pointer, and the release reports the order
// when it falls on the list, or a cancel anywhere else (and on Escape). A release the page never
// sees (let go outside the window) cancels at the first sign of it: a move with no button held,
// a cancelled or uncaptured pointer, the window losing focus; otherwise the next click would be
// taken for the drop. A press that never moved stays a click; a drag swallows the click that
// follows it.

const START_DISTANCE = 4;

export interface DragHandlers {
  onStart: () => void;
  onOrder: (ids: string[]) => void;
  onDrop: (ids: string[]) => void;
  onCancel: () => void;
}

/** The order with `dragged` placed among the others by the pointer's height. */
export function orderAt(list: HTMLElement, dragged: string, y: number): string[] {
  const items = [...list.querySelectorAll<HTMLElement>(':scope > [data-drag-id]')];
  const others = items.filter((el) => el.dataset.dragId !== dragged);
  let index = 0;
  for (const el of others) {
    const r = el.getBoundingClientRect();
    if (y > r.top + r.height / 2) index++;
  }
  const ids = others.map((el) => el.dataset.dragId!);
  ids.splice(index, 0, dragged);
  return ids;
}

const inside = (el: HTMLElement, x: number, y: number) => {
  const r = el.getBoundingClientRect();
  return x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
};

function swallowNextClick() {
  const swallow = (e: Event) => {
    e.stopPropagation();
    e.preventDefault();
  };
  window.addEventListener('click', swallow, { capture: true, once: true });
  // A release off the pressed element fires no click: the guard must not outlive this turn.
  setTimeout(() => window.removeEventListener('click', swallow, { capture: true }), 0);
}

/** Follows one press on an entry of `list`. Returns a function that ends it without a drop. */
export function followPress(event: PointerEvent, list: HTMLElement, dragged: string, h: DragHandlers): () => void {
  const startX = event.clientX;
  const startY = event.clientY;
  const pointer = event.pointerId;
  let started = false;
  let last: string[] = [];

  const end = () => {
    window.removeEventListener('pointermove', move);
    window.removeEventListener('pointerup', up);
    window.removeEventListener('pointercancel', cancel);
    window.removeEventListener('lostpointercapture', cancel);
    window.removeEventListener('blur', lost);
    window.removeEventListener('keydown', key, true);
    document.documentElement.classList.remove('channel-dragging');
  };
  const lost = () => {
    end();
    if (started) h.onCancel();
  };
  const move = (e: PointerEvent) => {
    if (e.pointerId !== pointer) return;
    if (e.buttons === 0) return lost();
    if (!started) {
      if (Math.hypot(e.clientX - startX, e.clientY - startY) < START_DISTANCE) return;
      started = true;
      document.documentElement.classList.add('channel-dragging');
      h.onStart();
    }
    e.preventDefault();
    const ids = orderAt(list, dragged, e.clientY);
    if (ids.join() !== last.join()) {
      last = ids;
      h.onOrder(ids);
    }
  };
  const up = (e: PointerEvent) => {
    if (e.pointerId !== pointer) return;
    end();
    if (!started) return;
    swallowNextClick();
    if (list.isConnected && inside(list, e.clientX, e.clientY)) h.onDrop(orderAt(list, dragged, e.clientY));
    else h.onCancel();
  };
  const cancel = (e: PointerEvent) => {
    if (e.pointerId === pointer) lost();
  };
  const key = (e: KeyboardEvent) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    lost();
  };
  window.addEventListener('pointermove', move);
  window.addEventListener('pointerup', up);
  window.addEventListener('pointercancel', cancel);
  window.addEventListener('lostpointercapture', cancel);
  window.addEventListener('blur', lost);
  window.addEventListener('keydown', key, true);
  return lost;
}
