import { guard } from './busy';
import { h } from './dom';

export interface Choice {
  id: string;
  name: string;
}

let menus = 0;

// A button that opens a list of choices under it. Arrow keys, Home, End and
// typed letters only move through the list; a choice is made by Enter, Space
// or a click, and Escape or leaving the list closes it unchosen (a native
// <select> would take each arrow key as a choice). The button changes the
// library, so it is disabled while the page is busy.
export function choiceMenu(options: {
  label: string;
  // Names the button and the list for assistive technology.
  name: string;
  className: string;
  choices: Choice[];
  choose: (choice: Choice) => void;
}): HTMLElement {
  const listId = `choice-menu-${++menus}`;
  const button = guard(h('button', { class: options.className, 'aria-haspopup': 'listbox', 'aria-expanded': 'false',
    'aria-controls': listId, 'aria-label': options.name }, options.label));
  const list = h('ul', { class: 'choice-list', id: listId, role: 'listbox', 'aria-label': options.name, hidden: true });
  const items = options.choices.map((c) => h('li', { role: 'option', tabindex: -1, 'aria-selected': 'false',
    dataset: { id: c.id } }, c.name));
  list.append(...items);
  let typed = '';
  let typedAt = 0;

  const active = () => items.findIndex((li) => li === document.activeElement);
  const moveTo = (i: number) => {
    if (items.length === 0) return;
    const at = Math.max(0, Math.min(items.length - 1, i));
    items.forEach((li, n) => li.setAttribute('aria-selected', String(n === at)));
    items[at].focus();
  };
  const open = (at: number) => {
    if (button.disabled || items.length === 0) return;
    list.hidden = false;
    button.setAttribute('aria-expanded', 'true');
    moveTo(at);
  };
  const close = (refocus: boolean) => {
    if (list.hidden) return;
    list.hidden = true;
    button.setAttribute('aria-expanded', 'false');
    if (refocus) button.focus();
  };
  const pick = (i: number) => {
    if (i < 0 || button.disabled) return;
    close(true);
    options.choose(options.choices[i]);
  };
  // Typed letters go to the next choice starting with what was typed.
  const seek = (letter: string, now: number) => {
    typed = now - typedAt < 700 ? typed + letter : letter;
    typedAt = now;
    const from = typed.length > 1 ? Math.max(0, active()) : active() + 1;
    const folded = typed.toLocaleLowerCase();
    for (let n = 0; n < items.length; n++) {
      const i = (from + n) % items.length;
      if (options.choices[i].name.toLocaleLowerCase().startsWith(folded)) return moveTo(i);
    }
  };

  button.addEventListener('click', (e) => {
    e.stopPropagation();
    if (list.hidden) open(0);
    else close(true);
  });
  button.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      e.stopPropagation();
      open(e.key === 'ArrowDown' ? 0 : items.length - 1);
    }
  });
  list.addEventListener('keydown', (e) => {
    e.stopPropagation();
    const i = active();
    if (e.key === 'ArrowDown') moveTo(i + 1);
    else if (e.key === 'ArrowUp') moveTo(i - 1);
    else if (e.key === 'Home' || e.key === 'PageUp') moveTo(0);
    else if (e.key === 'End' || e.key === 'PageDown') moveTo(items.length - 1);
    else if (e.key === 'Enter' || e.key === ' ') pick(i);
    else if (e.key === 'Escape') close(true);
    else if (e.key === 'Tab') {
      close(false);
      return;
    } else if (e.key.length === 1 && !e.ctrlKey && !e.altKey && !e.metaKey) seek(e.key, e.timeStamp);
    else return;
    e.preventDefault();
  });
  list.addEventListener('click', (e) => {
    e.stopPropagation();
    const li = (e.target as HTMLElement).closest('li');
    if (li) pick(items.indexOf(li as HTMLLIElement));
  });
  // Leaving the list for anything but the button closes it unchosen.
  list.addEventListener('focusout', (e) => {
    const to = e.relatedTarget as Node | null;
    if (!to || !list.contains(to)) close(false);
  });
  return h('div', { class: 'choice-menu' }, button, list);
}
