import { listen, on } from './bridge';
import { h, clear } from './dom';
import { mountNotices, showError } from './notices';
import { onLaunchPhoto, setViewRefresh, start } from './jobs';
import { libraryView } from './library_view';
import { showPhoto } from './photo_viewer';
import { settingsView } from './settings';
import { categorizeDropTarget, navigation, viewInfo, type ViewId } from './views';

// A staged source of a categorization run (dropped or picked).
export interface CategorizePick {
  id: string;
  label: string;
  files: number;
  folders: number;
}
export const stagedPicks: CategorizePick[] = [];

// The app frame: navigation, notices and the current view.
let current: ViewId = 'library';
let main: HTMLElement;

function emptyView(text: string, extra?: HTMLElement): HTMLElement {
  return h('div', { class: 'view-body' }, h('div', { class: 'empty' }, h('p', {}, text)), extra);
}

function dropZone(id: string, text: string): HTMLElement {
  return h('div', { id, class: 'drop-zone', 'data-drop-target': true }, h('p', {}, text));
}

function viewBody(id: ViewId): HTMLElement {
  switch (id) {
    case 'library':
      return libraryView();
    case 'categorize':
      return h(
        'div',
        { class: 'view-body' },
        dropZone(categorizeDropTarget, 'No categorization runs yet. Drop folders or photos here to stage them.'),
      );
    case 'settings':
      return settingsView();
    default:
      return emptyView(`${viewInfo(id).label} has nothing to show yet.`);
  }
}

export function show(id: ViewId): void {
  current = id;
  for (const a of document.querySelectorAll<HTMLElement>('nav [data-view]')) {
    a.classList.toggle('active', a.dataset.view === id);
    if (a.dataset.view === id) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  clear(main);
  setViewRefresh(async () => undefined);
  main.appendChild(h('header', { class: 'view-header' }, h('h1', {}, viewInfo(id).label)));
  main.appendChild(viewBody(id));
}

export function currentView(): ViewId {
  return current;
}

export function mount(root: HTMLElement): void {
  const nav = h(
    'nav',
    { 'aria-label': 'Views' },
    h('div', { class: 'brand' }, h('img', { src: '/appicon.png', alt: '' }), 'Vellora'),
    navigation.map((g) =>
      h(
        'div',
        { class: 'group' },
        h('h3', {}, g.group),
        g.views.map((v) =>
          h('button', { class: 'nav-item', dataset: { view: v.id }, onclick: () => show(v.id) }, v.label),
        ),
      ),
    ),
  );
  const notices = h('div', { class: 'notices', 'aria-live': 'polite' });
  main = h('main', {});
  root.append(nav, h('div', { class: 'content' }, notices, main));
  mountNotices(notices);

  // The window reports drops to the service itself; the page must keep the
  // web view from opening a dropped file.
  for (const type of ['dragover', 'drop'] as const) {
    document.addEventListener(type, (e) => e.preventDefault());
  }
  on('import-error', (data) => showError(String(data)));
  on('categorize-pick', (data) => {
    const pick = data as CategorizePick | null;
    if (pick && typeof pick.id === 'string' && pick.id) stagedPicks.push(pick);
  });
  listen();
  onLaunchPhoto((id) => showPhoto(id));
  show('library');
  void start();
}
