import { run } from './busy';
import { h } from './dom';
import { answering, jobs, runningJob } from '../service/jobs';
import { kindLabel, progressText } from './labels';
import type { Scope } from './scope';
import type { Job } from '../service/types';

// The running job as a view shows it: its kind, processed of total, its
// detail, a progress bar and Cancel. Hidden while no job runs, or while the
// service is not answering (the page cannot know then). `kinds` limits it
// to the jobs a view starts.
export function jobProgress(scope: Scope, kinds?: readonly string[]): HTMLElement {
  const label = h('span', { class: 'job-kind' });
  const count = h('span', { class: 'job-count' });
  const detail = h('span', { class: 'job-detail' });
  const bar = h('progress', { class: 'job-bar', max: 1, value: 0 });
  const cancel = h('button', { class: 'job-cancel', onclick: () => void run('Cancel', []) }, 'Cancel');
  const el = h('div', { class: 'job-progress', role: 'status', hidden: true },
    h('div', { class: 'job-line' }, label, count, detail, cancel), bar);
  let shown: Job | undefined;
  const render = () => {
    const job = answering.get() ? runningJob() : undefined;
    shown = job && (!kinds || kinds.includes(job.kind)) ? job : undefined;
    el.hidden = !shown;
    if (!shown) return;
    el.dataset.id = shown.id;
    label.textContent = kindLabel(shown.kind);
    count.textContent = progressText(shown);
    detail.textContent = shown.detail;
    detail.title = shown.detail;
    if (shown.total > 0) {
      bar.max = shown.total;
      bar.value = Math.min(shown.processed, shown.total);
    } else {
      bar.removeAttribute('value'); // not known yet: an indeterminate bar
    }
  };
  scope.watch(jobs, render);
  scope.watch(answering, render);
  render();
  return el;
}
