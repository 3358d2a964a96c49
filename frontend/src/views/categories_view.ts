import { isAbort, ServiceUnreachable } from '../service/bridge';
import { command } from '../service/commands';
import { clear, h } from '../kit/dom';
import { onRefresh } from '../service/jobs';
import { numberText, photosText } from '../kit/labels';
import { photoCell, thumbnail } from '../kit/photo_cell';
import { errorText, showError } from '../kit/notices';
import { PagedList } from '../kit/paged_list';
import { lastAssignment } from './photo_suggestions';
import { remember, showPhoto } from '../kit/photo_dialog';
import * as prefs from '../kit/prefs';
import { Scope } from '../kit/scope';
import { emptyFilter, type CategoryCover, type CategoryGallery, type Filter, type Photo, type TagFacet } from '../service/types';
import './categories.css';

// Categories: a card per category with its cover and count, narrowed by a
// search and by tags; a card opens the category's photos.
export function categoriesView(scope: Scope): HTMLElement {
  let search = '';
  let sort = 'name';
  let tagSearch = '';
  const chosenTags = new Set<string>();
  let allTags = false;
  let opened: CategoryCover | null = null;
  // The category whose card takes the focus when the gallery is drawn again.
  let returnTo = '';

  const body = h('div', { class: 'categories-body' });
  const summary = h('p', { class: 'hint', id: 'categories-summary' });
  const cards = h('div', { class: 'category-cards', id: 'category-cards', role: 'list' });
  const facets = h('div', { class: 'tag-facets', id: 'tag-facets', role: 'group', 'aria-label': 'Tags' });

  const tagsArg = () => (chosenTags.size > 0 ? [...chosenTags] : null);

  const card = (c: CategoryCover): HTMLElement => {
    const filtered = chosenTags.size > 0;
    const el = h('button', { class: 'category-card', dataset: { id: c.id }, title: c.query,
        onclick: () => openCategory(c) },
      h('span', { class: 'category-cover' },
        c.cover ? thumbnail(c.cover)
                : h('span', { class: 'no-cover' }, c.count === 0 ? 'No photos yet' : 'No preview')),
      h('span', { class: 'category-name' }, c.name),
      h('span', { class: 'category-count' }, filtered ? `${numberText(c.matches)} of ${photosText(c.count)}` : photosText(c.count)));
    return el;
  };

  const beginGallery = scope.latest();
  const loadGallery = async () => {
    const { signal, current } = beginGallery();
    let gallery: CategoryGallery;
    try {
      gallery = await command('CategoryGallery', [search, sort, tagsArg(), allTags], signal);
    } catch (err) {
      if (current() && !isAbort(err) && !(err instanceof ServiceUnreachable)) showError(errorText(err));
      return;
    }
    if (!current()) return;
    clear(cards);
    const list = gallery.cards ?? [];
    for (const c of list) cards.appendChild(h('div', { role: 'listitem', class: 'list-slot' }, card(c)));
    // Back from a category's photos, its card has the focus again.
    if (returnTo) {
      cards.querySelector<HTMLElement>(`.category-card[data-id="${CSS.escape(returnTo)}"]`)?.focus();
      returnTo = '';
    }
    if (list.length === 0) {
      cards.appendChild(h('div', { class: 'empty' },
        h('p', {}, gallery.totalCategories === 0 ? 'No categories yet.'
          : search || chosenTags.size > 0 ? 'No category matches.' : 'No categories yet.'),
        h('p', { class: 'hint' }, gallery.totalCategories === 0 ? 'Add categories in Edit Rules.'
          : 'Try another search or fewer tags.')));
    }
    const shown = list.length === gallery.totalCategories ? `${numberText(gallery.totalCategories)} categories`
      : `${numberText(list.length)} of ${numberText(gallery.totalCategories)} categories`;
    summary.textContent = `${shown} · ${photosText(gallery.totalPhotos)} categorized` +
      (chosenTags.size > 0 ? ` · ${photosText(gallery.matchingPhotos)} with the chosen tags` : '');
  };

  const beginFacets = scope.latest();
  const loadFacets = async () => {
    const { signal, current } = beginFacets();
    let list: TagFacet[];
    try {
      list = (await command('TagFacets', [emptyFilter(), true, tagSearch], signal)) ?? [];
    } catch (err) {
      if (current() && !isAbort(err) && !(err instanceof ServiceUnreachable)) showError(errorText(err));
      return;
    }
    if (!current()) return;
    clear(facets);
    // Chosen tags stay offered even when the search no longer finds them.
    const names = new Set(list.map((f) => f.name));
    const all = [...[...chosenTags].filter((t) => !names.has(t)).map((name) => ({ name, count: 0 })), ...list];
    for (const f of all) {
      const on = chosenTags.has(f.name);
      facets.appendChild(h('button', { class: `tag-facet${on ? ' current' : ''}`, 'aria-pressed': String(on),
        dataset: { tag: f.name }, onclick: () => {
          if (on) chosenTags.delete(f.name);
          else chosenTags.add(f.name);
          void loadFacets();
          void loadGallery();
        } }, f.count > 0 ? `${f.name} (${numberText(f.count)})` : f.name));
    }
    if (all.length === 0) facets.appendChild(h('span', { class: 'hint' }, tagSearch ? 'No tags match.' : 'No tags yet.'));
  };

  const searchInput = h('input', { type: 'search', placeholder: 'Search categories', id: 'categories-search',
    'aria-label': 'Search categories' });
  searchInput.addEventListener('input', scope.debounce(() => {
    search = searchInput.value.trim();
    void loadGallery();
  }, 250));
  const sortSelect = h('select', { id: 'categories-sort', 'aria-label': 'Sort', title: 'Sort order' },
    h('option', { value: 'name' }, 'Name'),
    h('option', { value: 'count' }, 'Most photos first'),
    h('option', { value: 'threshold' }, 'Strictest limit first'));
  sortSelect.addEventListener('change', () => {
    sort = sortSelect.value;
    void loadGallery();
  });
  const tagInput = h('input', { type: 'search', placeholder: 'Find tags', id: 'categories-tag-search',
    'aria-label': 'Find tags' });
  tagInput.addEventListener('input', scope.debounce(() => {
    tagSearch = tagInput.value.trim();
    void loadFacets();
  }, 250));
  const match = h('select', { id: 'categories-all-tags', 'aria-label': 'Tags to match' },
    h('option', { value: 'any' }, 'Any chosen tag'),
    h('option', { value: 'all' }, 'All chosen tags'));
  match.addEventListener('change', () => {
    allTags = match.value === 'all';
    if (chosenTags.size > 0) void loadGallery();
  });

  const galleryPart = h('div', { class: 'categories-gallery' },
    h('div', { class: 'toolbar' }, searchInput, sortSelect),
    h('div', { class: 'toolbar tag-bar' }, tagInput, match),
    facets,
    cards,
    h('div', { class: 'footer' }, summary));

  // One category's photos, as the library grid shows them, nearest first.
  let photosScope: Scope | null = null;
  function openCategory(c: CategoryCover): void {
    opened = c;
    photosScope?.dispose();
    const own = new Scope();
    photosScope = own;
    scope.own(() => own.dispose());
    const filter: Filter = { ...emptyFilter(), category: c.id, sort: 'distance', tags: tagsArg(), allTags };
    const gallery = prefs.gallery();
    const status = h('p', { class: 'hint', id: 'category-photos-count' });
    const browse = (offset: number, signal: AbortSignal) => command('Browse', [{ ...filter, offset }], signal);
    const list: PagedList<Photo> = new PagedList<Photo>(own, {
      limit: filter.limit,
      load: async (offset, signal) => {
        const page = await browse(offset, signal);
        return { items: page.photos ?? [], total: page.total };
      },
      cell: (p) => photoCell(p, gallery),
      open: (p) => showPhoto(p.id, { ids: list.items.map((x) => x.id), offset: list.offset, limit: list.limit,
        total: list.total, load: browse }),
      empty: () => h('div', { class: 'empty' }, h('p', {}, `No photos in ${c.name}${chosenTags.size > 0 ? ' with the chosen tags' : ''}.`)),
      shown: (page) => {
        remember(page.items);
        status.textContent = photosText(page.total);
      },
      failed: (err) => {
        if (!(err instanceof ServiceUnreachable)) showError(errorText(err));
      },
    });
    const sortPhotos = h('select', { id: 'category-photos-sort', 'aria-label': 'Sort', title: 'Sort order' },
      h('option', { value: 'distance' }, 'Match distance'),
      h('option', { value: 'recent' }, 'Latest imported first'),
      h('option', { value: 'name' }, 'Name'));
    sortPhotos.addEventListener('change', () => {
      filter.sort = sortPhotos.value;
      void list.load(0);
    });
    own.own(onRefresh(() => list.load()));
    // A photo filed elsewhere from the photo dialog leaves or joins this list.
    own.watch(lastAssignment, () => void list.load());
    clear(body);
    body.append(h('div', { class: 'category-photos', dataset: { id: c.id } },
      h('div', { class: 'toolbar' },
        h('button', { id: 'categories-back', onclick: closeCategory }, '‹ All categories'),
        h('h2', { class: 'category-title', tabindex: -1 }, c.name),
        h('span', { class: 'spacer' }), sortPhotos),
      c.query ? h('p', { class: 'hint' }, c.query) : null,
      list.element,
      h('div', { class: 'footer' }, status, list.pager)));
    body.closest('main')?.scrollTo({ top: 0 });
    body.querySelector<HTMLElement>('.category-title')?.focus();
    void list.load(0);
  }

  function closeCategory(): void {
    returnTo = opened?.id ?? '';
    opened = null;
    photosScope?.dispose();
    photosScope = null;
    clear(body);
    body.append(galleryPart);
    void loadGallery();
  }

  scope.own(onRefresh(async () => {
    if (!opened) await Promise.all([loadGallery(), loadFacets()]);
  }));

  body.append(galleryPart);
  void loadGallery();
  void loadFacets();
  return h('div', { class: 'view-body categories' }, body);
}
