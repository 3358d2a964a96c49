import { h } from './dom';
import type { Scope } from './scope';

// Edit Rules: the ordered categories and their editor.
export function rulesView(_scope: Scope): HTMLElement {
  return h('div', { class: 'view-body' }, h('div', { class: 'empty' }, h('p', {}, 'Nothing to show yet.')));
}
