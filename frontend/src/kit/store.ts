// A value that views watch: set() tells every subscriber, in the order they
// subscribed. subscribe() returns the function that ends the subscription;
// a view hands it to its scope so it ends when the view unmounts.
export class Store<T> {
  private listeners = new Set<(value: T) => void>();

  constructor(private value: T) {}

  get(): T {
    return this.value;
  }

  set(value: T): void {
    this.value = value;
    for (const fn of [...this.listeners]) fn(value);
  }

  update(change: (value: T) => T): void {
    this.set(change(this.value));
  }

  subscribe(fn: (value: T) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
}
