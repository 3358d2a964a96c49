// Checked by the page's build, never bundled: each golden record of the
// bridge (desktop/contract/*.json, which the service's tests encode) must
// have the page's type, with no key the type does not know. A renamed,
// missing or extra key fails `tsc`.
import album from '../../../desktop/contract/album.json';
import categorizePick from '../../../desktop/contract/categorize_pick.json';
import categorizeReport from '../../../desktop/contract/categorize_report.json';
import category from '../../../desktop/contract/category.json';
import categoryGallery from '../../../desktop/contract/category_gallery.json';
import comparePhoto from '../../../desktop/contract/compare_photo.json';
import duplicateGroup from '../../../desktop/contract/duplicate_group.json';
import exportPreview from '../../../desktop/contract/export_preview.json';
import filter from '../../../desktop/contract/filter.json';
import histogram from '../../../desktop/contract/histogram.json';
import indexFill from '../../../desktop/contract/index_fill.json';
import job from '../../../desktop/contract/job.json';
import match from '../../../desktop/contract/match.json';
import modelStatus from '../../../desktop/contract/model_status.json';
import page from '../../../desktop/contract/page.json';
import photo from '../../../desktop/contract/photo.json';
import photoDetail from '../../../desktop/contract/photo_detail.json';
import photoUnreadable from '../../../desktop/contract/photo_unreadable.json';
import root from '../../../desktop/contract/root.json';
import runIssue from '../../../desktop/contract/run_issue.json';
import runPreview from '../../../desktop/contract/run_preview.json';
import runSummary from '../../../desktop/contract/run_summary.json';
import searchQuery from '../../../desktop/contract/search_query.json';
import searchResults from '../../../desktop/contract/search_results.json';
import statistics from '../../../desktop/contract/statistics.json';
import tagFacet from '../../../desktop/contract/tag_facet.json';
import sidecarOptions from '../../../desktop/contract/sidecar_options.json';
import tagOptions from '../../../desktop/contract/tag_options.json';
import tagSummary from '../../../desktop/contract/tag_summary.json';
import tagSupport from '../../../desktop/contract/tag_support.json';
import pinnedDetectors from '../../../desktop/contract/pinned_detectors.json';
import textPage from '../../../desktop/contract/text_page.json';
import triagePage from '../../../desktop/contract/triage_page.json';
import type {
  Album, CategorizePick, CategorizeReport, Category, CategoryGallery, ComparePhoto, DuplicateGroup, ExportPreview,
  Filter, Histogram, IndexFill, Job, Match, ModelStatus, Page, Photo, PhotoDetail, Query, Root, RunIssue, RunPreview, RunSummary,
  SearchResults, Statistics, TagFacet, PinnedDetectors, SidecarOptions, TagOptions, TagSummary, TagSupport, TextPage, TriagePage,
} from './types';

// JSON modules widen texts to string; compare shapes, not literal values.
type Wire<T> = T extends string ? string
  : T extends readonly (infer U)[] ? Wire<U>[]
  : T extends object ? { [K in keyof T]: Wire<T[K]> }
  : T;

// Maps every key the expected type does not have to never, at any depth.
type NoExtraKeys<A, E> = A extends readonly (infer AU)[]
  ? (NonNullable<E> extends readonly (infer EU)[] ? NoExtraKeys<AU, EU>[] : never)
  : A extends object
    ? { [K in keyof A]: K extends keyof NonNullable<E> ? NoExtraKeys<A[K], NonNullable<E>[K]> : never }
    : A;

function record<E>() {
  return <A extends Wire<E>>(value: A & NoExtraKeys<A, Wire<E>>): A => value;
}

export const checked = [
  record<ComparePhoto>()(comparePhoto),
  record<DuplicateGroup>()(duplicateGroup),
  record<ExportPreview>()(exportPreview),
  record<Album>()(album),
  record<Filter>()(filter),
  record<Job>()(job),
  record<Page>()(page),
  record<Photo>()(photo),
  record<Photo>()(photoUnreadable),
  record<PhotoDetail>()(photoDetail),
  record<Root>()(root),
  record<Statistics>()(statistics),
  record<TextPage>()(textPage),
  record<SearchResults>()(searchResults),
  record<Query>()(searchQuery),
  record<Category>()(category),
  record<CategoryGallery>()(categoryGallery),
  record<TriagePage>()(triagePage),
  record<Histogram>()(histogram),
  record<Match>()(match),
  record<TagFacet>()(tagFacet),
  record<SidecarOptions>()(sidecarOptions),
  record<TagOptions>()(tagOptions),
  record<TagSummary>()(tagSummary),
  record<TagSupport>()(tagSupport),
  record<PinnedDetectors>()(pinnedDetectors),
  record<CategorizePick>()(categorizePick),
  record<CategorizeReport>()(categorizeReport),
  record<RunIssue>()(runIssue),
  record<RunPreview>()(runPreview),
  record<RunSummary>()(runSummary),
  record<ModelStatus>()(modelStatus),
  record<IndexFill>()(indexFill),
];
