import { clear, h } from './dom';
import { Scope } from './scope';
import { navigation, viewInfo, type ViewId } from './navigation';

// A view builds its element when it is shown; everything it sets up beyond
// that element (subscriptions, listeners, timers, calls) belongs to the
// scope, which ends when another view is shown.
export type MountView = (scope: Scope) => HTMLElement;

// The router shows one view at a time in the main area. Page thread only.
export class Router {
  private scope: Scope | null = null;
  private current: ViewId | null = null;

  constructor(
    private readonly main: HTMLElement,
    private readonly nav: HTMLElement,
    private readonly table: Partial<Record<ViewId, MountView>>,
    private readonly fallback: (id: ViewId) => MountView,
  ) {}

  get view(): ViewId | null {
    return this.current;
  }

  show(id: ViewId): void {
    this.scope?.dispose();
    const scope = new Scope();
    this.scope = scope;
    this.current = id;
    for (const a of this.nav.querySelectorAll<HTMLElement>('[data-view]')) {
      const active = a.dataset.view === id;
      a.classList.toggle('active', active);
      if (active) a.setAttribute('aria-current', 'page');
      else a.removeAttribute('aria-current');
    }
    clear(this.main);
    const mount = this.table[id] ?? this.fallback(id);
    // The heading takes the focus from the skip link, and from buttons that
    // are disabled while they work.
    this.main.append(h('header', { class: 'view-header' }, h('h1', { tabindex: -1 }, viewInfo(id).label)), mount(scope));
    this.main.scrollTop = 0;
  }
}

export function navigationBar(show: (id: ViewId) => void): HTMLElement {
  return h(
    'nav',
    { 'aria-label': 'Views' },
    h('div', { class: 'brand' }, h('img', { src: '/appicon.png', alt: '' }), h('span', {}, 'Vellora')),
    navigation.map((g) =>
      h(
        'div',
        { class: 'group' },
        h('h3', {}, g.group),
        g.views.map((v) => h('button', { class: 'nav-item', dataset: { view: v.id }, onclick: () => show(v.id) }, v.label)),
      ),
    ),
  );
}
