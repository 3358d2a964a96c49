// Records of the service, as the bridge sends them. Optional keys are the
// ones the service leaves out when they have no value.

export type JobState = 'running' | 'completed' | 'partial' | 'failed' | 'cancelled' | 'interrupted';

export interface Job {
  id: string;
  kind: string;
  state: JobState;
  total: number;
  processed: number;
  failed: number;
  detail: string;
  started: number;
  ended?: number;
}

export interface Root {
  id: string;
  path: string;
  individual: boolean;
  available: boolean;
}

export interface Metadata {
  width: number;
  height: number;
  orientation?: number;
  make?: string;
  camera?: string;
  lens?: string;
  captured?: string;
  offset?: string;
  iso?: number;
  aperture?: number;
  exposure?: number;
  focalLength?: number;
  focalLength35?: number;
  flash?: boolean;
  whiteBalance?: number;
  latitude?: number;
  longitude?: number;
  altitude?: number;
}

export interface Photo {
  id: string;
  name: string;
  size: number;
  status: 'ready' | 'unreadable' | 'unavailable';
  problem?: string;
  present: boolean;
  category: string;
  categoryName: string;
  manual: boolean;
  distance?: number;
  metadata: Metadata;
  processed: number;
}

export interface Page {
  photos: Photo[] | null;
  total: number;
}

export interface Filter {
  category: string;
  album: string;
  name: string;
  tags: string[] | null;
  allTags: boolean;
  sort: string;
  offset: number;
  limit: number;
  runId: string;
  outcome: string;
  runCategory: string;
}

export interface Tag {
  name: string;
  source: string;
  confidence: number;
  text?: string;
  box?: number[];
}

export interface PhotoDetail {
  photo: Photo;
  tags: Tag[] | null;
  suggestions: null;
}

export interface InstalledModel {
  id: string;
  kind: string;
  bytes: number;
}

// The model settings; the forms of a model family and of a download's
// progress belong to the models view.
export interface ModelStatus {
  models: unknown[] | null;
  active: string;
  pack: string;
  error: string;
  configured: boolean;
  downloadable: string[] | null;
  installed: InstalledModel[] | null;
  version: string;
  ready: number;
  indexed: number;
  downloads: Record<string, unknown>;
}

// A staged source of a categorization run (dropped or picked).
export interface CategorizePick {
  id: string;
  label: string;
  files: number;
  folders: number;
}

// Records whose keys the views that show them spell out as they arrive.
export type Statistics = Record<string, unknown>;
export type Album = Record<string, unknown>;
export type Category = Record<string, unknown>;
export type Match = Record<string, unknown>;
export type TriagePage = Record<string, unknown>;
export type CategoryGallery = Record<string, unknown>;
export type SearchResults = Record<string, unknown>;
export type Crop = Record<string, number>;
export type Histogram = Record<string, unknown>;
export type Query = Record<string, unknown>;

export function emptyFilter(): Filter {
  return { category: '', album: '', name: '', tags: null, allTags: false, sort: 'recent', offset: 0, limit: 60,
    runId: '', outcome: '', runCategory: '' };
}

// Explore views and the library archive.

export interface ScenePoint {
  id: string;
  label: string;
  group: string;
  xyz: [number, number, number];
  weight: number;
}

// An edge links two points by their positions in the scene's point list.
export interface SceneEdge {
  a: number;
  b: number;
  weight: number;
}

export interface Scene {
  points: ScenePoint[];
  edges: SceneEdge[];
}

export interface Terrain {
  width: number;
  height: number;
  samples: number;
  peak: number;
  bins: number[];
  heights: number[];
  xRange: [number, number];
  zRange: [number, number];
  cameras: string[];
}

export interface MapFilter {
  categories: string[];
  cameras: string[];
  from: string;
  to: string;
  tag: string;
  hotspots: boolean;
}

export interface MapPhoto {
  id: string;
  name: string;
  category: string;
  camera: string;
  date: string;
  lat: number;
  lon: number;
}

export interface Hotspot {
  lat: number;
  lon: number;
  radius: number;
  count: number;
}

export interface PhotoMap {
  total: number;
  geolocated: number;
  photos: MapPhoto[];
  hotspots: Hotspot[];
  cameras: string[];
}

export interface TransferResult {
  photos: number;
  missing: number;
  unresolved: string[] | null;
}

export interface DesktopSearch {
  available: boolean;
  enabled: boolean;
}
