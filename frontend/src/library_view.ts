import { inWindow, ServiceUnreachable } from './bridge';
import { guard, run } from './busy';
import { command } from './commands';
import { h } from './dom';
import { jobProgress } from './job_progress';
import { jobs, onRefresh, runningJob } from './jobs';
import { errorText, showError } from './notices';
import { PagedList } from './paged_list';
import { remember, showPhoto } from './photo_dialog';
import * as prefs from './prefs';
import type { Scope } from './scope';
import { emptyFilter, type Photo } from './types';
import { quickAddTarget } from './views';

// While a job runs the grid's page is reloaded at most this often, so new
// photos appear as they are saved.
const liveReloadMs = 900;

// One photo of a grid, as every photo grid of the page shows it.
export function photoCell(p: Photo, gallery: prefs.Gallery): HTMLElement {
  const missing = !p.present;
  const classes = ['cell', missing ? 'missing' : '', p.status === 'ready' ? '' : 'unreadable'].filter(Boolean);
  return h(
    'button',
    { class: classes.join(' '), title: missing ? `${p.name} (original missing)` : p.name, dataset: { id: p.id } },
    p.status === 'ready' ? h('img', { src: `/media/thumb/${p.id}`, alt: '', loading: 'lazy' })
                         : h('span', { class: 'problem' }, p.problem ?? p.status),
    missing ? h('span', { class: 'badge missing-badge' }, 'Original missing') : null,
    gallery.captions ? h('span', { class: 'caption' }, p.name) : null,
    gallery.distance && p.distance !== undefined ? h('span', { class: 'distance' }, p.distance.toFixed(3)) : null,
  );
}

// All Photos: the thumbnail grid of the library, filtered by name, sorted,
// in pages of 60, with the progress of a running import.
export function libraryView(scope: Scope): HTMLElement {
  const filter = emptyFilter();
  const gallery = prefs.gallery();
  const status = h('p', { class: 'hint', id: 'library-count' });

  const list = new PagedList<Photo>(scope, {
    limit: filter.limit,
    load: async (offset, signal) => {
      const page = await command('Browse', [{ ...filter, offset }], signal);
      return { items: page.photos ?? [], total: page.total };
    },
    cell: (p) => photoCell(p, gallery),
    open: (p) => showPhoto(p.id, { ids: list.items.map((x) => x.id), offset: list.offset, limit: list.limit,
      total: list.total, load: (offset, signal) => command('Browse', [{ ...filter, offset }], signal) }),
    empty: () => filter.name !== ''
      ? h('div', { class: 'empty nothing-matches' }, h('p', {}, `No photos match “${filter.name}”.`),
          h('p', { class: 'hint' }, 'Try another part of the file name.'))
      : h('div', { class: 'empty' }, h('p', {}, runningJob() ? 'Photos appear here as they are imported.' : 'No photos yet.'),
          h('p', { class: 'hint' }, inWindow() ? 'Add a folder, or drop folders and photos here.' : 'Add a folder to begin.')),
    shown: (page) => {
      remember(page.items);
      status.textContent = page.total === 1 ? '1 photo' : `${page.total} photos`;
      updateSortChoices(page.items);
    },
    // The poll tells when the service is gone; a reload need not say it again.
    failed: (err) => {
      if (!(err instanceof ServiceUnreachable)) showError(errorText(err));
    },
  });

  let lastLoad = 0;
  const load = (offset?: number) => {
    lastLoad = performance.now();
    return list.load(offset);
  };
  scope.own(onRefresh(() => load()));
  // Photos are saved as an import goes: keep the page current while a job runs.
  scope.watch(jobs, () => {
    if (runningJob() && performance.now() - lastLoad >= liveReloadMs) void load();
  });

  const name = h('input', { type: 'search', placeholder: 'Filter by name', id: 'library-name', 'aria-label': 'Filter by name' });
  const filterByName = scope.debounce(() => {
    filter.name = name.value.trim();
    void load(0);
  }, 250);
  name.addEventListener('input', filterByName);

  const sort = h('select', { id: 'library-sort', 'aria-label': 'Sort', title: 'Sort order' },
    h('option', { value: 'recent' }, 'Latest imported first'),
    h('option', { value: 'name' }, 'Name'));
  const distanceOption = h('option', { value: 'distance' }, 'Match distance');
  // Match distances exist only for photos sorted into a category by a model.
  function updateSortChoices(photos: Photo[]): void {
    const offer = filter.category !== '' || photos.some((p) => p.distance !== undefined);
    if (offer && !distanceOption.parentElement) sort.appendChild(distanceOption);
  }
  sort.addEventListener('change', () => {
    filter.sort = sort.value;
    void load(0);
  });

  const addFolder = guard(h('button', { id: 'add-folder', onclick: () => void run('ChooseFolder', []) }, 'Add folder…'));
  const addPhotos = guard(h('button', { id: 'add-photos', onclick: () => void run('ChooseFiles', []) }, 'Add photos…'));

  void load(0);
  return h('div', { class: 'view-body library' },
    h('div', { class: 'toolbar' }, name, sort, h('span', { class: 'spacer' }), addFolder, addPhotos),
    jobProgress(scope),
    h('div', { id: quickAddTarget, class: 'workspace', 'data-drop-target': true }, list.element),
    h('div', { class: 'footer' }, status, list.pager));
}
