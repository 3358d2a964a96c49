import { ServiceUnreachable } from '../service/bridge';
import { busy, guard, run } from '../kit/busy';
import { command } from '../service/commands';
import { append, clear, h } from '../kit/dom';
import { answering, jobs, onRefresh, sources } from '../service/jobs';
import { countText, numberText, progressText, runStateLabels, timeText } from '../kit/labels';
import { photoCell } from '../kit/photo_cell';
import { errorText, showError } from '../kit/notices';
import { PagedList } from '../kit/paged_list';
import { remember, showPhoto } from '../kit/photo_dialog';
import * as prefs from '../kit/prefs';
import { Scope } from '../kit/scope';
import { Store } from '../kit/store';
import {
  emptyFilter, type CategorizePick, type CategorizeReport, type Filter, type Job, type Photo, type RunCounts,
  type RunCategory, type RunIssue, type RunPreview, type RunSummary,
} from '../service/types';
import { categorizeDropTarget } from '../kit/navigation';
import { reviewQueue } from './triage_view';
import './categorize.css';

// ---- The selection, kept while other views are shown: the service holds
// the staged picks until they are removed, the page remembers what else was
// chosen and the last preview.

// Staged sources of a categorization run (dropped or picked), oldest first.
export const stagedPicks = new Store<CategorizePick[]>([]);

// The service reports each path dropped on the run's drop area.
export function notePick(pick: CategorizePick | null): void {
  if (pick && typeof pick.id === 'string' && pick.id) stagedPicks.update((all) => [...all, pick]);
}

// Registered sources and albums chosen for the next run, in the order chosen.
const chosenSources = new Store<string[]>([]);
const chosenAlbums = new Store<string[]>([]);

// What a preview depends on besides the selection: the active pack and the
// category rules. The rules revision is the service's; the page sees the
// categories themselves, and any edit of one changes this text.
interface Basis {
  pack: string;
  rules: string;
}
const basis = new Store<Basis | null>(null);

// The last preview and the selection it was made for; shown, and startable,
// only while that selection, pack and rules are still the current ones.
const preview = new Store<{ plan: RunPreview; key: string } | null>(null);

function selectionKey(): string {
  const b = basis.get();
  return JSON.stringify([stagedPicks.get().map((p) => p.id), chosenSources.get(), chosenAlbums.get(), b?.pack ?? '',
    b?.rules ?? '']);
}

function discardStalePreview(): void {
  const p = preview.get();
  if (p && p.key !== selectionKey()) preview.set(null);
}
for (const store of [stagedPicks, chosenSources, chosenAlbums, basis] as Store<unknown>[]) {
  store.subscribe(discardStalePreview);
}

// Reads the active pack and the rules; a change discards the preview.
async function loadBasis(signal?: AbortSignal): Promise<void> {
  const [models, categories] = await Promise.all([command('Models', [], signal), command('Categories', [], signal)]);
  const rules = JSON.stringify((categories ?? []).map(({ count: _count, ...rest }) => rest));
  const next = { pack: models.pack, rules };
  const now = basis.get();
  if (!now || now.pack !== next.pack || now.rules !== next.rules) basis.set(next);
}

interface AlbumEntry {
  id: string;
  name: string;
  count: number;
}
const albums = new Store<AlbumEntry[]>([]);

async function loadAlbums(signal?: AbortSignal): Promise<void> {
  const list = (await command('Albums', [], signal)) ?? [];
  const entries = list.map((a) => ({ id: String(a.id), name: String(a.name), count: Number(a.count ?? 0) }));
  albums.set(entries);
  // An album deleted elsewhere can no longer be chosen.
  const known = new Set(entries.map((a) => a.id));
  const kept = chosenAlbums.get().filter((id) => known.has(id));
  if (kept.length !== chosenAlbums.get().length) chosenAlbums.set(kept);
}

function toggle(store: Store<string[]>, id: string, on: boolean): void {
  const now = store.get();
  if (on && !now.includes(id)) store.set([...now, id]);
  else if (!on && now.includes(id)) store.set(now.filter((x) => x !== id));
}

function pickText(p: CategorizePick): string {
  if (p.label) return p.label;
  const parts: string[] = [];
  if (p.folders > 0) parts.push(countText(p.folders, 'folder', 'folders'));
  if (p.files > 0) parts.push(countText(p.files, 'photo', 'photos'));
  return parts.join(' and ');
}

