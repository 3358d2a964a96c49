import { call, inWindow } from './bridge';
import { guard, run } from './commands';
import { clear, h } from './dom';
import { setViewRefresh, state } from './jobs';
import { errorText, showError } from './notices';
import { showPhoto } from './photo_viewer';
import * as prefs from './prefs';
import { emptyFilter, type Filter, type Job, type Page } from './types';
import { quickAddTarget } from './views';

// All Photos: the thumbnail grid of the library, filtered by name, sorted,
// in pages of 60.
export function libraryView(): HTMLElement {
  const filter: Filter = emptyFilter();
  let page: Page = { photos: [], total: 0 };
  const gallery = prefs.gallery();

  const grid = h('div', { class: 'grid' });
  grid.style.setProperty('--thumb', `${gallery.thumb}px`);
  const status = h('p', { class: 'hint', id: 'library-count' });
  const pager = h('div', { class: 'pager' });

  async function load(): Promise<void> {
    try {
      page = await call<Page>('Browse', [filter]);
    } catch (err) {
      showError(errorText(err));
      return;
    }
    render();
  }

  function render(): void {
    clear(grid);
    const photos = page.photos ?? [];
    for (const p of photos) {
      const cell = h(
        'button',
        { class: `cell${p.present ? '' : ' absent'}${p.status === 'ready' ? '' : ' unreadable'}`, title: p.name,
          dataset: { id: p.id },
          onclick: () => showPhoto(p.id, { photos, offset: filter.offset, limit: filter.limit, total: page.total,
            load: (offset) => call<Page>('Browse', [{ ...filter, offset }]) }) },
        p.status === 'ready' ? h('img', { src: `/media/thumb/${p.id}`, alt: '', loading: 'lazy' })
                             : h('span', { class: 'problem' }, p.problem ?? p.status),
        gallery.captions ? h('span', { class: 'caption' }, p.name) : null,
        gallery.distance && p.distance !== undefined ? h('span', { class: 'distance' }, p.distance.toFixed(3)) : null,
      );
      grid.appendChild(cell);
    }
    status.textContent = page.total === 1 ? '1 photo' : `${page.total} photos`;
    clear(pager);
    const pages = Math.max(1, Math.ceil(page.total / filter.limit));
    const current = Math.floor(filter.offset / filter.limit) + 1;
    if (pages > 1) {
      pager.append(
        h('button', { disabled: current === 1, onclick: () => { filter.offset -= filter.limit; void load(); } }, 'Previous'),
        h('span', {}, `Page ${current} of ${pages}`),
        h('button', { disabled: current === pages, onclick: () => { filter.offset += filter.limit; void load(); } }, 'Next'),
      );
    }
    empty.hidden = page.total > 0 || filter.name !== '';
  }

  const name = h('input', { type: 'search', placeholder: 'Filter by name', id: 'library-name', 'aria-label': 'Filter by name' });
  let typing = 0;
  name.addEventListener('input', () => {
    clearTimeout(typing);
    typing = window.setTimeout(() => {
      filter.name = name.value.trim();
      filter.offset = 0;
      void load();
    }, 250);
  });
  const sort = h('select', { id: 'library-sort', 'aria-label': 'Sort' },
    h('option', { value: 'recent' }, 'Newest first'),
    h('option', { value: 'name' }, 'Name'),
    h('option', { value: 'distance' }, 'Match distance'));
  sort.addEventListener('change', () => {
    filter.sort = sort.value;
    filter.offset = 0;
    void load();
  });
  const addFolder = guard(h('button', { id: 'add-folder', onclick: () => void add('ChooseFolder') }, 'Add folder…'));
  const addPhotos = guard(h('button', { id: 'add-photos', onclick: () => void add('ChooseFiles') }, 'Add photos…'));
  async function add(method: string): Promise<void> {
    const job = await run<Job | null>(method);
    if (job) state.summary = '';
  }
  const empty = h('div', { class: 'empty' },
    h('p', {}, 'No photos yet.'),
    h('p', { class: 'hint' }, inWindow() ? 'Add a folder, or drop folders and photos here.' : 'Add a folder to begin.'));

  setViewRefresh(load);
  void load();
  return h('div', { class: 'view-body library' },
    h('div', { class: 'toolbar' }, name, sort, h('span', { class: 'spacer' }), addFolder, addPhotos),
    h('div', { id: quickAddTarget, class: 'workspace', 'data-drop-target': true }, empty, grid),
    h('div', { class: 'footer' }, status, pager));
}
