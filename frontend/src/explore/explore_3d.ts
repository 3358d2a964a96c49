import type { Scene, Terrain } from '../service/types';
import { Color, pointCloud, segments, spheres, surface, type Content } from './viewport3d';

export { Viewport } from './viewport3d';

// Builders of the three-dimensional explore scenes. Loaded with the explore
// view only, so the rest of the page does not carry three.js.

// A world position with text, placed over the canvas after each frame.
export interface Label {
  xyz: [number, number, number];
  text: string;
  kind: string;
}

export interface Drawing {
  content: Content;
  labels: Label[];
  view: 'orbit' | 'above';
}

const groupPalette = ['#4ea8de', '#f4a261', '#8ac926', '#e76f51', '#c77dff', '#ffd166', '#06d6a0', '#ef476f',
  '#90be6d', '#f9844a', '#43aa8b', '#b5838d'];
export const ungroupedColor = '#8d99ae';

// Colours by group in the order the groups first appear; '' (no category)
// keeps its own neutral colour.
export function groupColors(groups: string[]): Map<string, string> {
  const colors = new Map<string, string>();
  let next = 0;
  for (const g of groups) {
    if (colors.has(g)) continue;
    colors.set(g, g === '' ? ungroupedColor : groupPalette[next++ % groupPalette.length]);
  }
  return colors;
}

export const sourceColors: Record<string, string> = {
  classification: '#4ea8de',
  animal: '#f4a261',
  face: '#ef476f',
  text: '#8ac926',
};

function positionsOf(scene: Scene): Float32Array {
  const out = new Float32Array(scene.points.length * 3);
  scene.points.forEach((p, i) => out.set(p.xyz, i * 3));
  return out;
}

function edgeCoords(scene: Scene, positions: Float32Array): Float32Array {
  const out = new Float32Array(scene.edges.length * 6);
  scene.edges.forEach((e, i) => {
    out.set(positions.subarray(e.a * 3, e.a * 3 + 3), i * 6);
    out.set(positions.subarray(e.b * 3, e.b * 3 + 3), i * 6 + 3);
  });
  return out;
}

function radiusOf(positions: Float32Array): number {
  let r = 0;
  for (let i = 0; i < positions.length; i += 3) {
    r = Math.max(r, Math.hypot(positions[i], positions[i + 1], positions[i + 2]));
  }
  return r;
}

// Photos as points coloured by category, with the category links.
export function clusterDrawing(scene: Scene, colors: Map<string, string>): Drawing {
  const positions = positionsOf(scene);
  const rgb = new Float32Array(positions.length);
  const c = new Color();
  scene.points.forEach((p, i) => {
    c.set(colors.get(p.group) ?? ungroupedColor);
    rgb.set([c.r, c.g, c.b], i * 3);
  });
  // Large libraries draw smaller points so the clusters stay readable.
  const size = scene.points.length > 20000 ? 3 : scene.points.length > 2000 ? 5 : 8;
  const objects = [segments(edgeCoords(scene, positions), '#9fb3c8', 0.35), pointCloud(positions, rgb, size)];
  return { content: { objects, pickable: positions, radius: radiusOf(positions) }, labels: [], view: 'orbit' };
}

// Tags as spheres sized by their photo count, coloured by source, linked by
// how often they meet; the most frequent are named.
export function nebulaDrawing(scene: Scene, named: number): Drawing {
  const positions = positionsOf(scene);
  const top = Math.max(1, ...scene.points.map((p) => p.weight));
  const radii = scene.points.map((p) => 0.12 + 0.38 * Math.sqrt(p.weight / top));
  const colors = scene.points.map((p) => new Color(sourceColors[p.group] ?? ungroupedColor));
  const objects = [segments(edgeCoords(scene, positions), '#c9d6e3', 0.3), spheres(positions, radii, colors)];
  // Points arrive heaviest first.
  const labels = scene.points.slice(0, named).map((p) => ({ xyz: p.xyz, text: p.label, kind: 'tag' }));
  return { content: { objects, pickable: positions, radius: radiusOf(positions) + 0.5 }, labels, view: 'orbit' };
}

// World size of the terrain: 16 wide, 12 deep, heights up to 4.
const terrainWidth = 16;
const terrainDepth = 12;
const terrainRise = 4;

function ramp(h: number, c: Color): Color {
  // Deep blue through teal and gold to white at the peak.
  const stops = ['#1b2a41', '#1f6f8b', '#3fb68b', '#f2c14e', '#fff7e0'];
  const x = Math.min(Math.max(h, 0), 1) * (stops.length - 1);
  const i = Math.min(Math.floor(x), stops.length - 2);
  return c.set(stops[i]).lerp(new Color(stops[i + 1]), x - i);
}

// World position of a grid vertex (column along x, row along z).
export function terrainPoint(t: Terrain, col: number, row: number, rise = 0): [number, number, number] {
  const x = (t.width > 1 ? col / (t.width - 1) - 0.5 : 0) * terrainWidth;
  const z = (t.height > 1 ? 0.5 - row / (t.height - 1) : 0) * terrainDepth;
  return [x, rise, z];
}

// The smoothed counts as a landscape, with the two axes along its front
// and left edges.
export function terrainDrawing(t: Terrain, axisLabels: { x: string; z: string; ends: string[] }): Drawing {
  const n = t.width * t.height;
  const positions = new Float32Array(n * 3);
  const rgb = new Float32Array(n * 3);
  const c = new Color();
  // The smoothed heights rarely reach 1: the highest cell is drawn at full
  // height so the landscape reads at any density.
  const top = Math.max(1e-9, ...t.heights);
  for (let row = 0; row < t.height; row++) {
    for (let col = 0; col < t.width; col++) {
      const i = row * t.width + col;
      const h = (t.heights[i] ?? 0) / top;
      positions.set(terrainPoint(t, col, row, h * terrainRise), i * 3);
      ramp(h, c);
      rgb.set([c.r, c.g, c.b], i * 3);
    }
  }
  const front0 = terrainPoint(t, 0, 0);
  const front1 = terrainPoint(t, t.width - 1, 0);
  const back0 = terrainPoint(t, 0, t.height - 1);
  const axes = segments(new Float32Array([...front0, ...front1, ...front0, ...back0]), '#e6edf3', 0.9);
  const below = (p: [number, number, number], dz: number, dx = 0): [number, number, number] =>
    [p[0] + dx, p[1], p[2] + dz];
  const labels: Label[] = [
    { xyz: below(front0, 0.9), text: axisLabels.ends[0], kind: 'axis-end' },
    { xyz: below(front1, 0.9), text: axisLabels.ends[1], kind: 'axis-end' },
    { xyz: below(terrainPoint(t, (t.width - 1) / 2, 0), 1.7), text: axisLabels.x, kind: 'axis-name' },
    { xyz: below(front0, 0, -1.6), text: axisLabels.ends[2], kind: 'axis-end' },
    { xyz: below(back0, 0, -1.6), text: axisLabels.ends[3], kind: 'axis-end' },
    { xyz: below(terrainPoint(t, 0, (t.height - 1) / 2), 0, -2.6), text: axisLabels.z, kind: 'axis-name' },
  ];
  return {
    content: { objects: [surface(positions, rgb, t.width, t.height), axes], pickable: positions, radius: 7 },
    labels,
    view: 'above',
  };
}
