import { h } from './dom';
import { distanceText } from './labels';
import type { Gallery } from './prefs';
import type { Photo } from '../service/types';

// One photo of a grid, as every photo grid of the page shows it.
export function photoCell(p: Photo, gallery: Gallery, selected = false): HTMLElement {
  const missing = !p.present;
  const classes = ['cell', missing ? 'missing' : '', p.status === 'ready' ? '' : 'unreadable', selected ? 'selected' : '']
    .filter(Boolean);
  return h(
    'button',
    { class: classes.join(' '), title: missing ? `${p.name} (original missing)` : p.name, dataset: { id: p.id } },
    h('span', { class: 'select-mark', 'aria-hidden': 'true' }, '✓'),
    p.status === 'ready' ? h('img', { src: `/media/thumb/${p.id}`, alt: '', loading: 'lazy' })
                         : h('span', { class: 'problem' }, p.problem ?? p.status),
    missing ? h('span', { class: 'badge missing-badge' }, 'Original missing') : null,
    gallery.captions ? h('span', { class: 'caption' }, p.name) : null,
    gallery.distance && p.distance !== undefined ? h('span', { class: 'distance' }, distanceText(p.distance)) : null,
  );
}
