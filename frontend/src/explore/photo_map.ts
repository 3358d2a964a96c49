import { h } from '../kit/dom';
import { countText } from '../kit/labels';
import { showPhoto } from '../kit/photo_dialog';
import type { MapPhoto, PhotoMap } from '../service/types';
import type { Scope } from '../kit/scope';
import type { ExploreStage, Hover } from './stage';
import { lakes, land } from './world_outline';

// The world outline's path, built once.
let outlinePaths: { land: string; lakes: string } | null = null;
function ringPath(rings: number[][]): string {
  return rings.map((r) => {
    let d = '';
    for (let i = 0; i < r.length; i += 2) d += `${i === 0 ? 'M' : 'L'}${(r[i] + 180).toFixed(1)} ${(90 - r[i + 1]).toFixed(1)}`;
    return `${d}Z`;
  }).join('');
}
function outline(): { land: string; lakes: string } {
  outlinePaths ??= { land: ringPath(land), lakes: ringPath(lakes) };
  return outlinePaths;
}

const svgNs = 'http://www.w3.org/2000/svg';
function svg<K extends keyof SVGElementTagNameMap>(tag: K, attrs: Record<string, string | number>): SVGElementTagNameMap[K] {
  const el = document.createElementNS(svgNs, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  return el;
}

// Draws the photo map on the stage: the geotagged photos and their hot
// spots over the world outline, with what the pointer can hit.
export function drawMap(stage: ExploreStage, result: PhotoMap): void {
  const outlines = outline();
  const root = svg('svg', { class: 'explore-map', viewBox: '0 0 360 180', preserveAspectRatio: 'xMidYMid meet',
    role: 'img', 'aria-label': 'Photo map' });
  root.append(svg('rect', { class: 'sea', x: 0, y: 0, width: 360, height: 180 }));
  const grid = svg('g', { class: 'graticule' });
  for (let lon = -150; lon < 180; lon += 30) grid.append(svg('line', { x1: lon + 180, y1: 0, x2: lon + 180, y2: 180 }));
  for (let lat = -60; lat < 90; lat += 30) grid.append(svg('line', { x1: 0, y1: 90 - lat, x2: 360, y2: 90 - lat }));
  root.append(grid, svg('path', { class: 'land', d: outlines.land }), svg('path', { class: 'lake', d: outlines.lakes }));
  const spots = svg('g', { class: 'hotspots' });
  for (const s of result.hotspots) {
    // Hot spots are at most a few kilometres across: drawn at least large
    // enough to see, with their count.
    const c = svg('circle', { class: 'map-hotspot', cx: s.lon + 180, cy: 90 - s.lat, r: 0, 'data-count': s.count,
      'data-radius': s.radius });
    spots.append(c);
  }
  const dots = svg('g', { class: 'photos' });
  result.photos.forEach((p, i) => {
    dots.append(svg('circle', { class: 'map-photo', cx: p.lon + 180, cy: 90 - p.lat, r: 0, 'data-index': i }));
  });
  root.append(spots, dots);
  stage.showMap(root);
  mapZoom(root, result, stage.scope);
  const ids = result.photos.map((p) => p.id);
  const tipOf = (p: MapPhoto) => h('div', { class: 'tip-photo' }, h('img', { src: `/media/thumb/${p.id}`, alt: '' }),
    h('span', { class: 'tip-name' }, p.name),
    h('span', { class: 'hint' }, [p.date, p.camera, p.category].filter(Boolean).join(' · ')));
  const hover: Hover = (x, y) => {
    const target = document.elementFromPoint(x, y);
    if (target instanceof SVGCircleElement && target.classList.contains('map-photo')) {
      const p = result.photos[Number(target.dataset.index)];
      return { html: tipOf(p), open: () => showPhoto(p.id, { ids, offset: 0, limit: ids.length, total: ids.length,
        load: async () => ({ photos: [], total: ids.length }) }) };
    }
    if (target instanceof SVGCircleElement && target.classList.contains('map-hotspot')) {
      return { html: h('div', {}, h('span', { class: 'tip-name' }, `Hot spot: ${countText(Number(target.dataset.count), 'photo', 'photos')}`),
        h('span', { class: 'hint' }, `within ${Math.round(Number(target.dataset.radius))} m`)) };
    }
    return null;
  };
  stage.hover = hover;
}

// Wheel zoom about the pointer and drag to move, by the map's view box;
// dots keep their size on screen.
function mapZoom(root: SVGSVGElement, result: PhotoMap, scope: Scope): void {
  let view = { x: 0, y: 0, w: 360, h: 180 };
  const apply = () => {
    root.setAttribute('viewBox', `${view.x} ${view.y} ${view.w} ${view.h}`);
    const rect = root.getBoundingClientRect();
    const unit = rect.width > 0 ? Math.max(view.w / rect.width, view.h / rect.height) : 0.5;
    for (const c of root.querySelectorAll<SVGCircleElement>('circle.map-photo')) c.setAttribute('r', String(4 * unit));
    root.querySelectorAll<SVGCircleElement>('circle.map-hotspot').forEach((c, i) => {
      const metres = result.hotspots[i].radius;
      c.setAttribute('r', String(Math.max(metres / 111320, (10 + 2 * Math.sqrt(result.hotspots[i].count)) * unit)));
    });
  };
  root.addEventListener('wheel', (e) => {
    e.preventDefault();
    const rect = root.getBoundingClientRect();
    const factor = e.deltaY > 0 ? 1.25 : 0.8;
    const w = Math.min(360, Math.max(0.05, view.w * factor));
    const hgt = w / 2;
    const fx = (e.clientX - rect.left) / rect.width;
    const fy = (e.clientY - rect.top) / rect.height;
    const cx = view.x + fx * view.w;
    const cy = view.y + fy * view.h;
    view = { x: cx - fx * w, y: cy - fy * hgt, w, h: hgt };
    apply();
  }, { passive: false });
  let drag: { x: number; y: number; vx: number; vy: number } | null = null;
  root.addEventListener('pointerdown', (e) => {
    drag = { x: e.clientX, y: e.clientY, vx: view.x, vy: view.y };
  });
  root.addEventListener('pointermove', (e) => {
    if (!drag || e.buttons === 0) return;
    const rect = root.getBoundingClientRect();
    const unit = Math.max(view.w / rect.width, view.h / rect.height);
    view = { ...view, x: drag.vx - (e.clientX - drag.x) * unit, y: drag.vy - (e.clientY - drag.y) * unit };
    apply();
  });
  root.addEventListener('pointerup', () => (drag = null));
  const observer = new ResizeObserver(apply);
  observer.observe(root);
  scope.own(() => observer.disconnect());
  apply();
}
