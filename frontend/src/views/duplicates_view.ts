import './duplicates.css';
import { isAbort } from '../service/bridge';
import { guard, run, setDisabled } from '../kit/busy';
import { command } from '../service/commands';
import { append, clear, h, keepingFocus } from '../kit/dom';
import { onRefresh } from '../service/jobs';
import { countText, distanceText, numberText, sizeText } from '../kit/labels';
import { clearNotices, errorText, showError } from '../kit/notices';
import { PagedList } from '../kit/paged_list';
import { thumbnail } from '../kit/photo_cell';
import { showPhoto } from '../kit/photo_dialog';
import * as prefs from '../kit/prefs';
import type { Scope } from '../kit/scope';
import { emptyFilter, type ComparePhoto, type DuplicateGroup, type Photo } from '../service/types';

const groupsPerPage = 24;
// Thumbnails a group's cell shows; the rest are counted.
const cellThumbs = 4;
// Keeping one photo of a group larger than this asks first: a group links
// each photo to its nearest, so a long chain of similar photos can end far
// from where it started.
const confirmKeepAbove = 5;

const sensitivityLabels: Record<number, string> = {
  0.08: 'Strict (0.08)',
  0.12: 'Balanced (0.12)',
  0.18: 'Loose (0.18)',
};

type Listing = 'unreviewed' | 'reviewed';

function photoFacts(c: ComparePhoto): [string, string][] {
  const p = c.photo;
  const m = p.metadata;
  const camera = [m.make, m.camera].filter(Boolean).join(' ');
  return [
    ['File', p.name],
    ['Folder', c.folder],
    ['Size', `${sizeText(p.size)} (${numberText(p.size)} bytes)`],
    ['Dimensions', m.width > 0 && m.height > 0 ? `${m.width} × ${m.height}` : '—'],
    ['Taken', m.captured ? m.captured.replace('T', ' ') + (m.offset ? ` ${m.offset}` : '') : '—'],
    ['Camera', camera || '—'],
    ['Category', p.categoryName || 'Uncategorized'],
    ['Status', p.present ? p.status : 'original missing'],
  ];
}

// Which of the two photos is the larger file and which has more pixels:
// what usually decides the one to keep.
function advantages(pair: ComparePhoto[]): string[][] {
  const [a, b] = pair.map((c) => c.photo);
  const pixels = (p: Photo) => p.metadata.width * p.metadata.height;
  const notes: string[][] = [[], []];
  if (pixels(a) !== pixels(b)) notes[pixels(a) > pixels(b) ? 0 : 1].push('More pixels');
  if (a.size !== b.size) notes[a.size > b.size ? 0 : 1].push('Larger file');
  return notes;
}

