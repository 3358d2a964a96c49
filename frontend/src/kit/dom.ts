// A small element builder: h('div', {class: 'x', onclick: fn}, child, ...).

type Props = Record<string, unknown>;
export type Child = Node | string | number | null | undefined | false | Child[];

export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  props: Props = {},
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on') && typeof value === 'function') {
      el.addEventListener(key.slice(2), value as EventListener);
    } else if (key === 'class') {
      el.className = String(value);
    } else if (key === 'dataset') {
      Object.assign(el.dataset, value);
    } else if (key in el && typeof value !== 'string') {
      (el as unknown as Props)[key] = value;
    } else {
      el.setAttribute(key, value === true ? '' : String(value));
    }
  }
  append(el, children);
  return el;
}

export function append(parent: Node, children: Child[]): void {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    if (Array.isArray(c)) append(parent, c);
    else parent.appendChild(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

export function clear(el: Element): void {
  while (el.firstChild) el.removeChild(el.firstChild);
}

// Where a control is, in terms that survive re-rendering its list: its ID,
// or its first class (later ones mark states) together with the nearest element (itself included) that
// carries a data-id or data-key.
export type FocusKey = { id: string } | { owner: string; className: string };

const owned = '[data-id], [data-key]';

export function focusKey(el: Element): FocusKey {
  if (el.id) return { id: el.id };
  const owner = el.closest<HTMLElement>(owned);
  return { owner: owner ? (owner.dataset.id ?? owner.dataset.key ?? '') : '', className: el.classList[0] ?? '' };
}

// The control at the key in the document as it is now, if there is one.
export function findByKey(key: FocusKey): HTMLElement | null {
  if ('id' in key) return document.getElementById(key.id);
  if (!key.owner) return null;
  const value = CSS.escape(key.owner);
  for (const owner of document.querySelectorAll<HTMLElement>(`[data-id="${value}"], [data-key="${value}"]`)) {
    if (owner.classList[0] === key.className) return owner;
    for (const el of owner.querySelectorAll<HTMLElement>('*')) {
      if (el.classList[0] === key.className && el.closest(owned) === owner) return el;
    }
  }
  return null;
}

// Runs a render that replaces the container's children, and gives the focus
// back to the control that had it, as re-rendered.
export function keepingFocus(container: HTMLElement, render: () => void): void {
  const focused = document.activeElement;
  const key = focused && focused !== container && container.contains(focused) ? focusKey(focused) : null;
  render();
  if (!key || container.contains(document.activeElement)) return;
  const again = findByKey(key);
  if (again && container.contains(again)) again.focus();
}
