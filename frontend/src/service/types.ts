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
  // The RAW file beside it that it shows (a RAW+JPEG pair), by name.
  companion?: string;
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

// How far the service has filled the vector index of the active model:
// photos read of all it fills with. Search and review wait for the fill.
export interface IndexFill {
  read: number;
  total: number;
}

// A staged source of a categorization run (dropped or picked).
export interface CategorizePick {
  id: string;
  label: string;
  files: number;
  folders: number;
}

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

// Categories, the review queue and the category gallery.

export interface Example {
  id: string;
  name: string;
}

// A category as the service lists it; `count` and `examples` are ignored
// when one is saved or previewed.
export interface Category {
  id: string;
  name: string;
  query: string;
  clip: number;
  siglip: number;
  count: number;
  examples: Example[] | null;
}

// A ranked photo or category and its distance.
export interface Match {
  id: string;
  name: string;
  distance: number;
}

// A category suggested for a photo of the review queue, with the
// category's limit and whether the photo lies within it.
export interface Suggestion extends Match {
  cutoff: number;
  eligible: boolean;
}

export type ReviewState = 'unmatched' | 'failed' | 'pending' | 'unavailable' | 'manual';

export interface TriageCard {
  photo: Photo;
  state: ReviewState;
  problem: string;
  suggestions: Suggestion[] | null;
}

export interface TriagePage {
  cards: TriageCard[] | null;
  counts: Partial<Record<ReviewState, number>>;
  total: number;
  offset: number;
  // Example images the suggestions were made without, each named with its
  // category and problem.
  skippedExamples: string[] | null;
}

export interface CategoryCover {
  id: string;
  name: string;
  query: string;
  count: number;
  matches: number;
  cutoff: number;
  cover: string;
  coverAt: number;
}

export interface CategoryGallery {
  cards: CategoryCover[] | null;
  totalCategories: number;
  totalPhotos: number;
  matchingPhotos: number;
}

export interface TagFacet {
  name: string;
  count: number;
}

// How the library's photos lie around a category being edited: 40 bins of
// 0.05 from distance 0, how many lie within its limit, how many were ranked.
export interface Histogram {
  bins: number[];
  included: number;
  total: number;
}

// Tags: the options of tagging, which providers are there, and the
// library's tags counted by name and source.
export interface TagOptions {
  classification: number;
  animal: number;
  face: number;
  text: number;
  maxLabels: number;
  auto: boolean;
}

// Whether sidecars are written and kept current, and whether import reads
// their keywords.
export interface SidecarOptions {
  write: boolean;
  read: boolean;
}

export type TagSource = 'classification' | 'animal' | 'face' | 'text';

export type TagSupport = Record<TagSource, boolean>;

// Whether this build pins each detector; one without a pin can never run.
export type PinnedDetectors = Record<'animal' | 'face', boolean>;

export interface TagSummary {
  name: string;
  source: string;
  count: number;
  confidence: number;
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

// A line of the run history: the run's job and the names of its sources.
export interface RunSummary {
  job: Job;
  sources: string[] | null;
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

// A folder source's "Watch for changes" switch; the note says when it is
// rescanned instead of watched.
export interface WatchState {
  id: string;
  watching: boolean;
  note: string;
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
