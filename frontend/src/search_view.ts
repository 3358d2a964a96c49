import { h } from './dom';
import type { Scope } from './scope';

// Semantic Search: by text, reference image or crop, OCR text or file name.
export function searchView(_scope: Scope): HTMLElement {
  return h('div', { class: 'view-body' }, h('div', { class: 'empty' }, h('p', {}, 'Nothing to show yet.')));
}