// A failure of a reload that the poll already reports is not repeated.
function reportFailure(err: unknown): void {
  if (!(err instanceof ServiceUnreachable)) showError(errorText(err));
}

// ---- Screens. The view shows one at a time: the selection with the run
// history, a run's report, a run's photos, or its unmatched photos.

type Screen =
  | { kind: 'runs' }
  | { kind: 'report'; runId: string }
  | { kind: 'photos'; runId: string; category: string; categoryName: string }
  | { kind: 'triage'; runId: string };

// Categorize: stage folders, photos, sources and albums, preview the run,
// run it and read its report.
export function categorizeView(scope: Scope): HTMLElement {
  const body = h('div', { class: 'view-body categorize' });
  let screenScope: Scope | null = null;
  const show = (screen: Screen) => {
    screenScope?.dispose();
    const own = new Scope();
    screenScope = own;
    clear(body);
    const el = screen.kind === 'runs' ? runsScreen(own, show)
      : screen.kind === 'report' ? reportScreen(own, show, screen.runId)
      : screen.kind === 'photos' ? photosScreen(own, show, screen.runId, screen.category, screen.categoryName)
      : triageScreen(own, show, screen.runId);
    body.appendChild(el);
    body.closest('main')?.scrollTo({ top: 0 });
  };
  scope.own(() => screenScope?.dispose());
  show({ kind: 'runs' });
  return body;
}

type Show = (screen: Screen) => void;

// ---- The selection, the preview and the history of runs.

