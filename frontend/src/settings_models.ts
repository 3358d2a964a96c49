import type { Scope } from './scope';

// The settings' local models: packs to install, use and remove, and the
// library's coverage by the active one.
export function modelsSection(_scope: Scope): HTMLElement | null {
  return null;
}
