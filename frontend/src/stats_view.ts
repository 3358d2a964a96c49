import { h } from './dom';
import type { Scope } from './scope';

// Statistics: counts, the distribution over categories and the recent runs.
export function statsView(_scope: Scope): HTMLElement {
  return h('div', { class: 'view-body' }, h('div', { class: 'empty' }, h('p', {}, 'Nothing to show yet.')));
}
