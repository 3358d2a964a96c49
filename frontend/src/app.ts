import { listen, on } from './bridge';
import { h } from './dom';
import { onLaunchPhoto, start } from './jobs';
import { libraryView } from './library_view';
import { mountNotices, showError } from './notices';
import { showPhoto } from './photo_dialog';
import { navigationBar, Router, type MountView } from './router';
import { settingsView } from './settings';
import type { CategorizePick } from './types';
import { categorizeDropTarget, viewInfo, type ViewId } from './views';

// Staged sources of a categorization run (dropped or picked).
export const stagedPicks: CategorizePick[] = [];

function categorizeView(): HTMLElement {
  return h('div', { class: 'view-body' },
    h('div', { id: categorizeDropTarget, class: 'drop-zone', 'data-drop-target': true },
      h('p', {}, 'No categorization runs yet. Drop folders or photos here to stage them.')));
}

// The views that exist so far; the others say so until they arrive.
const views: Partial<Record<ViewId, MountView>> = {
  library: libraryView,
  categorize: categorizeView,
  settings: settingsView,
};

function placeholder(id: ViewId): MountView {
  return () => h('div', { class: 'view-body' },
    h('div', { class: 'empty' }, h('p', {}, `${viewInfo(id).label} has nothing to show yet.`)));
}

// The app frame: navigation, notices and the current view.
export function mount(root: HTMLElement): void {
  const main = h('main', {});
  let router: Router | null = null;
  const nav = navigationBar((id) => router?.show(id));
  const notices = h('div', { class: 'notices', 'aria-live': 'polite' });
  root.append(nav, h('div', { class: 'content' }, main, notices));
  mountNotices(notices);
  router = new Router(main, nav, views, placeholder);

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
  router.show('library');
  void start();
}
