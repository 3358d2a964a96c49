import { isAbort } from '../service/bridge';
import { command } from '../service/commands';
import { clear, h } from '../kit/dom';
import { axisLabel, axisValue, inSentence } from '../explore/axes';
import {
  clusterControls, mapControls, nebulaControls, tagSources, terrainControls, type ClusterSettings, type Controls,
  type NebulaSettings, type TerrainSettings,
} from '../explore/controls';
import { drawMap } from '../explore/photo_map';
import { ExploreStage, scenes } from '../explore/stage';
import { jobProgress } from '../kit/job_progress';
import { onRefresh } from '../service/jobs';
import { countText } from '../kit/labels';
import { errorText, showError } from '../kit/notices';
import { showPhoto } from '../kit/photo_dialog';
import type { Scope } from '../kit/scope';
import { emptyFilter, type MapFilter, type PhotoMap, type Scene, type Terrain } from '../service/types';
import './explore.css';

type Mode = 'cluster' | 'nebula' | 'terrain' | 'map';

const modes: { id: Mode; label: string }[] = [
  { id: 'cluster', label: 'Cluster Space' },
  { id: 'nebula', label: 'Tag Nebula' },
  { id: 'terrain', label: 'EXIF Explorer' },
  { id: 'map', label: 'Photo Map' },
];

// How many neighbours the similarity layout weighs for each photo; with
// fewer photos than that and one, every photo weighs all others alike.
const layoutNeighbours = 30;
// Tag names drawn beside their spheres in the nebula.
const namedTags = 30;

const plural = (n: number, one: string) => countText(n, one, `${one}s`);

