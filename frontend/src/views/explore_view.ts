import { isAbort } from '../service/bridge';
import { command } from '../service/commands';
import { clear, h } from '../kit/dom';
import type * as Three from '../explore/explore_3d';
import { jobProgress } from '../kit/job_progress';
import { onRefresh } from '../service/jobs';
import { countText, numberText, tagSourceLabels } from '../kit/labels';
import { errorText, showError } from '../kit/notices';
import { showPhoto } from '../kit/photo_dialog';
import type { Scope } from '../kit/scope';
import { emptyFilter, type MapFilter, type MapPhoto, type PhotoMap, type Scene, type Terrain } from '../service/types';
import { lakes, land } from '../explore/world_outline';
import './explore.css';

type Mode = 'cluster' | 'nebula' | 'terrain' | 'map';

const modes: { id: Mode; label: string }[] = [
  { id: 'cluster', label: 'Cluster Space' },
  { id: 'nebula', label: 'Tag Nebula' },
  { id: 'terrain', label: 'EXIF Explorer' },
  { id: 'map', label: 'Photo Map' },
];

const tagSources: { id: string; label: string }[] = Object.entries(tagSourceLabels).map(([id, label]) => ({ id, label }));

const axes: { id: string; label: string }[] = [
  { id: 'aperture', label: 'Aperture' },
  { id: 'camera', label: 'Camera' },
  { id: 'date', label: 'Capture date' },
  { id: 'exposure', label: 'Exposure (log₂ s)' },
  { id: 'focal', label: 'Focal length' },
  { id: 'hour', label: 'Hour of day' },
  { id: 'iso', label: 'ISO' },
];
const resolutions = [20, 30, 40, 50, 60, 70, 80];

// How many neighbours the similarity layout weighs for each photo; with
// fewer photos than that and one, every photo weighs all others alike.
const layoutNeighbours = 30;
// Tag names drawn beside their spheres in the nebula.
const namedTags = 30;
// The largest minimum the nebula's fields take; no library has more photos.
const maxMinimum = 1_000_000;

// An axis label inside a sentence; ISO stays in capitals.
const inSentence = (label: string) => (label === 'ISO' ? label : label.toLowerCase());

function axisLabel(id: string): string {
  return axes.find((a) => a.id === id)?.label ?? id;
}

// An axis value as the user reads it.
function axisValue(axis: string, v: number, cameras: string[]): string {
  switch (axis) {
    case 'aperture': return `f/${Number(v.toFixed(1))}`;
    case 'focal': return `${Math.round(v)} mm`;
    case 'iso': return `ISO ${Math.round(v)}`;
    case 'exposure': {
      const s = 2 ** v;
      return s >= 1 ? `${Number(s.toFixed(1))} s` : `1/${Math.round(1 / s)} s`;
    }
    case 'hour': {
      const hour = Math.floor(v);
      return `${String(hour).padStart(2, '0')}:${String(Math.floor((v - hour) * 60)).padStart(2, '0')}`;
    }
    case 'date': return new Date(v * 86400000).toISOString().slice(0, 10);
    case 'camera': return cameras[Math.min(Math.max(Math.round(v), 0), cameras.length - 1)] ?? '';
    default: return String(Number(v.toFixed(2)));
  }
}

const plural = (n: number, one: string) => countText(n, one, `${one}s`);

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

