import { call } from './bridge';
import type {
  Album, CategorizePick, CategorizeReport, Category, CategoryGallery, ComparePhoto, Crop, DesktopSearch,
  DuplicateGroup, ExportPreview, Filter, Histogram, IndexFill, Job, MapFilter, Match, ModelStatus, Page, PhotoDetail, PhotoMap,
  Query, Root, RunIssue, RunPreview, RunSummary, Scene, SearchResults, Statistics, TagFacet, PinnedDetectors, SidecarOptions, TagOptions, TagSummary, TagSupport,
  Terrain, TextPage, TransferResult, TriagePage, WatchState,
} from './types';

// Every command the service registers, with its arguments in order and its
// result as the bridge delivers it (null for a command without a result).
// One member per line: the service's tests read this list.
export interface CommandMap {
  SaveNotices: { args: []; result: null };
  ChooseFolder: { args: []; result: Job | null };
  ChooseFiles: { args: []; result: Job | null };
  Rescan: { args: [sourceId: string]; result: Job };
  Resume: { args: [jobId: string]; result: Job };
  Cancel: { args: []; result: null };
  Jobs: { args: []; result: Job[] | null };
  Sources: { args: []; result: Root[] | null };
  ForgetSource: { args: [sourceId: string]; result: null };
  Relink: { args: [sourceId: string]; result: Job | null };
  LocateOriginal: { args: [photoId: string]; result: null };
  Browse: { args: [filter: Filter]; result: Page };
  IncludeRaw: { args: []; result: boolean };
  SetIncludeRaw: { args: [included: boolean]; result: null };
  ConsoleCommands: { args: []; result: boolean };
  SetConsoleCommands: { args: [enabled: boolean]; result: null };
  Models: { args: []; result: ModelStatus };
  ImportModel: { args: []; result: Job | null };
  DownloadModel: { args: [model: string]; result: Job };
  UseModel: { args: [packId: string]; result: Job };
  RemoveModel: { args: [packId: string]; result: null };
  Reindex: { args: []; result: Job };
  IndexFill: { args: []; result: IndexFill | null };
  Stats: { args: []; result: Statistics };
  Albums: { args: []; result: Album[] | null };
  SaveAlbum: { args: [name: string, filter: Filter, photoIds: string[] | null]; result: string };
  DeleteAlbum: { args: [albumId: string]; result: null };
  RemoveAlbumPhoto: { args: [albumId: string, photoId: string]; result: null };
  Categories: { args: []; result: Category[] | null };
  SaveCategory: { args: [category: Category]; result: string };
  DeleteCategory: { args: [categoryId: string]; result: null };
  ResetCategories: { args: []; result: null };
  ReorderCategories: { args: [ids: string[]]; result: null };
  AddExample: { args: [categoryId: string]; result: null };
  RemoveExample: { args: [exampleId: string]; result: null };
  ImportCategories: { args: [siglip: boolean]; result: number };
  ExportCategories: { args: [siglip: boolean]; result: null };
  Suggestions: { args: [photoId: string]; result: Match[] | null };
  Assign: { args: [photoId: string, categoryId: string]; result: null };
  Undo: { args: []; result: null };
  Triage: { args: [filter: Filter, state: string, focus: string]; result: TriagePage };
  AssignUncategorized: { args: [photoId: string, categoryId: string]; result: null };
  UndoTriageAssignment: { args: [photoId: string]; result: null };
  TagFacets: { args: [filter: Filter, categorizedOnly: boolean, search: string]; result: TagFacet[] | null };
  CategoryGallery: { args: [search: string, sort: string, tags: string[] | null, allTags: boolean]; result: CategoryGallery };
  Search: { args: [query: string, useReference: boolean, crop: Crop, filter: Filter]; result: SearchResults };
  SearchPage: { args: [searchId: string, limit: number, adaptive: boolean, offset: number]; result: SearchResults };
  SearchAlbum: { args: [searchId: string, album: string, limit: number, adaptive: boolean]; result: string };
  SaveSearchCategory: { args: [searchId: string, name: string, query: string, limit: number]; result: string };
  Reference: { args: []; result: string };
  MatchPreview: { args: [category: Category]; result: Histogram };
  History: { args: []; result: Query[] | null };
  DeleteHistory: { args: [entryId: string]; result: null };
  SearchText: { args: [query: string, mode: string, filter: Filter]; result: TextPage };
  ChooseCategorizeSources: { args: [kind: string]; result: CategorizePick | null };
  RemoveCategorizePick: { args: [pickId: string]; result: null };
  PreviewCategorize: { args: [pickIds: string[], sourceIds: string[], albumIds: string[]]; result: RunPreview };
  StartCategorize: { args: [planId: string, workers: number]; result: Job };
  ContinueCategorize: { args: [runId: string, action: string]; result: Job };
  CancelCategorize: { args: [runId: string]; result: boolean };
  CategorizeRuns: { args: []; result: RunSummary[] | null };
  Duplicates: { args: [filter: Filter, threshold: number]; result: DuplicateGroup[] | null };
  ComparePhotos: { args: [photoIds: string[]]; result: ComparePhoto[] | null };
  CategorizeReport: { args: [runId: string]; result: CategorizeReport };
  CategorizeIssues: { args: [runId: string, kind: string, offset: number]; result: RunIssue[] | null };
  ReviewDuplicate: { args: [groupKey: string, photoIds: string[], decision: string, keeper: string]; result: null };
  UndoDuplicate: { args: [groupKey: string]; result: null };
  PreviewExport: { args: [filter: Filter, photoIds: string[] | null, group: boolean, includeCompanions: boolean]; result: ExportPreview | null };
  CopyExport: { args: []; result: Job };
  ExportLibrary: { args: []; result: string };
  ImportLibrary: { args: []; result: TransferResult };
  Backup: { args: []; result: string };
  ClearLibrary: { args: []; result: null };
  DesktopSearch: { args: []; result: DesktopSearch };
  SetDesktopSearch: { args: [enabled: boolean]; result: null };
  WatchedSources: { args: []; result: WatchState[] | null };
  SetWatch: { args: [sourceId: string, watching: boolean]; result: null };
  TagOptions: { args: []; result: TagOptions };
  SaveTagOptions: { args: [options: TagOptions]; result: null };
  TagSupport: { args: []; result: TagSupport };
  DetectorPins: { args: []; result: PinnedDetectors };
  Cluster: { args: [filter: Filter]; result: Scene };
  Nebula: { args: [sources: string[] | null, minPhotos: number, minShared: number]; result: Scene };
  Terrain: { args: [xAxis: string, zAxis: string, resolution: number]; result: Terrain };
  PhotoMap: { args: [filter: MapFilter]; result: PhotoMap };
  TagLibrary: { args: [retag: boolean]; result: Job };
  TagSummary: { args: []; result: TagSummary[] | null };
  ClearTags: { args: []; result: null };
  SidecarOptions: { args: []; result: SidecarOptions };
  SaveSidecarOptions: { args: [options: SidecarOptions]; result: null };
  WriteSidecars: { args: []; result: Job };
  LaunchPhoto: { args: []; result: string };
  CheckOriginal: { args: [photoId: string]; result: string };
  Reveal: { args: [photoId: string]; result: null };
  Detail: { args: [photoId: string]; result: PhotoDetail };
}

export type CommandName = keyof CommandMap;
export type Args<K extends CommandName> = CommandMap[K]['args'];
export type Result<K extends CommandName> = CommandMap[K]['result'];

// Calls a command of the service; aborting the signal cancels the call.
export function command<K extends CommandName>(name: K, args: Args<K>, signal?: AbortSignal): Promise<Result<K>> {
  return call<Result<K>>(name, args, signal);
}

// Commands that start a job and return it at once.
export const startsJob: ReadonlySet<CommandName> = new Set<CommandName>([
  'ChooseFolder', 'ChooseFiles', 'Rescan', 'Resume', 'Relink', 'ImportModel', 'DownloadModel', 'UseModel', 'Reindex',
  'StartCategorize', 'ContinueCategorize', 'CopyExport', 'TagLibrary',
  'WriteSidecars',
]);
