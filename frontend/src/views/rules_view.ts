import { isAbort } from '../service/bridge';
import { guard, run } from '../kit/busy';
import { command } from '../service/commands';
import { clear, h } from '../kit/dom';
import { jobProgress } from '../kit/job_progress';
import { onRefresh } from '../service/jobs';
import { countText, numberText, photosText } from '../kit/labels';
import { errorText, showError, showInfo } from '../kit/notices';
import type { Scope } from '../kit/scope';
import type { Category, Histogram } from '../service/types';
import './rules.css';

// What a new category starts with.
export const newCategoryLimits = { clip: 1.3, siglip: 1.369 } as const;

// The histogram covers distances 0 to 2 in bins of this width.
const binWidth = 0.05;
const previewDelayMs = 300;
const maxExamples = 10;

function blankCategory(): Category {
  return { id: '', name: '', query: '', clip: newCategoryLimits.clip, siglip: newCategoryLimits.siglip, count: 0,
    examples: [] };
}

// The model family whose limit applies: "siglip2", "clip", or empty without
// an active model.
async function activeFamily(signal: AbortSignal): Promise<string> {
  return (await command('Models', [], signal)).active;
}

// Draws the distances of the library's photos to the category being edited,
// with the limit of the active family as a line: bars left of it match.
function histogramChart(histogram: Histogram, limit: number): HTMLElement {
  const peak = Math.max(1, ...histogram.bins);
  const chart = h('div', { class: 'histogram-bars', role: 'img',
    'aria-label': `Distances of ${photosText(histogram.total)} to this category` });
  histogram.bins.forEach((n, i) => {
    const from = i * binWidth;
    const inside = from + binWidth <= limit;
    const bar = h('span', { class: `bar${inside ? ' inside' : ''}`, title: `${from.toFixed(2)}–${(from + binWidth).toFixed(2)}: ${photosText(n)}` });
    bar.style.height = `${n === 0 ? 0 : Math.max(2, (n / peak) * 100)}%`;
    chart.appendChild(bar);
  });
  if (limit > 0 && limit <= 2) {
    const line = h('span', { class: 'limit-line', title: `Limit ${limit}` });
    line.style.left = `${(limit / 2) * 100}%`;
    chart.appendChild(line);
  }
  return h('div', { class: 'histogram' }, chart,
    h('div', { class: 'histogram-axis' }, h('span', {}, '0'), h('span', {}, '0.5'), h('span', {}, '1'), h('span', {}, '1.5'),
      h('span', {}, '2')));
}

