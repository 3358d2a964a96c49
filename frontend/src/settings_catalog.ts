import type { Scope } from './scope';

// The settings' catalog section (back up, export and import the library,
// clear it) and desktop search.
export function catalogSection(_scope: Scope): HTMLElement | null {
  return null;
}
