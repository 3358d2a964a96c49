import { h } from './dom';
import type { Scope } from './scope';

// Visualize: the library in four explore modes.
export function exploreView(_scope: Scope): HTMLElement {
  return h('div', { class: 'view-body' }, h('div', { class: 'empty' }, h('p', {}, 'Nothing to show yet.')));
}
