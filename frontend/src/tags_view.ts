import { h } from './dom';
import type { Scope } from './scope';

// Tags & OCR: what the detectors and OCR found, and tagging the library.
export function tagsView(_scope: Scope): HTMLElement {
  return h('div', { class: 'view-body' }, h('div', { class: 'empty' }, h('p', {}, 'Nothing to show yet.')));
}
