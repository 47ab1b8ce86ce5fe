// The page's side of the host protocol (docs/bridge.md): calls go out as one JSON message
// through the WebKit message handler; the host answers by calling window.__veldari.settle and
// delivers events through window.__veldari.emit.

/** Payload of the "progress" event. */
export interface Progress {
  current: number;
  total: number;
  percent: number;
  path: string;
  message: string;
  eta: number | null;
  /** On the final event: folders or files that could not be read and were left out of the run. */
  skipped?: string[];
}

/** Payload of the "run-warning" event: said at once while a run goes on (e.g. a failed save). */
export interface RunWarning {
  message: string;
}

/** Payload of the shell's "file-drop" and "file-drop-hover" events. */
export interface FileDrop {
  paths: string[];
}

/** Payload of the "run-stopped" event, sent just before a stopped run's rejection. */
export interface RunStopped {
  done: number;
  total: number;
}

/** Payload of the "export-progress" event: images finished of those selected, while the image set is written. */
export interface ExportProgress {
  current: number;
  total: number;
}

/** Every event the host delivers, with its payload. A new event is added here and in `readers`. */
export interface HostEvents {
  progress: Progress;
  "file-drop": FileDrop;
  "file-drop-hover": FileDrop;
  "file-drop-cancelled": null;
  "run-stopped": RunStopped;
  "run-warning": RunWarning;
  "export-progress": ExportProgress;
}

export type HostEventName = keyof HostEvents;

// The host's payloads arrive as untyped JSON; each event's reader turns one into its typed
// payload, or gives undefined for a payload that does not have the event's shape.
type Reader<K extends HostEventName> = (payload: unknown) => HostEvents[K] | undefined;

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function readProgress(payload: unknown): Progress | undefined {
  if (!isRecord(payload)) return undefined;
  const { current, total, percent, path, message, eta, skipped } = payload;
  if (typeof current !== "number" || typeof total !== "number" || typeof percent !== "number") return undefined;
  if (typeof path !== "string" || typeof message !== "string") return undefined;
  const progress: Progress = { current, total, percent, path, message, eta: typeof eta === "number" ? eta : null };
  if (Array.isArray(skipped)) progress.skipped = skipped.filter((s): s is string => typeof s === "string");
  return progress;
}

function readRunWarning(payload: unknown): RunWarning | undefined {
  if (!isRecord(payload) || typeof payload.message !== "string") return undefined;
  return { message: payload.message };
}

// Paths that are not text are left out; a payload without a list is a drop of nothing.
function readFileDrop(payload: unknown): FileDrop {
  const paths = isRecord(payload) ? payload.paths : undefined;
  return { paths: Array.isArray(paths) ? paths.filter((p): p is string => typeof p === "string") : [] };
}

function readRunStopped(payload: unknown): RunStopped | undefined {
  if (!isRecord(payload)) return undefined;
  const { done, total } = payload;
  if (typeof done !== "number" || typeof total !== "number") return undefined;
  return { done, total };
}

function readExportProgress(payload: unknown): ExportProgress | undefined {
  if (!isRecord(payload)) return undefined;
  const { current, total } = payload;
  if (typeof current !== "number" || typeof total !== "number") return undefined;
  return { current, total };
}

const readers: { [K in HostEventName]: Reader<K> } = {
  progress: readProgress,
  "file-drop": readFileDrop,
  "file-drop-hover": readFileDrop,
  "file-drop-cancelled": () => null,
  "run-stopped": readRunStopped,
  "run-warning": readRunWarning,
  "export-progress": readExportProgress,
};

type Handler<K extends HostEventName> = (payload: HostEvents[K]) => void;

const handlers: { [K in HostEventName]: Set<Handler<K>> } = {
  progress: new Set(),
  "file-drop": new Set(),
  "file-drop-hover": new Set(),
  "file-drop-cancelled": new Set(),
  "run-stopped": new Set(),
  "run-warning": new Set(),
  "export-progress": new Set(),
};

function isEventName(name: string): name is HostEventName {
  return Object.hasOwn(readers, name);
}

function deliver<K extends HostEventName>(name: K, raw: unknown): void {
  const read: Reader<K> = readers[name];
  const payload = read(raw);
  if (payload === undefined) {
    console.error(`${name} event ignored: its payload has the wrong shape`, raw);
    return;
  }
  // Copy first: a handler may remove itself or others while we walk the set.
  const set: Set<Handler<K>> = handlers[name];
  for (const handler of [...set]) {
    try {
      handler(payload);
    } catch (err) {
      console.error(`listener of ${name} failed`, err);
    }
  }
}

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

const receiver: HostReceiver = {
  settle(id, ok, value) {
    const call = pending.get(id);
    if (!call) return; // unknown or already settled: ignored
    pending.delete(id);
    if (ok) call.resolve(value);
    else call.reject(value);
  },
  emit(name, payload) {
    if (isEventName(name)) deliver(name, payload); // events the page does not know are ignored
  },
};

// Defined as soon as the module loads, so before the page's first call.
window.__veldari = receiver;

/**
 * Calls a back-end command or a "shell:" facility; settles when the host answers. Only api.ts
 * and shell.ts call it: their wrappers name what each command answers with.
 */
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

/** Registers a handler for a host event; returns the function that removes it. */
export function listen<K extends HostEventName>(name: K, handler: (payload: HostEvents[K]) => void): () => void {
  const set: Set<Handler<K>> = handlers[name];
  set.add(handler);
  return () => {
    set.delete(handler);
  };
}
