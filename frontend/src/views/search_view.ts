import { isAbort, ServiceUnreachable } from '../service/bridge';
import { guard, run } from '../kit/busy';
import { command } from '../service/commands';
import { clear, h } from '../kit/dom';
import { onRefresh, refresh } from '../service/jobs';
import { distanceText, numberText, photosText } from '../kit/labels';
import { clearNotices, errorText, showError, showInfo } from '../kit/notices';
import { PagedList } from '../kit/paged_list';
import { photoCell } from '../kit/photo_cell';
import { showPhoto, type ListPage } from '../kit/photo_dialog';
import * as prefs from '../kit/prefs';
import type { Scope } from '../kit/scope';
import { emptyFilter, type Query, type SearchResults } from '../service/types';
import { imageSearchEntry, searchHistory } from './search_history';
import { ReferencePanel, wholeImage } from './search_reference';
import './search.css';

type Mode = 'semantic' | 'ocr' | 'filename';

// One result cell: a ranked match (with its distance) or a text match
// (with the text it was found in).
interface Hit {
  id: string;
  name: string;
  distance?: number;
  snippet?: string;
}

// What the grid shows: nothing yet, the pages of the current ranking under
// the chosen limit, or the pages of a text search. Fixed when the search
// answers, so paging (and the photo dialog) always reads the same search.
type Shown =
  | { kind: 'none' }
  | { kind: 'ranked'; id: string; text: string; indexed: number }
  | { kind: 'text'; text: string; mode: 'ocr' | 'filename'; category: string; ocr: number };

const pageSize = 60;

// What the view showed last, so that coming back to it shows the same
// results (the service keeps the search) with the same query and place.
interface ShownState {
  shown: Shown;
  limit: number;
  adaptive: boolean;
  mode: string;
  query: string;
  category: string;
  offset: number;
}
const kept = {
  results: null as ShownState | null,
};

// The limit a category made from a search keeps: the last match within the
// limit must stay inside the category's strict limit, so a little is added
// before rounding up to the three decimals the editor shows.
export function categoryLimit(cutoff: number): number {
  const up = Math.ceil((cutoff + 0.00000001) * 1000) / 1000;
  return Math.min(2, Math.max(0.001, Number(up.toFixed(3))));
}

