import { ServiceUnreachable } from '../service/bridge';
import { guard, run } from '../kit/busy';
import { choiceMenu } from '../kit/choice_menu';
import { command } from '../service/commands';
import { clear, h } from '../kit/dom';
import { jobProgress } from '../kit/job_progress';
import { jobs, onRefresh, runningJob } from '../service/jobs';
import { countText, distanceText, numberText, photosText, reviewStateLabels } from '../kit/labels';
import { errorText, showError } from '../kit/notices';
import { PagedList } from '../kit/paged_list';
import { picture } from '../kit/photo_cell';
import { lastAssignment } from './photo_suggestions';
import { remember, showPhoto } from '../kit/photo_dialog';
import type { Scope } from '../kit/scope';
import { emptyFilter, type Category, type Filter, type Page, type ReviewState, type TriageCard, type TriagePage } from '../service/types';
import './triage.css';

const pageSize = 24;
const states: ReviewState[] = ['unmatched', 'pending', 'manual', 'failed', 'unavailable'];

// Uncategorized: the review queue, 24 cards a page, each photo with its
// review state and the nearest categories to file it under.
export function triageView(scope: Scope): HTMLElement {
  return reviewQueue(scope, '');
}

// The review queue; with a run's ID, only the photos that run left unmatched.
export function reviewQueue(scope: Scope, runId: string): HTMLElement {
  const filter: Filter = { ...emptyFilter(), limit: pageSize, sort: 'best' };
  if (runId) {
    filter.runId = runId;
    filter.outcome = 'unmatched';
  }
  let state = '';
  // A photo the next load must show (one put back by Undo).
  let focus = '';
  let served = 0;
  let categories: Category[] = [];
  let libraryEmpty = false;

  const status = h('p', { class: 'hint', id: 'triage-count' });
  const stateBar = h('div', { class: 'triage-states', role: 'group', 'aria-label': 'Review state' });
  const scoringNote = h('p', { class: 'hint', id: 'triage-scoring', hidden: true },
    'Suggestions return when the current job ends.');
  const undoBar = h('div', { class: 'triage-undo', id: 'triage-undo', hidden: true });
  // Example images the suggestions were made without, named so they can be
  // replaced in Edit Rules.
  const skippedNote = h('p', { class: 'summary warning', id: 'triage-skipped', role: 'status', hidden: true });

  const fetchPage = (offset: number, signal: AbortSignal): Promise<TriagePage> => {
    const asked = focus;
    focus = '';
    return command('Triage', [{ ...filter, offset }, state, asked], signal);
  };

  const assign = async (card: TriageCard, categoryId: string, categoryName: string) => {
    if ((await run('AssignUncategorized', [card.photo.id, categoryId])) === undefined) {
      // The queue may be out of date (filed elsewhere meanwhile): show it as it is.
      void list.load();
      return;
    }
    // The queue reloads with every change of the last assignment.
    lastAssignment.set({ photoId: card.photo.id, photoName: card.photo.name, categoryName });
  };

  const cardCell = (card: TriageCard): HTMLElement => {
    const p = card.photo;
    const suggestions = card.suggestions ?? [];
    const stop = (e: Event) => e.stopPropagation();
    // The picture and name are the card's button: Enter, Space or a click
    // opens the photo; the rest of the card files it.
    const el = h('div', { class: `triage-card state-${card.state}`, dataset: { id: p.id, state: card.state } },
      h('button', { class: 'triage-open opens', 'aria-label': `Open ${p.name}` },
        h('span', { class: 'triage-thumb' }, picture(p)),
        h('span', { class: 'triage-name', id: `triage-name-${p.id}`, title: p.name }, p.name)),
      h('div', { class: 'triage-info', onclick: stop },
        h('span', { class: 'badge triage-state' }, reviewStateLabels[card.state] ?? card.state),
        card.problem ? h('span', { class: 'triage-problem', title: card.problem }, card.problem) : null,
        suggestions.length > 0
          ? h('ul', { class: 'triage-suggestions', 'aria-label': `Suggested categories for ${p.name}` },
              suggestions.map((s) =>
                h('li', {},
                  guard(h('button', { class: `suggestion${s.eligible ? ' eligible' : ''}`, dataset: { id: s.id },
                    title: `Distance ${distanceText(s.distance)}, limit ${s.cutoff}`,
                    'aria-describedby': `triage-name-${p.id}`,
                    onclick: () => void assign(card, s.id, s.name) },
                    h('span', { class: 'suggestion-name' }, s.name),
                    h('span', { class: 'suggestion-distance' }, distanceText(s.distance)))))))
          : null,
        categories.length > 0
          ? choiceMenu({ label: 'Other category…', name: `Other category for ${p.name}`, className: 'triage-choose',
              choices: categories, choose: (c) => void assign(card, c.id, c.name) })
          : null));
    return el;
  };

  const list: PagedList<TriageCard> = new PagedList<TriageCard>(scope, {
    limit: pageSize,
    className: 'triage-grid',
    load: async (offset, signal) => {
      const page = await fetchPage(offset, signal);
      // An empty queue of an empty library says so, as All Photos does.
      libraryEmpty = page.total === 0 && (await command('Browse', [{ ...emptyFilter(), limit: 1 }], signal)).total === 0;
      // A newer load has begun: leave the counts and the place to it.
      if (signal.aborted) throw new DOMException('superseded', 'AbortError');
      served = page.offset;
      renderStates(page);
      const skipped = page.skippedExamples ?? [];
      skippedNote.hidden = skipped.length === 0;
      skippedNote.textContent = skipped.length === 0 ? ''
        : `Replace in Edit Rules the example images that cannot be read: ${skipped.join('; ')}.`;
      return { items: page.cards ?? [], total: page.total };
    },
    cell: cardCell,
    open: (card) => showPhoto(card.photo.id, {
      ids: list.items.map((c) => c.photo.id), offset: list.offset, limit: pageSize, total: list.total,
      load: async (offset, signal): Promise<Page> => {
        const page = await command('Triage', [{ ...filter, offset }, state, ''], signal);
        return { photos: (page.cards ?? []).map((c) => c.photo), total: page.total };
      },
    }),
    empty: () => filter.name !== ''
      ? h('div', { class: 'empty nothing-matches' }, h('p', {}, `No uncategorized photos match “${filter.name}”.`))
      : h('div', { class: 'empty' }, h('p', {}, state ? `No photos in “${reviewStateLabels[state] ?? state}”.`
                                                      : runId ? 'No unmatched photos left in this run.'
                                                      : libraryEmpty ? 'No photos yet.' : 'Every photo has a category.')),
    shown: (page, offset) => {
      remember(page.items.map((c) => c.photo));
      // The service moved the page (to the focus photo, or back from past
      // the end): show it where it really starts.
      if (served !== offset) {
        void list.load(served);
        return;
      }
      status.textContent = runId ? `${countText(page.total, 'unmatched photo', 'unmatched photos')} to review`
                                 : `${photosText(page.total)} to review`;
      scoringNote.hidden = !runningJob();
    },
    failed: (err) => {
      if (!(err instanceof ServiceUnreachable)) showError(errorText(err));
    },
  });

  function renderStates(page: TriagePage): void {
    clear(stateBar);
    const all = states.reduce((n, s) => n + (page.counts[s] ?? 0), 0);
    const chip = (value: string, label: string, count: number) =>
      h('button', { class: `state-chip${value === state ? ' current' : ''}`, dataset: { state: value || 'all' },
        'aria-pressed': String(value === state), onclick: () => {
          if (state === value) return;
          state = value;
          void list.load(0);
        } }, `${label} (${numberText(count)})`);
    stateBar.append(chip('', 'All', all));
    for (const s of states) {
      const n = page.counts[s] ?? 0;
      if (n > 0 || s === state) stateBar.append(chip(s, reviewStateLabels[s], n));
    }
  }

  const renderUndo = () => {
    const last = lastAssignment.get();
    clear(undoBar);
    undoBar.hidden = !last;
    if (!last) return;
    undoBar.append(
      h('span', { class: 'text' }, last.categoryName ? `Filed ${last.photoName} in ${last.categoryName}.`
                                                      : `Took ${last.photoName} out of its category.`),
      guard(h('button', { id: 'triage-undo-button', onclick: async () => {
        if ((await run('UndoTriageAssignment', [last.photoId])) === undefined) return;
        focus = last.photoId;
        if (lastAssignment.get() === last) lastAssignment.set(null);
        else void list.load();
      } }, 'Undo')));
  };
  // Photos filed or put back anywhere (the photo dialog too) leave or join
  // the queue.
  scope.watch(lastAssignment, () => {
    renderUndo();
    void list.load();
  });

  const loadCategories = async () => {
    try {
      categories = (await command('Categories', [], scope.signal)) ?? [];
    } catch {
      categories = [];
    }
  };
  scope.own(onRefresh(async () => {
    await loadCategories();
    await list.load();
  }));
  // Scoring waits while a job runs; the refresh at its end brings the
  // suggestions back.
  scope.watch(jobs, () => {
    scoringNote.hidden = !runningJob();
  });

  const name = h('input', { type: 'search', placeholder: 'Filter by name', id: 'triage-name', 'aria-label': 'Filter by name' });
  name.addEventListener('input', scope.debounce(() => {
    filter.name = name.value.trim();
    void list.load(0);
  }, 250));
  const sort = h('select', { id: 'triage-sort', 'aria-label': 'Sort', title: 'Sort order' },
    h('option', { value: 'best' }, 'Best match first'),
    h('option', { value: 'recent' }, 'Latest imported first'),
    h('option', { value: 'name' }, 'Name'));
  sort.addEventListener('change', () => {
    filter.sort = sort.value;
    void list.load(0);
  });

  void loadCategories().then(() => list.load(0));
  renderUndo();
  return h('div', { class: 'view-body triage' },
    h('div', { class: 'toolbar' }, name, sort, h('span', { class: 'spacer' }), stateBar),
    jobProgress(scope),
    scoringNote,
    skippedNote,
    undoBar,
    list.element,
    h('div', { class: 'footer' }, status, list.pager));
}
