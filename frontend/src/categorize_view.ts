import { h } from './dom';
import type { Scope } from './scope';
import type { CategorizePick } from './types';
import { categorizeDropTarget } from './views';

// Staged sources of a categorization run (dropped or picked).
export const stagedPicks: CategorizePick[] = [];

// The service reports each path dropped on the run's drop area.
export function notePick(pick: CategorizePick | null): void {
  if (pick && typeof pick.id === 'string' && pick.id) stagedPicks.push(pick);
}

// Categorize: stage folders, photos, sources and albums, preview the run,
// run it and read its report.
export function categorizeView(_scope: Scope): HTMLElement {
  return h('div', { class: 'view-body' },
    h('div', { id: categorizeDropTarget, class: 'drop-zone', 'data-drop-target': true },
      h('p', {}, 'No categorization runs yet. Drop folders or photos here to stage them.')));
}
