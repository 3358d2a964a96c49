import { ServiceUnreachable } from '../service/bridge';
import { guard, run } from '../kit/busy';
import { command } from '../service/commands';
import { clear, h } from '../kit/dom';
import { jobProgress } from '../kit/job_progress';
import { jobs, onRefresh, refresh, runningJob } from '../service/jobs';
import { countText, numberText, photosText, tagSourceLabel, tagSourceLabels } from '../kit/labels';
import { photoCell } from '../kit/photo_cell';
import { clearNotices, errorText, showError, showInfo } from '../kit/notices';
import './ocr_text';
import { PagedList } from '../kit/paged_list';
import { remember, showPhoto } from '../kit/photo_dialog';
import * as prefs from '../kit/prefs';
import { sidecarsCard } from './sidecars_card';
import type { Scope } from '../kit/scope';
import { emptyFilter, type Photo, type PinnedDetectors, type TagOptions, type TagSource, type TagSummary, type TagSupport } from '../service/types';
import './tags.css';

// While tagging runs the summary is reloaded at most this often, so tags
// appear as photos are done.
const liveReloadMs = 2000;

const sources: TagSource[] = ['classification', 'animal', 'face', 'text'];

// What each provider gives, and what the user can do when it is missing.
const providers: Record<TagSource, { ready: string; missing: string }> = {
  classification: {
    ready: 'Scene labels such as “beach” or “document” come from the active semantic model.',
    missing: 'Scene labels need a semantic model: install or choose one under Settings › Local models.',
  },
  animal: {
    ready: 'Cats and dogs are found by the NanoDet detector.',
    missing: 'Cats and dogs need the NanoDet detector: the supported nanodet.onnx file is not installed beside the ' +
      'ONNX Runtime library.',
  },
  face: {
    ready: 'Faces are found by the YuNet detector.',
    missing: 'Faces need the YuNet detector: the supported yunet.onnx file is not installed beside the ONNX Runtime ' +
      'library.',
  },
  text: {
    ready: 'Text in photos is read by Tesseract OCR and can be searched.',
    missing: 'Reading text needs Tesseract OCR: install the tesseract program (package tesseract-ocr, with its ' +
      'English data); Vellora finds it the next time this view opens.',
  },
};

// What a build that pins no detector of a kind says instead: no file can
// make it work.
const unpinned: Record<keyof PinnedDetectors, string> = {
  animal: 'This build has no pinned animal detector, so cats and dogs cannot be found: any nanodet.onnx file is refused.',
  face: 'This build has no pinned face detector, so faces cannot be found: any yunet.onnx file is refused.',
};
const detectorKinds = Object.keys(unpinned) as (keyof PinnedDetectors)[];

// What tagging finds, in words, from the providers that are there.
const findings: Record<TagSource, string> = {
  classification: 'scene labels', animal: 'cats and dogs', face: 'faces', text: 'text',
};
function findText(available: TagSource[]): string {
  const words = available.map((s) => findings[s]);
  if (words.length === 0) return 'Tagging needs a tag provider: see Tag providers above.';
  const list = words.length === 1 ? words[0] : `${words.slice(0, -1).join(', ')} and ${words[words.length - 1]}`;
  return `Tag the library to find ${list}.`;
}

function supportCard(scope: Scope, onAvailable: (available: TagSource[]) => void):
  { element: HTMLElement; load: () => Promise<void> } {
  const list = h('ul', { class: 'list provider-list', id: 'tag-support' });
  const none = h('p', { class: 'hint none-available', hidden: true },
    'No tag provider is available yet: tagging needs at least one of these.');
  const begin = scope.latest();
  const render = (support: TagSupport, pinned: PinnedDetectors) => {
    clear(list);
    for (const source of sources) {
      const available = support[source] === true;
      const lacking = detectorKinds.find((k) => k === source && !pinned[k]);
      const text = available ? providers[source].ready : lacking ? unpinned[lacking] : providers[source].missing;
      list.appendChild(h('li', { class: available ? 'available' : 'unavailable', dataset: { source } },
        h('span', { class: 'item-text' },
          h('span', { class: 'provider-name' }, tagSourceLabel(source)),
          h('span', { class: 'hint provider-text' }, text)),
        h('span', { class: `badge ${available ? 'ready-badge' : 'absent-badge'}` },
          available ? 'Available' : lacking ? 'Not in this build' : 'Not available')));
    }
    none.hidden = sources.some((s) => support[s] === true);
    onAvailable(sources.filter((s) => support[s] === true));
  };
  const load = async () => {
    const { signal, current } = begin();
    try {
      const [support, pinned] = await Promise.all([command('TagSupport', [], signal), command('DetectorPins', [], signal)]);
      if (current()) render(support, pinned);
    } catch (err) {
      if (current() && !(err instanceof ServiceUnreachable)) showError(errorText(err));
    }
  };
  return { element: h('section', { class: 'card', id: 'tag-providers' }, h('h2', {}, 'Tag providers'), list, none), load };
}

