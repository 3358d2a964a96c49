import { clear, h } from '../kit/dom';

export interface Checklist {
  element: HTMLElement;
  // Replaces the options; a checked value that is no longer offered is dropped.
  set(options: { value: string; label: string }[]): void;
}

// A drop-down list of check boxes; `changed` gets the checked values.
export function checklist(label: string, id: string, changed: (values: string[]) => void): Checklist {
  const summary = h('summary', {}, label);
  const body = h('div', { class: 'checklist-body' });
  const el = h('details', { class: 'checklist', id }, summary, body);
  let checked = new Set<string>();
  const title = () => {
    summary.textContent = checked.size === 0 ? `${label}: all` : `${label}: ${checked.size}`;
  };
  title();
  return {
    element: el,
    set(options: { value: string; label: string }[]) {
      clear(body);
      checked = new Set([...checked].filter((v) => options.some((o) => o.value === v)));
      if (options.length === 0) body.appendChild(h('p', { class: 'hint' }, 'None yet.'));
      for (const o of options) {
        const box = h('input', { type: 'checkbox', value: o.value, checked: checked.has(o.value) });
        box.addEventListener('change', () => {
          if (box.checked) checked.add(o.value);
          else checked.delete(o.value);
          title();
          changed([...checked]);
        });
        body.appendChild(h('label', { class: 'row' }, box, o.label));
      }
      title();
    },
  };
}
