import { guard, run } from './commands';
import { clear, h } from './dom';
import { onChange, refresh, state, summaryText } from './jobs';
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

const jobStates: Record<string, string> = {
  running: 'Running', completed: 'Completed', partial: 'Completed with issues', failed: 'Failed',
  cancelled: 'Cancelled', interrupted: 'Interrupted',
};

function sources(): HTMLElement {
  const list = h('ul', { class: 'list', id: 'source-list' });
  const rescanAll = guard(h('button', { id: 'rescan-all', onclick: () => void run('Rescan', ['']) }, 'Rescan all'));
  const render = () => {
    clear(list);
    if (state.sources.length === 0) list.appendChild(h('li', { class: 'hint' }, 'No sources yet. Add a folder from All Photos.'));
    for (const s of state.sources) {
      list.appendChild(h('li', { class: s.available ? '' : 'unavailable', dataset: { id: s.id } },
        h('span', { class: 'path' }, s.path),
        h('span', { class: 'hint' }, s.individual ? 'single photo' : 'folder', s.available ? '' : ' · not found'),
        h('span', { class: 'actions' },
          guard(h('button', { class: 'rescan', onclick: () => void run('Rescan', [s.id]) }, 'Rescan')),
          guard(h('button', { class: 'relink', onclick: () => void run('Relink', [s.id]) }, 'Locate…')),
          guard(h('button', { class: 'forget', onclick: async () => {
            if (!confirm(`Forget ${s.path}? Its photos leave the library; the files stay where they are.`)) return;
            await run('ForgetSource', [s.id]);
            await refresh().catch(() => undefined);
          } }, 'Forget')))));
    }
    rescanAll.hidden = state.sources.length === 0;
  };
  onChange(render);
  render();
  return h('section', { class: 'card', id: 'settings-sources' }, h('h2', {}, 'Sources'), list, rescanAll);
}

function activity(): HTMLElement {
  const summary = h('p', { class: 'summary', id: 'job-summary' });
  const list = h('ul', { class: 'list', id: 'job-list' });
  const render = () => {
    summary.textContent = state.summary;
    summary.hidden = !state.summary;
    clear(list);
    if (state.jobs.length === 0) list.appendChild(h('li', { class: 'hint' }, 'No jobs yet.'));
    for (const j of state.jobs) {
      const running = j.state === 'running';
      list.appendChild(h('li', { dataset: { id: j.id, state: j.state } },
        h('span', { class: 'path' }, running ? `${j.kind}: ${j.processed} of ${j.total}` : summaryText(j)),
        h('span', { class: 'hint' }, jobStates[j.state] ?? j.state, running && j.detail ? ` · ${j.detail}` : ''),
        h('span', { class: 'actions' },
          running ? h('button', { class: 'cancel', onclick: () => void run('Cancel') }, 'Cancel')
                  : j.state === 'completed' ? null
                  : guard(h('button', { class: 'resume', onclick: () => void run('Resume', [j.id]) }, 'Resume')))));
    }
  };
  onChange(render);
  render();
  return h('section', { class: 'card', id: 'settings-activity' }, h('h2', {}, 'Activity'), summary, list);
}

export function settingsView(): HTMLElement {
  return h('div', { class: 'view-body settings' }, photoDisplay(), sources(), activity(), about());
}
