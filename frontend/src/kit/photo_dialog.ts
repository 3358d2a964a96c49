import { isAbort } from '../service/bridge';
import { guard, run } from './busy';
import { command } from '../service/commands';
import { dialogSections } from './dialog_sections';
import { clear, h, keepingFocus } from './dom';
import { numberText, sizeText } from './labels';
import { errorText } from './notices';
import { Scope } from './scope';
import { emptyFilter, type Metadata, type Page, type Photo, type PhotoDetail } from '../service/types';

// A neighbouring page as its command answers: photo records, or only the
// IDs for pages of other records (search matches).
export type ListPage = Page | { ids: string[]; total: number };

// Where the dialog's photo sits: the IDs of the page it came from, and how
// to load the neighbouring pages with the page's own command.
export interface PhotoList {
  ids: string[];
  offset: number;
  limit: number;
  total: number;
  load: (offset: number, signal: AbortSignal) => Promise<ListPage>;
}

// Records of the pages the dialog has seen, for when a detail cannot be read.
const known = new Map<string, Photo>();
export function remember(photos: Photo[]): void {
  for (const p of photos) known.set(p.id, p);
}

function exposureText(s: number): string {
  if (s >= 1) return `${Number(s.toFixed(1))} s`;
  return `1/${Math.round(1 / s)} s`;
}

function coordinate(v: number, positive: string, negative: string): string {
  return `${Math.abs(v).toFixed(5)}° ${v < 0 ? negative : positive}`;
}

function facts(photo: Photo): [string, string][] {
  const m: Metadata = photo.metadata;
  const rows: [string, string][] = [];
  const camera = m.camera && m.make && !m.camera.toLowerCase().startsWith(m.make.toLowerCase())
    ? `${m.make} ${m.camera}` : (m.camera ?? m.make);
  if (camera) rows.push(['Camera', camera]);
  if (m.lens) rows.push(['Lens', m.lens]);
  if (m.captured) rows.push(['Taken', `${m.captured.replace('T', ' ')}${m.offset ? ` ${m.offset}` : ''}`]);
  if (m.exposure !== undefined && m.exposure > 0) rows.push(['Exposure', exposureText(m.exposure)]);
  if (m.aperture !== undefined) rows.push(['Aperture', `f/${m.aperture}`]);
  if (m.iso !== undefined) rows.push(['ISO', String(m.iso)]);
  if (m.focalLength !== undefined) {
    rows.push(['Focal length', `${m.focalLength} mm${m.focalLength35 ? ` (${m.focalLength35} mm in 35 mm terms)` : ''}`]);
  }
  if (m.flash !== undefined) rows.push(['Flash', m.flash ? 'Fired' : 'Did not fire']);
  if (m.latitude !== undefined && m.longitude !== undefined) {
    rows.push(['GPS', `${coordinate(m.latitude, 'N', 'S')}, ${coordinate(m.longitude, 'E', 'W')}` +
      (m.altitude !== undefined ? `, ${Number(m.altitude.toFixed(1))} m` : '')]);
  }
  if (m.width > 0 && m.height > 0) rows.push(['Dimensions', `${m.width} × ${m.height}`]);
  rows.push(['File', photo.name]);
  rows.push(['Size', sizeText(photo.size)]);
  if (photo.categoryName) rows.push(['Category', `${photo.categoryName}${photo.manual ? ' (chosen by you)' : ''}`]);
  return rows;
}

let openDialog: { close: () => void; reload: () => void } | null = null;

// Reads the open dialog's photo again, for a section that changed it (its
// category, say): the facts and every section show it as it is now.
export function reloadOpenPhoto(): void {
  openDialog?.reload();
}