// Edit Rules: the ordered categories (drag to reorder), the editor with the
// distance histogram of the library, examples, and the definitions file.
export function rulesView(scope: Scope): HTMLElement {
  let categories: Category[] = [];
  let family = '';
  // The category in the editor as last saved (a blank one while new).
  let editing: Category = blankCategory();
  let dirty = false;

  const list = h('ol', { class: 'rules-list', id: 'rules-list', 'aria-label': 'Categories in the order they are tried' });
  const listCount = h('p', { class: 'hint', id: 'rules-count' });
  // Categories ticked in the list, removed together after one confirmation.
  const chosen = new Set<string>();
  const selectAll = h('input', { type: 'checkbox', id: 'rules-select-all', onchange: () => {
    for (const c of categories) {
      if (selectAll.checked) chosen.add(c.id);
      else chosen.delete(c.id);
    }
    for (const box of list.querySelectorAll<HTMLInputElement>('.rule-pick')) box.checked = selectAll.checked;
    renderChosen();
  } });
  const removeChosen = guard(h('button', { id: 'rules-delete-chosen', hidden: true, onclick: () => void deleteChosen() },
    'Delete selected…'));

  // No maxlength: a cut text would be saved without a word; the service
  // refuses a long one and says which limit it passed.
  const name = h('input', { type: 'text', id: 'rule-name', autocomplete: 'off' });
  const query = h('textarea', { id: 'rule-query', rows: 3 });
  const clip = h('input', { type: 'number', id: 'rule-clip', min: 0.001, max: 2, step: 0.001 });
  const siglip = h('input', { type: 'number', id: 'rule-siglip', min: 0.001, max: 2, step: 0.001 });
  const clipNote = h('span', { class: 'hint limit-note' });
  const siglipNote = h('span', { class: 'hint limit-note' });
  const title = h('h2', { id: 'rule-title' });
  const examples = h('ul', { class: 'list rule-examples', id: 'rule-examples' });
  const exampleHint = h('p', { class: 'hint' });
  const histogramArea = h('div', { class: 'rule-histogram', id: 'rule-histogram' });
  const histogramText = h('p', { class: 'hint', id: 'rule-histogram-summary' });

  const addExample = guard(h('button', { id: 'rule-add-example', onclick: async () => {
    if (!editing.id) return;
    if ((await run('AddExample', [editing.id])) === null) await reload();
  } }, 'Add example image…'));
  const save = guard(h('button', { id: 'rule-save', onclick: () => void saveEditor() }, 'Save'));
  const remove = guard(h('button', { id: 'rule-delete', onclick: () => void deleteEditing() }, 'Delete'));
  const revert = h('button', { id: 'rule-revert', onclick: () => {
    fill(editing);
    dirty = false;
    renderState();
    preview();
  } }, 'Discard changes');

  // The editor as the service would receive it.
  const draft = (): Category => ({
    ...editing,
    name: name.value,
    query: query.value,
    clip: Number.isFinite(clip.valueAsNumber) ? clip.valueAsNumber : 0,
    siglip: Number.isFinite(siglip.valueAsNumber) ? siglip.valueAsNumber : 0,
  });

  function fill(c: Category): void {
    name.value = c.name;
    query.value = c.query;
    clip.value = String(c.clip);
    siglip.value = String(c.siglip);
  }

  function renderState(): void {
    title.textContent = editing.id ? editing.name : 'New category';
    remove.hidden = !editing.id;
    revert.hidden = !dirty;
    const active = family === 'siglip2' ? 'siglip' : 'clip';
    clipNote.textContent = family && active === 'clip' ? 'used by the active model' : '';
    siglipNote.textContent = family && active === 'siglip' ? 'used by the active model' : '';
    for (const li of list.querySelectorAll<HTMLElement>('li')) li.classList.toggle('selected', li.dataset.id === editing.id);
    clear(examples);
    const shown = editing.examples ?? [];
    for (const ex of shown) {
      examples.appendChild(h('li', { dataset: { id: ex.id } },
        h('span', { class: 'item-text' }, ex.name),
        h('span', { class: 'actions' }, guard(h('button', { class: 'remove-example', onclick: async () => {
          if ((await run('RemoveExample', [ex.id])) === null) await reload();
        } }, 'Remove')))));
    }
    addExample.hidden = !editing.id || shown.length >= maxExamples;
    exampleHint.textContent = !editing.id ? 'Save the category to add example images.'
      : shown.length === 0 ? 'No examples. Images you add here pull the category towards photos like them.'
      : shown.length >= maxExamples ? `A category holds at most ${maxExamples} examples.` : '';
  }

  // The histogram answers the editor as it is now; a newer edit drops the
  // answer of an older one.
  const beginPreview = scope.latest();
  const runPreview = async () => {
    const { signal, current } = beginPreview();
    const c = draft();
    if (c.query.trim() === '') {
      clear(histogramArea);
      histogramText.textContent = 'Describe the category to see how the library’s photos lie around it.';
      return;
    }
    histogramArea.classList.add('stale');
    let histogram: Histogram;
    try {
      histogram = await command('MatchPreview', [c], signal);
    } catch (err) {
      if (!current() || isAbort(err)) return;
      histogramArea.classList.remove('stale');
      clear(histogramArea);
      histogramText.textContent = errorText(err);
      return;
    }
    if (!current()) return;
    histogramArea.classList.remove('stale');
    clear(histogramArea);
    const limit = family === 'siglip2' ? c.siglip : c.clip;
    histogramArea.appendChild(histogramChart(histogram, limit));
    histogramText.textContent = histogram.total === 0 ? 'No photos are indexed with the active model yet.'
      : `${photosText(histogram.included)} of ${numberText(histogram.total)} lie within the limit.`;
  };
  const preview = scope.debounce(() => void runPreview(), previewDelayMs);

  const edited = () => {
    dirty = true;
    renderState();
    preview();
  };
  for (const input of [name, query, clip, siglip]) input.addEventListener('input', edited);

  function open(c: Category): void {
    if (c.id && c.id === editing.id) return;
    if (dirty && !confirm(`Discard your changes to “${editing.id ? editing.name : 'the new category'}”?`)) return;
    editing = c;
    dirty = false;
    fill(c);
    renderState();
    preview();
  }

  async function saveEditor(): Promise<void> {
    const c = draft();
    const id = await run('SaveCategory', [c]);
    if (id === undefined) return;
    dirty = false;
    await reload(id);
  }

  async function deleteEditing(): Promise<void> {
    const c = editing;
    if (!c.id) return;
    const photos = c.count > 0 ? ` Its ${photosText(c.count)} become uncategorized.` : '';
    if (!confirm(`Delete the category “${c.name}”?${photos}`)) return;
    if ((await run('DeleteCategory', [c.id])) === undefined) return;
    dirty = false;
    editing = blankCategory();
    fill(editing);
    await reload();
  }

  function renderChosen(): void {
    for (const id of [...chosen]) {
      if (!categories.some((c) => c.id === id)) chosen.delete(id);
    }
    selectAll.checked = categories.length > 0 && chosen.size === categories.length;
    selectAll.indeterminate = chosen.size > 0 && chosen.size < categories.length;
    removeChosen.hidden = chosen.size === 0;
    removeChosen.textContent = chosen.size === 1 ? 'Delete 1 selected…' : `Delete ${chosen.size} selected…`;
  }

  // One confirmation names every category going; they are deleted one by
  // one, and the first refusal stops the rest.
  async function deleteChosen(): Promise<void> {
    const picked = categories.filter((c) => chosen.has(c.id));
    if (picked.length === 0) return;
    const photos = picked.reduce((n, c) => n + c.count, 0);
    const names = picked.map((c) => `“${c.name}”`).join(', ');
    const what = picked.length === 1 ? 'the category' : `${numberText(picked.length)} categories:`;
    if (!confirm(`Delete ${what} ${names}?${photos > 0 ? ` Their ${photosText(photos)} become uncategorized.` : ''}`)) return;
    for (const c of picked) {
      if ((await run('DeleteCategory', [c.id])) === undefined) break;
      chosen.delete(c.id);
      if (editing.id === c.id) {
        dirty = false;
        editing = blankCategory();
        fill(editing);
      }
    }
    await reload();
    (list.querySelector<HTMLElement>('li[data-id]') ?? addNew).focus();
  }

  // Drag and drop reorders; the service's order is shown again when it
  // refuses (a job running, the list changed meanwhile).
  let dragged: HTMLElement | null = null;
  let dropped = false;
  async function commitOrder(): Promise<void> {
    const ids = [...list.querySelectorAll<HTMLElement>('li')].map((li) => li.dataset.id ?? '');
    if (ids.join() === categories.map((c) => c.id).join()) return;
    await run('ReorderCategories', [ids]);
    await reload();
  }
  function moveBy(li: HTMLElement, step: -1 | 1): void {
    const target = step < 0 ? li.previousElementSibling : li.nextElementSibling?.nextElementSibling ?? null;
    if (step < 0 && !target) return;
    if (step > 0 && !li.nextElementSibling) return;
    list.insertBefore(li, target);
    li.focus();
    void commitOrder();
  }

  function renderList(): void {
    // Keyboard reordering goes on from the same row after the list is rebuilt.
    const active = document.activeElement;
    const focused = active instanceof HTMLElement && list.contains(active) ? active.dataset.id : undefined;
    clear(list);
    categories.forEach((c, i) => {
      const li = h('li', { draggable: 'true', tabindex: 0, dataset: { id: c.id }, 'aria-describedby': 'rules-order-help',
          title: 'Drag to change the order; Alt+Up and Alt+Down move it too' },
        h('span', { class: 'grip', 'aria-hidden': 'true' }, '⠿'),
        h('input', { type: 'checkbox', class: 'rule-pick', 'aria-label': `Select ${c.name}`, checked: chosen.has(c.id),
          onclick: (e: Event) => e.stopPropagation(),
          onchange: (e: Event) => {
            if ((e.target as HTMLInputElement).checked) chosen.add(c.id);
            else chosen.delete(c.id);
            renderChosen();
          } }),
        h('span', { class: 'position' }, String(i + 1)),
        h('span', { class: 'rule-name' }, c.name),
        h('span', { class: 'rule-count' }, numberText(c.count)));
      li.addEventListener('click', () => open(c));
      li.addEventListener('keydown', (e) => {
        if (e.target !== li) return; // keys of its checkbox
        if (e.key === 'Enter') open(c);
        else if (e.altKey && (e.key === 'ArrowUp' || e.key === 'ArrowDown')) {
          e.preventDefault();
          moveBy(li, e.key === 'ArrowUp' ? -1 : 1);
        }
      });
      li.addEventListener('dragstart', (e) => {
        dragged = li;
        li.classList.add('dragging');
        e.dataTransfer?.setData('text/plain', c.id);
        if (e.dataTransfer) e.dataTransfer.effectAllowed = 'move';
      });
      li.addEventListener('dragend', () => {
        li.classList.remove('dragging');
        dragged = null;
        // Dropped outside the list: put it back.
        if (!dropped) renderList();
        dropped = false;
      });
      li.addEventListener('dragover', (e) => {
        if (!dragged || dragged === li) return;
        e.preventDefault();
        const box = li.getBoundingClientRect();
        const after = e.clientY > box.top + box.height / 2;
        list.insertBefore(dragged, after ? li.nextSibling : li);
      });
      li.addEventListener('drop', (e) => {
        e.preventDefault();
        e.stopPropagation();
        dropped = true;
        void commitOrder();
      });
      list.appendChild(li);
    });
    if (focused) list.querySelector<HTMLElement>(`li[data-id="${CSS.escape(focused)}"]`)?.focus();
    listCount.textContent = countText(categories.length, 'category', 'categories');
    renderChosen();
    if (categories.length === 0) {
      list.appendChild(h('li', { class: 'hint empty-rules' }, 'No categories. Add one, or restore the defaults.'));
    }
  }
  list.addEventListener('dragover', (e) => {
    if (dragged) e.preventDefault();
  });
  list.addEventListener('drop', (e) => {
    if (!dragged) return;
    e.preventDefault();
    dropped = true;
    void commitOrder();
  });

  // Reloads the list; `select` opens that category, otherwise the editor
  // keeps what it shows (and an unsaved draft stays as typed).
  const beginList = scope.latest();
  async function reload(select?: string): Promise<void> {
    const { signal, current } = beginList();
    let next: Category[];
    try {
      const [list, fam] = await Promise.all([command('Categories', [], signal), activeFamily(signal)]);
      next = list ?? [];
      family = fam;
    } catch (err) {
      if (current() && !isAbort(err)) showError(errorText(err));
      return;
    }
    if (!current()) return;
    categories = next;
    renderList();
    const id = select ?? editing.id;
    const found = id ? categories.find((c) => c.id === id) : undefined;
    if (found) {
      // An unsaved draft stays in the fields as typed.
      editing = found;
      if (!dirty) fill(found);
    } else if (id) {
      // Deleted elsewhere (a reset, an import of a library): start afresh.
      editing = blankCategory();
      dirty = false;
      fill(editing);
    }
    renderState();
    preview();
  }
  scope.own(onRefresh(() => reload()));

  const importButton = guard(h('button', { id: 'rules-import', onclick: async () => {
    const n = await run('ImportCategories', [family === 'siglip2']);
    if (n === undefined) return;
    if (n > 0) showInfo(n === 1 ? 'Imported 1 category.' : `Imported ${n} categories.`);
    await reload();
  } }, 'Import…'));
  const exportButton = h('button', { id: 'rules-export', onclick: () => void run('ExportCategories', [family === 'siglip2']) },
    'Export…');
  const reset = guard(h('button', { id: 'rules-reset', onclick: async () => {
    if (!confirm('Restore the default categories? Every category you added or changed is replaced, and every photo, '
      + 'including those you filed yourself, becomes uncategorized.')) return;
    if ((await run('ResetCategories', [])) === undefined) return;
    dirty = false;
    editing = blankCategory();
    fill(editing);
    await reload();
  } }, 'Restore defaults'));
  // A new category starts at its name.
  const addNew = h('button', { id: 'rules-new', onclick: () => {
    open(blankCategory());
    if (!editing.id) name.focus();
  } }, 'New category');
  // Sorts the library again by the rules as they are now; photos filed by
  // hand keep their category.
  const apply = guard(h('button', { id: 'rules-apply', title: 'Sort every photo again by the current rules; '
    + 'photos you filed yourself stay where they are', onclick: () => void run('Reindex', []) }, 'Apply to library'));

  fill(editing);
  renderState();
  void reload();

  const field = (label: string, input: HTMLElement, note?: HTMLElement) =>
    h('label', { class: 'field' }, h('span', { class: 'field-label' }, label), input, note ?? null);
  return h('div', { class: 'view-body rules' },
    h('div', { class: 'toolbar' }, addNew, apply, h('span', { class: 'spacer' }), importButton, exportButton, reset),
    jobProgress(scope),
    h('div', { class: 'rules-layout' },
      h('section', { class: 'card rules-order' },
        h('h2', {}, 'Order'),
        h('p', { class: 'hint', id: 'rules-order-help' },
          'A photo goes to the category it matches most nearly; when two match equally, the one higher in the order wins. '
          + 'Drag a category to move it, or press Alt+↑ or Alt+↓ on it. Enter opens it in the editor.'),
        h('div', { class: 'row rules-choose' }, h('label', { class: 'row' }, selectAll, 'Select all'),
          h('span', { class: 'spacer' }), removeChosen),
        list, listCount),
      h('section', { class: 'card rule-editor', id: 'rule-editor' },
        title,
        field('Name', name),
        field('Description', query),
        h('p', { class: 'hint' }, 'Describe what the photos show; it is matched by meaning, not by words.'),
        h('div', { class: 'limits' },
          field('CLIP limit', clip, clipNote),
          field('SigLIP 2 limit', siglip, siglipNote)),
        h('p', { class: 'hint' }, 'The largest distance that still matches: lower is stricter.'),
        h('h3', {}, 'How the library’s photos lie'),
        histogramArea, histogramText,
        h('h3', {}, 'Examples'),
        examples, exampleHint, addExample,
        h('div', { class: 'row editor-actions' }, save, revert, h('span', { class: 'spacer' }), remove))));
}
