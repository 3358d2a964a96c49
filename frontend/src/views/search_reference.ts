import { run } from '../kit/busy';
import { h } from '../kit/dom';
import type { Scope } from '../kit/scope';
import type { Crop } from '../service/types';

export const wholeImage: Crop = { x: 0, y: 0, w: 1, h: 1 };

// The service keeps the chosen reference until the next choice; the page
// keeps its name and crop across visits to the view.
const kept = {
  reference: { chosen: false, name: '', src: '' },
  crop: { x: 0, y: 0, w: 1, h: 1 } as Crop,
};

// A fresh name for the reference image's address, so the web view never
// shows an earlier reference from its cache.
function freshId(): string {
  const hex = [...crypto.getRandomValues(new Uint8Array(16))].map((b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-4${hex.slice(13, 16)}-a${hex.slice(17, 20)}-${hex.slice(20, 32)}`;
}

function cropText(c: Crop): string {
  if (c.x === 0 && c.y === 0 && c.w === 1 && c.h === 1) return 'Whole image';
  const pct = (v: number) => `${Math.round(v * 100)}%`;
  return `Part: ${pct(c.w)} × ${pct(c.h)} from ${pct(c.x)}, ${pct(c.y)}`;
}

// The reference photo of a search and the part of it to search by, drawn
// by dragging over its preview.
export class ReferencePanel {
  readonly element: HTMLElement;
  private reference = kept.reference;
  private cropNow: Crop = { ...kept.crop };
  private readonly useReference = h('input', { type: 'checkbox', id: 'search-use-reference', disabled: true });
  private readonly referenceName = h('span', { class: 'reference-name' }, 'No reference photo');
  private readonly cropLabel = h('span', { class: 'hint crop-text', id: 'search-crop' });
  private readonly preview = h('img', { class: 'reference-preview', alt: 'Reference photo', draggable: false });
  private readonly cropBox = h('div', { class: 'crop-box', hidden: true });
  private readonly frame = h('div', { class: 'reference-frame', hidden: true,
    title: 'Drag over the photo to search by a part of it' }, this.preview, this.cropBox);
  private readonly resetCrop = h('button', { id: 'search-crop-reset', disabled: true,
    onclick: () => this.setCrop({ ...wholeImage }) }, 'Whole image');
  private readonly cropRow = h('div', { class: 'row crop-row', hidden: true }, this.cropLabel, this.resetCrop);

  constructor(private readonly scope: Scope) {
    const choose = h('button', { id: 'search-reference', onclick: () => void this.choose() }, 'Choose reference photo…');
    this.element = h('section', { class: 'card search-reference' },
      h('div', { class: 'row' }, choose, this.referenceName,
        h('label', { class: 'check' }, this.useReference, 'Search by this photo')),
      this.frame,
      this.cropRow);
    this.followDrag();
    this.show();
  }

  // Whether a search by description also uses the reference photo.
  get wanted(): boolean {
    return this.useReference.checked && this.reference.chosen;
  }

  get crop(): Crop {
    return this.cropNow;
  }

  // Asks for the reference photo in the next search, when there is one.
  use(on: boolean): void {
    this.useReference.checked = on && this.reference.chosen;
  }

  private setCrop(c: Crop): void {
    this.cropNow = c;
    kept.crop = { ...c };
    this.cropLabel.textContent = this.reference.chosen ? cropText(c) : '';
    const whole = c.x === 0 && c.y === 0 && c.w === 1 && c.h === 1;
    this.cropBox.hidden = whole;
    this.resetCrop.disabled = whole || !this.reference.chosen;
    Object.assign(this.cropBox.style, { left: `${c.x * 100}%`, top: `${c.y * 100}%`, width: `${c.w * 100}%`,
      height: `${c.h * 100}%` });
  }

  private show(): void {
    const reference = this.reference;
    this.referenceName.textContent = reference.chosen ? reference.name : 'No reference photo';
    this.frame.hidden = !reference.chosen;
    this.cropRow.hidden = !reference.chosen;
    this.useReference.disabled = !reference.chosen;
    if (!reference.chosen) this.useReference.checked = false;
    if (reference.chosen && this.preview.getAttribute('src') !== reference.src) this.preview.src = reference.src;
    this.setCrop(this.cropNow);
  }

  private async choose(): Promise<void> {
    const name = await run('Reference', []);
    if (!name || this.scope.disposed) return; // cancelled, or the failure is shown
    this.reference = { chosen: true, name, src: `/media/reference/${freshId()}` };
    kept.reference = this.reference;
    this.cropNow = { ...wholeImage };
    this.useReference.checked = true;
    this.show();
  }

  // The crop is drawn by dragging over the preview; a click without a drag
  // goes back to the whole image.
  private followDrag(): void {
    const frame = this.frame;
    let dragFrom: { x: number; y: number } | null = null;
    const point = (e: PointerEvent) => {
      const r = this.preview.getBoundingClientRect();
      const clamp = (v: number) => Math.min(1, Math.max(0, v));
      return { x: clamp((e.clientX - r.left) / r.width), y: clamp((e.clientY - r.top) / r.height) };
    };
    const rectangle = (a: { x: number; y: number }, b: { x: number; y: number }): Crop => ({
      x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), w: Math.abs(a.x - b.x), h: Math.abs(a.y - b.y) });
    frame.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      frame.setPointerCapture(e.pointerId);
      dragFrom = point(e);
    });
    frame.addEventListener('pointermove', (e) => {
      if (!dragFrom) return;
      const r = rectangle(dragFrom, point(e));
      if (r.w > 0 && r.h > 0) this.setCrop(r);
    });
    frame.addEventListener('pointerup', (e) => {
      if (!dragFrom) return;
      const r = rectangle(dragFrom, point(e));
      dragFrom = null;
      // Too small to mean a part: two percent of either side.
      this.setCrop(r.w < 0.02 || r.h < 0.02 ? { ...wholeImage } : r);
    });
    frame.addEventListener('pointercancel', () => {
      dragFrom = null;
      this.setCrop(this.cropNow);
    });
  }
}