function runsScreen(scope: Scope, show: Show): HTMLElement {
  const chooseFolder = h('button', { id: 'categorize-choose-folder', onclick: () => void choose('folder') },
    'Choose folder…');
  const choosePhotos = h('button', { id: 'categorize-choose-files', onclick: () => void choose('files') },
    'Choose photos…');
  async function choose(kind: 'folder' | 'files'): Promise<void> {
    const pick = await run('ChooseCategorizeSources', [kind]);
    if (pick) notePick(pick);
  }

  // The drop area lists what is staged; the window reports drops on it to
  // the service, which answers with a "categorize-pick" event.
  const pickList = h('ul', { class: 'list pick-list', id: 'categorize-picks' });
  const dropHint = h('p', { class: 'drop-hint' });
  const drop = h('div', { id: categorizeDropTarget, class: 'drop-zone run-drop', 'data-drop-target': true },
    pickList, dropHint);
  const renderPicks = () => {
    clear(pickList);
    const picks = stagedPicks.get();
    for (const p of picks) {
      pickList.appendChild(h('li', { dataset: { id: p.id } },
        h('span', { class: 'item-text' }, h('span', { class: 'path' }, pickText(p)),
          p.label ? h('span', { class: 'hint' }, p.folders > 0 ? 'folder' : 'photo') : null),
        h('span', { class: 'actions' },
          h('button', { class: 'remove-pick', onclick: () => void removePick(p.id) }, 'Remove'))));
    }
    pickList.hidden = picks.length === 0;
    dropHint.textContent = picks.length === 0
      ? 'Drop folders or photos here to stage them for a run, or choose them above.'
      : 'Drop more folders or photos here to add them.';
  };
  async function removePick(id: string): Promise<void> {
    stagedPicks.update((all) => all.filter((p) => p.id !== id));
    try {
      await command('RemoveCategorizePick', [id]);
    } catch (err) {
      reportFailure(err);
    }
  }
  scope.watch(stagedPicks, renderPicks);
  renderPicks();

  const sourceList = h('ul', { class: 'list choice-list', id: 'categorize-sources' });
  const renderSources = () => {
    clear(sourceList);
    const all = sources.get();
    // A forgotten source can no longer be chosen.
    const known = new Set(all.map((s) => s.id));
    const kept = chosenSources.get().filter((id) => known.has(id));
    if (kept.length !== chosenSources.get().length) chosenSources.set(kept);
    if (all.length === 0) sourceList.appendChild(h('li', { class: 'hint' }, 'No sources yet. Add a folder from All Photos.'));
    for (const s of all) {
      const box = h('input', { type: 'checkbox', checked: kept.includes(s.id),
        onchange: () => toggle(chosenSources, s.id, box.checked) });
      sourceList.appendChild(h('li', { class: s.available ? '' : 'unavailable', dataset: { id: s.id } },
        h('label', { class: 'choice' }, box, h('span', { class: 'path' }, s.path),
          h('span', { class: 'hint' }, s.individual ? 'single photo' : 'folder'))));
    }
  };
  scope.watch(sources, renderSources);
  renderSources();

  const albumList = h('ul', { class: 'list choice-list', id: 'categorize-albums' });
  const renderAlbums = () => {
    clear(albumList);
    const all = albums.get();
    if (all.length === 0) albumList.appendChild(h('li', { class: 'hint' }, 'No albums yet.'));
    for (const a of all) {
      const box = h('input', { type: 'checkbox', checked: chosenAlbums.get().includes(a.id),
        onchange: () => toggle(chosenAlbums, a.id, box.checked) });
      albumList.appendChild(h('li', { dataset: { id: a.id } },
        h('label', { class: 'choice' }, box, h('span', { class: 'path' }, a.name),
          h('span', { class: 'hint' }, countText(a.count, 'photo', 'photos')))));
    }
  };
  scope.watch(albums, renderAlbums);
  renderAlbums();

  // ---- Preview and start.
  const previewButton = h('button', { id: 'categorize-preview', onclick: () => void makePreview() }, 'Preview run');
  const previewing = h('p', { class: 'hint', hidden: true }, 'Reading the selection…');
  const plan = h('div', { id: 'categorize-plan', hidden: true });
  const begin = scope.latest();
  const nothingChosen = () =>
    stagedPicks.get().length === 0 && chosenSources.get().length === 0 && chosenAlbums.get().length === 0;
  const renderPreviewButton = () => {
    previewButton.disabled = nothingChosen();
  };
  async function makePreview(): Promise<void> {
    const { signal, current } = begin();
    preview.set(null);
    previewing.hidden = false;
    try {
      // The preview is made against the pack and rules as they are now.
      await loadBasis(signal);
      const key = selectionKey();
      const result = await run('PreviewCategorize',
        [stagedPicks.get().map((p) => p.id), chosenSources.get(), chosenAlbums.get()], signal);
      // A change of the selection while the preview ran makes it stale.
      if (result && current() && key === selectionKey()) preview.set({ plan: result, key });
    } catch (err) {
      if (current()) reportFailure(err);
    } finally {
      if (current()) previewing.hidden = true;
    }
  }

  const workers = h('select', { id: 'categorize-workers', 'aria-label': 'Preparation workers',
    title: 'How many photos are read and decoded at the same time',
    onchange: () => prefs.setPreparationWorkers(Number(workers.value)) },
  prefs.workerChoices.map((n) => h('option', { value: String(n) }, countText(n, 'worker', 'workers'))));
  workers.value = String(prefs.preparationWorkers());
  const start = guard(h('button', { id: 'categorize-start', class: 'primary', onclick: () => void startRun() },
    'Start categorization'));
  async function startRun(): Promise<void> {
    const p = preview.get();
    if (!p) return;
    const job = await run('StartCategorize', [p.plan.id, Number(workers.value)]);
    if (!job) return;
    // The service has used the plan; another run needs a new preview.
    preview.set(null);
    show({ kind: 'report', runId: job.id });
  }

  const renderPlan = () => {
    clear(plan);
    const p = preview.get()?.plan;
    plan.hidden = !p;
    plan.dataset.id = p?.id ?? '';
    if (!p) return;
    const warnings = p.warnings ?? [];
    const names = p.filenames ?? [];
    append(plan, [
      h('dl', { class: 'plan-counts' },
        h('dt', {}, 'Photos'), h('dd', { dataset: { count: 'total' } }, numberText(p.total)),
        h('dt', {}, 'Already indexed'), h('dd', { dataset: { count: 'indexed' } }, numberText(p.indexed)),
        h('dt', {}, 'Unavailable'), h('dd', { dataset: { count: 'unavailable' } }, numberText(p.unavailable)),
        h('dt', {}, 'Model'), h('dd', {}, p.model),
        h('dt', {}, 'Categories'), h('dd', { dataset: { count: 'rules' } }, numberText(p.ruleCount))),
      warnings.length > 0 ? h('ul', { class: 'plan-warnings' }, warnings.map((w) => h('li', {}, w))) : null,
      names.length > 0
        ? h('div', { class: 'plan-files' },
            h('p', { class: 'hint' }, p.total > names.length ? `The first ${numberText(names.length)} of ${numberText(p.total)} photos:` : 'Photos:'),
            h('ul', { class: 'plan-names' }, names.map((n) => h('li', {}, n))))
        : null,
      p.total === 0
        ? h('p', { class: 'hint' }, 'The selection holds no photos to categorize.')
        : h('div', { class: 'row' }, h('label', { class: 'choice' }, 'Preparation', workers), start)]);
    start.disabled = busy.get();
  };
  scope.watch(preview, renderPlan);
  for (const store of [stagedPicks, chosenSources, chosenAlbums] as Store<unknown>[]) scope.watch(store, renderPreviewButton);
  renderPlan();
  renderPreviewButton();

  // ---- The history of runs, with the progress of a running one.
  const runList = h('ul', { class: 'list run-list', id: 'categorize-runs' });
  let runs: RunSummary[] = [];
  let runsLoaded = false;
  let shownRuns = '';
  const renderRuns = () => {
    // The poll's copy of a job is newer than the list's.
    const live = runs.map((r) => ({ ...r, job: jobs.get().find((j) => j.id === r.job.id) ?? r.job }));
    // The poll answers every second; rebuild the list only when it changed,
    // so a button is not replaced under the pointer.
    const key = JSON.stringify([runsLoaded, answering.get(), live]);
    if (key === shownRuns) return;
    shownRuns = key;
    clear(runList);
    if (runsLoaded && live.length === 0) runList.appendChild(h('li', { class: 'hint' }, 'No categorization runs yet.'));
    for (const r of live) runList.appendChild(runLine(r, show));
  };
  const loadRuns = async () => {
    try {
      runs = (await command('CategorizeRuns', [], scope.signal)) ?? [];
      runsLoaded = true;
      renderRuns();
    } catch (err) {
      if (!scope.disposed) reportFailure(err);
    }
  };
  // A run that starts or ends changes the list; progress only the lines.
  let known = '';
  scope.watch(answering, renderRuns);
  scope.watch(jobs, (all) => {
    const marker = all.filter((j) => j.kind === 'categorize').map((j) => `${j.id}:${j.state}`).join(',');
    if (marker !== known) {
      known = marker;
      void loadRuns();
    } else {
      renderRuns();
    }
  });

  const reload = async () => {
    await Promise.all([loadAlbums(scope.signal), loadBasis(scope.signal), loadRuns()]).catch((err) => {
      if (!scope.disposed) reportFailure(err);
    });
  };
  scope.own(onRefresh(reload));
  void reload();

  return h('div', { class: 'run-setup' },
    h('div', { class: 'toolbar' }, h('span', { class: 'hint' }, 'Choose what to sort into your categories.'),
      h('span', { class: 'spacer' }), chooseFolder, choosePhotos),
    drop,
    h('div', { class: 'run-choices' },
      h('section', { class: 'card' }, h('h2', {}, 'Sources'), sourceList),
      h('section', { class: 'card' }, h('h2', {}, 'Albums'), albumList)),
    h('section', { class: 'card run-preview' }, h('h2', {}, 'Preview'),
      h('div', { class: 'row' }, previewButton, previewing), plan),
    h('section', { class: 'card' }, h('h2', {}, 'Runs'), runList));
}