const thresholds: { key: keyof Omit<TagOptions, 'maxLabels' | 'auto'>; label: string }[] = [
  { key: 'classification', label: 'Scene labels: least similarity' },
  { key: 'animal', label: 'Cats and dogs: least detector score' },
  { key: 'face', label: 'Faces: least detector score' },
  { key: 'text', label: 'Text: least word confidence' },
];

function optionsCard(scope: Scope): { element: HTMLElement; load: () => Promise<void> } {
  const inputs = Object.fromEntries(thresholds.map(({ key }) => [key, h('input', {
    type: 'number', min: '0.05', max: '1', step: '0.01', id: `tag-option-${key}`,
  })])) as Record<(typeof thresholds)[number]['key'], HTMLInputElement>;
  const rows = Object.fromEntries(thresholds.map(({ key, label }) => [key,
    h('label', { class: 'row', id: `tag-option-row-${key}` }, h('span', { class: 'option-label' }, label), inputs[key])]),
  ) as Record<(typeof thresholds)[number]['key'], HTMLLabelElement>;
  const maxLabels = h('input', { type: 'number', min: '1', max: '30', step: '1', id: 'tag-option-max-labels' });
  const auto = h('input', { type: 'checkbox', id: 'tag-option-auto' });
  // Options the user is editing are not replaced by a refresh.
  let edited = false;
  const fields = [...Object.values(inputs), maxLabels, auto];
  for (const f of fields) f.addEventListener('input', () => (edited = true));

  const show = (o: TagOptions) => {
    for (const { key } of thresholds) inputs[key].value = String(o[key]);
    maxLabels.value = String(o.maxLabels);
    auto.checked = o.auto;
    edited = false;
  };
  const begin = scope.latest();
  const load = async () => {
    if (edited) return;
    const { signal, current } = begin();
    try {
      const [options, pinned] = await Promise.all([command('TagOptions', [], signal), command('DetectorPins', [], signal)]);
      // A threshold of a detector this build cannot run has nothing to set.
      for (const kind of detectorKinds) {
        if (current()) rows[kind].hidden = !pinned[kind];
      }
      if (current() && !edited) show(options);
    } catch (err) {
      if (current() && !(err instanceof ServiceUnreachable)) showError(errorText(err));
    }
  };
  // The service checks the values and says what is wrong; an empty field
  // is sent as 0 so that it is refused with the service's own message. A
  // label count that is not whole would reach it as a type error about an
  // argument, so it is refused here with the field's name.
  const save = h('button', { id: 'save-tag-options', onclick: async () => {
    const options: TagOptions = {
      classification: Number(inputs.classification.value),
      animal: Number(inputs.animal.value),
      face: Number(inputs.face.value),
      text: Number(inputs.text.value),
      maxLabels: Number(maxLabels.value),
      auto: auto.checked,
    };
    if (!Number.isSafeInteger(options.maxLabels)) {
      clearNotices();
      showError('Scene labels per photo: choose 1 to 30 scene labels, a whole number');
      maxLabels.focus();
      return;
    }
    save.disabled = true;
    const saved = await run('SaveTagOptions', [options]);
    save.disabled = false;
    if (saved === undefined) return;
    edited = false;
    showInfo('Tag options saved. They apply from the next tagging or import.');
  } }, 'Save options');

  const element = h('section', { class: 'card', id: 'tag-options' },
    h('h2', {}, 'Tag options'),
    h('p', { class: 'hint' }, 'Thresholds from 0.05 to 1: higher keeps only surer tags. Changed options tag every ' +
      'photo again on the next tagging.'),
    h('div', { class: 'tag-option-grid' },
      thresholds.map(({ key }) => rows[key]),
      h('label', { class: 'row' }, h('span', { class: 'option-label' }, 'Scene labels per photo (1 to 30)'), maxLabels)),
    h('label', { class: 'row' }, auto, 'Tag new photos while importing them'),
    save);
  return { element, load };
}