// Visualize: the library as a similarity scene, a tag scene, a landscape of
// two metadata axes and a map. One request at a time: choosing another mode
// or changing a setting cancels the one in flight, and only the newest
// answer is drawn.
export function exploreView(scope: Scope): HTMLElement {
  const begin = scope.latest();
  let mode: Mode = 'cluster';
  // Each mode's settings last as long as the view.
  const cluster: ClusterSettings = { category: '' };
  const nebula: NebulaSettings = { sources: tagSources.map((s) => s.id), minPhotos: 1, minShared: 1 };
  const terrain: TerrainSettings = { x: 'focal', z: 'aperture', resolution: 60 };
  const mapFilter: MapFilter = { categories: [], cameras: [], from: '', to: '', tag: '', hotspots: true };
  let categoryNames = new Map<string, string>();

  const status = h('span', { class: 'hint explore-status', id: 'explore-status' });
  const controls = h('div', { class: 'toolbar explore-controls' });
  const stage = new ExploreStage(scope);
  const help = h('p', { class: 'hint explore-help' });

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

  // ---- the four modes --------------------------------------------------

  async function drawCluster(scene: Scene): Promise<void> {
    if (scene.points.length === 0) {
      stage.setState('empty', cluster.category ? 'No indexed photos in this category.' : 'No indexed photos to lay out yet.',
        'Photos join the scene once the active model has indexed them.');
      return;
    }
    const t = await scenes();
    const colors = t.groupColors(scene.points.map((p) => p.group));
    const vp = await stage.show3d(t.clusterDrawing(scene, colors));
    const ids = scene.points.map((p) => p.id);
    stage.hover = (x, y) => {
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
    stage.drawn('cluster', scene.points.length);
  }

  async function drawNebula(scene: Scene): Promise<void> {
    if (scene.points.length === 0) {
      stage.setState('empty', 'No tags to show.', 'Tag the library in Tags & OCR, choose more tag sources or lower the minimums.');
      return;
    }
    const vp = await stage.show3d((await scenes()).nebulaDrawing(scene, namedTags));
    stage.hover = (x, y) => {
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
    stage.drawn('nebula', scene.points.length);
  }

  async function drawTerrain(t: Terrain): Promise<void> {
    const x = axisLabel(terrain.x);
    const z = axisLabel(terrain.z);
    if (t.peak === 0) {
      stage.setState('empty', t.samples < 2 ? `Fewer than two photos have both a value for ${x} and for ${z}.`
        : `All ${plural(t.samples, 'photo')} with both values share one ${x} and ${z}.`,
        'Choose other axes; photos without camera data have no values.');
      status.textContent = plural(t.samples, 'photo') + ' with both values';
      return;
    }
    const fmtX = (v: number) => axisValue(terrain.x, v, t.cameras);
    const fmtZ = (v: number) => axisValue(terrain.z, v, t.cameras);
    const vp = await stage.show3d((await scenes()).terrainDrawing(t, { x, z,
      ends: [fmtX(t.xRange[0]), fmtX(t.xRange[1]), fmtZ(t.zRange[0]), fmtZ(t.zRange[1])] }));
    const xStep = (t.xRange[1] - t.xRange[0]) / t.width;
    const zStep = (t.zRange[1] - t.zRange[0]) / t.height;
    const span = (fmt: (v: number) => string, lo: number, step: number, i: number) => {
      if (step === 0) return fmt(lo);
      const a = fmt(lo + i * step);
      const b = fmt(lo + (i + 1) * step);
      return a === b ? a : `${a} – ${b}`;
    };
    stage.hover = (px, py) => {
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
    stage.drawn('terrain', t.samples);
  }

  function showMap(result: PhotoMap): void {
    shownControls.cameras(result.cameras);
    status.textContent = `${plural(result.photos.length, 'photo')} shown of ${plural(result.geolocated, 'geotagged photo')}` +
      (mapFilter.hotspots ? ` · ${plural(result.hotspots.length, 'hot spot')}` : '');
    if (result.geolocated === 0) {
      stage.setState('empty', result.total === 0 ? 'No photos yet.' : 'No photo in the library carries a GPS position.',
        'Photos taken with location turned on appear on the map.');
      return;
    }
    drawMap(stage, result);
    help.textContent = 'Scroll to zoom, drag to move. Hover over a photo to see it; click to open it.';
    if (result.photos.length === 0) {
      stage.drawn('map', 0);
      stage.setState('empty', 'No geotagged photo matches these filters.', 'Clear a filter to see more.');
      return;
    }
    stage.drawn('map', result.photos.length);
  }

  // ---- requests --------------------------------------------------------

  async function load(): Promise<void> {
    const { signal, current } = begin();
    const asked = mode;
    stage.wipe();
    help.classList.remove('warning');
    status.textContent = '';
    help.textContent = '';
    stage.setState('loading');
    try {
      if (asked === 'cluster') {
        const models = await command('Models', [], signal);
        if (!current()) return;
        if (!models.pack) {
          stage.setState('no-model', 'Cluster Space needs a model.',
            'Install a model in Settings; once the library is indexed, similar photos gather here.');
          return;
        }
        const scene = await command('Cluster', [{ ...emptyFilter(), category: cluster.category }], signal);
        await scenes();
        if (current()) await drawCluster(scene);
      } else if (asked === 'nebula') {
        if (nebula.sources.length === 0) {
          stage.setState('empty', 'Choose at least one tag source.');
          return;
        }
        const scene = await command('Nebula', [nebula.sources, nebula.minPhotos, nebula.minShared], signal);
        await scenes();
        if (current()) await drawNebula(scene);
      } else if (asked === 'terrain') {
        const t = await command('Terrain', [terrain.x, terrain.z, terrain.resolution], signal);
        await scenes();
        if (current()) await drawTerrain(t);
      } else {
        const result = await command('PhotoMap', [{ ...mapFilter }], signal);
        if (current()) showMap(result);
      }
    } catch (err) {
      if (!current() || isAbort(err)) return;
      // The failure's text is the error notice; the stage says only that
      // nothing was drawn, so the text is not shown twice.
      stage.setState('failed', 'Nothing could be drawn.', 'The notice below says why.');
      showError(errorText(err));
    }
  }

  async function loadCategories(): Promise<void> {
    try {
      const list = (await command('Categories', [], scope.signal)) ?? [];
      categoryNames = new Map(list.map((c) => [String(c.id), String(c.name)]));
      shownControls.categories(categoryNames);
    } catch {
      // The filters stay without categories; the scene itself still loads.
    }
  }

  // ---- controls --------------------------------------------------------

  let shownControls: Controls = { parts: [], categories: () => undefined, cameras: () => undefined };

  function choose(next: Mode): void {
    mode = next;
    stage.element.dataset.active = next;
    for (const t of tabs) {
      t.setAttribute('aria-selected', String(t.dataset.mode === next));
      t.tabIndex = t.dataset.mode === next ? 0 : -1;
    }
    clear(controls);
    const changed = () => void load();
    shownControls = next === 'cluster' ? clusterControls(cluster, categoryNames, changed)
      : next === 'nebula' ? nebulaControls(nebula, scope, changed)
      : next === 'terrain' ? terrainControls(terrain, changed)
      : mapControls(mapFilter, categoryNames, scope, changed);
    controls.append(...shownControls.parts);
    void load();
  }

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
    stage.element,
    help);
}
