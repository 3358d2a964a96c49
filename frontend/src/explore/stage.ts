import { clear, h } from '../kit/dom';
import type { Scope } from '../kit/scope';
import type * as Three from './explore_3d';

// What the pointer found in a drawing: a tooltip and, for a photo, how to
// open it.
export interface Hit {
  html: HTMLElement;
  open?: () => void;
}
export type Hover = (x: number, y: number) => Hit | null;

export type StageState = 'loading' | 'drawn' | 'empty' | 'no-model' | 'failed';

// Loads the three.js scenes once, on first use.
let three: typeof Three | null = null;
export async function scenes(): Promise<typeof Three> {
  three ??= await import('./explore_3d');
  return three;
}

// The explore view's drawing area: a 3-D canvas or the map, the labels over
// the canvas, the tooltip of what the pointer is over, and the message that
// stands in for a drawing (loading, empty, failed). A click that is not the
// end of a turn or a drag opens what it hit.
export class ExploreStage {
  readonly element = h('div', { class: 'explore-stage', id: 'explore-stage' });
  // What the pointer can hit in the drawing that is shown.
  hover: Hover | null = null;
  private readonly labels = h('div', { class: 'explore-labels' });
  private readonly tooltip = h('div', { class: 'explore-tip', hidden: true });
  private readonly message = h('div', { class: 'explore-message', hidden: true });
  private viewport: Three.Viewport | null = null;
  // Labels over the canvas: axis texts centred on their point, tag names
  // beside their sphere. `size` is measured once it is laid out.
  private placed: { el: HTMLElement; xyz: [number, number, number]; centred: boolean; size: [number, number] | null }[] = [];
  private map: SVGSVGElement | null = null;

  constructor(readonly scope: Scope) {
    this.element.append(this.labels, this.tooltip, this.message);
    this.followPointer();
  }

  setState(state: StageState, text = '', hint = ''): void {
    this.element.dataset.state = state;
    const message = this.message;
    clear(message);
    message.hidden = state === 'drawn';
    if (state === 'loading') {
      message.append(h('p', {}, 'Drawing…'), h('progress', { class: 'job-bar' }));
    } else if (state !== 'drawn') {
      message.append(h('p', {}, text));
      if (hint) message.append(h('p', { class: 'hint' }, hint));
    }
    message.className = `explore-message ${state === 'loading' ? 'loading' : 'empty'}`;
  }

  // Removes whatever is drawn, so no older answer stays visible.
  wipe(): void {
    this.hover = null;
    this.tooltip.hidden = true;
    this.placed = [];
    clear(this.labels);
    this.viewport?.clear();
    if (this.viewport) this.viewport.canvas.hidden = true;
    this.map?.remove();
    this.map = null;
    delete this.element.dataset.mode;
    delete this.element.dataset.count;
    delete this.element.dataset.painted;
  }

  // Marks the stage with the mode whose answer it shows, and `painted` with
  // it once that answer is on screen: a 3-D scene after its next frame, a
  // map at once.
  drawn(mode: string, count: number): void {
    this.element.dataset.mode = mode;
    this.element.dataset.count = String(count);
    this.setState('drawn');
    if (this.viewport && !this.viewport.canvas.hidden) this.viewport.render();
    else this.element.dataset.painted = mode;
  }

  async show3d(drawing: Three.Drawing): Promise<Three.Viewport> {
    const vp = await this.ensureViewport();
    vp.canvas.hidden = false;
    this.placed = drawing.labels.map((l) => {
      const el = h('span', { class: `explore-label ${l.kind}` }, l.text);
      this.labels.appendChild(el);
      return { el, xyz: l.xyz, centred: l.kind !== 'tag', size: null };
    });
    vp.show(drawing.content, drawing.view);
    return vp;
  }

  showMap(root: SVGSVGElement): void {
    this.element.insertBefore(root, this.labels);
    this.map = root;
  }

  private async ensureViewport(): Promise<Three.Viewport> {
    const t = await scenes();
    if (this.viewport) return this.viewport;
    let vp: Three.Viewport;
    try {
      vp = new t.Viewport(this.element);
    } catch {
      throw new Error('this window cannot draw in 3-D: WebGL is not available');
    }
    this.viewport = vp;
    const labels = this.labels;
    vp.onRender(() => {
      const stage = this.element.dataset;
      if (stage.state === 'drawn' && stage.mode) stage.painted = stage.mode;
      // Each label is kept whole inside the stage; a tag name that would
      // cover one placed before it (a heavier tag, or an axis) is left out.
      const width = labels.clientWidth, height = labels.clientHeight;
      const taken: [number, number, number, number][] = [];
      for (const p of this.placed) {
        const at = vp.toScreen(...p.xyz);
        if (!at) {
          p.el.hidden = true;
          continue;
        }
        if (!p.size) {
          p.el.hidden = false;
          p.size = [p.el.offsetWidth, p.el.offsetHeight];
        }
        const [w, hh] = p.size;
        const x = Math.max(2, Math.min(p.centred ? at.x - w / 2 : at.x + 8, width - w - 2));
        const y = Math.max(2, Math.min(at.y - hh / 2, height - hh - 2));
        const covers = !p.centred && taken.some(([bx, by, bw, bh]) => x < bx + bw && bx < x + w && y < by + bh && by < y + hh);
        p.el.hidden = covers;
        if (covers) continue;
        taken.push([x, y, w, hh]);
        p.el.style.transform = `translate(${x.toFixed(1)}px, ${y.toFixed(1)}px)`;
      }
    });
    this.scope.own(() => vp.dispose());
    return vp;
  }

  // The tooltip follows the pointer, once a frame; a click opens the hit.
  private followPointer(): void {
    const stage = this.element;
    const tooltip = this.tooltip;
    let down: { x: number; y: number } | null = null;
    let pending = 0;
    let last: { x: number; y: number } | null = null;
    const showTip = () => {
      pending = 0;
      // Nothing is named under a modal dialog (a photo opened from here).
      const covered = document.querySelector('dialog[open]')?.matches(':modal') ?? false;
      const hit = last && this.hover && !covered ? this.hover(last.x, last.y) : null;
      if (!hit || !last) {
        tooltip.hidden = true;
        stage.classList.remove('pointing');
        return;
      }
      clear(tooltip);
      tooltip.append(hit.html);
      tooltip.hidden = false;
      const rect = stage.getBoundingClientRect();
      const x = last.x - rect.left;
      const y = last.y - rect.top;
      tooltip.style.left = `${Math.min(x + 14, rect.width - 200)}px`;
      tooltip.style.top = `${Math.min(y + 14, rect.height - 120)}px`;
      stage.classList.toggle('pointing', !!hit.open);
    };
    stage.addEventListener('pointermove', (e) => {
      last = { x: e.clientX, y: e.clientY };
      if (e.buttons !== 0) {
        tooltip.hidden = true;
        return;
      }
      pending ||= requestAnimationFrame(showTip);
    });
    this.scope.own(() => cancelAnimationFrame(pending));
    stage.addEventListener('pointerleave', () => {
      last = null;
      tooltip.hidden = true;
    });
    stage.addEventListener('pointerdown', (e) => (down = { x: e.clientX, y: e.clientY }));
    stage.addEventListener('pointerup', (e) => {
      // A click, not the end of a turn or a drag.
      if (!down || e.button !== 0 || Math.hypot(e.clientX - down.x, e.clientY - down.y) > 4) return;
      down = null;
      const open = this.hover?.(e.clientX, e.clientY)?.open;
      if (!open) return;
      tooltip.hidden = true;
      last = null;
      open();
    });
  }
}
