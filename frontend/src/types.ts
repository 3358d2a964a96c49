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

// The model settings: the families the program knows, the installed packs,
// the downloads and the active space's coverage.
export interface ModelStatus {
  models: ModelDescriptor[] | null;
  active: string;
  pack: string;
  error: string;
  configured: boolean;
  downloadable: string[] | null;
  installed: InstalledModel[] | null;
  version: string;
  ready: number;
  indexed: number;
  downloads: Record<string, DownloadProgress> | null;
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

// A model family as the program knows it.
export interface ModelDescriptor {
  id: string;
  name: string;
  dimension: number;
  pixels: number;
  tokens: number;
  cutoff: number;
}

// A released pack's download: its ZIP, what of it is on disk and the room
// it still needs.
export interface DownloadProgress {
  filename: string;
  sha256: string;
  bytes: number;
  installedBytes: number;
  received: number;
  required: number;
  available: number;
}
