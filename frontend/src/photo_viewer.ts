import { h } from './dom';
import type { Page, Photo } from './types';

// The photo dialog: the full preview of one photo of a list, with next and
// previous through the list, loading the neighbouring page at its ends.
export interface PhotoList {
  photos: Photo[];
  offset: number;
  limit: number;
  total: number;
  load: (offset: number) => Promise<Page>;
}

let open: HTMLDialogElement | null = null;

function describe(p: Photo): string {
  const m = p.metadata;
  const parts = [`${m.width} × ${m.height}`];
  if (m.camera) parts.push(m.camera);
  if (m.captured) parts.push(m.captured.replace('T', ' '));
  if (!p.present) parts.push('original not found in its source');
  if (p.problem) parts.push(p.problem);
  return parts.join(' · ');
}

export function showPhoto(id: string, list?: PhotoList): void {
  open?.close();
  let index = list ? list.photos.findIndex((p) => p.id === id) : -1;
  const img = h('img', { class: 'preview', alt: '' });
  const title = h('h2', {});
  const info = h('p', { class: 'hint' });
  const position = h('span', { class: 'hint' });
  const render = () => {
    const photo = list && index >= 0 ? list.photos[index] : undefined;
    img.src = `/media/preview/${photo?.id ?? id}`;
    title.textContent = photo?.name ?? '';
    info.textContent = photo ? describe(photo) : '';
    position.textContent = list && index >= 0 ? `${list.offset + index + 1} of ${list.total}` : '';
  };
  const move = async (step: number) => {
    if (!list || index < 0) return;
    const target = list.offset + index + step;
    if (target < 0 || target >= list.total) return;
    if (index + step < 0 || index + step >= list.photos.length) {
      const offset = Math.max(0, Math.floor(target / list.limit) * list.limit);
      const page = await list.load(offset);
      list.photos = page.photos ?? [];
      list.offset = offset;
      list.total = page.total;
      index = target - offset;
    } else {
      index += step;
    }
    render();
  };
  const dialog = h(
    'dialog',
    { class: 'photo-dialog', onclose: () => dialog.remove() },
    h('div', { class: 'photo-dialog-bar' }, title, position,
      h('button', { class: 'prev', 'aria-label': 'Previous photo', onclick: () => void move(-1) }, '‹'),
      h('button', { class: 'next', 'aria-label': 'Next photo', onclick: () => void move(1) }, '›'),
      h('button', { class: 'close', 'aria-label': 'Close', onclick: () => dialog.close() }, '×')),
    img,
    info,
  );
  dialog.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowRight') void move(1);
    if (e.key === 'ArrowLeft') void move(-1);
  });
  document.body.appendChild(dialog);
  open = dialog;
  render();
  dialog.showModal();
}
