import { command } from './commands';
import { errorText, setStatusNotice, setWorkNotice, showError, showNotice } from '../kit/notices';
import { fillText, summaryText, tone } from '../kit/labels';
import { Store } from '../kit/store';
import type { IndexFill, Job, Root } from './types';

// The page's view of the library's jobs and sources: the one-second poll,
// the full refresh and the stores views watch. Page thread only.

export const jobs = new Store<Job[]>([]);
export const sources = new Store<Root[]>([]);
// The summary of the newest job once it ended; empty while one runs.
export const summary = new Store<Job | null>(null);
// False once several polls in a row have failed.
export const answering = new Store(true);

// How far the service has filled the index that search and review wait
// for, once a fill has lasted from one poll to the next; null otherwise.
export const indexFill = new Store<IndexFill | null>(null);

export function runningJob(): Job | undefined {
  return jobs.get().find((j) => j.state === 'running');
}

export function jobRunning(): boolean {
  return answering.get() && runningJob() !== undefined;
}

// Jobs that commands returned but no poll has listed yet: they count as
// running from the moment the command answered.
const noted = new Map<string, Job>();

function merge(list: Job[]): Job[] {
  for (const id of [...noted.keys()]) {
    if (list.some((j) => j.id === id)) noted.delete(id);
  }
  return [...noted.values(), ...list];
}

export function noteJob(job: Job): void {
  if (job.state === 'running') noted.set(job.id, job);
  jobs.set(merge(jobs.get().filter((j) => j.id !== job.id)));
  summary.set(null);
  void refreshSources();
}

async function refreshSources(): Promise<void> {
  try {
    sources.set((await command('Sources', [])) ?? []);
  } catch {
    // The next refresh tries again; a poll failure is reported by the poll.
  }
}

// Reloads of the views that are mounted, run with every full refresh.
const viewRefreshes = new Set<() => Promise<void>>();
export function onRefresh(fn: () => Promise<void>): () => void {
  viewRefreshes.add(fn);
  return () => viewRefreshes.delete(fn);
}

export async function refresh(): Promise<void> {
  // Categories, albums and models join this list with their views.
  sources.set((await command('Sources', [])) ?? []);
  await Promise.all([...viewRefreshes].map((fn) => fn()));
}

let marker: string | null = null;
let runningDetail: string | null = null;
let polling = false;
let started = false;
let failures = 0;
const failuresBeforeSilence = 3;
let openPhoto: (id: string) => void = () => undefined;
export function onLaunchPhoto(fn: (id: string) => void): void {
  openPhoto = fn;
}

async function poll(): Promise<void> {
  if (polling) return; // never two at once
  polling = true;
  try {
    const list = merge((await command('Jobs', [])) ?? []);
    failures = 0;
    if (!answering.get()) {
      setStatusNotice(null);
      answering.set(true);
    }
    const newest = list[0];
    const next = newest ? `${newest.id}:${newest.state}` : '';
    jobs.set(list);
    if (next !== marker) {
      if (newest && newest.state !== 'running') {
        if (marker !== null) {
          summary.set(newest);
          showNotice(tone(newest), summaryText(newest));
          await refresh().catch(() => undefined);
        }
      } else {
        summary.set(null);
      }
      marker = next;
    }
    // A running job registers its sources as it starts: show them while it
    // runs, whenever it moves to its next stage.
    const running = list.find((j) => j.state === 'running');
    const stage = running ? `${running.id}:${running.detail}` : null;
    if (stage !== runningDetail) {
      runningDetail = stage;
      if (running) await refreshSources();
    }
    const launch = await command('LaunchPhoto', []);
    if (launch) openPhoto(launch);
  } catch (err) {
    if (!started) showError(errorText(err));
    failures++;
    if (started && failures === failuresBeforeSilence) {
      answering.set(false);
      setStatusNotice('Vellora is not answering: what this page shows may be out of date until it answers again');
    }
  } finally {
    polling = false;
  }
}

// The fill is polled apart from the jobs, never two at once: the jobs'
// poll waits for the refresh at a job's end, and a view's refresh (the
// review queue's) may wait for the fill itself.
let fillPolling = false;
let fillSeen = false;
async function pollFill(): Promise<void> {
  if (fillPolling) return;
  fillPolling = true;
  try {
    const fill = await command('IndexFill', []);
    // A fill over within a second is not worth a line that flashes: the
    // line comes with the second poll that finds one going on.
    indexFill.set(fill && fillSeen ? fill : null);
    fillSeen = fill !== null;
  } catch {
    // The jobs' poll says when the service is not answering.
    fillSeen = false;
    indexFill.set(null);
  } finally {
    fillPolling = false;
  }
}

function showFill(): void {
  const fill = indexFill.get();
  setWorkNotice(fill && answering.get() ? fillText(fill) : null);
}
indexFill.subscribe(showFill);
answering.subscribe(showFill);

export async function start(): Promise<void> {
  void pollFill();
  setInterval(() => void pollFill(), 1000);
  try {
    await refresh();
  } catch (err) {
    showError(errorText(err));
  }
  // From here on a failed poll is not shown; the next one tries again, and
  // only a run of failures says that the service is gone.
  started = true;
  await poll();
  setInterval(() => void poll(), 1000);
}
