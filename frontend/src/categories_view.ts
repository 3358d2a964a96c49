import { h } from './dom';
import type { Scope } from './scope';

// Categories: the photos of each category, with tag filters.
export function categoriesView(_scope: Scope): HTMLElement {
  return h('div', { class: 'view-body' }, h('div', { class: 'empty' }, h('p', {}, 'Nothing to show yet.')));
}
