import type { Store } from './store';

// A Scope owns what a mounted view set up: store subscriptions, listeners
// on long-lived targets, timers and its outstanding bridge calls (through
// `signal`). dispose() releases all of it at once, when the view unmounts.
// Used on the page's one thread only.
export class Scope {
  private readonly controller = new AbortController();
  private readonly releases: (() => void)[] = [];

  get signal(): AbortSignal {
    return this.controller.signal;
  }

  get disposed(): boolean {
    return this.controller.signal.aborted;
  }

  own(release: () => void): void {
    if (this.disposed) release();
    else this.releases.push(release);
  }

  watch<T>(store: Store<T>, fn: (value: T) => void): void {
    this.own(store.subscribe(fn));
  }

  listen<K extends keyof WindowEventMap>(target: Window, type: K, fn: (e: WindowEventMap[K]) => void): void;
  listen<K extends keyof DocumentEventMap>(target: Document, type: K, fn: (e: DocumentEventMap[K]) => void): void;
  listen(target: EventTarget, type: string, fn: (e: Event) => void): void {
    target.addEventListener(type, fn);
    this.own(() => target.removeEventListener(type, fn));
  }

  timeout(fn: () => void, ms: number): number {
    const id = window.setTimeout(fn, ms);
    this.own(() => clearTimeout(id));
    return id;
  }

  // Calls `fn` after `ms` of quiet: every call restarts the wait.
  debounce(fn: () => void, ms: number): () => void {
    let id = 0;
    this.own(() => clearTimeout(id));
    return () => {
      clearTimeout(id);
      id = window.setTimeout(fn, ms);
    };
  }

  // A request slot whose newest request wins: begin() aborts the previous
  // request and returns the signal for the new one and a check that is true
  // only while that request is still the newest and the scope is alive.
  latest(): () => { signal: AbortSignal; current: () => boolean } {
    let previous: AbortController | null = null;
    this.own(() => previous?.abort());
    return () => {
      previous?.abort();
      const controller = new AbortController();
      previous = controller;
      const signal = AbortSignal.any([controller.signal, this.signal]);
      return { signal, current: () => previous === controller && !signal.aborted };
    };
  }

  dispose(): void {
    if (this.disposed) return;
    this.controller.abort();
    for (const release of this.releases.splice(0).reverse()) release();
  }
}
