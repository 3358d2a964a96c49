import {
  AmbientLight, BufferAttribute, BufferGeometry, CanvasTexture, Color, DirectionalLight, DoubleSide, Group, InstancedMesh,
  LineBasicMaterial, LineSegments, Matrix4, Mesh, MeshLambertMaterial, Object3D, PerspectiveCamera, Points,
  PointsMaterial, Scene, SphereGeometry, SRGBColorSpace, Vector3, WebGLRenderer,
} from 'three';
import { OrbitControls } from 'three/examples/jsm/controls/OrbitControls.js';

// One WebGL viewport for the explore scenes: a camera that orbits and zooms
// around the origin, content that is replaced as a whole, and picking in
// screen space (the nearest listed position within a few pixels), which
// stays cheap for tens of thousands of points and needs no per-object
// raycasting. Everything three.js holds is released by dispose().

export interface Content {
  objects: Object3D[];
  // World positions that can be picked, three numbers each.
  pickable: Float32Array;
  // Radius of the ball the content fits in, for framing the camera.
  radius: number;
}

export class Viewport {
  readonly canvas: HTMLCanvasElement;
  private readonly renderer: WebGLRenderer;
  private readonly scene = new Scene();
  private readonly camera = new PerspectiveCamera(50, 1, 0.05, 400);
  private readonly controls: OrbitControls;
  private readonly root = new Group();
  private readonly observer: ResizeObserver;
  private pickable: Float32Array = new Float32Array(0);
  private frame = 0;
  private readonly afterRender: (() => void)[] = [];

  constructor(private readonly host: HTMLElement) {
    // Kept drawing buffer: the canvas can be read back (screenshots, tests)
    // after the frame was presented.
    this.renderer = new WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
    this.renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
    this.renderer.setClearColor(new Color('#11151c'));
    this.canvas = this.renderer.domElement;
    this.canvas.classList.add('explore-canvas');
    host.appendChild(this.canvas);
    this.scene.add(this.root, new AmbientLight(0xffffff, 1.2));
    const sun = new DirectionalLight(0xffffff, 1.6);
    sun.position.set(4, 10, 6);
    this.scene.add(sun);
    this.controls = new OrbitControls(this.camera, this.canvas);
    this.controls.enablePan = true;
    this.controls.minDistance = 1;
    this.controls.maxDistance = 120;
    this.controls.addEventListener('change', () => this.render());
    this.observer = new ResizeObserver(() => this.resize());
    this.observer.observe(host);
    this.resize();
  }

  // Called after every drawn frame, e.g. to place HTML labels.
  onRender(fn: () => void): void {
    this.afterRender.push(fn);
  }

  show(content: Content, view: 'orbit' | 'above' = 'orbit'): void {
    this.clearContent();
    for (const o of content.objects) this.root.add(o);
    this.pickable = content.pickable;
    const r = Math.max(content.radius, 0.5);
    this.controls.target.set(0, 0, 0);
    if (view === 'above') this.camera.position.set(0, r * 1.5, r * 1.9);
    else this.camera.position.set(r * 0.9, r * 0.7, r * 2.1);
    this.camera.lookAt(0, 0, 0);
    this.controls.update();
    this.render();
  }

  clear(): void {
    this.clearContent();
    this.pickable = new Float32Array(0);
    this.render();
  }

  // The index of the pickable position nearest to the client point, within
  // `reach` pixels, or -1.
  pick(clientX: number, clientY: number, reach = 9): number {
    const rect = this.canvas.getBoundingClientRect();
    if (rect.width === 0 || rect.height === 0) return -1;
    const x = clientX - rect.left;
    const y = clientY - rect.top;
    const v = new Vector3();
    let best = -1;
    let bestD = reach * reach;
    for (let i = 0; i * 3 < this.pickable.length; i++) {
      v.set(this.pickable[i * 3], this.pickable[i * 3 + 1], this.pickable[i * 3 + 2]).project(this.camera);
      if (v.z < -1 || v.z > 1) continue;
      const dx = (v.x + 1) * 0.5 * rect.width - x;
      const dy = (1 - v.y) * 0.5 * rect.height - y;
      const d = dx * dx + dy * dy;
      if (d < bestD) {
        bestD = d;
        best = i;
      }
    }
    return best;
  }

  // Where a world position lands in the canvas, in CSS pixels, or null when
  // it is behind the camera.
  toScreen(x: number, y: number, z: number): { x: number; y: number } | null {
    const v = new Vector3(x, y, z).project(this.camera);
    if (v.z < -1 || v.z > 1) return null;
    return { x: (v.x + 1) * 0.5 * this.canvas.clientWidth, y: (1 - v.y) * 0.5 * this.canvas.clientHeight };
  }

