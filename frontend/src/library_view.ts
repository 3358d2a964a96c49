import { albums, loadAlbums } from './albums';
import { inWindow, ServiceUnreachable } from './bridge';
import { guard, run } from './busy';
import { command } from './commands';
import { clear, h } from './dom';
import { openExport } from './export_action';
import { jobProgress } from './job_progress';
import { jobs, onRefresh, runningJob } from './jobs';
import { photosText } from './labels';
import { errorText, showError, showInfo } from './notices';
import { PagedList } from './paged_list';
import { remember, showPhoto } from './photo_dialog';
import * as prefs from './prefs';
import type { Scope } from './scope';
import { emptyFilter, type Album, type Photo } from './types';
import './library.css';
import { quickAddTarget } from './views';

// While a job runs the grid's page is reloaded at most this often, so new
// photos appear as they are saved.
const liveReloadMs = 900;

// One photo of a grid, as every photo grid of the page shows it.
export function photoCell(p: Photo, gallery: prefs.Gallery, selected = false): HTMLElement {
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
    p.companion ? h('span', { class: 'badge raw-badge', title: `RAW: ${p.companion}` }, 'RAW') : null,
    gallery.captions ? h('span', { class: 'caption' }, p.name) : null,
    gallery.distance && p.distance !== undefined ? h('span', { class: 'distance' }, p.distance.toFixed(3)) : null,
  );
}

