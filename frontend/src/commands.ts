import { call } from './bridge';
import { jobRunning, onChange } from './jobs';
import { clearNotices, errorText, showError } from './notices';

// Commands started from buttons: while one is outstanding the buttons that
// start jobs or change the library are disabled; a failure's text is shown
// as an error notice and the page is otherwise left as it was.
let outstanding = 0;
const busyListeners: (() => void)[] = [];

export function busy(): boolean {
  return outstanding > 0 || jobRunning();
}

export function onBusyChange(fn: () => void): void {
  busyListeners.push(fn);
}

function changed(): void {
  for (const fn of busyListeners) fn();
}

export async function run<T>(method: string, args: unknown[] = []): Promise<T | undefined> {
  clearNotices();
  outstanding++;
  changed();
  try {
    return await call<T>(method, args);
  } catch (err) {
    showError(errorText(err));
    return undefined;
  } finally {
    outstanding--;
    changed();
  }
}

// Marks a button as one that changes the library: disabled while busy.
export function guard<B extends HTMLButtonElement>(button: B): B {
  button.classList.add('changes-library');
  button.disabled = busy();
  return button;
}

function updateButtons(): void {
  for (const b of document.querySelectorAll<HTMLButtonElement>('button.changes-library')) {
    b.disabled = busy();
  }
}
onBusyChange(updateButtons);
onChange(updateButtons);