  render(): void {
    // Many changes in one frame (orbiting, resizing) draw once.
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.renderer.render(this.scene, this.camera);
      for (const fn of this.afterRender) fn();
    });
  }

  dispose(): void {
    cancelAnimationFrame(this.frame);
    this.observer.disconnect();
    this.controls.dispose();
    this.clearContent();
    this.renderer.dispose();
    this.renderer.forceContextLoss();
    this.canvas.remove();
  }

  private resize(): void {
    const w = Math.max(1, this.host.clientWidth);
    const h = Math.max(1, this.host.clientHeight);
    this.renderer.setSize(w, h, true);
    this.camera.aspect = w / h;
    this.camera.updateProjectionMatrix();
    this.render();
  }

  private clearContent(): void {
    for (const o of [...this.root.children]) {
      this.root.remove(o);
      o.traverse((child) => {
        const m = child as Partial<Mesh>;
        m.geometry?.dispose();
        const materials = Array.isArray(m.material) ? m.material : m.material ? [m.material] : [];
        for (const mat of materials) {
          (mat as PointsMaterial).map?.dispose();
          mat.dispose();
        }
      });
    }
  }
}

let dot: CanvasTexture | null = null;
// A soft round sprite for points, drawn once.
function dotTexture(): CanvasTexture {
  if (dot) return dot.clone();
  const c = document.createElement('canvas');
  c.width = c.height = 64;
  const g = c.getContext('2d')!;
  const grad = g.createRadialGradient(32, 32, 0, 32, 32, 32);
  grad.addColorStop(0, 'rgba(255,255,255,1)');
  grad.addColorStop(0.6, 'rgba(255,255,255,1)');
  grad.addColorStop(1, 'rgba(255,255,255,0)');
  g.fillStyle = grad;
  g.beginPath();
  g.arc(32, 32, 32, 0, Math.PI * 2);
  g.fill();
  dot = new CanvasTexture(c);
  dot.colorSpace = SRGBColorSpace;
  return dot.clone();
}

// Points of one screen size, coloured one by one (r, g, b from 0 to 1).
export function pointCloud(positions: Float32Array, colors: Float32Array, size: number): Points {
  const geometry = new BufferGeometry();
  geometry.setAttribute('position', new BufferAttribute(positions, 3));
  geometry.setAttribute('color', new BufferAttribute(colors, 3));
  geometry.computeBoundingSphere();
  const material = new PointsMaterial({ size, sizeAttenuation: false, vertexColors: true, map: dotTexture(),
    alphaTest: 0.4, transparent: false });
  return new Points(geometry, material);
}

// Straight segments between pairs of positions (six numbers per segment).
export function segments(coords: Float32Array, color: string, opacity: number): LineSegments {
  const geometry = new BufferGeometry();
  geometry.setAttribute('position', new BufferAttribute(coords, 3));
  const material = new LineBasicMaterial({ color: new Color(color), transparent: true, opacity, depthWrite: false });
  return new LineSegments(geometry, material);
}

// Spheres of individual radius and colour, one draw call.
export function spheres(centres: Float32Array, radii: number[], colors: Color[]): InstancedMesh {
  const mesh = new InstancedMesh(new SphereGeometry(1, 18, 12), new MeshLambertMaterial(), radii.length);
  const m = new Matrix4();
  for (let i = 0; i < radii.length; i++) {
    const r = radii[i];
    m.makeScale(r, r, r).setPosition(centres[i * 3], centres[i * 3 + 1], centres[i * 3 + 2]);
    mesh.setMatrixAt(i, m);
    mesh.setColorAt(i, colors[i]);
  }
  mesh.instanceMatrix.needsUpdate = true;
  if (mesh.instanceColor) mesh.instanceColor.needsUpdate = true;
  return mesh;
}

// A height field over a grid of `cols` × `rows` vertices (row by row),
// shaded by height; positions three numbers per vertex.
export function surface(positions: Float32Array, colors: Float32Array, cols: number, rows: number): Mesh {
  const geometry = new BufferGeometry();
  geometry.setAttribute('position', new BufferAttribute(positions, 3));
  geometry.setAttribute('color', new BufferAttribute(colors, 3));
  const index: number[] = [];
  for (let r = 0; r + 1 < rows; r++) {
    for (let c = 0; c + 1 < cols; c++) {
      const a = r * cols + c;
      const b = a + 1;
      const d = a + cols;
      const e = d + 1;
      index.push(a, d, b, b, d, e);
    }
  }
  geometry.setIndex(index);
  geometry.computeVertexNormals();
  return new Mesh(geometry, new MeshLambertMaterial({ vertexColors: true, side: DoubleSide }));
}

export { Color };