// A drop-down list of check boxes; `changed` gets the checked values.
function checklist(label: string, id: string, changed: (values: string[]) => void) {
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

// Visualize: the library as a similarity scene, a tag scene, a landscape of
// two metadata axes and a map. One request at a time: choosing another mode
// or changing a setting cancels the one in flight, and only the newest
// answer is drawn.
export function exploreView(scope: Scope): HTMLElement {
  const begin = scope.latest();
  let mode: Mode = 'cluster';
  // Each mode's settings last as long as the view.
  const cluster = { category: '' };
  const nebula = { sources: tagSources.map((s) => s.id), minPhotos: 1, minShared: 1 };
  const terrain = { x: 'focal', z: 'aperture', resolution: 60 };
  const mapFilter: MapFilter = { categories: [], cameras: [], from: '', to: '', tag: '', hotspots: true };
  let categoryNames = new Map<string, string>();

  const status = h('span', { class: 'hint explore-status', id: 'explore-status' });
  const controls = h('div', { class: 'toolbar explore-controls' });
  const stage = h('div', { class: 'explore-stage', id: 'explore-stage' });
  const labels = h('div', { class: 'explore-labels' });
  const tooltip = h('div', { class: 'explore-tip', hidden: true });
  const message = h('div', { class: 'explore-message', hidden: true });
  const help = h('p', { class: 'hint explore-help' });
  stage.append(labels, tooltip, message);

  const tabs = modes.map((m) => h('button', {
    class: 'mode-tab', role: 'tab', dataset: { mode: m.id }, onclick: () => choose(m.id),
  }, m.label));
  // The tabs are one stop of the keyboard; the arrow keys, Home and End
  // choose among them.
  for (const [i, tab] of tabs.entries()) {
    tab.addEventListener('keydown', (e) => {
      const to = { ArrowRight: i + 1, ArrowLeft: i - 1, Home: 0, End: tabs.length - 1 }[e.key];
      if (to === undefined) return;
      e.preventDefault();
      const next = tabs[(to + tabs.length) % tabs.length];
      choose(next.dataset.mode as Mode);
      next.focus();
    });
  }

  // ---- drawing surfaces ------------------------------------------------

  let three: typeof Three | null = null;
  let viewport: Three.Viewport | null = null;
  // Labels over the canvas: axis texts centred on their point, tag names
  // beside their sphere. `size` is measured once it is laid out.
  let placed: { el: HTMLElement; xyz: [number, number, number]; centred: boolean; size: [number, number] | null }[] = [];
  let map: SVGSVGElement | null = null;
  // What the pointer can hit in the drawing that is shown.
  let hover: ((x: number, y: number) => { html: HTMLElement; open?: () => void } | null) | null = null;

  async function ensureViewport(): Promise<Three.Viewport> {
    three ??= await import('../explore/explore_3d');
    if (!viewport) {
      try {
        viewport = new three.Viewport(stage);
      } catch {
        throw new Error('this window cannot draw in 3-D: WebGL is not available');
      }
      const vp = viewport;
      vp.onRender(() => {
        // Each label is kept whole inside the stage; a tag name that would
        // cover one placed before it (a heavier tag, or an axis) is left out.
        const width = labels.clientWidth, height = labels.clientHeight;
        const taken: [number, number, number, number][] = [];
        for (const p of placed) {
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
      scope.own(() => vp.dispose());
    }
    return viewport;
  }

  function setState(state: 'loading' | 'drawn' | 'empty' | 'no-model' | 'failed', text = '', hint = ''): void {
    stage.dataset.state = state;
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
  function wipe(): void {
    hover = null;
    tooltip.hidden = true;
    help.classList.remove('warning');
    placed = [];
    clear(labels);
    viewport?.clear();
    if (viewport) viewport.canvas.hidden = true;
    map?.remove();
    map = null;
    delete stage.dataset.mode;
    delete stage.dataset.count;
  }

  // Marks the stage with the mode whose answer it shows.
  function drawn(shown: Mode, count: number): void {
    stage.dataset.mode = shown;
    stage.dataset.count = String(count);
    setState('drawn');
  }

  function placeLabels(list: Three.Label[]): void {
    placed = list.map((l) => {
      const el = h('span', { class: `explore-label ${l.kind}` }, l.text);
      labels.appendChild(el);
      return { el, xyz: l.xyz, centred: l.kind !== 'tag', size: null };
    });
  }

  async function show3d(drawing: Three.Drawing): Promise<Three.Viewport> {
    const vp = await ensureViewport();
    vp.canvas.hidden = false;
    placeLabels(drawing.labels);
    vp.show(drawing.content, drawing.view);
    return vp;
  }

  // ---- the four modes --------------------------------------------------

  async function drawCluster(scene: Scene): Promise<void> {
    if (scene.points.length === 0) {
      setState('empty', cluster.category ? 'No indexed photos in this category.' : 'No indexed photos to lay out yet.',
        'Photos join the scene once the active model has indexed them.');
      return;
    }
    const t = three!;
    const colors = t.groupColors(scene.points.map((p) => p.group));
    const vp = await show3d(t.clusterDrawing(scene, colors));
    const ids = scene.points.map((p) => p.id);
    hover = (x, y) => {
      const i = vp.pick(x, y);
      if (i < 0) return null;
      const p = scene.points[i];
      return {
        html: h('div', { class: 'tip-photo' }, h('img', { src: `/media/thumb/${p.id}`, alt: '' }),
          h('span', { class: 'tip-name' }, p.label),
          h('span', { class: 'hint' }, p.group ? (categoryNames.get(p.group) ?? 'Category') : 'Uncategorized')),
        open: () => showPhoto(p.id, { ids, offset: 0, limit: ids.length, total: ids.length,
          load: async () => ({ photos: [], total: ids.length }) }),
      };
    };
    status.textContent = `${plural(scene.points.length, 'photo')} · ${plural(new Set(scene.points.map((p) => p.group)).size, 'group')}`;
    help.textContent = scene.points.length < layoutNeighbours + 1
      ? `With fewer than ${layoutNeighbours + 1} photos the layout has too few neighbours to weigh, so where a photo lies says little about what it shows. Drag to turn, scroll to zoom; click a photo to open it.`
      : 'Drag to turn, scroll to zoom, right-drag to move. Similar photos lie close together; click one to open it.';
    help.classList.toggle('warning', scene.points.length < layoutNeighbours + 1);
    drawn('cluster', scene.points.length);
  }

  async function drawNebula(scene: Scene): Promise<void> {
    if (scene.points.length === 0) {
      setState('empty', 'No tags to show.', 'Tag the library in Tags & OCR, choose more tag sources or lower the minimums.');
      return;
    }
    const vp = await show3d(three!.nebulaDrawing(scene, namedTags));
    hover = (x, y) => {
      const i = vp.pick(x, y, 14);
      if (i < 0) return null;
      const p = scene.points[i];
      const source = tagSources.find((s) => s.id === p.group)?.label ?? p.group;
      const links = scene.edges.filter((e) => e.a === i || e.b === i).length;
      return { html: h('div', {}, h('span', { class: 'tip-name' }, p.label),
        h('span', { class: 'hint' }, `${source} · ${plural(p.weight, 'photo')}${links ? ` · ${plural(links, 'link')}` : ''}`)) };
    };
    status.textContent = `${plural(scene.points.length, 'tag')} · ${plural(scene.edges.length, 'link')}`;
    help.textContent = 'Each sphere is a tag, sized by its photos; tags that share photos are linked and drawn together.';
    drawn('nebula', scene.points.length);
  }

  async function drawTerrain(t: Terrain): Promise<void> {
    const x = axisLabel(terrain.x);
    const z = axisLabel(terrain.z);
    if (t.peak === 0) {
      setState('empty', t.samples < 2 ? `Fewer than two photos have both a value for ${x} and for ${z}.`
        : `All ${plural(t.samples, 'photo')} with both values share one ${x} and ${z}.`,
        'Choose other axes; photos without camera data have no values.');
      status.textContent = plural(t.samples, 'photo') + ' with both values';
      return;
    }
    const fmtX = (v: number) => axisValue(terrain.x, v, t.cameras);
    const fmtZ = (v: number) => axisValue(terrain.z, v, t.cameras);
    const vp = await show3d(three!.terrainDrawing(t, { x, z,
      ends: [fmtX(t.xRange[0]), fmtX(t.xRange[1]), fmtZ(t.zRange[0]), fmtZ(t.zRange[1])] }));
    const xStep = (t.xRange[1] - t.xRange[0]) / t.width;
    const zStep = (t.zRange[1] - t.zRange[0]) / t.height;
    const span = (fmt: (v: number) => string, lo: number, step: number, i: number) => {
      if (step === 0) return fmt(lo);
      const a = fmt(lo + i * step);
      const b = fmt(lo + (i + 1) * step);
      return a === b ? a : `${a} – ${b}`;
    };
    hover = (px, py) => {
      const i = vp.pick(px, py, 12);
      if (i < 0) return null;
      const col = i % t.width;
      const row = Math.floor(i / t.width);
      return { html: h('div', {},
        h('span', { class: 'tip-name' }, plural(t.bins[i] ?? 0, 'photo')),
        h('span', { class: 'hint' }, `${x}: ${span(fmtX, t.xRange[0], xStep, col)}`),
        h('span', { class: 'hint' }, `${z}: ${span(fmtZ, t.zRange[0], zStep, row)}`)) };
    };
    status.textContent = `${plural(t.samples, 'photo')} with both values · ${t.width} × ${t.height} cells · highest ${t.peak}`;
    help.textContent = `The height shows how many photos share the same ${inSentence(x)} and ${inSentence(z)}. Drag to turn, scroll to zoom; hover for the counts.`;
    drawn('terrain', t.samples);
  }

  let cameraList: ReturnType<typeof checklist> | null = null;
  function drawMap(result: PhotoMap): void {
    cameraList?.set(result.cameras.map((c) => ({ value: c, label: c })));
    status.textContent = `${plural(result.photos.length, 'photo')} shown of ${plural(result.geolocated, 'geotagged photo')}` +
      (mapFilter.hotspots ? ` · ${plural(result.hotspots.length, 'hot spot')}` : '');
    if (result.geolocated === 0) {
      setState('empty', result.total === 0 ? 'No photos yet.' : 'No photo in the library carries a GPS position.',
        'Photos taken with location turned on appear on the map.');
      return;
    }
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
    stage.insertBefore(root, labels);
    map = root;
    mapZoom(root, result);
    const ids = result.photos.map((p) => p.id);
    const tipOf = (p: MapPhoto) => h('div', { class: 'tip-photo' }, h('img', { src: `/media/thumb/${p.id}`, alt: '' }),
      h('span', { class: 'tip-name' }, p.name),
      h('span', { class: 'hint' }, [p.date, p.camera, p.category].filter(Boolean).join(' · ')));
    hover = (x, y) => {
      const target = document.elementFromPoint(x, y);
      if (target instanceof SVGCircleElement && target.classList.contains('map-photo')) {
        const p = result.photos[Number(target.dataset.index)];
        return { html: tipOf(p), open: () => showPhoto(p.id, { ids, offset: 0, limit: ids.length, total: ids.length,
          load: async () => ({ photos: [], total: ids.length }) }) };
      }
      if (target instanceof SVGCircleElement && target.classList.contains('map-hotspot')) {
        return { html: h('div', {}, h('span', { class: 'tip-name' }, `Hot spot: ${plural(Number(target.dataset.count), 'photo')}`),
          h('span', { class: 'hint' }, `within ${Math.round(Number(target.dataset.radius))} m`)) };
      }
      return null;
    };
    help.textContent = 'Scroll to zoom, drag to move. Hover over a photo to see it; click to open it.';
    if (result.photos.length === 0) {
      drawn('map', 0);
      setState('empty', 'No geotagged photo matches these filters.', 'Clear a filter to see more.');
      return;
    }
    drawn('map', result.photos.length);
  }

  // Wheel zoom about the pointer and drag to move, by the map's view box;
  // dots keep their size on screen.
  function mapZoom(root: SVGSVGElement, result: PhotoMap): void {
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

  // ---- requests --------------------------------------------------------

  async function load(): Promise<void> {
    const { signal, current } = begin();
    const asked = mode;
    wipe();
    status.textContent = '';
    help.textContent = '';
    setState('loading');
    try {
      if (asked === 'cluster') {
        const models = await command('Models', [], signal);
        if (!current()) return;
        if (!models.pack) {
          setState('no-model', 'Cluster Space needs a model.',
            'Install a model in Settings; once the library is indexed, similar photos gather here.');
          return;
        }
        const scene = await command('Cluster', [{ ...emptyFilter(), category: cluster.category }], signal);
        three ??= await import('../explore/explore_3d');
        if (current()) await drawCluster(scene);
      } else if (asked === 'nebula') {
        if (nebula.sources.length === 0) {
          setState('empty', 'Choose at least one tag source.');
          return;
        }
        const scene = await command('Nebula', [nebula.sources, nebula.minPhotos, nebula.minShared], signal);
        three ??= await import('../explore/explore_3d');
        if (current()) await drawNebula(scene);
      } else if (asked === 'terrain') {
        const t = await command('Terrain', [terrain.x, terrain.z, terrain.resolution], signal);
        three ??= await import('../explore/explore_3d');
        if (current()) await drawTerrain(t);
      } else {
        const result = await command('PhotoMap', [{ ...mapFilter }], signal);
        if (current()) drawMap(result);
      }
    } catch (err) {
      if (!current() || isAbort(err)) return;
      // The failure's text is the error notice; the stage says only that
      // nothing was drawn, so the text is not shown twice.
      setState('failed', 'Nothing could be drawn.', 'The notice below says why.');
      showError(errorText(err));
    }
  }

  async function loadCategories(): Promise<void> {
    try {
      const list = (await command('Categories', [], scope.signal)) ?? [];
      categoryNames = new Map(list.map((c) => [String(c.id), String(c.name)]));
      categoryChoices();
    } catch {
      // The filters stay without categories; the scene itself still loads.
    }
  }

  // ---- controls --------------------------------------------------------

  let categoryChoices = () => undefined as void;

  function clusterControls(): HTMLElement[] {
    const select = h('select', { id: 'cluster-category', 'aria-label': 'Category' });
    categoryChoices = () => {
      clear(select);
      select.append(h('option', { value: '' }, 'All photos'));
      for (const [id, name] of categoryNames) select.append(h('option', { value: id, selected: id === cluster.category }, name));
    };
    categoryChoices();
    select.addEventListener('change', () => {
      cluster.category = select.value;
      void load();
    });
    return [h('label', { class: 'row' }, 'Show', select)];
  }

  function nebulaControls(): HTMLElement[] {
    const reload = scope.debounce(() => void load(), 300);
    const boxes = tagSources.map((s) => {
      const box = h('input', { type: 'checkbox', value: s.id, checked: nebula.sources.includes(s.id), dataset: { source: s.id } });
      box.addEventListener('change', () => {
        nebula.sources = tagSources.map((t) => t.id).filter((id) =>
          (boxes.find((b) => b.value === id) as HTMLInputElement).checked);
        void load();
      });
      return box;
    });
    const number = (id: string, label: string, value: number, set: (n: number) => void) => {
      const note = h('span', { class: 'field-note', id: `${id}-note`, 'aria-live': 'polite' });
      const input = h('input', { type: 'number', id, min: '1', max: String(maxMinimum), step: '1', value: String(value),
        'aria-label': label, 'aria-describedby': note.id });
      input.addEventListener('input', () => {
        // Only whole numbers the service takes are sent; anything else is
        // said beside the field and leaves the drawn scene as it is.
        const n = Number(input.value);
        const whole = input.value.trim() !== '' && Number.isInteger(n) && n >= 1 && n <= maxMinimum;
        input.setAttribute('aria-invalid', String(!whole));
        note.textContent = whole ? '' : `${label}: enter a whole number from 1 to ${numberText(maxMinimum)}`;
        if (!whole) return;
        set(n);
        reload();
      });
      return h('label', { class: 'row' }, label, input, note);
    };
    return [
      h('span', { class: 'row sources' }, tagSources.map((s, i) => h('label', { class: 'row' }, boxes[i], s.label))),
      number('nebula-min-photos', 'Photos per tag at least', nebula.minPhotos, (n) => (nebula.minPhotos = n)),
      number('nebula-min-shared', 'Shared photos per link at least', nebula.minShared, (n) => (nebula.minShared = n)),
    ];
  }

  function terrainControls(): HTMLElement[] {
    const axisSelect = (id: string, label: string, value: string, set: (v: string) => void) => {
      const select = h('select', { id, 'aria-label': label }, axes.map((a) => h('option', { value: a.id, selected: a.id === value }, a.label)));
      select.addEventListener('change', () => {
        set(select.value);
        void load();
      });
      return h('label', { class: 'row' }, label, select);
    };
    const resolution = h('select', { id: 'terrain-resolution', 'aria-label': 'Resolution' },
      resolutions.map((r) => h('option', { value: String(r), selected: r === terrain.resolution }, `${r} columns`)));
    resolution.addEventListener('change', () => {
      terrain.resolution = Number(resolution.value);
      void load();
    });
    return [
      axisSelect('terrain-x', 'Across', terrain.x, (v) => (terrain.x = v)),
      axisSelect('terrain-z', 'Into the distance', terrain.z, (v) => (terrain.z = v)),
      h('label', { class: 'row' }, 'Resolution', resolution),
    ];
  }

  function mapControls(): HTMLElement[] {
    const reload = scope.debounce(() => void load(), 300);
    const categories = checklist('Categories', 'map-categories', (values) => {
      mapFilter.categories = values;
      void load();
    });
    categories.set([...categoryNames].map(([value, label]) => ({ value, label })));
    categoryChoices = () => categories.set([...categoryNames].map(([value, label]) => ({ value, label })));
    cameraList = checklist('Cameras', 'map-cameras', (values) => {
      mapFilter.cameras = values;
      void load();
    });
    const date = (id: string, label: string, key: 'from' | 'to') => {
      const input = h('input', { type: 'date', id, value: mapFilter[key], 'aria-label': label });
      input.addEventListener('change', () => {
        mapFilter[key] = input.value;
        void load();
      });
      return h('label', { class: 'row' }, label, input);
    };
    const tag = h('input', { type: 'search', id: 'map-tag', placeholder: 'Tag', value: mapFilter.tag, 'aria-label': 'Tag' });
    tag.addEventListener('input', () => {
      mapFilter.tag = tag.value.trim();
      reload();
    });
    const spots = h('input', { type: 'checkbox', id: 'map-hotspots', checked: mapFilter.hotspots });
    spots.addEventListener('change', () => {
      mapFilter.hotspots = spots.checked;
      void load();
    });
    return [categories.element, cameraList.element, date('map-from', 'From', 'from'), date('map-to', 'To', 'to'), tag,
      h('label', { class: 'row' }, spots, 'Hot spots')];
  }

  function choose(next: Mode): void {
    mode = next;
    stage.dataset.active = next;
    for (const t of tabs) {
      t.setAttribute('aria-selected', String(t.dataset.mode === next));
      t.tabIndex = t.dataset.mode === next ? 0 : -1;
    }
    clear(controls);
    cameraList = null;
    categoryChoices = () => undefined;
    const parts = next === 'cluster' ? clusterControls() : next === 'nebula' ? nebulaControls()
      : next === 'terrain' ? terrainControls() : mapControls();
    controls.append(...parts);
    void load();
  }

  // ---- pointer ---------------------------------------------------------

  let down: { x: number; y: number } | null = null;
  let pending = 0;
  let last: { x: number; y: number } | null = null;
  const showTip = () => {
    pending = 0;
    // Nothing is named under a modal dialog (a photo opened from here).
    const covered = document.querySelector('dialog[open]')?.matches(':modal') ?? false;
    const hit = last && hover && !covered ? hover(last.x, last.y) : null;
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
  scope.own(() => cancelAnimationFrame(pending));
  stage.addEventListener('pointerleave', () => {
    last = null;
    tooltip.hidden = true;
  });
  stage.addEventListener('pointerdown', (e) => (down = { x: e.clientX, y: e.clientY }));
  stage.addEventListener('pointerup', (e) => {
    // A click, not the end of a turn or a drag.
    if (!down || e.button !== 0 || Math.hypot(e.clientX - down.x, e.clientY - down.y) > 4) return;
    down = null;
    const open = hover?.(e.clientX, e.clientY)?.open;
    if (!open) return;
    tooltip.hidden = true;
    last = null;
    open();
  });

  // A finished job (indexing, tagging, an import) changes what the modes show.
  scope.own(onRefresh(async () => {
    await loadCategories();
    await load();
  }));
  void loadCategories();
  choose('cluster');

  return h('div', { class: 'view-body explore' },
    h('div', { class: 'toolbar', role: 'tablist' }, tabs, h('span', { class: 'spacer' }), status),
    controls,
    jobProgress(scope, ['index', 'tags', 'import']),
    stage,
    help);
}
