import { h } from './dom';

// A path that wraps only after its separators, each folder name kept whole,
// with the whole path as its tooltip.
export function pathText(path: string): HTMLElement {
  const parts = path.split(/(?<=\/)/);
  const el = h('span', { class: 'path', title: path });
  parts.forEach((part, i) => {
    el.appendChild(h('span', { class: 'segment' }, part));
    if (i < parts.length - 1) el.appendChild(document.createElement('wbr'));
  });
  return el;
}
