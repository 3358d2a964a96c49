import { ServiceUnreachable } from '../service/bridge';
import { command } from '../service/commands';
import { clear, h } from '../kit/dom';
import { jobs, onRefresh, runningJob } from '../service/jobs';
import { countText, distanceText, jobStateLabel, numberText, tagSourceLabel, timeText } from '../kit/labels';
import { errorText, showError } from '../kit/notices';
import type { Scope } from '../kit/scope';
import type { Count, Job, Statistics } from '../service/types';
import './stats.css';

// The distance histogram's bins, as the service counts them.
const histogramStart = 1.1;
const binWidth = 0.02;
// While a job runs the numbers are read again at most this often, so an
// import or a run can be watched as it goes.
const liveReloadMs = 2000;

function percent(part: number, whole: number): string {
  return whole > 0 ? `${Math.round((part / whole) * 100)}%` : '';
}

function tile(key: string, value: number, label: string, note = ''): HTMLElement {
  return h('div', { class: 'stat-tile', dataset: { stat: key } },
    h('span', { class: 'stat-value' }, numberText(value)),
    h('span', { class: 'stat-label' }, label),
    note ? h('span', { class: 'stat-note' }, note) : null);
}

// Horizontal bars, each against the largest count of the list.
function bars(list: Count[], whole: number, id: string): HTMLElement {
  const top = Math.max(1, ...list.map((c) => c.count));
  return h('ul', { class: 'stat-bars', id },
    list.map((c) => h('li', { dataset: { id: c.id ?? '', label: c.label, count: String(c.count) } },
      h('span', { class: 'bar-label', title: c.label }, c.label),
      h('span', { class: 'bar-track' }, h('span', { class: 'bar', style: `width: ${(c.count / top) * 100}%` })),
      h('span', { class: 'bar-count' }, numberText(c.count)),
      whole > 0 ? h('span', { class: 'bar-share' }, percent(c.count, whole)) : null)));
}

function card(title: string, id: string, ...body: (HTMLElement | null)[]): HTMLElement {
  return h('section', { class: 'card stat-card', id }, h('h2', {}, title), ...body);
}

function meanText(v: number | null): string {
  return v === null ? '—' : distanceText(v);
}

function histogram(s: Statistics): HTMLElement {
  const bins = s.histogram;
  const counted = bins.reduce((a, b) => a + b, 0);
  if (s.mean === null || s.median === null) {
    return card('Match distances', 'stats-histogram',
      h('p', { class: 'hint' }, 'No match distances yet. They appear once a model sorts photos into categories.'));
  }
  const top = Math.max(1, ...bins);
  const span = bins.length * binWidth;
  // Mean and median drawn over the bars when they fall inside the range.
  const marker = (name: string, v: number) => {
    const at = (v - histogramStart) / span;
    if (at < 0 || at > 1) return null;
    return h('span', { class: `hist-marker marker-${name}`, style: `left: ${at * 100}%`, title: `${name} ${distanceText(v)}` });
  };
  const edges = [0, 5, 10, 15, 20].map((i) => (histogramStart + i * binWidth).toFixed(2));
  const outside = counted === 0;
  return card('Match distances', 'stats-histogram',
    h('p', { class: 'hint' }, 'How close each categorized photo was to its category; smaller is closer.'),
    h('div', { class: 'hist' },
      h('div', { class: 'hist-bars', role: 'img',
        'aria-label': `Histogram of match distances from ${edges[0]} to ${edges[edges.length - 1]}` },
        bins.map((n, i) => {
          const from = (histogramStart + i * binWidth).toFixed(2);
          const to = (histogramStart + (i + 1) * binWidth).toFixed(2);
          return h('span', { class: 'hist-bin', dataset: { count: String(n) }, title: `${from}–${to}: ${countText(n, 'photo', 'photos')}` },
            h('span', { class: 'hist-bar', style: `height: ${(n / top) * 100}%` }));
        }),
        marker('mean', s.mean), marker('median', s.median)),
      h('div', { class: 'hist-axis' }, edges.map((e) => h('span', {}, e)))),
    h('p', { class: 'hist-summary' },
      h('span', { class: 'mean' }, `Mean ${meanText(s.mean)}`), ' · ',
      h('span', { class: 'median' }, `Median ${meanText(s.median)}`)),
    outside ? h('p', { class: 'hint stats-outside' }, outsideText(s.median, edges[0], edges[edges.length - 1])) : null);
}