function tagRow(t: TagSummary): HTMLElement {
  const percent = Math.round(t.confidence * 100);
  return h('button', { class: 'tag-row', title: `Show the photos tagged “${t.name}”`,
    dataset: { name: t.name, source: t.source } },
    h('span', { class: 'tag-name' }, t.name),
    h('span', { class: 'tag-source' }, tagSourceLabel(t.source)),
    h('span', { class: 'tag-count' }, photosText(t.count)),
    h('span', { class: 'tag-confidence', title: 'Average confidence' },
      h('span', { class: 'confidence-bar' }, h('span', { style: `width: ${percent}%` })), `${percent}%`));
}

// The photos that carry one tag name (of any source: the photo filter
// matches tags by name).
function photosCard(scope: Scope): { element: HTMLElement; show: (name: string) => void; reload: () => void } {
  const filter = emptyFilter();
  const gallery = prefs.gallery();
  const heading = h('h2', {});
  const count = h('p', { class: 'hint', id: 'tag-photos-count' });
  const list = new PagedList<Photo>(scope, {
    limit: filter.limit,
    load: async (offset, signal) => {
      const page = await command('Browse', [{ ...filter, offset }], signal);
      return { items: page.photos ?? [], total: page.total };
    },
    cell: (p) => photoCell(p, gallery),
    open: (p) => showPhoto(p.id, { ids: list.items.map((x) => x.id), offset: list.offset, limit: list.limit,
      total: list.total, load: (offset, signal) => command('Browse', [{ ...filter, offset }], signal) }),
    empty: () => h('div', { class: 'empty' }, h('p', {}, 'No photo carries this tag any more.')),
    shown: (page) => {
      remember(page.items);
      count.textContent = photosText(page.total);
    },
    failed: (err) => {
      if (!(err instanceof ServiceUnreachable)) showError(errorText(err));
    },
  });
  const element = h('section', { class: 'card tag-photos', id: 'tag-photos', hidden: true },
    h('div', { class: 'toolbar' }, heading, h('span', { class: 'spacer' }),
      h('button', { class: 'close-tag-photos', onclick: () => (element.hidden = true) }, 'Close')),
    list.element,
    h('div', { class: 'footer' }, count, list.pager));
  element.style.setProperty('--thumb', `${gallery.thumb}px`);
  return {
    element,
    show: (name) => {
      filter.tags = [name];
      heading.textContent = `Photos tagged “${name}”`;
      element.hidden = false;
      // The grid opens below the summary: bring it into view once it is filled.
      void list.load(0).then(() => element.scrollIntoView({ block: 'start' }));
    },
    reload: () => {
      if (!element.hidden) void list.load();
    },
  };
}

