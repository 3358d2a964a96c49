import { isAbort } from '../service/bridge';
import { guard, run } from '../kit/busy';
import { command } from '../service/commands';
import { dialogSections } from '../kit/dialog_sections';
import { clear, h } from '../kit/dom';
import { distanceText } from '../kit/labels';
import { errorText } from '../kit/notices';
import { reloadOpenPhoto } from '../kit/photo_dialog';
import type { Scope } from '../kit/scope';
import { Store } from '../kit/store';
import type { Match, Photo } from '../service/types';
import './triage.css';

// The service keeps one manual assignment to undo, whichever screen made
// it; this is the page's note of it, so every Undo says what it undoes.
export interface Assignment {
  photoId: string;
  photoName: string;
  categoryName: string;
}
export const lastAssignment = new Store<Assignment | null>(null);

// Asked for once, the dialog keeps showing suggestions for every photo it
// moves to, until hidden again.
let wanted = false;

function suggestionsSection(photo: Photo, _detail: unknown, scope: Scope): HTMLElement | null {
  const body = h('div', { class: 'suggestion-body' });
  const undoArea = h('div', { class: 'suggestion-undo' });
  // An empty category takes the photo out of its category; the review
  // queue then shows it as left without one by the user.
  const takeOut = photo.category ? guard(h('button', { class: 'take-out', onclick: async () => {
    if ((await run('Assign', [photo.id, ''])) === undefined) return;
    lastAssignment.set({ photoId: photo.id, photoName: photo.name, categoryName: '' });
    reloadOpenPhoto();
  } }, 'Take out of its category')) : null;
  const el = h('section', { class: 'photo-suggestions', tabindex: -1, 'aria-label': 'Suggested categories' },
    h('h3', {}, 'Suggested categories'), body, takeOut, undoArea);
  // The category the photo is in as far as this dialog knows.
  let category = photo.categoryName;

  const renderUndo = () => {
    clear(undoArea);
    const last = lastAssignment.get();
    if (!last) return;
    const here = last.photoId === photo.id;
    const what = here
      ? (last.categoryName ? `Filed in ${last.categoryName}.` : 'Taken out of its category.')
      : (last.categoryName ? `Last filed: ${last.photoName} in ${last.categoryName}.` : `Last taken out: ${last.photoName}.`);
    undoArea.append(
      h('p', { class: 'hint' }, what),
      guard(h('button', { class: 'undo-assign', onclick: async () => {
        if ((await run('Undo', [])) === undefined) return;
        if (lastAssignment.get() === last) lastAssignment.set(null);
        if (here) reloadOpenPhoto();
      } }, 'Undo')));
  };
  scope.watch(lastAssignment, renderUndo);

  const current = h('p', { class: 'hint suggestion-current' });
  const renderCurrent = () => {
    current.textContent = category ? `In ${category}.` : 'Not in a category.';
  };

  const assign = async (m: Match) => {
    if ((await run('Assign', [photo.id, m.id])) === undefined) return;
    category = m.name;
    lastAssignment.set({ photoId: photo.id, photoName: photo.name, categoryName: m.name });
    renderCurrent();
    reloadOpenPhoto();
  };

  // The button that asked is replaced by the list: the focus follows to
  // the list's first choice (or to the section while it loads).
  const load = async () => {
    const asked = body.contains(document.activeElement);
    clear(body);
    body.append(h('p', { class: 'hint' }, 'Looking for the nearest categories…'));
    if (asked) el.focus();
    const settle = () => {
      if (document.activeElement !== el) return;
      (body.querySelector<HTMLElement>('button.assign:not(:disabled)') ?? body.querySelector<HTMLElement>('button'))?.focus();
    };
    let matches: Match[];
    try {
      matches = (await command('Suggestions', [photo.id], scope.signal)) ?? [];
    } catch (err) {
      if (isAbort(err) || scope.disposed) return;
      clear(body);
      body.append(h('p', { class: 'hint suggestion-error' }, errorText(err)));
      return;
    }
    if (scope.disposed) return;
    clear(body);
    if (matches.length === 0) {
      body.append(h('p', { class: 'hint' }, 'No suggestions: install a model and add categories first.'));
      return;
    }
    renderCurrent();
    body.append(current, h('ul', { class: 'suggestion-list' }, matches.map((m) =>
      h('li', { dataset: { id: m.id } },
        h('span', { class: 'suggestion-name' }, m.name),
        h('span', { class: 'suggestion-distance', title: 'Distance: lower is nearer' }, distanceText(m.distance)),
        guard(h('button', { class: 'assign', 'aria-label': `Assign to ${m.name}`, onclick: () => void assign(m) },
          'Assign'))))),
    h('button', { class: 'hide-suggestions', onclick: () => {
      wanted = false;
      ask();
    } }, 'Hide suggestions'));
    settle();
  };

  const ask = () => {
    const focused = body.contains(document.activeElement);
    clear(body);
    const show = h('button', { class: 'show-suggestions', onclick: () => {
      wanted = true;
      void load();
    } }, 'Suggest categories');
    body.append(show);
    if (focused) show.focus();
  };

  // A file that could not be read has no embedding, and indexing again
  // would not give it one.
  if (photo.status === 'unreadable') body.append(h('p', { class: 'hint' }, 'Nothing to suggest: this file could not be read.'));
  else if (wanted) void load();
  else ask();
  renderUndo();
  return el;
}

dialogSections.push(suggestionsSection);