// When a run worked, as its history line and its report both say it. An
// interrupted run's end is when the next start found it, not when it last
// worked: only its start is known.
function runTimes(j: Job): string {
  if (!j.ended || j.state === 'interrupted') return `started ${timeText(j.started)}`;
  const [from, to] = [timeText(j.started), timeText(j.ended)];
  return from === to ? from : `${from} – ${to}`;
}

// A run the page last saw running is not known to run once the service
// stopped answering: its line says so instead of a progress that stands still.
function runLine(r: RunSummary, show: Show): HTMLElement {
  const j = r.job;
  if (j.state === 'running' && !answering.get()) {
    return h('li', { class: 'run', dataset: { id: j.id, state: 'unknown' } },
      h('span', { class: 'item-text' },
        h('span', { class: 'run-title' }, `Vellora is not answering · last seen at ${progressText(j)}`)));
  }
  const running = j.state === 'running';
  const names = r.sources ?? [];
  return h('li', { class: 'run', dataset: { id: j.id, state: j.state } },
    h('span', { class: 'item-text' },
      h('span', { class: 'run-title' }, runStateLabels[j.state] ?? j.state, ' · ', progressText(j),
        j.failed > 0 ? ` · ${countText(j.failed, 'issue', 'issues')}` : ''),
      h('span', { class: 'hint' }, h('time', { datetime: new Date(j.started).toISOString() }, runTimes(j)),
        names.length > 0 ? h('span', { class: 'run-sources' }, ` · ${names.join(', ')}`) : null,
        j.detail ? ` · ${j.detail}` : ''),
      running ? h('progress', { class: 'job-bar', max: Math.max(1, j.total), value: j.total > 0 ? j.processed : 0 }) : null),
    h('span', { class: 'actions' },
      running ? h('button', { class: 'run-cancel', onclick: () => void run('CancelCategorize', [j.id]) }, 'Cancel') : null,
      h('button', { class: 'open-report', onclick: () => show({ kind: 'report', runId: j.id }) }, 'Report')));
}