// Tags & OCR: which providers are there, the tag options, tagging the
// library, and the tags found, each opening the photos that carry it.
export function tagsView(scope: Scope): HTMLElement {
  // The empty list names only what this system's providers can find.
  const findHint = h('p', { class: 'hint tag-find-hint' }, findText(sources));
  const support = supportCard(scope, (available) => {
    findHint.textContent = findText(available);
  });
  const options = optionsCard(scope);
  const sidecars = sidecarsCard(scope);
  const photos = photosCard(scope);

  let all: TagSummary[] = [];
  let loaded = false;
  const sourceChoice = h('select', { id: 'tag-source', 'aria-label': 'Source' });
  const perPage = h('select', { id: 'tags-per-page', 'aria-label': 'Tags per page' },
    prefs.tagsPerPageChoices.map((n) => h('option', { value: String(n) }, `${n} per page`)));
  perPage.value = String(prefs.tagsPerPage());
  const count = h('p', { class: 'hint', id: 'tag-count' });
  const listHost = h('div', { class: 'tag-list-host' });
  const pagerHost = h('div', { class: 'tag-pager-host' });

  const visible = () => (sourceChoice.value === '' ? all : all.filter((t) => t.source === sourceChoice.value));

  const makeList = (limit: number) => new PagedList<TagSummary>(scope, {
    limit,
    load: async (offset) => {
      const items = visible();
      return { items: items.slice(offset, offset + limit), total: items.length };
    },
    cell: tagRow,
    open: (t) => photos.show(t.name),
    empty: () => all.length === 0
      ? h('div', { class: 'empty' }, h('p', {}, loaded ? 'No tags yet.' : 'Loading tags…'),
          findHint)
      : h('div', { class: 'empty' }, h('p', {}, 'No tags from this source.')),
    shown: (page) => {
      count.textContent = countText(page.total, 'tag', 'tags');
    },
    className: 'tag-list',
  });
  let list = makeList(prefs.tagsPerPage());
  const mountList = () => {
    clear(listHost);
    clear(pagerHost);
    listHost.appendChild(list.element);
    pagerHost.appendChild(list.pager);
  };
  mountList();

  // The page in view stays unless the list shrank below it.
  const show = (offset = list.offset) => {
    const total = visible().length;
    const last = Math.max(0, Math.floor((total - 1) / list.limit) * list.limit);
    return list.load(Math.min(offset, last));
  };

  const renderSources = () => {
    const chosen = sourceChoice.value;
    clear(sourceChoice);
    sourceChoice.appendChild(h('option', { value: '' }, `All sources (${numberText(all.length)})`));
    const present = new Set(all.map((t) => t.source));
    const order = [...Object.keys(tagSourceLabels), ...[...present].filter((s) => !(s in tagSourceLabels)).sort()];
    for (const s of order) {
      if (!present.has(s)) continue;
      const n = all.filter((t) => t.source === s).length;
      sourceChoice.appendChild(h('option', { value: s }, `${tagSourceLabel(s)} (${n})`));
    }
    sourceChoice.value = present.has(chosen) ? chosen : '';
  };

  const beginSummary = scope.latest();
  let lastLoad = 0;
  const loadSummary = async () => {
    lastLoad = performance.now();
    const { signal, current } = beginSummary();
    try {
      const summary = (await command('TagSummary', [], signal)) ?? [];
      if (!current()) return;
      all = summary;
      loaded = true;
      renderSources();
      await show();
    } catch (err) {
      if (current() && !(err instanceof ServiceUnreachable)) showError(errorText(err));
    }
  };

  sourceChoice.addEventListener('change', () => void show(0));
  perPage.addEventListener('change', () => {
    const n = Number(perPage.value);
    prefs.setTagsPerPage(n);
    // Keep the first tag in view on its new page.
    const first = list.offset;
    list = makeList(prefs.tagsPerPage());
    mountList();
    void show(Math.floor(first / list.limit) * list.limit);
  });

  const loadAll = () => Promise.all([support.load(), options.load(), sidecars.load(), loadSummary()]).then(() => photos.reload());
  scope.own(onRefresh(loadAll));
  scope.watch(jobs, () => {
    const job = runningJob();
    if (job?.kind === 'tags' && performance.now() - lastLoad >= liveReloadMs) void loadSummary();
  });

  const tagNew = guard(h('button', { id: 'tag-library', title: 'Tag photos that are new or whose tags are out of date',
    onclick: () => void run('TagLibrary', [false]) }, 'Tag library'));
  const retag = guard(h('button', { id: 'retag-library', title: 'Tag every photo again with every provider',
    onclick: () => void run('TagLibrary', [true]) }, 'Re-tag all photos'));
  const clearTags = guard(h('button', { id: 'clear-tags', class: 'danger', onclick: async () => {
    if (!confirm('Clear every tag and all text read from photos? Photos and categories stay; tagging again finds ' +
      'them anew.')) return;
    const cleared = await run('ClearTags', []);
    if (cleared === undefined) return;
    photos.element.hidden = true;
    showInfo('All tags cleared.');
    await refresh().catch(() => undefined);
  } }, 'Clear tags…'));

  void loadAll();
  return h('div', { class: 'view-body tags' },
    h('div', { class: 'toolbar' }, tagNew, retag, h('span', { class: 'spacer' }), clearTags),
    jobProgress(scope, ['tags', 'sidecars']),
    support.element,
    h('section', { class: 'card tag-summary', id: 'tag-summary' },
      h('div', { class: 'toolbar' }, h('h2', {}, 'Tags in the library'), h('span', { class: 'spacer' }), sourceChoice,
        perPage),
      h('div', { class: 'tag-head', 'aria-hidden': 'true' },
        h('span', {}, 'Tag'), h('span', {}, 'Source'), h('span', {}, 'Photos'), h('span', {}, 'Average confidence')),
      listHost,
      h('div', { class: 'footer' }, count, pagerHost)),
    photos.element,
    options.element,
    sidecars.element);
}
