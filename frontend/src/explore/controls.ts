import { clear, h } from '../kit/dom';
import { numberText, tagSourceLabels } from '../kit/labels';
import type { Scope } from '../kit/scope';
import type { MapFilter } from '../service/types';
import { axes, resolutions } from './axes';
import { checklist } from './checklist';

// The settings of each explore mode, kept as long as the view.
export interface ClusterSettings {
  category: string;
}
export interface NebulaSettings {
  sources: string[];
  minPhotos: number;
  minShared: number;
}
export interface TerrainSettings {
  x: string;
  z: string;
  resolution: number;
}

export const tagSources: { id: string; label: string }[] =
  Object.entries(tagSourceLabels).map(([id, label]) => ({ id, label }));

// The largest minimum the nebula's fields take; no library has more photos.
const maxMinimum = 1_000_000;

// A mode's controls: the elements of the toolbar, and what they show again
// when the categories or the map's cameras are read anew. `changed` draws
// the mode again with its settings as they are then.
export interface Controls {
  parts: HTMLElement[];
  categories(names: Map<string, string>): void;
  cameras(names: string[]): void;
}
type Changed = () => void;
const nothing = () => undefined;

export function clusterControls(cluster: ClusterSettings, names: Map<string, string>, changed: Changed): Controls {
  const select = h('select', { id: 'cluster-category', 'aria-label': 'Category' });
  const categories = (all: Map<string, string>) => {
    clear(select);
    select.append(h('option', { value: '' }, 'All photos'));
    for (const [id, name] of all) select.append(h('option', { value: id, selected: id === cluster.category }, name));
  };
  categories(names);
  select.addEventListener('change', () => {
    cluster.category = select.value;
    changed();
  });
  return { parts: [h('label', { class: 'row' }, 'Show', select)], categories, cameras: nothing };
}

export function nebulaControls(nebula: NebulaSettings, scope: Scope, changed: Changed): Controls {
  const reload = scope.debounce(changed, 300);
  const boxes = tagSources.map((s) => {
    const box = h('input', { type: 'checkbox', value: s.id, checked: nebula.sources.includes(s.id), dataset: { source: s.id } });
    box.addEventListener('change', () => {
      nebula.sources = tagSources.map((t) => t.id).filter((id) =>
        (boxes.find((b) => b.value === id) as HTMLInputElement).checked);
      changed();
    });
    return box;
  });
  const number = (id: string, label: string, value: number, set: (n: number) => void) => {
    const note = h('span', { class: 'field-note', id: `${id}-note`, 'aria-live': 'polite' });
    const input = h('input', { type: 'number', id, min: '1', max: String(maxMinimum), step: '1', value: String(value),
      'aria-label': label, 'aria-describedby': note.id });
    input.addEventListener('input', () => {
      // Only whole numbers the service takes are sent; anything else is
      // said beside the field and leaves the drawn scene as it is.
      const n = Number(input.value);
      const whole = input.value.trim() !== '' && Number.isInteger(n) && n >= 1 && n <= maxMinimum;
      input.setAttribute('aria-invalid', String(!whole));
      note.textContent = whole ? '' : `${label}: enter a whole number from 1 to ${numberText(maxMinimum)}`;
      if (!whole) return;
      set(n);
      reload();
    });
    return h('label', { class: 'row' }, label, input, note);
  };
  return {
    parts: [
      h('span', { class: 'row sources' }, tagSources.map((s, i) => h('label', { class: 'row' }, boxes[i], s.label))),
      number('nebula-min-photos', 'Photos per tag at least', nebula.minPhotos, (n) => (nebula.minPhotos = n)),
      number('nebula-min-shared', 'Shared photos per link at least', nebula.minShared, (n) => (nebula.minShared = n)),
    ],
    categories: nothing,
    cameras: nothing,
  };
}

export function terrainControls(terrain: TerrainSettings, changed: Changed): Controls {
  const axisSelect = (id: string, label: string, value: string, set: (v: string) => void) => {
    const select = h('select', { id, 'aria-label': label }, axes.map((a) => h('option', { value: a.id, selected: a.id === value }, a.label)));
    select.addEventListener('change', () => {
      set(select.value);
      changed();
    });
    return h('label', { class: 'row' }, label, select);
  };
  const resolution = h('select', { id: 'terrain-resolution', 'aria-label': 'Resolution' },
    resolutions.map((r) => h('option', { value: String(r), selected: r === terrain.resolution }, `${r} columns`)));
  resolution.addEventListener('change', () => {
    terrain.resolution = Number(resolution.value);
    changed();
  });
  return {
    parts: [
      axisSelect('terrain-x', 'Across', terrain.x, (v) => (terrain.x = v)),
      axisSelect('terrain-z', 'Into the distance', terrain.z, (v) => (terrain.z = v)),
      h('label', { class: 'row' }, 'Resolution', resolution),
    ],
    categories: nothing,
    cameras: nothing,
  };
}

export function mapControls(mapFilter: MapFilter, names: Map<string, string>, scope: Scope, changed: Changed): Controls {
  const reload = scope.debounce(changed, 300);
  const categoryList = checklist('Categories', 'map-categories', (values) => {
    mapFilter.categories = values;
    changed();
  });
  const categories = (all: Map<string, string>) => categoryList.set([...all].map(([value, label]) => ({ value, label })));
  categories(names);
  const cameraList = checklist('Cameras', 'map-cameras', (values) => {
    mapFilter.cameras = values;
    changed();
  });
  const date = (id: string, label: string, key: 'from' | 'to') => {
    const input = h('input', { type: 'date', id, value: mapFilter[key], 'aria-label': label });
    input.addEventListener('change', () => {
      mapFilter[key] = input.value;
      changed();
    });
    return h('label', { class: 'row' }, label, input);
  };
  const tag = h('input', { type: 'search', id: 'map-tag', placeholder: 'Tag', value: mapFilter.tag, 'aria-label': 'Tag' });
  tag.addEventListener('input', () => {
    mapFilter.tag = tag.value.trim();
    reload();
  });
  const spots = h('input', { type: 'checkbox', id: 'map-hotspots', checked: mapFilter.hotspots });
  spots.addEventListener('change', () => {
    mapFilter.hotspots = spots.checked;
    changed();
  });
  return {
    parts: [categoryList.element, cameraList.element, date('map-from', 'From', 'from'), date('map-to', 'To', 'to'), tag,
      h('label', { class: 'row' }, spots, 'Hot spots')],
    categories,
    cameras: (all) => cameraList.set(all.map((c) => ({ value: c, label: c }))),
  };
}