// ---- A run's report: counts, categories, issues and what can be done next.

const countLabels: [keyof RunCounts, string][] = [
  ['categorized', 'Categorized'],
  ['unmatched', 'No match'],
  ['manual', 'Kept as you chose'],
  ['failed', 'Could not analyze'],
  ['skipped', 'Skipped'],
  ['pending', 'Not yet processed'],
];

function reportScreen(scope: Scope, show: Show, runId: string): HTMLElement {
  const back = h('button', { class: 'back', onclick: () => show({ kind: 'runs' }) }, '‹ All runs');
  const title = h('h2', { class: 'report-title' });
  const facts = h('p', { class: 'hint report-facts' });
  const warnings = h('ul', { class: 'plan-warnings' });
  // The progress line stays in place while the run works; only its texts
  // and bar change, so Cancel is never replaced under the pointer.
  const progressCount = h('span', { class: 'job-count' });
  const progressDetail = h('span', { class: 'job-detail' });
  const progressBar = h('progress', { class: 'job-bar', max: 1, value: 0 });
  const progress = h('div', { class: 'job-progress run-progress', role: 'status', hidden: true },
    h('div', { class: 'job-line' }, h('span', { class: 'job-kind' }, 'Categorizing'), progressCount, progressDetail,
      h('button', { class: 'run-cancel', onclick: () => void run('CancelCategorize', [runId]) }, 'Cancel')),
    progressBar);
  const counts = h('dl', { class: 'report-counts' });
  const categories = h('ul', { class: 'list report-categories' });
  const problem = h('p', { class: 'continuation-problem', hidden: true });
  const actions = h('div', { class: 'row report-actions' });
  const photosButton = h('button', { id: 'run-photos-open',
    onclick: () => show({ kind: 'photos', runId, category: '', categoryName: '' }) }, 'Photos of this run');
  const triageButton = h('button', { id: 'run-triage-open', onclick: () => show({ kind: 'triage', runId }) },
    'Review unmatched');
  let report: CategorizeReport | null = null;

  const issueLists = (['failed', 'skipped'] as const).map((kind) => {
    const list = new PagedList<RunIssue>(scope, {
      limit: 40,
      className: 'issue-list',
      load: async (offset, signal) => ({
        items: (await command('CategorizeIssues', [runId, kind, offset], signal)) ?? [],
        total: report?.counts[kind] ?? 0,
      }),
      cell: (issue) => h('button', { class: `issue${issue.photoId ? '' : ' no-photo'}`, title: issue.problem },
        h('span', { class: 'issue-name' }, issue.name), h('span', { class: 'issue-problem' }, issue.problem)),
      open: (issue) => {
        if (issue.photoId) showPhoto(issue.photoId);
      },
      empty: () => h('p', { class: 'hint' }, 'None.'),
      failed: reportFailure,
    });
    const section = h('section', { class: 'card report-issues', dataset: { kind }, hidden: true },
      h('h2', {}, kind === 'failed' ? 'Could not analyze' : 'Skipped'), list.element, list.pager);
    return { kind, list, section, shown: -1 };
  });

  const render = (r: CategorizeReport) => {
    // While the run works the poll's copy of its job may be the newer one.
    const job = r.job.state === 'running'
      ? jobs.get().find((j) => j.id === r.job.id && j.state === 'running') ?? r.job
      : r.job;
    const running = job.state === 'running';
    title.textContent = `${runStateLabels[job.state] ?? job.state} · ${runTimes(job)}`;
    title.dataset.state = job.state;
    const names = r.spec.sources ?? [];
    facts.textContent = [names.length > 0 ? names.join(', ') : '', r.spec.model,
      countText(r.spec.ruleCount, 'category', 'categories'), countText(r.spec.workers, 'worker', 'workers')]
      .filter(Boolean).join(' · ');
    clear(warnings);
    for (const w of r.spec.warnings ?? []) warnings.appendChild(h('li', {}, w));

    progress.hidden = !running || !answering.get();
    progressCount.textContent = progressText(job);
    progressDetail.textContent = job.detail;
    progressDetail.title = job.detail;
    progressBar.max = Math.max(1, job.total);
    progressBar.value = job.total > 0 ? Math.min(job.processed, job.total) : 0;

    clear(counts);
    for (const [key, label] of countLabels) {
      if (key === 'pending' && r.counts.pending === 0) continue;
      counts.append(h('div', { class: 'report-count', dataset: { count: key } },
        h('dt', {}, label), h('dd', {}, numberText(r.counts[key]))));
    }

    const cats = r.categories ?? [];
    const catsKey = JSON.stringify(cats);
    if (catsKey !== shownCategories) renderCategories(cats, catsKey);
    renderActions(r, running);
    renderIssues(r);
  };

  let shownCategories = '';
  const renderCategories = (cats: RunCategory[], key: string) => {
    shownCategories = key;
    clear(categories);
    if (cats.length === 0) categories.appendChild(h('li', { class: 'hint' }, 'No photo went into a category yet.'));
    for (const c of cats) {
      categories.appendChild(h('li', { dataset: { id: c.id } },
        h('button', { class: 'run-category', onclick: () => show({ kind: 'photos', runId, category: c.id, categoryName: c.name }) },
          h('span', { class: 'name' }, c.name), h('span', { class: 'count' }, numberText(c.count)))));
    }
  };

  // What can be continued: unfinished photos first, then the issues.
  const renderActions = (r: CategorizeReport, running: boolean) => {
    clear(actions);
    const idle = !running;
    const options: HTMLButtonElement[] = [];
    if (idle && r.counts.pending > 0) {
      options.push(h('button', { class: 'continue', onclick: () => void continueRun('resume') }, 'Continue'));
    }
    if (idle && r.counts.pending === 0 && r.counts.failed > 0) {
      options.push(h('button', { class: 'retry', onclick: () => void continueRun('retry') }, 'Retry failed'));
    }
    if (idle && r.counts.pending === 0 && r.counts.skipped > 0) {
      options.push(h('button', { class: 'retry-skipped', onclick: () => void continueRun('retry-skipped') },
        'Retry skipped'));
    }
    // Without the run's model or rules nothing can be continued: the
    // buttons stay disabled whatever the busy state, with the reason.
    const why = r.continuationProblem || 'The model or the categories changed since this run started.';
    for (const b of options) {
      if (r.canContinue) {
        guard(b);
      } else {
        b.disabled = true;
        b.title = why;
      }
    }
    problem.hidden = options.length === 0 || r.canContinue;
    problem.textContent = why;
    // Nothing to review when every photo of the run found a category.
    triageButton.hidden = r.counts.unmatched === 0;
    actions.append(photosButton, triageButton, ...options);
  };

  const renderIssues = (r: CategorizeReport) => {
    for (const issues of issueLists) {
      const total = r.counts[issues.kind];
      issues.section.hidden = total === 0;
      if (total !== issues.shown) {
        issues.shown = total;
        if (total > 0) void issues.list.load();
      }
    }
  };

  async function continueRun(action: 'resume' | 'retry' | 'retry-skipped'): Promise<void> {
    const job = await run('ContinueCategorize', [runId, action]);
    if (job) await load();
  }

  const begin = scope.latest();
  async function load(): Promise<void> {
    const { signal, current } = begin();
    try {
      const r = await command('CategorizeReport', [runId], signal);
      if (!current()) return;
      report = r;
      render(r);
    } catch (err) {
      if (current()) reportFailure(err);
    }
  }
  // While the run works, its counts follow the poll; the report is read
  // once more when it ends.
  let lastState = '';
  scope.watch(jobs, (all) => {
    const job = all.find((j) => j.id === runId);
    const marker = job ? `${job.state}:${job.processed}` : '';
    if (marker === lastState) return;
    lastState = marker;
    if (job?.state === 'running' || report?.job.state === 'running') void load();
  });
  scope.watch(answering, () => {
    if (report) render(report);
  });
  scope.own(onRefresh(load));
  void load();

  return h('div', { class: 'run-report', id: 'categorize-report', dataset: { run: runId } },
    h('div', { class: 'toolbar' }, back),
    h('section', { class: 'card report-summary' }, title, facts, warnings, progress,
      counts, problem, actions),
    h('section', { class: 'card' }, h('h2', {}, 'Categories'), categories),
    issueLists.map((i) => i.section));
}

