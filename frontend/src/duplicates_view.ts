import { h } from './dom';
import type { Scope } from './scope';

// Duplicates: groups of near-identical photos to review.
export function duplicatesView(_scope: Scope): HTMLElement {
  return h('div', { class: 'view-body' }, h('div', { class: 'empty' }, h('p', {}, 'Nothing to show yet.')));
}
