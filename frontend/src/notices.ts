import { h, clear } from './dom';

// Error and information notices above the current view. Failure texts of
// the service are shown exactly as they arrive.
let area: HTMLElement | null = null;

export function mountNotices(el: HTMLElement): void {
  area = el;
}

export function clearNotices(): void {
  if (area) clear(area);
}

function show(kind: 'error' | 'info', text: string): void {
  if (!area) return;
  const notice = h(
    'div',
    { class: `notice ${kind}`, role: kind === 'error' ? 'alert' : 'status' },
    h('span', { class: 'text' }, text),
    h('button', { class: 'dismiss', 'aria-label': 'Dismiss', onclick: () => notice.remove() }, '×'),
  );
  area.appendChild(notice);
}

export const showError = (text: string) => show('error', text);
export const showInfo = (text: string) => show('info', text);

export function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}