// Semantic Search: by description, reference image or a part of it, text
// recognised in photos or file name, within a category; the matches within
// a limit the user moves, saved as an album or a new category; the history.
export function searchView(scope: Scope): HTMLElement {
  const gallery = prefs.gallery();
  let shown: Shown = { kind: 'none' };
  let expired = false;
  let limit = 0;
  let effective: number | undefined;
  let hasModel = true;
  // The category of the results shown last, chosen once the list has it.
  let restoreCategory: string | null = null;

  // ---- the query -------------------------------------------------------------
  const mode = h('select', { id: 'search-mode', 'aria-label': 'Search by', title: 'Search by' },
    h('option', { value: 'semantic' }, 'Description'),
    h('option', { value: 'ocr' }, 'Text in photos'),
    h('option', { value: 'filename' }, 'File name'));
  const query = h('input', { type: 'search', id: 'search-query', 'aria-label': 'Search', enterkeyhint: 'search' });
  const category = h('select', { id: 'search-category', 'aria-label': 'Category', title: 'Search within' },
    h('option', { value: '' }, 'All categories'));
  const go = h('button', { id: 'search-go', onclick: () => void search() }, 'Search');
  query.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') void search();
  });
  const placeholders: Record<Mode, string> = {
    semantic: 'Describe a photo, e.g. “red boat at dusk”',
    ocr: 'Words that appear in the photo',
    filename: 'Part of a file name',
  };
  const currentMode = () => mode.value as Mode;

  const reference = new ReferencePanel(scope);

  // ---- the limit, the results and saving them ------------------------------------
  const limitSlider = h('input', { type: 'range', id: 'search-limit', min: '0', max: '2', step: '0.001', value: '0',
    disabled: true, 'aria-label': 'Distance limit' });
  const limitValue = h('span', { class: 'value', id: 'search-limit-value' }, '');
  const adaptive = h('input', { type: 'checkbox', id: 'search-adaptive', checked: true, disabled: true });
  const count = h('p', { class: 'hint', id: 'search-count' });
  const saveName = h('input', { type: 'text', id: 'search-save-name', placeholder: 'Name', 'aria-label': 'Name for the album or category',
    disabled: true });
  const saveAlbum = guard(h('button', { id: 'search-save-album', onclick: () => void saveAsAlbum() }, 'Save as album'));
  const saveCategory = guard(h('button', { id: 'search-save-category', onclick: () => void saveAsCategory() },
    'Save as category'));
  const limitPanel = h('div', { class: 'search-limit', hidden: true },
    h('label', { class: 'row' }, 'Limit', limitSlider, limitValue),
    h('label', { class: 'row check' }, adaptive, 'Adaptive cut-off'),
    h('span', { class: 'spacer' }),
    h('div', { class: 'row save' }, saveName, saveAlbum, saveCategory));

  const reloadRanked = scope.debounce(() => void list.load(0), 120);
  limitSlider.addEventListener('input', () => {
    limit = Number(limitSlider.value);
    limitValue.textContent = distanceText(limit);
    reloadRanked();
  });
  adaptive.addEventListener('change', () => void list.load(0));

  function describe(total: number): void {
    if (shown.kind === 'ranked') {
      const within = `${numberText(total)} of ${photosText(shown.indexed)} within ${distanceText(limit)}`;
      count.textContent = effective !== undefined && adaptive.checked && effective < limit
        ? `${within}, cut off at ${distanceText(effective)}` : within;
    } else if (shown.kind === 'text') {
      count.textContent = photosText(total);
    } else {
      count.textContent = '';
    }
    count.dataset.total = String(total);
  }

  const toHits = (r: SearchResults): Hit[] => (r.matches ?? []).map((m) => ({ id: m.id, name: m.name, distance: m.distance }));
  const textFilter = (category: string, offset: number) => ({ ...emptyFilter(), category, offset, limit: pageSize });
  // The first page arrives with the search itself.
  let firstPage: SearchResults | null = null;

  const list: PagedList<Hit> = new PagedList<Hit>(scope, {
    limit: pageSize,
    load: async (offset, signal) => {
      const s = shown;
      if (s.kind === 'ranked') {
        const r = firstPage && offset === 0 ? firstPage
          : await command('SearchPage', [s.id, limit, adaptive.checked, offset], signal);
        firstPage = null;
        effective = r.effective;
        return { items: toHits(r), total: r.total };
      }
      if (s.kind === 'text') {
        const r = await command('SearchText', [s.text, s.mode, textFilter(s.category, offset)], signal);
        return { items: (r.matches ?? []).map((m) => ({ id: m.id, name: m.name, snippet: m.snippet })), total: r.total };
      }
      return { items: [], total: 0 };
    },
    // A ranked match always shows its distance: the limit is set by it.
    cell: (hit) => photoCell(hit, { captions: gallery.captions, distance: true }),
    open: (hit) => openHit(hit),
    empty: () => emptyState(),
    shown: (page, offset) => {
      expired = false;
      describe(page.total);
      kept.results = shown.kind === 'none' ? null : { shown, limit, adaptive: adaptive.checked, mode: mode.value,
        query: query.value, category: category.value, offset };
    },
    failed: (err) => {
      if (err instanceof ServiceUnreachable) return;
      const text = errorText(err);
      if (text === 'search results expired') {
        expired = true;
        shown = { kind: 'none' };
        showControls();
        void list.load(0);
      } else {
        showError(text);
      }
    },
  });

  function emptyState(): HTMLElement {
    const empty = (text: string, hint: string) => h('div', { class: 'empty search-empty' }, h('p', {}, text),
      h('p', { class: 'hint' }, hint));
    if (shown.kind === 'ranked') {
      if (shown.indexed === 0) {
        return empty('No photos are indexed for the active model yet.',
          'Photos are indexed as they are imported; Settings can index the whole library again.');
      }
      return empty(`No photos within the limit ${distanceText(limit)}.`,
        adaptive.checked ? 'Move the limit to the right, or turn off the adaptive cut-off.' : 'Move the limit to the right.');
    }
    if (shown.kind === 'text') {
      if (shown.mode === 'ocr' && shown.ocr === 0) {
        return empty('No text has been recognised in your photos yet.', 'Run text recognition in Tags & OCR first.');
      }
      return empty(`No photos with “${shown.text}” in their ${shown.mode === 'ocr' ? 'text' : 'file name'}.`,
        'Try fewer or other words.');
    }
    if (expired) return empty('These results are no longer current.', 'The model changed since the search: search again.');
    if (currentMode() !== 'semantic') {
      return empty(currentMode() === 'ocr' ? 'Find photos by the text recognised in them.' : 'Find photos by their file name.',
        'Type a part of it and press Enter.');
    }
    if (!hasModel) {
      return empty('Searching by description needs a model.',
        'Install one in Settings under Local models. Text in photos and file names can be searched without one.');
    }
    return empty('Describe what you are looking for, or choose a reference photo.',
      'The photos closest to it come first; move the limit to see more or fewer.');
  }

  function openHit(hit: Hit): void {
    const s = shown;
    const at = { limit, adaptive: adaptive.checked };
    const load = async (offset: number, signal: AbortSignal): Promise<ListPage> => {
      if (s.kind === 'ranked') {
        const r = await command('SearchPage', [s.id, at.limit, at.adaptive, offset], signal);
        return { ids: (r.matches ?? []).map((m) => m.id), total: r.total };
      }
      if (s.kind === 'text') {
        const r = await command('SearchText', [s.text, s.mode, textFilter(s.category, offset)], signal);
        return { ids: (r.matches ?? []).map((m) => m.id), total: r.total };
      }
      return { ids: [], total: 0 };
    };
    showPhoto(hit.id, { ids: list.items.map((x) => x.id), offset: list.offset, limit: list.limit, total: list.total, load });
  }

  function showControls(): void {
    const semantic = currentMode() === 'semantic';
    reference.element.hidden = !semantic;
    noModel.hidden = !semantic || hasModel;
    const ranked = shown.kind === 'ranked';
    limitPanel.hidden = !ranked;
    limitSlider.disabled = !ranked;
    adaptive.disabled = !ranked;
    saveName.disabled = !ranked;
    query.placeholder = placeholders[currentMode()];
  }

  // ---- searching -----------------------------------------------------------------
  const beginSearch = scope.latest();
  // `byReference` repeats an image search of the history: the service may
  // still hold a reference this page has not seen chosen.
  async function search(text = query.value, byReference = false): Promise<void> {
    const m = currentMode();
    const scopeId = category.value;
    if (m === 'semantic') {
      const withReference = byReference || reference.wanted;
      // An empty description still goes to the service, which says what
      // a search needs.
      if (text.trim() === '' && !withReference) query.focus();
      const { signal, current } = beginSearch();
      const r = await run('Search', [text, withReference, withReference ? reference.crop : { ...wholeImage },
        { ...emptyFilter(), category: scopeId }], signal);
      if (!current()) return;
      void loadHistory();
      if (!r) return; // the failure is shown as a notice
      shown = { kind: 'ranked', id: r.id, text: text.trim(), indexed: r.indexed };
      limit = r.default;
      limitSlider.value = String(limit);
      limitValue.textContent = distanceText(limit);
      adaptive.checked = true;
      firstPage = r;
    } else {
      // An empty text goes to the service too, which says what it takes.
      const trimmed = text.trim();
      if (trimmed === '') query.focus();
      const { signal, current } = beginSearch();
      const r = await run('SearchText', [trimmed, m, textFilter(scopeId, 0)], signal);
      if (!current() || !r) return;
      shown = { kind: 'text', text: trimmed, mode: m, category: scopeId, ocr: r.ocr };
    }
    expired = false;
    showControls();
    await list.load(0);
  }

  mode.addEventListener('change', () => {
    showControls();
    if (shown.kind === 'none') void list.load(0);
  });

  // The matches within the limit as the service has them for the limit now
  // set, even while the grid is still catching up with the slider; null
  // after a failure, which is shown.
  async function withinLimit(id: string): Promise<SearchResults | null> {
    try {
      return await command('SearchPage', [id, limit, adaptive.checked, 0], scope.signal);
    } catch (err) {
      if (!isAbort(err)) showError(errorText(err));
      return null;
    }
  }

  function chosenName(what: string): string | null {
    const name = saveName.value.trim();
    if (name !== '') return name;
    // Refused before any command runs, so the notices are cleared here.
    clearNotices();
    showError(`enter a name for the ${what}`);
    saveName.focus();
    return null;
  }

  async function saveAsAlbum(): Promise<void> {
    const s = shown;
    const name = chosenName('album');
    if (s.kind !== 'ranked' || name === null) return;
    const now = await withinLimit(s.id);
    if (!now) return;
    const id = await run('SearchAlbum', [s.id, name, limit, adaptive.checked]);
    if (id === undefined) return;
    showInfo(`Added ${photosText(now.total)} to the album “${name}”.`);
    void refresh().catch(() => undefined);
  }

  async function saveAsCategory(): Promise<void> {
    const s = shown;
    const name = chosenName('category');
    if (s.kind !== 'ranked' || name === null) return;
    const now = await withinLimit(s.id);
    if (!now) return;
    const categoryCut = categoryLimit(now.effective ?? limit);
    // An image search has no text of its own: the category is described by its name.
    const description = s.text !== '' ? s.text : name;
    const id = await run('SaveSearchCategory', [s.id, name, description, categoryCut]);
    if (id === undefined) return;
    showInfo(`Created the category “${name}” with the limit ${distanceText(categoryCut)}.`);
    void refresh().catch(() => undefined);
  }

  // ---- the history -----------------------------------------------------------------
  const history = searchHistory(scope, (entry) => reuse(entry));
  const loadHistory = history.load;

  function reuse(entry: Query): void {
    mode.value = 'semantic';
    const image = entry.text === imageSearchEntry;
    query.value = image ? '' : entry.text;
    reference.use(image);
    showControls();
    void search(query.value, image);
  }

  // ---- the model and the categories ------------------------------------------------
  const noModel = h('section', { class: 'card search-no-model', hidden: true },
    h('p', {}, 'No model is active, so photos cannot be searched by description or by a reference photo.'),
    h('p', { class: 'hint' }, 'Install or choose a model in Settings. Text in photos and file names can be searched without one.'),
    h('button', { onclick: () => document.querySelector<HTMLButtonElement>('nav [data-view=settings]')?.click() },
      'Open Settings'));

  const beginLists = scope.latest();
  async function loadLists(): Promise<void> {
    const { signal, current } = beginLists();
    try {
      const [models, categories] = await Promise.all([command('Models', [], signal), command('Categories', [], signal)]);
      if (!current()) return;
      hasModel = models.active !== '';
      const chosen = restoreCategory ?? category.value;
      restoreCategory = null;
      clear(category);
      category.append(h('option', { value: '' }, 'All categories'),
        ...(categories ?? []).map((c) => h('option', { value: String(c.id) }, String(c.name))),
        h('option', { value: 'uncategorized' }, 'Uncategorized'));
      category.value = [...category.options].some((o) => o.value === chosen) ? chosen : '';
      showControls();
      if (shown.kind === 'none') void list.load(0);
    } catch (err) {
      if (current() && !isAbort(err) && !(err instanceof ServiceUnreachable)) showError(errorText(err));
    }
  }
  scope.own(onRefresh(() => Promise.all([loadLists(), loadHistory()]).then(() => undefined)));

  let startAt = 0;
  const last = kept.results;
  if (last) {
    shown = last.shown;
    limit = last.limit;
    adaptive.checked = last.adaptive;
    mode.value = last.mode;
    query.value = last.query;
    restoreCategory = last.category;
    limitSlider.value = String(limit);
    limitValue.textContent = distanceText(limit);
    startAt = last.offset;
  }
  showControls();
  void loadLists();
  void loadHistory();
  void list.load(startAt);

  return h('div', { class: 'view-body search' },
    h('div', { class: 'toolbar' }, mode, query, category, go),
    noModel,
    reference.element,
    h('div', { class: 'search-layout' },
      h('div', { class: 'search-results' },
        limitPanel,
        list.element,
        h('div', { class: 'footer' }, count, list.pager)),
      history.element));
}
