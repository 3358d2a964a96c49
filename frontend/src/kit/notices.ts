import { h, clear } from './dom';

// Error, warning and information notices. They float over the bottom of
// the view, so showing or clearing them never moves what is under the
// pointer. Failure texts of the service are shown exactly as they arrive.
let area: HTMLElement | null = null;
let statusLine: HTMLElement | null = null;
// The standing notices of the status line: the connection's, then the work's.
let connectionNotice: HTMLElement | null = null;
let workNotice: HTMLElement | null = null;

export type NoticeKind = 'error' | 'warning' | 'info';

export function mountNotices(el: HTMLElement): void {
  area = h('div', { class: 'notice-stack' });
  statusLine = h('div', { class: 'notice-status' });
  el.append(statusLine, area);
}

export function clearNotices(): void {
  if (area) clear(area);
}

function notice(kind: NoticeKind, text: string, dismiss: boolean): HTMLElement {
  const el = h(
    'div',
    { class: `notice ${kind}`, role: kind === 'info' ? 'status' : 'alert' },
    h('span', { class: 'text' }, text),
    dismiss ? h('button', { class: 'dismiss', 'aria-label': 'Dismiss', onclick: () => el.remove() }, '×') : null,
  );
  return el;
}

export function showNotice(kind: NoticeKind, text: string): void {
  area?.appendChild(notice(kind, text, true));
}

export const showError = (text: string) => showNotice('error', text);
export const showInfo = (text: string) => showNotice('info', text);

// One standing notice about the page's connection to the service, kept
// until the condition ends (null clears it); commands do not clear it.
export function setStatusNotice(text: string | null): void {
  if (!statusLine) return;
  connectionNotice?.remove();
  connectionNotice = text ? notice('error', text, false) : null;
  if (connectionNotice) statusLine.prepend(connectionNotice);
}

// One standing line about work the service does without a job (preparing
// search), kept while it goes on (null clears it). Its text changes in
// place; only its arrival is announced, not every count.
export function setWorkNotice(text: string | null): void {
  if (!statusLine) return;
  if (!text) {
    workNotice?.remove();
    workNotice = null;
    return;
  }
  const shown = workNotice?.querySelector('.text');
  if (shown) {
    shown.textContent = text;
    return;
  }
  workNotice = notice('info', text, false);
  workNotice.classList.add('work');
  workNotice.querySelector('.text')?.setAttribute('aria-live', 'off');
  statusLine.appendChild(workNotice);
}

export function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}
