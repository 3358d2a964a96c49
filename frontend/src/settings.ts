import { guard, run } from './commands';
import { h } from './dom';
import * as prefs from './prefs';

declare const __APP_VERSION__: string;

function photoDisplay(): HTMLElement {
  const g = prefs.gallery();
  const size = h('input', {
    type: 'range',
    min: '92',
    max: '240',
    step: '4',
    value: String(g.thumb),
    id: 'pref-thumb',
    'aria-label': 'Thumbnail size',
  });
  const sizeLabel = h('span', { class: 'value' }, `${g.thumb} px`);
  const captions = h('input', { type: 'checkbox', id: 'pref-captions', checked: g.captions });
  const distance = h('input', { type: 'checkbox', id: 'pref-distance', checked: g.distance });
  const save = () => {
    const next = { thumb: Number(size.value), captions: captions.checked, distance: distance.checked };
    sizeLabel.textContent = `${next.thumb} px`;
    prefs.setGallery(next);
  };
  size.addEventListener('input', save);
  captions.addEventListener('change', save);
  distance.addEventListener('change', save);
  return h(
    'section',
    { class: 'card', id: 'settings-display' },
    h('h2', {}, 'Photo display'),
    h('p', { class: 'hint' }, 'Kept on this device.'),
    h('label', { class: 'row' }, 'Thumbnail size', size, sizeLabel),
    h('label', { class: 'row' }, captions, 'Show file names'),
    h('label', { class: 'row' }, distance, 'Show match distances'),
  );
}

function about(): HTMLElement {
  const saveNotices = guard(
    h('button', { id: 'save-notices', onclick: () => void run('SaveNotices') }, 'Save software notices…'),
  );
  return h(
    'section',
    { class: 'card', id: 'settings-about' },
    h('h2', {}, 'About'),
    h('p', {}, 'Vellora ', h('span', { id: 'app-version' }, __APP_VERSION__)),
    h('p', { class: 'hint' }, 'Vellora is built on open-source software. The notices list each package and its licence.'),
    saveNotices,
  );
}

export function settingsView(): HTMLElement {
  return h('div', { class: 'view-body settings' }, photoDisplay(), about());
}
