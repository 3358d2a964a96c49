import { h } from './dom';
import type { Scope } from './scope';

// Uncategorized: the review queue of photos no category claimed.
export function triageView(_scope: Scope): HTMLElement {
  return h('div', { class: 'view-body' }, h('div', { class: 'empty' }, h('p', {}, 'Nothing to show yet.')));
}
