// Hands each check to the host as it is made, one call at a time: calls never overtake each
// other, so the journal's last word on a photo is the page's. What arrives while a call is out
// goes with the next one, a photo's latest check only.
import type { WireCheck } from "./checks";

export interface SavedCheck {
  index: number;
  /** null: the photo is unchecked again. */
  check: WireCheck | null;
}

export type SaveCall = (checks: SavedCheck[]) => Promise<unknown>;

export class CheckSaver {
  private waiting = new Map<number, WireCheck | null>();
  private busy = false;
  private readonly idle: (() => void)[] = [];

  /**
   * `send` makes the host call; `onError` hears of a refused or failed one (its checks are kept
   * and go again with the next save, or after `retryMs`), `onSaved` of every call that succeeded.
   */
  constructor(
    private readonly send: SaveCall,
    private readonly onError: (reason: unknown) => void,
    private readonly onSaved: () => void = () => undefined,
    private readonly retryMs = 5000,
  ) {}

  private retry: ReturnType<typeof setTimeout> | null = null;

  save(checks: SavedCheck[]): void {
    for (const { index, check } of checks) this.waiting.set(index, check);
    this.next();
  }

  /** Settles once nothing is waiting or out. */
  flushed(): Promise<void> {
    if (!this.busy && this.waiting.size === 0) return Promise.resolve();
    return new Promise((done) => this.idle.push(done));
  }

  private next(): void {
    if (this.retry !== null) {
      clearTimeout(this.retry);
      this.retry = null;
    }
    if (this.busy) return;
    if (this.waiting.size === 0) {
      for (const done of this.idle.splice(0)) done();
      return;
    }
    const batch = [...this.waiting].map(([index, check]) => ({ index, check }));
    this.waiting = new Map();
    this.busy = true;
    this.send(batch).then(
      () => {
        this.busy = false;
        this.onSaved();
        this.next();
      },
      (reason: unknown) => {
        this.busy = false;
        // Kept for the next save, unless a newer check of the photo came in meanwhile.
        for (const { index, check } of batch) if (!this.waiting.has(index)) this.waiting.set(index, check);
        this.onError(reason);
        for (const done of this.idle.splice(0)) done();
        this.retry = setTimeout(() => this.next(), this.retryMs);
      },
    );
  }
}
