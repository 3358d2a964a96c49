import { guard, run } from '../kit/busy';
import { command } from '../service/commands';
import { clear, h } from '../kit/dom';
import { jobProgress } from '../kit/job_progress';
import { jobs, refresh, sources, summary } from '../service/jobs';
import { canResume, jobStateLabel, kindLabel, progressText, summaryText, timeText, tone } from '../kit/labels';
import * as prefs from '../kit/prefs';
import type { Scope } from '../kit/scope';
import { catalogSection } from './settings_catalog';
import { modelsSection } from './settings_models';
import { pathText } from '../kit/text';
import type { Job, WatchState } from '../service/types';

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
  // Saving the notices changes nothing in the library: it stays available
  // while jobs run.
  const saveNotices = h('button', { id: 'save-notices', onclick: async () => {
    saveNotices.disabled = true;
    await run('SaveNotices', []);
    saveNotices.disabled = false;
  } }, 'Save software notices…');
  return h(
    'section',
    { class: 'card', id: 'settings-about' },
    h('h2', {}, 'About'),
    h('p', {}, 'Vellora ', h('span', { id: 'app-version' }, __APP_VERSION__)),
    h('p', { class: 'hint' }, 'Vellora is built on open-source software. The notices list each package and its licence.'),
    saveNotices,
  );
}

// Whether imports take in camera RAW files; the next scan follows the switch.
function rawSwitch(scope: Scope): HTMLElement {
  const box = h('input', { type: 'checkbox', id: 'include-raw', disabled: true });
  const load = async () => {
    try {
      box.checked = await command('IncludeRaw', [], scope.signal);
      box.disabled = false;
    } catch {
      box.disabled = true;
    }
  };
  box.addEventListener('change', async () => {
    box.disabled = true;
    await run('SetIncludeRaw', [box.checked]);
    await load();
  });
  void load();
  return h('label', { class: 'row' }, box, 'Include RAW files',
    h('span', { class: 'hint' }, 'DNG, CR2, CR3, NEF, ARW, RAF, ORF, RW2 and PEF, from the next scan on.'));
}

function sourceList(scope: Scope): HTMLElement {
  const list = h('ul', { class: 'list', id: 'source-list' });
  const rescanAll = guard(h('button', { id: 'rescan-all', onclick: () => void run('Rescan', ['']) }, 'Rescan all'));
  let watches = new Map<string, WatchState>();
  const loadWatches = async () => {
    try {
      watches = new Map((await command('WatchedSources', [], scope.signal) ?? []).map((w) => [w.id, w]));
    } catch {
      watches = new Map();
    }
    render();
  };
  const watchSwitch = (w: WatchState) => {
    const box = h('input', { type: 'checkbox', class: 'watch', checked: w.watching });
    box.addEventListener('change', async () => {
      box.disabled = true;
      await run('SetWatch', [w.id, box.checked]);
      await loadWatches();
    });
    return h('label', { class: 'watch-switch' }, box, 'Watch for changes');
  };
  const render = () => {
    clear(list);
    const all = sources.get();
    if (all.length === 0) list.appendChild(h('li', { class: 'hint' }, 'No sources yet. Add a folder from All Photos.'));
    for (const s of all) {
      list.appendChild(h('li', { class: s.available ? '' : 'unavailable', dataset: { id: s.id } },
        h('span', { class: 'item-text' },
          pathText(s.path),
          h('span', { class: 'hint' }, s.individual ? 'single photo' : 'folder',
            s.available ? '' : h('span', { class: 'badge missing-badge' }, 'Not found')),
          watches.get(s.id)?.note ? h('span', { class: 'hint watch-note' }, watches.get(s.id)?.note ?? '') : null),
        h('span', { class: 'actions' },
          watches.has(s.id) ? watchSwitch(watches.get(s.id) as WatchState) : null,
          guard(h('button', { class: 'rescan', onclick: () => void run('Rescan', [s.id]) }, 'Rescan')),
          guard(h('button', { class: 'relink', onclick: () => void run('Relink', [s.id]) }, 'Locate…')),
          guard(h('button', { class: 'forget', onclick: async () => {
            if (!confirm(`Forget ${s.path}? Its photos leave the library; the files stay where they are.`)) return;
            await run('ForgetSource', [s.id]);
            await refresh().catch(() => undefined);
          } }, 'Forget')))));
    }
    rescanAll.hidden = all.length === 0;
  };
  scope.watch(sources, () => {
    render();
    void loadWatches();
  });
  render();
  void loadWatches();
  return h('section', { class: 'card', id: 'settings-sources' }, h('h2', {}, 'Sources'), list, rescanAll,
    rawSwitch(scope));
}

function jobLine(j: Job): HTMLElement {
  const running = j.state === 'running';
  // An interrupted job's end time is the next start's, not when it last worked.
  const when = j.ended && j.state !== 'interrupted'
    ? `${timeText(j.started)} – ${timeText(j.ended)}` : `started ${timeText(j.started)}`;
  return h('li', { class: `job ${running ? '' : tone(j)}`, dataset: { id: j.id, state: j.state } },
    h('span', { class: 'item-text' },
      h('span', { class: 'job-title' }, running ? `${kindLabel(j.kind)} · ${progressText(j)}` : summaryText(j)),
      h('span', { class: 'hint' }, jobStateLabel(j.state), ' · ', h('time', { datetime: new Date(j.started).toISOString() }, when),
        running && j.detail ? ` · ${j.detail}` : ''),
      running ? h('progress', { class: 'job-bar', max: Math.max(1, j.total), value: j.total > 0 ? j.processed : 0 }) : null),
    h('span', { class: 'actions' },
      running ? h('button', { class: 'cancel', onclick: () => void run('Cancel', []) }, 'Cancel')
              : canResume(j) ? guard(h('button', { class: 'resume', onclick: () => void run('Resume', [j.id]) }, 'Resume'))
              : null));
}

function activity(scope: Scope): HTMLElement {
  const summaryLine = h('p', { class: 'summary', id: 'job-summary' });
  const list = h('ul', { class: 'list', id: 'job-list' });
  let shown = '';
  const render = () => {
    const ended = summary.get();
    summaryLine.textContent = ended ? summaryText(ended) : '';
    summaryLine.className = `summary ${ended ? tone(ended) : ''}`;
    summaryLine.hidden = !ended;
    // The poll answers every second; rebuild the list only when it changed.
    const all = jobs.get();
    const key = JSON.stringify(all);
    if (key === shown) return;
    shown = key;
    clear(list);
    if (all.length === 0) list.appendChild(h('li', { class: 'hint' }, 'No jobs yet.'));
    for (const j of all) list.appendChild(jobLine(j));
  };
  scope.watch(jobs, render);
  scope.watch(summary, render);
  render();
  return h('section', { class: 'card', id: 'settings-activity' }, h('h2', {}, 'Activity'), summaryLine, list);
}

export function settingsView(scope: Scope): HTMLElement {
  return h('div', { class: 'view-body settings' },
    jobProgress(scope), photoDisplay(), sourceList(scope), modelsSection(scope), activity(scope), catalogSection(scope),
    about());
}
