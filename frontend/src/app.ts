import { listen, on } from './service/bridge';
import { h } from './kit/dom';
import { onLaunchPhoto, start } from './service/jobs';
import { libraryView } from './views/library_view';
import { mountNotices, showError } from './kit/notices';
import { showPhoto } from './kit/photo_dialog';
import { navigationBar, Router, type MountView } from './kit/router';
import { settingsView } from './views/settings';
import { categorizeView, notePick } from './views/categorize_view';
import { categoriesView } from './views/categories_view';
import { duplicatesView } from './views/duplicates_view';
import { exploreView } from './views/explore_view';
import { offerIndexing, offerModelSetup } from './views/model_setup';
import { rulesView } from './views/rules_view';
import { searchView } from './views/search_view';
import { statsView } from './views/stats_view';
import { tagsView } from './views/tags_view';
import { triageView } from './views/triage_view';
import type { CategorizePick } from './service/types';
import { viewInfo, type ViewId } from './kit/navigation';

const views: Partial<Record<ViewId, MountView>> = {
  library: libraryView,
  categorize: categorizeView,
  categories: categoriesView,
  search: searchView,
  triage: triageView,
  duplicates: duplicatesView,
  explore: exploreView,
  stats: statsView,
  rules: rulesView,
  tags: tagsView,
  settings: settingsView,
};

function placeholder(id: ViewId): MountView {
  return () => h('div', { class: 'view-body' },
    h('div', { class: 'empty' }, h('p', {}, `${viewInfo(id).label} has nothing to show yet.`)));
}

// The app frame: navigation, notices and the current view.
export function mount(root: HTMLElement): void {
  const main = h('main', { id: 'main' });
  let router: Router | null = null;
  const nav = navigationBar((id) => router?.show(id));
  const notices = h('div', { class: 'notices', 'aria-live': 'polite' });
  // The first stop of the keyboard passes over the eleven views' buttons.
  const skip = h('a', { class: 'skip-link', href: '#main', onclick: (e: Event) => {
    e.preventDefault();
    main.querySelector<HTMLElement>('h1')?.focus();
  } }, 'Skip to the view');
  root.append(skip, nav, h('div', { class: 'content' }, main, notices));
  mountNotices(notices);
  router = new Router(main, nav, views, placeholder);

  // The window reports drops to the service itself; the page must keep the
  // web view from opening a dropped file.
  for (const type of ['dragover', 'drop'] as const) {
    document.addEventListener(type, (e) => e.preventDefault());
  }
  on('import-error', (data) => showError(String(data)));
  on('categorize-pick', (data) => notePick(data as CategorizePick | null));
  listen();
  onLaunchPhoto((id) => showPhoto(id));
  router.show('library');
  void start();
  offerModelSetup(() => router?.show('settings'));
  offerIndexing();
}