// Duplicates: scan the library (or one category) for groups of
// near-identical photos at the chosen sensitivity, compare two photos of a
// group side by side, keep one or dismiss the group, and undo a decision.
export function duplicatesView(scope: Scope): HTMLElement {
  const filter = emptyFilter();
  let threshold = prefs.duplicateSensitivity();
  let groups: DuplicateGroup[] | null = null; // null until a scan answered
  let scannedAt = threshold; // the sensitivity the groups were found with
  let listing: Listing = 'unreviewed';
  let open: DuplicateGroup | null = null;
  // The two members compared, as positions in the open group; the first
  // is the one clicked less recently.
  let pair: [number, number] = [0, 1];
  const known = new Map<string, Photo>();

  const sensitivity = h('select', { id: 'duplicates-sensitivity', 'aria-label': 'Sensitivity',
    title: 'How close two photos must be to count as duplicates' },
  prefs.sensitivityChoices.map((v) => h('option', { value: String(v), selected: v === threshold }, sensitivityLabels[v])));
  sensitivity.addEventListener('change', () => {
    threshold = Number(sensitivity.value);
    prefs.setDuplicateSensitivity(threshold);
    if (groups !== null) void scan();
  });

  const category = h('select', { id: 'duplicates-category', 'aria-label': 'Category' });
  const fillCategories = async () => {
    try {
      const list = (await command('Categories', [], scope.signal)) ?? [];
      const chosen = category.value || filter.category;
      clear(category);
      append(category, [h('option', { value: '' }, 'All photos'), h('option', { value: 'uncategorized' }, 'Uncategorized'),
        list.map((c) => h('option', { value: String(c.id) }, String(c.name)))]);
      category.value = chosen;
      if (category.value !== chosen) category.value = '';
    } catch (err) {
      if (!isAbort(err)) showError(errorText(err));
    }
  };
  category.addEventListener('change', () => {
    filter.category = category.value;
    if (groups !== null) void scan();
  });

  const scanButton = h('button', { id: 'duplicates-scan', onclick: () => void scan() }, 'Scan for duplicates');
  const status = h('p', { class: 'hint', id: 'duplicates-count', role: 'status' },
    'Scan to find photos that look the same.');

  const unreviewedTab = h('button', { class: 'listing', dataset: { listing: 'unreviewed' },
    onclick: () => showListing('unreviewed') });
  const reviewedTab = h('button', { class: 'listing', dataset: { listing: 'reviewed' },
    onclick: () => showListing('reviewed') });
  const tabs = h('div', { class: 'listing-tabs', role: 'group', 'aria-label': 'Groups shown', hidden: true },
    unreviewedTab, reviewedTab);

  const shownGroups = () => (groups ?? []).filter((g) => (listing === 'reviewed') === (g.review !== undefined));

  const list = new PagedList<DuplicateGroup>(scope, {
    limit: groupsPerPage,
    className: 'grid duplicate-grid',
    load: async (offset) => {
      const all = shownGroups();
      return { items: all.slice(offset, offset + groupsPerPage), total: all.length };
    },
    cell: (g) => groupCell(g),
    open: (g) => openGroup(g),
    empty: () => groups === null
      ? h('div', { class: 'empty' }, h('p', {}, 'No scan yet.'),
          h('p', { class: 'hint' }, 'Choose a sensitivity and scan. Photos must be indexed with a model first.'))
      : groups.length === 0
        ? h('div', { class: 'empty' }, h('p', {}, 'No duplicates found.'),
            h('p', { class: 'hint' }, 'A looser sensitivity finds photos that are less alike.'))
        : h('div', { class: 'empty' }, h('p', {}, listing === 'reviewed' ? 'No group reviewed yet.' : 'Every group is reviewed.')),
  });

  function groupCell(g: DuplicateGroup): HTMLElement {
    const more = g.photos.length - cellThumbs;
    const decision = g.review
      ? h('span', { class: `badge decision ${g.review.action}` }, g.review.action === 'keep' ? 'Kept one' : 'Dismissed')
      : null;
    return h('button', { class: `cell duplicate-group${open?.key === g.key ? ' selected' : ''}`, dataset: { key: g.key },
      title: countText(g.photos.length, 'photo', 'photos') },
    h('span', { class: 'thumbs' }, g.photos.slice(0, cellThumbs).map((id) =>
      thumbnail(id)),
    more > 0 ? h('span', { class: 'more' }, `+${more}`) : null),
    h('span', { class: 'caption' }, `${countText(g.photos.length, 'photo', 'photos')} · distance up to ${distanceText(g.span)}`),
    decision);
  }

  function renderTabs(): void {
    const all = groups ?? [];
    const reviewed = all.filter((g) => g.review !== undefined).length;
    unreviewedTab.textContent = `Unreviewed (${all.length - reviewed})`;
    reviewedTab.textContent = `Reviewed (${reviewed})`;
    for (const tab of [unreviewedTab, reviewedTab]) {
      const current = tab.dataset.listing === listing;
      tab.classList.toggle('current', current);
      tab.setAttribute('aria-pressed', String(current));
    }
    tabs.hidden = groups === null || all.length === 0;
  }

  function showListing(next: Listing): void {
    listing = next;
    renderTabs();
    void list.load(0);
  }

  // After a decision the group moves between the listings; the page shown
  // stays, or the last one when it emptied.
  function relist(): void {
    renderTabs();
    const total = shownGroups().length;
    const offset = list.offset >= total && total > 0 ? Math.floor((total - 1) / groupsPerPage) * groupsPerPage : list.offset;
    void list.load(offset);
  }

  const beginScan = scope.latest();
  async function scan(): Promise<void> {
    const { signal, current } = beginScan();
    clearNotices();
    setDisabled([scanButton], true);
    status.textContent = 'Scanning…';
    try {
      const asked = threshold;
      const found = (await command('Duplicates', [{ ...filter }, asked], signal)) ?? [];
      if (!current()) return;
      groups = found;
      scannedAt = asked;
      status.textContent = found.length === 0 ? 'No duplicate groups found.' : `${countText(found.length, 'group', 'groups')} found.`;
      // The open group stays open when the new scan found exactly it again.
      const again = open ? found.find((g) => g.key === open?.key) : undefined;
      if (again) openGroup(again);
      else closeGroup();
      renderTabs();
      void list.load(0);
    } catch (err) {
      if (!current() || isAbort(err)) return;
      status.textContent = groups === null ? 'Scan to find photos that look the same.' : status.textContent;
      showError(errorText(err));
    } finally {
      if (current()) setDisabled([scanButton], false);
    }
  }

  // The open group: its members, the two compared side by side, and the
  // decision with keep, dismiss and undo.
  const review = h('section', { class: 'card duplicate-review', id: 'duplicate-review', hidden: true,
    'aria-label': 'Duplicate group' });
  const beginCompare = scope.latest();

  function closeGroup(): void {
    open = null;
    review.hidden = true;
    clear(review);
  }

  // Closed by the user: the group's tile has the focus again.
  function closeByUser(): void {
    const key = open?.key;
    closeGroup();
    for (const cell of list.element.querySelectorAll('.duplicate-group.selected')) cell.classList.remove('selected');
    if (key) list.element.querySelector<HTMLElement>(`.duplicate-group[data-key="${CSS.escape(key)}"]`)?.focus();
  }
  review.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    closeByUser();
  });

  function openGroup(g: DuplicateGroup): void {
    const same = open?.key === g.key;
    open = g;
    if (!same) pair = [0, 1];
    for (const cell of list.element.querySelectorAll<HTMLElement>('.duplicate-group')) {
      cell.classList.toggle('selected', cell.dataset.key === g.key);
    }
    renderReview();
    // The comparison is drawn above the grid: the focus goes to it, so
    // its buttons come next on the keyboard.
    if (!same) {
      review.scrollIntoView({ block: 'nearest' });
      document.getElementById('duplicate-review-title')?.focus();
    }
    void compare();
  }

  const comparison = h('div', { class: 'compare' });

  // A member by its name once the service has sent it, else by its place
  // in the group: an ID says nothing to the user.
  function memberName(g: DuplicateGroup, i: number): string {
    return known.get(g.photos[i])?.name ?? `photo ${i + 1} of ${g.photos.length}`;
  }

  function renderReview(): void {
    keepingFocus(review, drawReview);
  }

  function drawReview(): void {
    const g = open;
    if (!g) return;
    clear(review);
    review.hidden = false;
    const members = h('div', { class: 'members', role: 'group', 'aria-label': 'Photos of the group' },
      g.photos.map((id, i) => h('button', {
        class: `member${pair.includes(i) ? ' compared' : ''}${g.review?.keeper === id ? ' keeper' : ''}`,
        title: pair.includes(i) ? `${memberName(g, i)} (compared)` : `Compare ${memberName(g, i)}`,
        dataset: { id },
        onclick: () => {
          if (pair.includes(i)) return;
          pair = [pair[1], i];
          renderReview();
          void compare();
        },
      }, thumbnail(id, memberName(g, i)))));
    const decision = g.review
      ? h('p', { class: 'decision-text' }, g.review.action === 'keep' && g.review.keeper
        ? `You chose to keep ${memberName(g, Math.max(0, g.photos.indexOf(g.review.keeper)))}.`
        : 'You dismissed this group: these are not duplicates.')
      : h('p', { class: 'hint' }, 'Keep the best photo, or dismiss the group if these are not duplicates.');
    const actions = h('div', { class: 'row review-actions' },
      g.review
        ? guard(h('button', { class: 'undo-decision', onclick: () => void undo(g) }, 'Undo decision'))
        : guard(h('button', { class: 'dismiss-group', onclick: () => void decide(g, 'dismiss', '') }, 'Not duplicates')),
      h('span', { class: 'spacer' }),
      h('button', { class: 'close-group', 'aria-label': 'Close the comparison', onclick: closeByUser }, 'Close'));
    append(review, [
      h('h2', { id: 'duplicate-review-title', tabindex: -1 }, `${countText(g.photos.length, 'photo', 'photos')}, distance up to ${distanceText(g.span)}`),
      g.span > scannedAt
        ? h('p', { class: 'summary warning group-span' }, `Each photo here lies within ${scannedAt} of another one, `
          + `but the two farthest apart are ${distanceText(g.span)} apart: not every photo of this group may be alike.`)
        : null,
      g.photos.length > 2 ? h('p', { class: 'hint' }, 'Choose a photo below to compare it.') : null,
      members, comparison, decision, actions]);
  }

  async function compare(): Promise<void> {
    const g = open;
    if (!g) return;
    const ids = [g.photos[pair[0]], g.photos[pair[1]]];
    const { signal, current } = beginCompare();
    comparison.setAttribute('aria-busy', 'true');
    try {
      const photos = (await command('ComparePhotos', [ids], signal)) ?? [];
      if (!current()) return;
      for (const c of photos) known.set(c.photo.id, c.photo);
      renderComparison(g, photos);
      renderReview(); // names are known now
    } catch (err) {
      if (!current() || isAbort(err)) return;
      clear(comparison);
      comparison.appendChild(h('p', { class: 'summary error compare-problem' }, errorText(err)));
    } finally {
      if (current()) comparison.removeAttribute('aria-busy');
    }
  }

  function renderComparison(g: DuplicateGroup, photos: ComparePhoto[]): void {
    clear(comparison);
    if (photos.length !== 2) return;
    const notes = advantages(photos);
    const facts = photos.map(photoFacts);
    photos.forEach((c, side) => {
      const p = c.photo;
      const kept = g.review?.action === 'keep' && g.review.keeper === p.id;
      comparison.appendChild(h('div', { class: `compare-side${kept ? ' kept' : ''}`, dataset: { id: p.id } },
        h('div', { class: 'compare-stage' },
          p.status === 'ready' ? h('img', { src: `/media/preview/${p.id}`, alt: p.name, title: 'Open the photo',
            onclick: () => showPhoto(p.id) })
                               : h('span', { class: 'problem' }, p.problem ?? p.status)),
        h('div', { class: 'compare-notes' }, notes[side].map((n) => h('span', { class: 'badge advantage' }, n)),
          kept ? h('span', { class: 'badge kept-badge' }, 'Kept') : null),
        h('dl', { class: 'photo-facts' }, facts[side].map(([k, v], row) => {
          const differs = facts[1 - side][row][1] !== v;
          return [h('dt', {}, k), h('dd', { class: differs ? 'differs' : '', title: v }, v)];
        })),
        g.review ? null : guard(h('button', { class: 'keep-photo', 'aria-label': `Keep this photo: ${p.name}`,
          onclick: () => {
            if (g.photos.length > confirmKeepAbove && !confirm(keepQuestion(g, p))) return;
            void decide(g, 'keep', p.id);
          } }, 'Keep this photo'))));
    });
  }

  function keepQuestion(g: DuplicateGroup, p: Photo): string {
    const others = g.photos.length - 1;
    return `Keep only “${p.name}” of these ${g.photos.length} photos? The other ${countText(others, 'photo is', 'photos are')} `
      + `marked as its duplicates; the two farthest apart are ${g.span.toFixed(3)} apart.`;
  }

  async function decide(g: DuplicateGroup, action: 'keep' | 'dismiss', keeper: string): Promise<void> {
    const ok = await run('ReviewDuplicate', [g.key, g.photos, action, keeper]);
    if (ok === undefined) return;
    g.review = action === 'keep' ? { action, keeper } : { action };
    if (open?.key === g.key) openGroup(g);
    relist();
  }

  async function undo(g: DuplicateGroup): Promise<void> {
    const ok = await run('UndoDuplicate', [g.key]);
    if (ok === undefined) return;
    delete g.review;
    if (open?.key === g.key) openGroup(g);
    relist();
  }

  // New photos, removed photos or a new model change what is alike: a
  // refresh repeats a scan that was made.
  scope.own(onRefresh(async () => {
    await fillCategories();
    if (groups !== null) await scan();
  }));
  void fillCategories();
  renderTabs();
  void list.load(0);

  return h('div', { class: 'view-body duplicates' },
    h('div', { class: 'toolbar' },
      h('label', { class: 'field' }, 'Sensitivity', sensitivity),
      h('label', { class: 'field' }, 'Photos', category),
      scanButton, h('span', { class: 'spacer' }), tabs),
    status,
    review,
    list.element,
    h('div', { class: 'footer' }, list.pager));
}
