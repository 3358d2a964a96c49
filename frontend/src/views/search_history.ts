import { isAbort, ServiceUnreachable } from '../service/bridge';
import { run } from '../kit/busy';
import { command } from '../service/commands';
import { clear, h } from '../kit/dom';
import { timeText } from '../kit/labels';
import { errorText, showError } from '../kit/notices';
import type { Scope } from '../kit/scope';
import type { Query } from '../service/types';

// How the service records a search by the reference photo alone.
export const imageSearchEntry = '[Image Search]';

// The recent searches, newest first, each to search again or remove.
export function searchHistory(scope: Scope, reuse: (entry: Query) => void): { element: HTMLElement; load: () => Promise<void> } {
  const historyList = h('ul', { class: 'list history', id: 'search-history' });
  const clearHistory = h('button', { id: 'search-history-clear', onclick: () => void removeHistory('') }, 'Clear');
  const beginHistory = scope.latest();
  async function loadHistory(): Promise<void> {
    const { signal, current } = beginHistory();
    let entries: Query[];
    try {
      entries = (await command('History', [], signal)) ?? [];
    } catch (err) {
      if (current() && !isAbort(err) && !(err instanceof ServiceUnreachable)) showError(errorText(err));
      return;
    }
    if (!current()) return;
    clear(historyList);
    clearHistory.disabled = entries.length === 0;
    if (entries.length === 0) {
      historyList.appendChild(h('li', { class: 'hint' }, 'Searches you make appear here.'));
      return;
    }
    for (const e of entries) {
      const image = e.text === imageSearchEntry;
      historyList.appendChild(h('li', { dataset: { id: e.id } },
        h('button', { class: 'history-text', title: image ? 'Search by the reference photo again' : `Search for “${e.text}” again`,
          onclick: () => reuse(e) }, image ? 'Reference photo search' : e.text),
        h('span', { class: 'hint' }, timeText(e.at)),
        h('button', { class: 'history-delete', 'aria-label': `Remove “${e.text}” from the history`, title: 'Remove',
          onclick: () => void removeHistory(e.id) }, '×')));
    }
  }

  async function removeHistory(id: string): Promise<void> {
    if ((await run('DeleteHistory', [id])) === undefined) return;
    await loadHistory();
  }

  const element = h('aside', { class: 'card search-history' },
    h('div', { class: 'row' }, h('h2', {}, 'Recent searches'), h('span', { class: 'spacer' }), clearHistory),
    historyList);
  return { element, load: loadHistory };
}
