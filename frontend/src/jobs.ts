import { call } from './bridge';
import { showError, showInfo } from './notices';
import type { Job, Root } from './types';

// Jobs and sources as the page last saw them, the one-second poll and the
// full refresh.

const kindLabels: Record<string, string> = {
  export: 'Copy export',
  index: 'Indexing',
  import: 'Import',
  categorize: 'Categorization',
  tags: 'Tagging',
  'model-download': 'Model download',
};
const stateLabels: Record<string, string> = {
  completed: 'completed',
  partial: 'completed with issues',
  failed: 'failed',
  cancelled: 'cancelled',
  interrupted: 'interrupted',
};

// The text shown once when the newest job ends.
export function summaryText(job: Job): string {
  let text = `${kindLabels[job.kind] ?? job.kind} ${stateLabels[job.state] ?? job.state}`;
  if (job.kind !== 'model-download') {
    text += ` (${job.processed} processed, ${job.failed} ${job.failed === 1 ? 'issue' : 'issues'})`;
  }
  text += '.';
  if (job.detail) text += ` ${job.detail}`;
  return text;
}

export const state = {
  jobs: [] as Job[],
  sources: [] as Root[],
  summary: '',
};

type Listener = () => void;
const listeners: Listener[] = [];
export function onChange(fn: Listener): void {
  listeners.push(fn);
}
function changed(): void {
  for (const fn of listeners) fn();
}

export function jobRunning(): boolean {
  return state.jobs.some((j) => j.state === 'running');
}

let refreshHook: () => Promise<void> = async () => undefined;
// The current view's own reload, run with every full refresh.
export function setViewRefresh(fn: () => Promise<void>): void {
  refreshHook = fn;
}

export async function refresh(): Promise<void> {
  // Categories, albums and models join this list with their views.
  const sources = await call<Root[] | null>('Sources');
  state.sources = sources ?? [];
  changed();
  await refreshHook();
}

let marker: string | null = null;
let polling = false;
let started = false;
let openPhoto: (id: string) => void = () => undefined;
export function onLaunchPhoto(fn: (id: string) => void): void {
  openPhoto = fn;
}

async function poll(): Promise<void> {
  if (polling) return;  // never two at once
  polling = true;
  try {
    const jobs = (await call<Job[] | null>('Jobs')) ?? [];
    state.jobs = jobs;
    const newest = jobs[0];
    const next = newest ? `${newest.id}:${newest.state}` : '';
    if (next !== marker) {
      if (newest && newest.state !== 'running') {
        if (marker !== null) {
          state.summary = summaryText(newest);
          showInfo(state.summary);
          await refresh();
        }
      } else {
        state.summary = '';
      }
      marker = next;
    }
    changed();
    const launch = await call<string>('LaunchPhoto');
    if (launch) openPhoto(launch);
  } catch (err) {
    if (!started) showError(err instanceof Error ? err.message : String(err));
  } finally {
    polling = false;
  }
}

export async function start(): Promise<void> {
  try {
    await refresh();
  } catch (err) {
    showError(err instanceof Error ? err.message : String(err));
  }
  // From here on a failed poll is ignored: the next one tries again.
  started = true;
  await poll();
  setInterval(() => void poll(), 1000);
}
