import type { IndexFill, Job } from '../service/types';

// The page's one table of words for the service's kinds and states.

// Job kinds as the user reads them; any other kind is shown as it is.
const kindLabels: Record<string, string> = {
  export: 'Copy export',
  index: 'Indexing',
  import: 'Import',
  categorize: 'Categorization',
  tags: 'Tagging',
  model: 'Model setup',
  sidecars: 'XMP sidecars',
  'model-download': 'Model download',
};
// The job kinds `Resume` can continue; the others start again from their
// own screen.
const resumableKinds: ReadonlySet<string> = new Set(['import', 'index', 'model-download', 'categorize', 'export']);

// Job states as a word in a sentence (the summary) and as a heading (lists).
const jobStateWords: Record<string, string> = {
  running: 'running',
  completed: 'completed',
  partial: 'completed with issues',
  failed: 'failed',
  cancelled: 'cancelled',
  interrupted: 'interrupted',
};
const jobStateHeadings: Record<string, string> = {
  running: 'Running',
  completed: 'Completed',
  partial: 'Completed with issues',
  failed: 'Failed',
  cancelled: 'Cancelled',
  interrupted: 'Interrupted',
};

export const runStateLabels: Record<string, string> = {
  running: 'Categorizing',
  completed: 'Completed',
  partial: 'Completed with issues',
  failed: 'Stopped with an error',
  cancelled: 'Cancelled',
  interrupted: 'Interrupted',
};

export const reviewStateLabels: Record<string, string> = {
  unmatched: 'No match',
  failed: 'Could not analyze',
  pending: 'Needs indexing',
  unavailable: 'Original unavailable',
  manual: 'Manually unassigned',
};

export function kindLabel(kind: string): string {
  return kindLabels[kind] ?? kind;
}

export function jobStateLabel(state: string): string {
  return jobStateHeadings[state] ?? state;
}

export function canResume(job: Job): boolean {
  // A categorization run that ended on its own left nothing to resume; its
  // issues are retried from its report.
  if (job.kind === 'categorize' && job.state === 'partial') return false;
  return resumableKinds.has(job.kind) && job.state !== 'running' && job.state !== 'completed';
}

// How a finished job is announced: error style for a failure, a warning for
// a job that finished with issues.
export function tone(job: Job): 'error' | 'warning' | 'info' {
  if (job.state === 'failed') return 'error';
  if (job.state === 'partial' || job.failed > 0) return 'warning';
  return 'info';
}

// The text shown once when the newest job ends.
export function summaryText(job: Job): string {
  let text = `${kindLabel(job.kind)} ${jobStateWords[job.state] ?? job.state}`;
  if (job.kind !== 'model-download') {
    text += ` (${numberText(job.processed)} processed, ${countText(job.failed, 'issue', 'issues')})`;
  }
  text += '.';
  if (job.detail) text += ` ${job.detail}`;
  return text;
}

// "3 of 118", or just the count while the total is not known yet.
export function progressText(job: Job): string {
  return job.total > 0 ? `${numberText(job.processed)} of ${numberText(job.total)}` : numberText(job.processed);
}

// The line shown while the service fills the index that search and review
// wait for: "Preparing search: 412,000 of 1,000,000 photos".
export function fillText(fill: IndexFill): string {
  return `Preparing search: ${numberText(fill.read)} of ${photosText(fill.total)}`;
}

export function timeText(ms: number): string {
  const d = new Date(ms);
  const today = new Date();
  const time = d.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
  if (d.toDateString() === today.toDateString()) return time;
  return `${d.toLocaleDateString(undefined, { day: 'numeric', month: 'short', year: 'numeric' })} ${time}`;
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} bytes`;
  const units = ['KB', 'MB', 'GB'];
  let v = bytes / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[i]}`;
}

// Tag sources as the user reads them, in the order tagging runs them.
export const tagSourceLabels: Record<string, string> = {
  classification: 'Scene labels',
  animal: 'Animals',
  face: 'Faces',
  text: 'Text (OCR)',
  xmp: 'XMP keywords',
};

export function tagSourceLabel(source: string): string {
  return tagSourceLabels[source] ?? source;
}

// Numbers as the page's English texts write them ("1,234"), whatever the
// browser's own locale.
const numbers = new Intl.NumberFormat('en-US');

export function numberText(n: number): string {
  return numbers.format(n);
}

// "1 photo", "2 photos": a count with the word that fits it.
export function countText(n: number, one: string, many: string): string {
  return `${numberText(n)} ${n === 1 ? one : many}`;
}

// A match distance, to three decimals wherever the page shows one.
export function distanceText(d: number): string {
  return d.toFixed(3);
}

export function photosText(n: number): string {
  return countText(n, 'photo', 'photos');
}
