import { guard, run, setDisabled } from '../kit/busy';
import { command } from '../service/commands';
import { clear, h } from '../kit/dom';
import { onRefresh, refresh } from '../service/jobs';
import { showInfo } from '../kit/notices';
import type { Scope } from '../kit/scope';
import type { DesktopSearch, TransferResult } from '../service/types';

const clearWarning =
  'Clear the library?\n\n' +
  'Every photo, source and job, with the categorization runs, tags, thumbnails and duplicate decisions, is removed ' +
  'from the catalog. Albums are kept but emptied.\n\n' +
  'Categories with their examples, the search history and the settings stay, and the original files on disk are ' +
  'not touched.';

function importReport(result: TransferResult): HTMLElement {
  const found = result.photos - result.missing;
  const names = result.unresolved ?? [];
  return h('div', { class: 'summary', id: 'library-import-report' },
    h('p', {}, `Library imported: ${result.photos} ${result.photos === 1 ? 'photo' : 'photos'}, ` +
      `${found} found under the chosen folder, ${result.missing} not found.`),
    result.missing > 0
      ? h('p', { class: 'hint' }, 'Photos not found are kept as unavailable; open one and choose “Locate original…” ' +
          'to connect it to its file.')
      : null,
    names.length > 0
      ? h('ul', { class: 'unresolved' }, names.map((n) => h('li', {}, n)),
          result.missing > names.length ? h('li', { class: 'hint' }, `and ${result.missing - names.length} more`) : null)
      : null);
}

function catalogCard(): HTMLElement {
  const report = h('div', { class: 'catalog-report' });
  const working = h('p', { class: 'hint', id: 'catalog-working', hidden: true });
  // Shows what is under way while a command waits for its dialogs and the
  // library's idle moment.
  const during = async <T>(text: string, fn: () => Promise<T>): Promise<T> => {
    working.textContent = text;
    working.hidden = false;
    try {
      return await fn();
    } finally {
      working.hidden = true;
    }
  };

  // A backup reads the catalog as it is, also while a job runs.
  const backup = h('button', { id: 'catalog-backup', onclick: async () => {
    setDisabled([backup], true);
    const written = await during('Backing up the catalog…', () => run('Backup', []));
    setDisabled([backup], false);
    // An empty answer is a cancelled dialog.
    if (written) showInfo(`Catalog backed up to ${written}`);
  } }, 'Back up catalog…');

  const exportLibrary = guard(h('button', { id: 'library-export', onclick: async () => {
    clear(report);
    const written = await during('Exporting the library…', () => run('ExportLibrary', []));
    if (written) showInfo(`Library exported to ${written}`);
  } }, 'Export library…'));

  const importLibrary = guard(h('button', { id: 'library-import', onclick: async () => {
    clear(report);
    const result = await during('Importing the library…', () => run('ImportLibrary', []));
    // A cancelled dialog answers with an empty result.
    if (!result || result.photos === 0 && result.missing === 0) return;
    report.appendChild(importReport(result));
    await refresh().catch(() => undefined);
  } }, 'Import library…'));

  const clearLibrary = guard(h('button', { id: 'library-clear', class: 'danger', onclick: async () => {
    if (!confirm(clearWarning)) return;
    clear(report);
    const done = await during('Clearing the library…', () => run('ClearLibrary', []));
    if (done === undefined) return;
    showInfo('The library was cleared. Categories, albums and the search history were kept.');
    await refresh().catch(() => undefined);
  } }, 'Clear library…'));

  return h('section', { class: 'card', id: 'settings-catalog' },
    h('h2', {}, 'Catalog'),
    h('div', { class: 'row' }, backup,
      h('span', { class: 'hint' }, 'A copy of the whole catalog file, to keep somewhere safe.')),
    h('div', { class: 'row' }, exportLibrary, importLibrary,
      h('span', { class: 'hint' }, 'A library archive carries categories, albums, search history and which photo is ' +
        'in which category, to another computer where the same photos lie under another folder.')),
    h('div', { class: 'row' }, clearLibrary,
      h('span', { class: 'hint' }, 'Removes every photo from the catalog; the files stay on disk.')),
    working, report);
}

function desktopSearchCard(scope: Scope): HTMLElement {
  const box = h('input', { type: 'checkbox', id: 'desktop-search', disabled: true });
  const note = h('p', { class: 'hint', id: 'desktop-search-note' });
  let state: DesktopSearch | null = null;
  const render = () => {
    box.checked = state?.enabled ?? false;
    // Without the service only switching off (a setting left from before)
    // means anything.
    box.disabled = !state || (!state.available && !state.enabled);
    note.textContent = !state ? '' : state.available
      ? 'Photo names and categories are offered to the desktop search.'
      : 'Desktop search is not available on this system.';
  };
  const load = async () => {
    try {
      state = await command('DesktopSearch', [], scope.signal);
    } catch {
      state = null;
    }
    render();
  };
  box.addEventListener('change', async () => {
    box.disabled = true;
    await run('SetDesktopSearch', [box.checked]);
    await load();
  });
  scope.own(onRefresh(load));
  void load();
  return h('section', { class: 'card', id: 'settings-desktop-search' },
    h('h2', {}, 'Desktop search'),
    h('label', { class: 'row' }, box, 'Show library photos in the desktop search'),
    note);
}

// Whether velloractl answers search, export-keywords and --help besides its
// statistics, categories and backup restore.
function consoleCard(scope: Scope): HTMLElement {
  const box = h('input', { type: 'checkbox', id: 'console-commands', disabled: true });
  const load = async () => {
    try {
      box.checked = await command('ConsoleCommands', [], scope.signal);
      box.disabled = false;
    } catch {
      box.disabled = true;
    }
  };
  box.addEventListener('change', async () => {
    box.disabled = true;
    await run('SetConsoleCommands', [box.checked]);
    await load();
  });
  scope.own(onRefresh(load));
  void load();
  return h('section', { class: 'card', id: 'settings-console' },
    h('h2', {}, 'Console tool'),
    h('label', { class: 'row' }, box, 'Let velloractl search and write keywords'),
    h('p', { class: 'hint' },
      'Adds velloractl search TEXT, velloractl export-keywords and velloractl --help to its stats, categories and restore-backup.'));
}

// The settings' catalog section (back up, export and import the library,
// clear it), desktop search and the console tool.
export function catalogSection(scope: Scope): HTMLElement | null {
  return h('div', { class: 'settings-group' }, catalogCard(), desktopSearchCard(scope), consoleCard(scope));
}
