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
export type Category = Record<string, unknown>;
export type Match = Record<string, unknown>;
export type TriagePage = Record<string, unknown>;
export type CategoryGallery = Record<string, unknown>;
export type Histogram = Record<string, unknown>;

// Statistics and albums.

// One bar of a distribution; tag sources have no ID.
export interface Count {
  id?: string;
  label: string;
  count: number;
}

export interface Statistics {
  total: number;
  categorized: number;
  uncategorized: number;
  categories: number;
  tagged: number;
  sessions: number;
  distribution: Count[];
  tagSources: Count[];
  // 20 bins of width 0.02 from 1.10.
  histogram: number[];
  mean: number | null;
  median: number | null;
  recent: Job[];
}

export interface Album {
  id: string;
  name: string;
  count: number;
}

export function emptyFilter(): Filter {
  return { category: '', album: '', name: '', tags: null, allTags: false, sort: 'recent', offset: 0, limit: 60,
    runId: '', outcome: '', runCategory: '' };
}

// Duplicate review and export.
export interface DuplicateDecision {
  action: 'keep' | 'dismiss';
  keeper?: string;
}

// A set of near-identical photos: their IDs, the largest distance between
// two of them, the key of exactly this set and the decision stored for it.
export interface DuplicateGroup {
  photos: string[];
  span: number;
  key: string;
  review?: DuplicateDecision;
}

export interface ComparePhoto {
  photo: Photo;
  folder: string;
}

// What an export would copy: the export folder, photos and bytes to copy,
// selected photos that cannot be copied, and photos per subfolder ("."
// for the export folder itself).
export interface ExportPreview {
  destination: string;
  total: number;
  skipped: number;
  bytes: number;
  folders: Record<string, number>;
}

// Search: the ranked matches of a search a page at a time, the reference
// crop, the history, and the matches of a text search.
export interface SearchMatch {
  id: string;
  name: string;
  distance: number;
}

export interface SearchResults {
  id: string;
  matches: SearchMatch[] | null;
  total: number;
  indexed: number;
  effective?: number;
  default: number;
}

// Fractions of the reference's width and height from its top-left corner.
export interface Crop {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface Query {
  id: string;
  text: string;
  at: number;
}

export interface TextMatch {
  id: string;
  name: string;
  snippet: string;
}

export interface TextPage {
  matches: TextMatch[] | null;
  total: number;
  ocr: number;
}