// All Photos: the thumbnail grid of the library, filtered by name or album,
// sorted, in pages of 60, with the progress of a running import. Photos are
// selected with Ctrl or Shift and a click, or with plain clicks in selection
// mode; a plain click otherwise opens the photo. The selection, or the whole
// view when nothing is selected, can be saved as an album or exported.
export function libraryView(scope: Scope): HTMLElement {
  const filter = emptyFilter();
  const gallery = prefs.gallery();
  const status = h('p', { class: 'hint', id: 'library-count' });
  // Selected photo IDs in the order they were picked; kept across pages.
  const selection = new Set<string>();
  let selecting = false;
  let anchor: { offset: number; index: number } | null = null;

  const list = new PagedList<Photo>(scope, {
    limit: filter.limit,
    load: async (offset, signal) => {
      const page = await command('Browse', [{ ...filter, offset }], signal);
      return { items: page.photos ?? [], total: page.total };
    },
    cell: (p, i) => {
      const cell = photoCell(p, gallery, selection.has(p.id));
      markSelected(cell);
      // Runs before the list's own click handler, which opens the photo.
      cell.addEventListener('click', (e) => {
        if (!selecting && !e.ctrlKey && !e.metaKey && !e.shiftKey) return;
        e.stopImmediatePropagation();
        pick(p, i, e.shiftKey);
      });
      // Shift-click would otherwise select the captions' text.
      cell.addEventListener('mousedown', (e) => {
        if (e.shiftKey) e.preventDefault();
      });
      return cell;
    },
    open: (p) => showPhoto(p.id, { ids: list.items.map((x) => x.id), offset: list.offset, limit: list.limit,
      total: list.total, load: (offset, signal) => command('Browse', [{ ...filter, offset }], signal) }),
    empty: () => filter.name !== ''
      ? h('div', { class: 'empty nothing-matches' }, h('p', {}, `No photos match “${filter.name}”.`),
          h('p', { class: 'hint' }, 'Try another part of the file name.'))
      : filter.album !== ''
        ? h('div', { class: 'empty album-empty' }, h('p', {}, 'This album is empty.'),
            h('p', { class: 'hint' }, 'Select photos in All Photos and save them to this album.'))
        : h('div', { class: 'empty' }, h('p', {}, runningJob() ? 'Photos appear here as they are imported.' : 'No photos yet.'),
            h('p', { class: 'hint' }, inWindow() ? 'Add a folder, or drop folders and photos here.' : 'Add a folder to begin.')),
    shown: (page) => {
      remember(page.items);
      status.textContent = photosText(page.total);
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

  // Selection.
  const selectionCount = h('span', { id: 'selection-count' });
  const removeFromAlbum = h('button', { id: 'remove-from-album', onclick: () => void removeSelected() },
    'Remove from album');
  const selectionBar = h('div', { class: 'selection-bar', id: 'library-selection', hidden: true },
    selectionCount,
    h('button', { id: 'select-page', onclick: () => {
      for (const p of list.items) selection.add(p.id);
      selectionChanged();
    } }, 'Select page'),
    removeFromAlbum,
    h('button', { id: 'clear-selection', onclick: () => {
      selection.clear();
      selectionChanged();
    } }, 'Clear selection'),
    h('span', { class: 'hint' }, 'Ctrl-click adds or removes a photo, Shift-click a range.'));
  const selectMode = h('button', { id: 'library-select', 'aria-pressed': 'false', onclick: () => {
    selecting = !selecting;
    if (!selecting) selection.clear();
    selectionChanged();
  } }, 'Select');

  // While photos are being picked, each cell says whether it is picked.
  function markSelected(cell: HTMLElement): void {
    const on = selection.has(cell.dataset.id ?? '');
    cell.classList.toggle('selected', on);
    if (selecting || selection.size > 0) cell.setAttribute('aria-pressed', String(on));
    else cell.removeAttribute('aria-pressed');
  }

  function pick(p: Photo, index: number, range: boolean): void {
    if (range && anchor && anchor.offset === list.offset) {
      const [from, to] = anchor.index < index ? [anchor.index, index] : [index, anchor.index];
      for (const x of list.items.slice(from, to + 1)) selection.add(x.id);
    } else {
      if (selection.has(p.id)) selection.delete(p.id);
      else selection.add(p.id);
      anchor = { offset: list.offset, index };
    }
    selectionChanged();
  }

  function selectionChanged(): void {
    if (selection.size === 0) anchor = null;
    for (const cell of list.element.querySelectorAll<HTMLElement>('.cell')) markSelected(cell);
    selectMode.setAttribute('aria-pressed', String(selecting));
    selectMode.classList.toggle('active', selecting);
    list.element.classList.toggle('selecting', selecting);
    selectionBar.hidden = !selecting && selection.size === 0;
    selectionCount.textContent = selection.size === 1 ? '1 photo selected' : `${selection.size} photos selected`;
    removeFromAlbum.hidden = filter.album === '';
    removeFromAlbum.disabled = selection.size === 0;
    saveScope.selected.textContent = selection.size === 1 ? 'The selected photo' : `The ${selection.size} selected photos`;
    saveScope.selectedChoice.disabled = selection.size === 0;
    if (selection.size === 0) saveScope.all.checked = true;
  }

  // Albums: a chooser of what the grid shows, saving and deleting.
  const albumChoice = h('select', { id: 'library-album', 'aria-label': 'Album', title: 'Show an album' });
  const deleteAlbum = h('button', { id: 'delete-album', hidden: true, onclick: () => void removeAlbum() }, 'Delete album');
  function currentAlbum(): Album | undefined {
    return albums.get().find((a) => a.id === filter.album);
  }
  function renderAlbums(all: Album[]): void {
    clear(albumChoice);
    albumChoice.append(h('option', { value: '' }, 'All photos'),
      ...all.map((a) => h('option', { value: a.id }, `${a.name} (${a.count})`)));
    albumChoice.hidden = all.length === 0 && filter.album === '';
    clear(albumNames);
    albumNames.append(...all.map((a) => h('option', { value: a.name })));
    // An album deleted meanwhile leaves the grid on the whole library.
    if (filter.album !== '' && !all.some((a) => a.id === filter.album)) {
      showAlbum('');
      return;
    }
    albumChoice.value = filter.album;
  }
  function showAlbum(id: string): void {
    filter.album = id;
    albumChoice.value = id;
    deleteAlbum.hidden = id === '';
    selection.clear();
    selectionChanged();
    void load(0);
  }
  albumChoice.addEventListener('change', () => showAlbum(albumChoice.value));

  async function removeSelected(): Promise<void> {
    const album = filter.album;
    const ids = [...selection];
    if (album === '' || ids.length === 0) return;
    removeFromAlbum.disabled = true;
    for (const id of ids) {
      if ((await run('RemoveAlbumPhoto', [album, id])) === undefined) break;
      selection.delete(id);
    }
    selectionChanged();
    await Promise.all([load(), loadAlbums().catch(() => undefined)]);
  }

  async function removeAlbum(): Promise<void> {
    const album = currentAlbum();
    if (!album) return;
    if (!confirm(`Delete the album “${album.name}”? Its photos stay in the library.`)) return;
    deleteAlbum.disabled = true;
    try {
      if ((await run('DeleteAlbum', [album.id])) === undefined) return;
      showInfo(`Album “${album.name}” deleted.`);
      await loadAlbums().catch(() => undefined);
      if (filter.album === album.id) showAlbum('');
    } finally {
      deleteAlbum.disabled = false;
    }
  }

  // Saving as an album: a small form under the toolbar, so that a failure
  // shows in the notices like any other.
  const albumName = h('input', { type: 'text', id: 'album-name', list: 'library-album-names', placeholder: 'Album name',
    'aria-label': 'Album name' });
  const albumNames = h('datalist', { id: 'library-album-names' });
  const saveScope = {
    selected: h('span', {}),
    selectedChoice: h('input', { type: 'radio', name: 'album-photos', value: 'selected', id: 'album-selected' }),
    all: h('input', { type: 'radio', name: 'album-photos', value: 'all', id: 'album-all', checked: true }),
    allText: h('span', {}),
  };
  const saveButton = h('button', { type: 'submit', id: 'album-save' }, 'Save');
  const albumForm = h('form', { class: 'card album-form', id: 'album-form', hidden: true },
    h('h2', {}, 'Save as album'),
    h('div', { class: 'row' }, albumName, albumNames),
    h('p', { class: 'hint' }, 'An existing album of that name gets the photos added.'),
    h('label', { class: 'row' }, saveScope.selectedChoice, saveScope.selected),
    h('label', { class: 'row' }, saveScope.all, saveScope.allText),
    h('div', { class: 'row' }, saveButton,
      h('button', { type: 'button', onclick: () => closeAlbumForm() }, 'Cancel')));
  // Closed, the form gives the focus back to the button that opened it.
  function closeAlbumForm(): void {
    const inside = albumForm.contains(document.activeElement);
    albumForm.hidden = true;
    if (inside) openSave.focus();
  }
  albumForm.addEventListener('submit', (e) => {
    e.preventDefault();
    void saveAlbum();
  });
  albumForm.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') closeAlbumForm();
  });
  const openSave = h('button', { id: 'save-album', 'aria-controls': 'album-form', onclick: () => {
    if (!albumForm.hidden) {
      closeAlbumForm();
      return;
    }
    saveScope.allText.textContent = filter.album === '' && filter.name === ''
      ? `All ${list.total} photos of the library` : `All ${list.total} photos shown`;
    if (selection.size > 0) saveScope.selectedChoice.checked = true;
    albumForm.hidden = false;
    albumName.focus();
  } }, 'Save as album…');

  async function saveAlbum(): Promise<void> {
    const name = albumName.value.trim();
    const ids = saveScope.selectedChoice.checked && selection.size > 0 ? [...selection] : null;
    saveButton.disabled = true;
    try {
      const id = await run('SaveAlbum', [name, { ...filter, offset: 0 }, ids]);
      if (id === undefined) return;
      closeAlbumForm();
      albumName.value = '';
      await loadAlbums().catch(() => undefined);
      const saved = albums.get().find((a) => a.id === id);
      showInfo(saved ? `Album “${saved.name}” now holds ${photosText(saved.count)}.`
                     : 'Album saved.');
      if (ids) {
        selection.clear();
        selecting = false;
        selectionChanged();
      }
    } finally {
      saveButton.disabled = false;
    }
  }

  const exportButton = guard(h('button', { id: 'library-export', onclick: () =>
    openExport({ filter: { ...filter, offset: 0 }, photoIds: selection.size > 0 ? [...selection] : null }) }, 'Export…'));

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

  scope.watch(albums, renderAlbums);
  renderAlbums(albums.get());
  selectionChanged();
  void loadAlbums().catch(() => undefined);
  void load(0);
  return h('div', { class: 'view-body library' },
    h('div', { class: 'toolbar' }, name, sort, h('span', { class: 'spacer' }), addFolder, addPhotos),
    h('div', { class: 'toolbar album-bar' }, albumChoice, deleteAlbum, h('span', { class: 'spacer' }),
      selectMode, openSave, exportButton),
    albumForm,
    selectionBar,
    jobProgress(scope),
    h('div', { id: quickAddTarget, class: 'workspace', 'data-drop-target': true }, list.element),
    h('div', { class: 'footer' }, status, list.pager));
}
