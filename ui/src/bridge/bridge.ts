// The page's end of the bridge: typed requests to the core, answers matched by @extra, and
// pushed updates. In the desktop window the transport is Qt WebChannel; in a browser opened on
// `corvel --serve` it is a WebSocket at the page's own origin.
import type { Functions, Update } from './api.gen';

export type FunctionName = keyof Functions;
export type Args<K extends FunctionName> = Functions[K]['args'];
export type Result<K extends FunctionName> = Functions[K]['result'];

/** The core's refusal (`transport` false: its message is for the user), or a lost bridge. */
export class BridgeError extends Error {
  constructor(readonly code: number, message: string, readonly transport = false) {
    super(message);
    this.name = 'BridgeError';
  }
}

interface Transport {
  send(text: string): void;
}

interface WebChannelBridge {
  post(text: string): void;
  attach(done: () => void): void; // answered once the core has attached this page load
  message: { connect(cb: (text: string) => void): void };
}

declare global {
  interface Window {
    qt?: { webChannelTransport: unknown };
    // Opened by the desktop window as the document is created.
    corvelBridge?: Promise<{ send(text: string): void; receive(handler: (text: string) => void): void }>;
    QWebChannel?: new (transport: unknown, ready: (channel: { objects: { bridge: WebChannelBridge } }) => void) => unknown;
  }
}

type Pending = { resolve: (value: unknown) => void; reject: (error: Error) => void };

const pending = new Map<number, Pending>();
const updateListeners = new Set<(update: Update) => void>();
let nextExtra = 1;
let transport: Promise<Transport> | null = null;

function dispatch(text: string) {
  let message: Record<string, unknown>;
  try {
    message = JSON.parse(text);
  } catch {
    console.warn('bridge: unreadable message from the core');
    return;
  }
  const extra = message['@extra'];
  if (typeof extra === 'number') {
    const waiter = pending.get(extra);
    if (!waiter) return;
    pending.delete(extra);
    if (message['@type'] === 'error') waiter.reject(new BridgeError(Number(message.code), String(message.message)));
    else waiter.resolve(message);
    return;
  }
  for (const listener of updateListeners) listener(message as unknown as Update);
}

function failAll(reason: string) {
  for (const [extra, waiter] of pending) {
    pending.delete(extra);
    waiter.reject(new BridgeError(503, reason, true));
  }
}

function connectWebChannel(): Promise<Transport> {
  if (window.corvelBridge)
    return window.corvelBridge.then((bridge) => {
      bridge.receive(dispatch);
      // Tests read it: the window's early channel is the one in use.
      document.documentElement.dataset.bridge = 'early';
      return bridge;
    });
  return new Promise((resolve) => {
    const channel = new window.QWebChannel!(window.qt!.webChannelTransport, (ready) => {
      const bridge = ready.objects.bridge;
      bridge.message.connect(dispatch);
      // A new page load: answers still owed to the previous page are dropped by the core.
      // Calls wait for attach's acknowledgement: whatever the core sent before it (answers to
      // the previous page) arrives first and finds nothing pending here.
      bridge.attach(() => resolve({ send: (text) => bridge.post(text) }));
    }) as { execCallbacks: Record<string, (data: unknown) => void> };
    // The transport outlives a reload, so acknowledgements of the previous page's calls can
    // still arrive here; they have no callback and are dropped.
    channel.execCallbacks = new Proxy(channel.execCallbacks, {
      get: (target, id: string) => target[id] ?? (() => undefined),
    });
  });
}

function connectWebSocket(): Promise<Transport> {
  return new Promise((resolve, reject) => {
    const url = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/bridge`;
    const socket = new WebSocket(url);
    socket.onmessage = (event) => dispatch(String(event.data));
    socket.onopen = () => resolve({ send: (text) => socket.send(text) });
    socket.onerror = () => reject(new BridgeError(503, 'bridge connection refused', true));
    socket.onclose = () => {
      transport = null;
      failAll('bridge connection closed');
    };
  });
}

function getTransport(): Promise<Transport> {
  if (!transport) {
    transport = window.corvelBridge || (window.qt?.webChannelTransport && window.QWebChannel) ? connectWebChannel() : connectWebSocket();
    transport.catch(() => {
      transport = null;
    });
  }
  return transport;
}

export async function call<K extends FunctionName>(type: K, args: Args<K>): Promise<Result<K>> {
  const t = await getTransport();
  const extra = nextExtra++;
  return new Promise<Result<K>>((resolve, reject) => {
    pending.set(extra, { resolve: resolve as (v: unknown) => void, reject });
    t.send(JSON.stringify({ ...args, '@type': type, '@extra': extra }));
  });
}

export function onUpdate(listener: (update: Update) => void): () => void {
  updateListeners.add(listener);
  return () => updateListeners.delete(listener);
}
