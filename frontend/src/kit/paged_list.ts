import { clear, h } from './dom';
import type { Scope } from './scope';

export interface PageOf<T> {
  items: T[];
  total: number;
}

export interface PagedListOptions<T> {
  limit: number;
  // Loads the page at the offset; the signal ends when a newer load starts
  // or the view unmounts.
  load: (offset: number, signal: AbortSignal) => Promise<PageOf<T>>;
  // The cell of one item: a button, or a container whose element of class
  // "opens" is the button that opens the item. A click on the cell opens it.
  cell: (item: T, index: number) => HTMLElement;
  open: (item: T, index: number) => void;
  // Shown in place of the cells when nothing is there.
  empty: () => HTMLElement;
  // Told of every page shown, and of every failed load.
  shown?: (page: PageOf<T>, offset: number) => void;
  failed?: (err: unknown) => void;
  className?: string;
}

// A list shown a page at a time: a grid of cells, page numbers with a jump
// to any page, arrow keys through the cells and across pages, and the view
// scrolled to the list's top on a new page. A load that answers after a
// newer one started is dropped. Page thread only; owned by its view's scope.
export class PagedList<T> {
  readonly element: HTMLElement;
  readonly pager: HTMLElement;
  private readonly grid: HTMLElement;
  private readonly emptyArea: HTMLElement;
  private readonly begin: () => { signal: AbortSignal; current: () => boolean };
  private page: PageOf<T> = { items: [], total: 0 };
  private at = 0;
  private loaded = false;

  constructor(
    scope: Scope,
    private readonly options: PagedListOptions<T>,
  ) {
    this.begin = scope.latest();
    this.grid = h('div', { class: options.className ?? 'grid', role: 'list' });
    this.emptyArea = h('div', { class: 'empty-area', hidden: true });
    this.pager = h('div', { class: 'pager' });
    this.element = h('div', { class: 'paged-list' }, this.emptyArea, this.grid);
    this.grid.addEventListener('keydown', (e) => this.key(e));
  }

  get offset(): number {
    return this.at;
  }
  get items(): T[] {
    return this.page.items;
  }
  get total(): number {
    return this.page.total;
  }
  get limit(): number {
    return this.options.limit;
  }

  // Loads the page at `offset` (the current one when left out). A new page
  // scrolls the view to the list; a reload of the same page keeps the place
  // and the focused cell.
  async load(offset = this.at, focus: 'first' | 'last' | null = null): Promise<void> {
    const { signal, current } = this.begin();
    let page: PageOf<T>;
    try {
      page = await this.options.load(offset, signal);
    } catch (err) {
      if (current()) this.options.failed?.(err);
      return;
    }
    if (!current()) return;
    const moved = offset !== this.at || !this.loaded;
    const focusedIndex = this.focusedIndex();
    this.page = page;
    this.at = offset;
    this.loaded = true;
    this.render();
    if (moved) this.element.closest('main')?.scrollTo({ top: 0 });
    const cells = this.cells();
    if (focus === 'first') cells[0]?.focus();
    else if (focus === 'last') cells[cells.length - 1]?.focus();
    else if (!moved && focusedIndex >= 0) cells[Math.min(focusedIndex, cells.length - 1)]?.focus();
    this.options.shown?.(page, offset);
  }

  private pages(): number {
    return Math.max(1, Math.ceil(this.page.total / this.options.limit));
  }

  private goTo(pageIndex: number, focus: 'first' | 'last' | null = null): void {
    const last = this.pages() - 1;
    const index = Math.max(0, Math.min(last, pageIndex));
    void this.load(index * this.options.limit, focus);
  }

  // The element of each cell that takes the focus: the cell itself, or its
  // opening button.
  private cells(): HTMLElement[] {
    return ([...this.grid.children] as HTMLElement[]).map((slot) => {
      const cell = slot.firstElementChild as HTMLElement;
      return cell.querySelector<HTMLElement>('.opens') ?? cell;
    });
  }

  private focusedIndex(): number {
    return this.cells().findIndex((c) => c === document.activeElement);
  }

  private render(): void {
    clear(this.grid);
    this.page.items.forEach((item, i) => {
      const cell = this.options.cell(item, i);
      cell.addEventListener('click', () => this.options.open(item, i));
      // Cells stay buttons for assistive technology; the list's items hold them.
      this.grid.appendChild(h('div', { role: 'listitem', class: 'list-slot' }, cell));
    });
    const nothing = this.page.items.length === 0;
    this.emptyArea.hidden = !nothing;
    clear(this.emptyArea);
    if (nothing) this.emptyArea.appendChild(this.options.empty());
    this.renderPager();
  }

  private renderPager(): void {
    clear(this.pager);
    const pages = this.pages();
    if (pages <= 1) return;
    const current = Math.floor(this.at / this.options.limit);
    const numbers: (number | null)[] = [];
    for (let p = 0; p < pages; p++) {
      if (p === 0 || p === pages - 1 || Math.abs(p - current) <= 2) numbers.push(p);
      else if (numbers[numbers.length - 1] !== null) numbers.push(null);
    }
    const jump = h('input', { type: 'number', class: 'page-jump', min: 1, max: pages, value: String(current + 1),
      'aria-label': 'Go to page' });
    const go = () => {
      const n = Number(jump.value);
      if (Number.isInteger(n) && n >= 1 && n <= pages && n - 1 !== current) this.goTo(n - 1);
    };
    jump.addEventListener('change', go);
    jump.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') go();
    });
    this.pager.append(
      h('button', { class: 'page-prev', disabled: current === 0, onclick: () => this.goTo(current - 1) }, 'Previous'),
      h('span', { class: 'page-numbers' },
        numbers.map((p) => p === null
          ? h('span', { class: 'gap' }, '…')
          : h('button', { class: `page-number${p === current ? ' current' : ''}`,
              'aria-current': p === current ? 'page' : undefined, onclick: () => this.goTo(p) }, String(p + 1)))),
      h('button', { class: 'page-next', disabled: current === pages - 1, onclick: () => this.goTo(current + 1) }, 'Next'),
      h('span', { class: 'page-of' }, `Page ${current + 1} of ${pages}`),
      h('label', { class: 'page-jump-label' }, 'Go to', jump),
    );
  }

  // Arrow keys move through the cells as they are laid out; past the first
  // or last cell they turn the page. Enter and Space open (cells are buttons).
  private key(e: KeyboardEvent): void {
    const cells = this.cells();
    const i = cells.indexOf(e.target as HTMLElement);
    if (i < 0) return;
    const slots = [...this.grid.children] as HTMLElement[];
    const top = slots[0].offsetTop;
    const columns = Math.max(1, slots.filter((c) => c.offsetTop === top).length);
    const step = { ArrowRight: 1, ArrowLeft: -1, ArrowDown: columns, ArrowUp: -columns }[e.key];
    if (step === undefined) return;
    e.preventDefault();
    const target = i + step;
    const current = Math.floor(this.at / this.options.limit);
    if (target >= cells.length) {
      if (current < this.pages() - 1) this.goTo(current + 1, 'first');
      else cells[cells.length - 1].focus();
    } else if (target < 0) {
      if (current > 0) this.goTo(current - 1, 'last');
      else cells[0].focus();
    } else {
      cells[target].focus();
    }
  }
}
