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

// Categorization runs: the preview of a selection, a run's report and its
// issues.
export interface RunPreview {
  id: string;
  total: number;
  indexed: number;
  unavailable: number;
  model: string;
  ruleCount: number;
  warnings: string[] | null;
  filenames?: string[];
}

export interface RunSpec {
  id: string;
  model: string;
  revision: number;
  ruleCount: number;
  workers: number;
  sources: string[] | null;
  warnings: string[] | null;
  started: number;
}

export interface RunCounts {
  pending: number;
  categorized: number;
  unmatched: number;
  manual: number;
  failed: number;
  skipped: number;
}

export interface RunCategory {
  id: string;
  name: string;
  count: number;
}

export interface CategorizeReport {
  spec: RunSpec;
  job: Job;
  counts: RunCounts;
  categories: RunCategory[] | null;
  canContinue: boolean;
  continuationProblem?: string;
}

export interface RunIssue {
  name: string;
  photoId: string;
  state: 'failed' | 'skipped';
  problem: string;
}
