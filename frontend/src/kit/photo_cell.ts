import { h } from './dom';
import { distanceText } from './labels';
import type { Gallery } from './prefs';
import type { Photo } from '../service/types';

// A photo's thumbnail, loaded once it scrolls near the view.
export function thumbnail(id: string, alt = ''): HTMLImageElement {
  return h('img', { src: `/media/thumb/${id}`, alt, loading: 'lazy' });
}

// The thumbnail of a photo that can be shown, or what keeps it from being shown.
export function picture(p: Photo): HTMLElement {
  return p.status === 'ready' ? thumbnail(p.id) : h('span', { class: 'problem' }, p.problem ?? p.status);
}

// What a grid shows of a photo. A search match carries less than a catalog
// photo: it is readable and present, with its distance or the text it was
// found in.
export type CellPhoto = Pick<Photo, 'id' | 'name' | 'distance'> & Partial<Pick<Photo, 'status' | 'problem' | 'present' | 'companion'>> & {
  snippet?: string;
};

// One photo of a grid, as every photo grid of the page shows it: names and
// distances as the gallery preference asks.
export function photoCell(p: CellPhoto, gallery: Pick<Gallery, 'captions' | 'distance'>, selected = false): HTMLElement {
  const missing = p.present === false;
  const ready = p.status === undefined || p.status === 'ready';
  const classes = ['cell', missing ? 'missing' : '', ready ? '' : 'unreadable', selected ? 'selected' : '']
    .filter(Boolean);
  return h(
    'button',
    { class: classes.join(' '), title: missing ? `${p.name} (original missing)` : p.name, dataset: { id: p.id } },
    h('span', { class: 'select-mark', 'aria-hidden': 'true' }, '✓'),
    ready ? thumbnail(p.id) : h('span', { class: 'problem' }, p.problem ?? p.status),
    missing ? h('span', { class: 'badge missing-badge' }, 'Original missing') : null,
    p.companion ? h('span', { class: 'badge raw-badge', title: `RAW: ${p.companion}` }, 'RAW') : null,
    gallery.captions ? h('span', { class: 'caption' }, p.name) : null,
    p.snippet ? h('span', { class: 'caption snippet' }, p.snippet) : null,
    gallery.distance && p.distance !== undefined ? h('span', { class: 'distance' }, distanceText(p.distance)) : null,
  );
}
