// The page's side of the host protocol (docs/bridge.md): calls go out as one JSON message
// through the WebKit message handler; the host answers by calling window.__veldari.settle and
// delivers events through window.__veldari.emit.

export type Listener = (payload: unknown) => void;

interface Pending {
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

interface HostReceiver {
  settle(id: number, ok: boolean, value: unknown): void;
  emit(name: string, payload: unknown): void;
}

interface MessageHandler {
  postMessage(message: string): void;
}

declare global {
  interface Window {
    __veldari?: HostReceiver;
    webkit?: { messageHandlers?: { veldari?: MessageHandler } };
  }
}

let nextId = 1;
const pending = new Map<number, Pending>();
const listeners = new Map<string, Set<Listener>>();

const receiver: HostReceiver = {
  settle(id, ok, value) {
    const call = pending.get(id);
    if (!call) return; // unknown or already settled: ignored
    pending.delete(id);
    if (ok) call.resolve(value);
    else call.reject(value);
  },
  emit(name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    // Copy first: a listener may remove itself or others while we walk the set.
    for (const listener of [...set]) {
      try {
        listener(payload);
      } catch (err) {
        console.error(`listener of ${name} failed`, err);
      }
    }
  },
};

// Defined as soon as the module loads, so before the page's first call.
window.__veldari = receiver;

/** Calls a back-end command or a "shell:" facility; settles when the host answers. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = window.webkit?.messageHandlers?.veldari;
  if (!handler) return Promise.reject(`no host to run ${cmd}`);
  const id = nextId++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
    try {
      // JSON.stringify turns NaN and the infinities into null, as the host expects.
      handler.postMessage(JSON.stringify({ id, cmd, args }));
    } catch (err) {
      pending.delete(id);
      reject(err instanceof Error ? err.message : String(err));
    }
  });
}

/** Registers a listener for a host event; returns the function that removes it. */
export function listen(name: string, listener: Listener): () => void {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  set.add(listener);
  return () => {
    listeners.get(name)?.delete(listener);
  };
}