// Where the distances lie when none falls inside the chart's fixed range:
// the median says on which side most of them are.
function outsideText(median: number, from: string, to: string): string {
  const side = median < Number(from) ? `below ${from}` : `above ${to}`;
  return `Every distance lies outside the range shown (${from} to ${to}): their median, ${distanceText(median)}, is ${side}.`;
}

function recentImports(list: Job[]): HTMLElement {
  if (list.length === 0) return card('Recent imports', 'stats-recent', h('p', { class: 'hint' }, 'No imports yet.'));
  return card('Recent imports', 'stats-recent',
    h('ul', { class: 'list' }, list.map((j) => h('li', { class: 'job', dataset: { state: j.state } },
      h('span', { class: 'item-text' },
        h('span', { class: 'job-title' }, `${timeText(j.started)} · ${jobStateLabel(j.state)}`),
        j.detail ? h('span', { class: 'hint' }, j.detail) : null),
      h('span', { class: 'job-count' },
        `${countText(j.processed, 'photo', 'photos')}${j.failed > 0 ? `, ${countText(j.failed, 'issue', 'issues')}` : ''}`)))));
}

function render(s: Statistics): HTMLElement[] {
  if (s.total === 0) {
    return [h('div', { class: 'empty stats-empty' }, h('p', {}, 'No photos yet.'),
      h('p', { class: 'hint' }, 'Statistics appear here once photos are added in All Photos.'))];
  }
  const tagTotal = s.tagSources.reduce((a, c) => a + c.count, 0);
  return [
    h('div', { class: 'stat-tiles', id: 'stats-counts' },
      tile('total', s.total, 'Photos'),
      tile('categorized', s.categorized, 'Categorized', percent(s.categorized, s.total)),
      tile('uncategorized', s.uncategorized, 'Uncategorized', percent(s.uncategorized, s.total)),
      tile('categories', s.categories, 'Categories'),
      tile('tagged', s.tagged, 'Tagged', percent(s.tagged, s.total)),
      tile('sessions', s.sessions, 'Import sessions')),
    h('div', { class: 'stat-cards' },
      card('Photos by category', 'stats-distribution',
        s.distribution.length > 0 ? bars(s.distribution, s.total, 'stats-distribution-bars')
                                  : h('p', { class: 'hint' }, 'No photo has a category yet.')),
      histogram(s),
      card('Tags by source', 'stats-tags',
        s.tagSources.length > 0 ? bars(s.tagSources.map((c) => ({ ...c, label: tagSourceLabel(c.label) })), tagTotal, 'stats-tag-bars')
                                : h('p', { class: 'hint' }, 'No tags yet. Tag the library in Tags & OCR.')),
      recentImports(s.recent)),
  ];
}

// Statistics: the library's counts, photos by category, the match
// distances, tags by source and the recent imports. Read again whenever a
// job ends, and every few seconds while one runs.
export function statsView(scope: Scope): HTMLElement {
  const body = h('div', { class: 'view-body stats', 'aria-busy': 'true' });
  const begin = scope.latest();
  let loaded = false;
  let lastLoad = 0;

  const load = async () => {
    lastLoad = performance.now();
    const { signal, current } = begin();
    try {
      const s = await command('Stats', [], signal);
      if (!current()) return;
      clear(body);
      body.append(...render(s));
      loaded = true;
    } catch (err) {
      if (!current()) return;
      if (!(err instanceof ServiceUnreachable)) showError(errorText(err));
      if (!loaded) {
        clear(body);
        body.append(h('div', { class: 'empty' }, h('p', {}, 'The statistics could not be read.')));
      }
    } finally {
      if (current()) body.removeAttribute('aria-busy');
    }
  };

  scope.own(onRefresh(load));
  scope.watch(jobs, () => {
    if (runningJob() && performance.now() - lastLoad >= liveReloadMs) void load();
  });
  void load();
  return body;
}
