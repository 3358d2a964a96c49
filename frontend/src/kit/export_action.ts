import './export_action.css';
import { isAbort } from '../service/bridge';
import { busy } from './busy';
import { command } from '../service/commands';
import { append, clear, h } from './dom';
import { jobProgress } from './job_progress';
import { jobs, noteJob } from '../service/jobs';
import { countText, numberText, sizeText, summaryText, tone } from './labels';
import { clearNotices, errorText } from './notices';
import { Scope } from './scope';
import type { ExportPreview, Filter, Job } from '../service/types';

// What an export copies: the photos of a filter, or chosen photos.
export interface ExportSource {
  filter: Filter;
  photoIds: string[] | null;
}

function folderLabel(name: string): string {
  return name === '.' ? 'Directly in the export folder' : name;
}

let openDialog: { close: () => void } | null = null;

// Opens the export dialog: destination, the preview with counts and space,
// then the verified copy as a job. The dialog sits above the page's
// notices, so it shows its own failures, with the service's text.
export function openExport(source: ExportSource): void {
  openDialog?.close();
  const scope = new Scope();
  const filter = { ...source.filter, offset: 0 };
  const ids = source.photoIds ? [...source.photoIds] : null;
  let preview: ExportPreview | null = null;
  let jobId: string | null = null;
  // A finished copy used its preview up: the user may choose a destination
  // again, and "another" says that one was used before.
  let chosenBefore = false;

  const what = ids === null
    ? 'Every photo of the current view is copied.'
    : `${countText(ids.length, 'selected photo is', 'selected photos are')} copied.`;
  const group = h('input', { type: 'checkbox', id: 'export-group' });
  const companions = h('input', { type: 'checkbox', id: 'export-companions' });
  const problem = h('p', { class: 'summary error export-problem', role: 'alert', hidden: true });
  const previewArea = h('div', { class: 'export-preview', hidden: true });
  const result = h('div', { class: 'export-result', hidden: true });
  const progress = jobProgress(scope, ['export']);

  const choose = h('button', { class: 'export-choose', onclick: () => void previewExport() }, 'Choose destination…');
  const copy = h('button', { class: 'export-copy primary', hidden: true, onclick: () => void copyExport() }, 'Copy');
  const close = h('button', { class: 'export-close', onclick: () => dialog.close() }, 'Close');

  const showProblem = (text: string | null) => {
    problem.textContent = text ?? '';
    problem.hidden = !text;
  };

  // Controls follow the busy state and the step: nothing starts while a
  // job runs; while the copy runs only Close is left, and once it ended the
  // user may choose a destination for the next copy.
  const update = () => {
    const working = jobId !== null;
    choose.disabled = busy.get() || working;
    group.disabled = working;
    companions.disabled = working;
    copy.hidden = preview === null || working;
    copy.disabled = busy.get() || preview === null || preview.total === 0;
    choose.textContent = preview || chosenBefore ? 'Choose another destination…' : 'Choose destination…';
  };
  scope.watch(busy, update);

  // The service asks for the folder itself; a cancelled dialog answers null
  // and leaves the dialog as it was.
  const beginPreview = scope.latest();
  async function previewExport(): Promise<void> {
    const { signal, current } = beginPreview();
    showProblem(null);
    choose.disabled = true;
    // The outcome of an earlier copy describes another destination.
    result.hidden = true;
    clear(result);
    try {
      const answer = await command('PreviewExport', [filter, ids, group.checked, companions.checked], signal);
      if (!current() || answer === null) return;
      preview = answer;
      renderPreview(answer);
    } catch (err) {
      if (!current() || isAbort(err)) return;
      showProblem(errorText(err));
    } finally {
      if (current()) update();
    }
  }

  function renderPreview(p: ExportPreview): void {
    clear(previewArea);
    previewArea.hidden = false;
    const folders = Object.entries(p.folders).sort(([a], [b]) => (a === '.' ? -1 : b === '.' ? 1 : a.localeCompare(b)));
    append(previewArea, [
      h('dl', { class: 'photo-facts export-facts' },
        h('dt', {}, 'Copies go to'), h('dd', { class: 'export-destination path' }, p.destination),
        h('dt', {}, 'Photos to copy'), h('dd', { class: 'export-total' }, numberText(p.total)),
        h('dt', {}, 'Space needed'), h('dd', { class: 'export-bytes' }, sizeText(p.bytes)),
        p.skipped > 0 ? [h('dt', {}, 'Skipped'),
          h('dd', { class: 'export-skipped' }, `${countText(p.skipped, 'photo', 'photos')} without a readable original`)] : null),
      folders.length > 0
        ? h('table', { class: 'export-folders' },
            h('thead', {}, h('tr', {}, h('th', {}, 'Folder'), h('th', {}, 'Photos'))),
            h('tbody', {}, folders.map(([name, n]) =>
              h('tr', {}, h('td', {}, folderLabel(name)), h('td', { class: 'count' }, numberText(n))))))
        : null,
      p.total === 0 ? h('p', { class: 'hint' }, 'Nothing here can be copied.') : null,
    ]);
    copy.textContent = p.total > 0 ? `Copy ${countText(p.total, 'photo', 'photos')}` : 'Copy';
  }

  // Grouping is part of the prepared export: a changed choice needs a new
  // preview, and with it the destination again.
  const dropPreview = () => {
    if (!preview) return;
    preview = null;
    clear(previewArea);
    previewArea.hidden = true;
    update();
  };
  group.addEventListener('change', dropPreview);
  companions.addEventListener('change', dropPreview);

  async function copyExport(): Promise<void> {
    showProblem(null);
    clearNotices();
    copy.disabled = true;
    try {
      const job = await command('CopyExport', [], scope.signal);
      noteJob(job);
      jobId = job.id;
      watchJob();
    } catch (err) {
      if (isAbort(err)) return;
      // The prepared export is used up even when the copy could not start.
      preview = null;
      previewArea.hidden = true;
      showProblem(errorText(err));
    } finally {
      update();
    }
  }

  function watchJob(): void {
    const show = (job: Job) => {
      if (job.state === 'running') return;
      jobId = null;
      preview = null;
      chosenBefore = true;
      previewArea.hidden = true;
      update();
      clear(result);
      result.hidden = false;
      result.className = `export-result summary ${tone(job)}`;
      result.dataset.state = job.state;
      result.appendChild(h('p', {}, summaryText(job)));
    };
    scope.watch(jobs, (list) => {
      const job = jobId === null ? undefined : list.find((j) => j.id === jobId);
      if (job) show(job);
    });
  }

  const dialog = h('dialog', { class: 'export-dialog', 'aria-label': 'Export copies' },
    h('h2', {}, 'Export organized copies'),
    h('p', { class: 'hint' }, what,
      ' Originals are only read: each copy is checked against the library before it appears.'),
    h('label', { class: 'row' }, group, 'One folder per category'),
    h('label', { class: 'row' }, companions, 'Include XMP sidecars and RAW companions'),
    problem,
    previewArea,
    progress,
    result,
    h('div', { class: 'row export-actions' }, choose, h('span', { class: 'spacer' }), copy, close));
  dialog.addEventListener('close', () => {
    scope.dispose();
    dialog.remove();
    if (openDialog === handle) openDialog = null;
  });
  const handle = { close: () => dialog.close() };
  openDialog = handle;
  document.body.appendChild(dialog);
  update();
  dialog.showModal();
}
