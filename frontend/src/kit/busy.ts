import { command, startsJob, type Args, type CommandName, type Result } from '../service/commands';
import { isAbort } from '../service/bridge';
import { answering, jobRunning, jobs, noteJob } from '../service/jobs';
import { clearNotices, errorText, showError } from './notices';
import { findByKey, focusKey, type FocusKey } from './dom';
import { Store } from './store';
import type { Job } from '../service/types';

// The busy state: while a job runs (including one a command has just
// returned) or a command started from a button is outstanding, the buttons
// that start jobs or change the library are disabled.
const outstanding = new Store(0);
export const busy = new Store(false);

function update(): void {
  const next = outstanding.get() > 0 || jobRunning();
  if (next !== busy.get()) busy.set(next);
}
outstanding.subscribe(update);
jobs.subscribe(update);
answering.subscribe(update);

// Runs a command started from a button: clears the notices, counts as
// outstanding until it answers, shows a failure as an error notice and
// resolves with undefined then. A job it returns is taken in at once.
export async function run<K extends CommandName>(name: K, args: Args<K>, signal?: AbortSignal): Promise<Result<K> | undefined> {
  clearNotices();
  outstanding.update((n) => n + 1);
  try {
    const result = await command(name, args, signal);
    if (startsJob.has(name) && result) noteJob(result as Job);
    return result;
  } catch (err) {
    if (!isAbort(err)) showError(errorText(err));
    return undefined;
  } finally {
    outstanding.update((n) => n - 1);
  }
}

// Marks a button as one that starts a job or changes the library.
export function guard<B extends HTMLButtonElement>(button: B): B {
  button.classList.add('changes-library');
  button.disabled = busy.get();
  return button;
}

// A focused button that is disabled while it works would drop the focus to
// the page's body. It goes to the view's heading instead, without scrolling
// the view away from where the user works, and back to the button once that
// is enabled again, if the user has not moved it meanwhile.
let parked: { button: HTMLButtonElement; key: FocusKey } | null = null;
const parkingPlace = () => document.querySelector<HTMLElement>('main h1');

export function setDisabled(buttons: Iterable<HTMLButtonElement>, value: boolean): void {
  const focused = document.activeElement;
  for (const b of buttons) b.disabled = value;
  if (value && focused instanceof HTMLButtonElement && focused.disabled) {
    parked = { button: focused, key: focusKey(focused) };
    parkingPlace()?.focus({ preventScroll: true });
  } else if (!value && parked) {
    // The button itself, or the same button of its list drawn again.
    const back = parked.button.isConnected ? parked.button : findByKey(parked.key);
    if (back instanceof HTMLButtonElement && back.disabled) return;
    parked = null;
    const now = document.activeElement;
    if (back && (now === document.body || now === parkingPlace())) back.focus();
  }
}

busy.subscribe((value) => setDisabled(document.querySelectorAll<HTMLButtonElement>('button.changes-library'), value));
