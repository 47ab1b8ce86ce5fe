interface FakeHostCall {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
  settled: boolean;
}

interface FakeHost {
  calls: FakeHostCall[];
  queued: Record<string, { ok: boolean; value: unknown }[]>;
  defaults: Record<string, { ok: boolean; value: unknown }>;
  dirs: Record<string, boolean>;
  windowSizes: { width: number; height: number }[];
  queue(cmd: string, ok: boolean, value: unknown): void;
  settle(id: number, ok: boolean, value: unknown): void;
  emit(name: string, payload: unknown): void;
  callsOf(cmd: string): FakeHostCall[];
  pendingOf(cmd: string): FakeHostCall[];
}

interface Window {
  __fakeHost: FakeHost;
}