// ---- The photos of a run, of one category or of one outcome.

const outcomeChoices: [string, string][] = [
  ['', 'All outcomes'],
  ['categorized', 'Categorized'],
  ['unmatched', 'No match'],
  ['manual', 'Kept as you chose'],
  ['failed', 'Could not analyze'],
];

function photosScreen(scope: Scope, show: Show, runId: string, category: string, categoryName: string): HTMLElement {
  const filter: Filter = { ...emptyFilter(), runId, runCategory: category, sort: category ? 'distance' : 'recent' };
  const back = h('button', { class: 'back', onclick: () => show({ kind: 'report', runId }) }, '‹ Report');
  const status = h('p', { class: 'hint', id: 'run-photos-count' });
  const list = new PagedList<Photo>(scope, {
    limit: filter.limit,
    load: async (offset, signal) => {
      const page = await command('Browse', [{ ...filter, offset }], signal);
      return { items: page.photos ?? [], total: page.total };
    },
    cell: (p) => photoCell(p, prefs.gallery()),
    open: (p) => showPhoto(p.id, { ids: list.items.map((x) => x.id), offset: list.offset, limit: list.limit,
      total: list.total, load: (offset, signal) => command('Browse', [{ ...filter, offset }], signal) }),
    empty: () => h('div', { class: 'empty' }, h('p', {}, 'No photos of this run match.')),
    shown: (page) => {
      remember(page.items);
      status.textContent = countText(page.total, 'photo', 'photos');
    },
    failed: reportFailure,
  });
  const outcome = h('select', { id: 'run-photos-outcome', 'aria-label': 'Outcome',
    onchange: () => {
      filter.outcome = outcome.value;
      void list.load(0);
    } }, outcomeChoices.map(([v, label]) => h('option', { value: v }, label)));
  const sort = h('select', { id: 'run-photos-sort', 'aria-label': 'Sort', onchange: () => {
    filter.sort = sort.value;
    void list.load(0);
  } },
  h('option', { value: 'recent' }, 'Latest processed first'), h('option', { value: 'name' }, 'Name'),
  h('option', { value: 'distance' }, 'Match distance'));
  sort.value = filter.sort;
  scope.own(onRefresh(() => list.load()));
  void list.load(0);
  return h('div', { class: 'run-photos', id: 'run-photos', dataset: { run: runId, category } },
    h('div', { class: 'toolbar' }, back, h('h2', { class: 'screen-title' }, categoryName || 'Photos of this run'),
      h('span', { class: 'spacer' }), category ? null : outcome, sort),
    list.element,
    h('div', { class: 'footer' }, status, list.pager));
}

// ---- The run's unmatched photos in the review queue.

function triageScreen(scope: Scope, show: Show, runId: string): HTMLElement {
  const back = h('button', { class: 'back', onclick: () => show({ kind: 'report', runId }) }, '‹ Report');
  return h('div', { class: 'run-triage', id: 'run-triage', dataset: { run: runId } },
    h('div', { class: 'toolbar' }, back, h('h2', { class: 'screen-title' }, 'Unmatched photos of this run')),
    reviewQueue(scope, runId));
}