// Opens the photo dialog on one photo; with a list, previous and next move
// through it and load the neighbouring pages at its ends. The dialog keeps
// one size whatever the photo. Only one is open at a time.
export function showPhoto(id: string, list?: PhotoList): void {
  openDialog?.close();
  const scope = new Scope();
  const begin = scope.latest();
  let index = list ? list.ids.indexOf(id) : -1;
  let currentId = id;

  const title = h('h2', { class: 'photo-name' });
  const position = h('span', { class: 'photo-position' });
  const companion = h('span', { class: 'badge raw-badge', hidden: true }, 'RAW');
  const stage = h('div', { class: 'photo-stage' });
  const info = h('dl', { class: 'photo-facts' });
  const tags = h('div', { class: 'photo-tags' });
  const extra = h('div', { class: 'photo-extra' });
  let sectionScope: Scope | null = null;
  const status = h('p', { class: 'photo-status', hidden: true });
  const actions = h('div', { class: 'photo-actions' });
  const prev = h('button', { class: 'prev', 'aria-label': 'Previous photo', onclick: () => void move(-1) }, '‹');
  const next = h('button', { class: 'next', 'aria-label': 'Next photo', onclick: () => void move(1) }, '›');

  const renderPosition = () => {
    const at = list && index >= 0 ? list.offset + index : -1;
    position.textContent = at >= 0 && list ? `${numberText(at + 1)} of ${numberText(list.total)}` : '';
    const focused = document.activeElement;
    prev.disabled = at <= 0;
    next.disabled = at < 0 || !list || at >= list.total - 1;
    // A button disabled at the end of the list would drop the focus to the
    // page: it stays in the dialog, where the arrow keys still work.
    if ((focused === prev && prev.disabled) || (focused === next && next.disabled)) dialog.focus();
  };

  // Drawing the photo again (another detail, a changed category) keeps the
  // focus on the control that had it, or in the dialog.
  const renderPhoto = (photo: Photo, detail: PhotoDetail | null) => {
    const inside = dialog.contains(document.activeElement);
    keepingFocus(dialog, () => drawPhoto(photo, detail));
    if (inside && !dialog.contains(document.activeElement)) dialog.focus();
  };

  const drawPhoto = (photo: Photo, detail: PhotoDetail | null) => {
    title.textContent = photo.name;
    title.title = photo.name;
    companion.hidden = !photo.companion;
    companion.title = photo.companion ? `RAW: ${photo.companion}` : '';
    clear(stage);
    if (photo.status === 'ready') {
      stage.appendChild(h('img', { class: 'preview', alt: photo.name, src: `/media/preview/${photo.id}` }));
    } else {
      stage.appendChild(h('div', { class: 'photo-problem' },
        h('p', {}, photo.status === 'unavailable' ? 'This photo came from a library archive without its file.'
                                                  : 'This file could not be read.'),
        photo.problem ? h('p', { class: 'problem-text' }, photo.problem) : null));
    }
    status.hidden = photo.present;
    status.textContent = photo.present ? '' : 'Original missing: the file is no longer where the library found it.';
    clear(info);
    for (const [k, v] of facts(photo)) info.append(h('dt', {}, k), h('dd', { title: v }, v));
    clear(tags);
    const tagList = detail?.tags ?? [];
    if (tagList.length > 0) {
      tags.append(h('h3', {}, 'Tags'), h('ul', {}, tagList.map((t) =>
        h('li', { title: t.text ?? '' }, `${t.name} · ${t.source} · ${Math.round(t.confidence * 100)}%`))));
    }
    sectionScope?.dispose();
    sectionScope = null;
    clear(extra);
    if (detail) {
      const own = new Scope();
      sectionScope = own;
      scope.own(() => own.dispose());
      for (const section of dialogSections) {
        const el = section(photo, detail, own);
        if (el) extra.appendChild(el);
      }
    }
    clear(actions);
    actions.append(
      h('button', { class: 'copy-link', onclick: async () => {
        const link = await run('CheckOriginal', [photo.id]);
        if (link) await navigator.clipboard?.writeText(link).catch(() => undefined);
      } }, 'Copy photo link'),
      photo.present ? h('button', { class: 'reveal', onclick: () => void run('Reveal', [photo.id]) }, 'Show in folder')
                    : guard(h('button', { class: 'locate', onclick: () => void run('LocateOriginal', [photo.id]) },
                        'Locate original…')),
    );
  };

  const show = async () => {
    renderPosition();
    const shownId = currentId;
    const cached = known.get(shownId);
    if (cached) renderPhoto(cached, null);
    const { signal, current } = begin();
    try {
      const detail = await command('Detail', [shownId], signal);
      if (!current()) return;
      known.set(detail.photo.id, detail.photo);
      renderPhoto(detail.photo, detail);
    } catch (err) {
      if (!current() || isAbort(err)) return;
      // Without its detail the dialog still shows what the page listed.
      if (!cached) {
        title.textContent = '';
        clear(stage);
        stage.appendChild(h('p', { class: 'photo-problem' }, errorText(err)));
      }
    }
  };

  const move = async (step: number) => {
    if (!list || index < 0) return;
    const target = list.offset + index + step;
    if (target < 0 || target >= list.total) return;
    if (index + step < 0 || index + step >= list.ids.length) {
      const offset = Math.floor(target / list.limit) * list.limit;
      const { signal, current } = begin();
      let page: ListPage;
      try {
        page = await list.load(offset, signal);
      } catch {
        return;
      }
      if (!current()) return;
      if ('ids' in page) {
        list.ids = page.ids;
      } else {
        const photos = page.photos ?? [];
        remember(photos);
        list.ids = photos.map((p) => p.id);
      }
      list.offset = offset;
      list.total = page.total;
      index = Math.min(target - offset, list.ids.length - 1);
      if (index < 0) return;
    } else {
      index += step;
    }
    currentId = list.ids[index];
    await show();
  };

  const dialog = h(
    'dialog',
    { class: 'photo-dialog', 'aria-label': 'Photo', tabindex: -1 },
    h('div', { class: 'photo-dialog-bar' }, title, companion, position, prev, next,
      h('button', { class: 'close', 'aria-label': 'Close', onclick: () => dialog.close() }, '×')),
    h('div', { class: 'photo-dialog-body' }, stage,
      h('aside', { class: 'photo-side' }, status, info, tags, extra, actions)),
  );
  // The arrow keys step through the list wherever the focus is in the
  // dialog, except in a field that uses them itself.
  dialog.addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
    if ((e.target as HTMLElement).closest('input, select, textarea, [role=listbox]')) return;
    e.preventDefault();
    void move(e.key === 'ArrowRight' ? 1 : -1);
  });
  dialog.addEventListener('close', () => {
    scope.dispose();
    dialog.remove();
    if (openDialog === handle) openDialog = null;
  });
  const handle = { close: () => dialog.close(), reload: () => void show() };
  openDialog = handle;
  document.body.appendChild(dialog);
  renderPosition();
  dialog.showModal();
  // The dialog itself takes the focus, not its first button: the key that
  // opened it must not also press "Previous photo", and ←/→ work at once.
  dialog.focus();
  void show();

  // A photo opened without its list (by a photo link) finds its place in
  // the library's newest-first order, so previous and next work as in the grid.
  if (!list) {
    const filter = { ...emptyFilter(), limit: 200 };
    const locate = async () => {
      for (let offset = 0, pages = 0; pages < 50; offset += filter.limit, pages++) {
        const page = await command('Browse', [{ ...filter, offset }], scope.signal);
        const photos = page.photos ?? [];
        remember(photos);
        const at = photos.findIndex((p) => p.id === id);
        if (at >= 0 && currentId === id) {
          list = { ids: photos.map((p) => p.id), offset, limit: filter.limit, total: page.total,
            load: (o, signal) => command('Browse', [{ ...filter, offset: o }], signal) };
          index = at;
          renderPosition();
          return;
        }
        if (offset + filter.limit >= page.total) return;
      }
    };
    locate().catch(() => undefined);
  }
}
