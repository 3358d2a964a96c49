#pragma once

// How the service's records cross the bridge: their JSON forms for the page
// (results) and from it (arguments), one place for each record, found by the
// bridge through argument-dependent lookup. desktop/contract/ keeps a
// golden example of each form, which the tests encode and the page's types
// are checked against.

#include "desktop/archive.h"
#include "desktop/bridge.h"
#include "desktop/duplicates.h"
#include "desktop/models.h"
#include "desktop/photos.h"
#include "desktop/runs.h"
#include "desktop/search.h"
#include "desktop/tags.h"
#include "internal/catalog/albums.h"
#include "internal/catalog/categories.h"
#include "internal/catalog/duplicates.h"
#include "internal/catalog/filter.h"
#include "internal/catalog/history.h"
#include "internal/catalog/job.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/runs.h"
#include "internal/catalog/statistics.h"
#include "internal/catalog/tags.h"
#include "internal/library/categorize.h"
#include "internal/library/duplicates.h"
#include "internal/library/export.h"
#include "internal/library/review.h"
#include "internal/library/scenes.h"
#include "internal/library/sidecars.h"
#include "internal/library/tagging.h"
#include "internal/library/terrain.h"
#include "internal/vision/rank.h"

namespace vellora::catalog {

// Job: id, kind, state, total, processed, failed, detail, started, ended
// (when set); the target is never sent.
inline void ToJson(JsonWriter& w, const Job& job) { WriteJob(w, job); }
// Root: id, path, individual, available.
inline void ToJson(JsonWriter& w, const Root& root) { WriteRoot(w, root); }
// Photo: id, name, size, status, problem (when set), present, category,
// categoryName, manual, distance (when set), metadata, processed.
inline void ToJson(JsonWriter& w, const Photo& photo) { WritePhoto(w, photo); }
// Page: photos, total.
inline void ToJson(JsonWriter& w, const Page& page) { WritePage(w, page); }
// Tag: name, source, confidence, text (when set), box (when set).
void ToJson(JsonWriter& w, const Tag& tag);
// Album: id, name, count.
inline void ToJson(JsonWriter& w, const Album& album) { WriteAlbum(w, album); }
// Statistics: total, categorized, uncategorized, categories, tagged,
// sessions, distribution and tagSources (id when set, label, count),
// histogram, mean, median (null when there is no distance), recent (jobs).
inline void ToJson(JsonWriter& w, const Statistics& stats) { WriteStatistics(w, stats); }

// Category: id, name, query, clip, siglip, count, examples (id, name).
inline void ToJson(JsonWriter& w, const Category& category) { WriteCategory(w, category); }
// CategoryGallery: cards (id, name, query, count, matches, cutoff, cover,
// coverAt), totalCategories, totalPhotos, matchingPhotos.
inline void ToJson(JsonWriter& w, const CategoryGallery& gallery) {
  WriteCategoryGallery(w, gallery);
}

// Query (a search of the history): id, text, at.
inline void ToJson(JsonWriter& w, const Query& query) { WriteQuery(w, query); }

// TransferResult: photos, missing, unresolved.
void ToJson(JsonWriter& w, const TransferResult& result);

// Category from the page: id (empty for a new one), name, query, clip and
// siglip required; count and examples are accepted and ignored.
Status FromJson(const JsonValue& json, Category& out);
// Filter: category, album, name, tags, allTags, sort, offset, limit, runId,
// outcome, runCategory, each optional (a missing key is no condition). A
// null or missing list of tags is no tag filter.
Status FromJson(const JsonValue& json, Filter& out);
// The filter in the form FromJson reads, every key present (for job
// targets that keep the filter they ran with).
JsonValue FilterJson(const Filter& filter);
// Root: id, path, individual (available is worked out, never read).
Status FromJson(const JsonValue& json, Root& out);

// DuplicateDecision: action, keeper (when set).
void ToJson(JsonWriter& w, const DuplicateDecision& decision);

// RunIssue: name, photoId, state, problem.
inline void ToJson(JsonWriter& w, const RunIssue& issue) { WriteRunIssue(w, issue); }

// TagSummary: name, source, count, confidence.
void ToJson(JsonWriter& w, const TagSummary& summary);
// TagFacet: name, count.
void ToJson(JsonWriter& w, const TagFacet& facet);
// TextMatch: id, name, snippet.
void ToJson(JsonWriter& w, const TextMatch& match);
// TextPage: matches, total, ocr.
void ToJson(JsonWriter& w, const TextPage& page);

}  // namespace vellora::catalog

namespace vellora::vision {

// Match: id, name, distance.
inline void ToJson(JsonWriter& w, const Match& match) { match.Write(w); }

}  // namespace vellora::vision

namespace vellora::library {

// Scene: points (id, label, group, xyz, weight), edges (a, b, weight).
void ToJson(JsonWriter& w, const Scene& scene);
// Terrain: width, height, samples, peak, bins, heights, xRange, zRange,
// cameras.
void ToJson(JsonWriter& w, const Terrain& terrain);
// PhotoMap: total, geolocated, photos (id, name, category, camera, date,
// lat, lon), hotspots (lat, lon, radius, count), cameras.
void ToJson(JsonWriter& w, const PhotoMap& map);
// MapFilter from the page: categories, cameras, from, to, tag, hotspots,
// each optional.
Status FromJson(const JsonValue& json, MapFilter& out);
// Histogram: bins, included, total.
void ToJson(JsonWriter& w, const Histogram& histogram);
// Suggestion: id, name, distance, cutoff, eligible.
void ToJson(JsonWriter& w, const Suggestion& suggestion);
// TriageCard: photo, state, problem, suggestions.
void ToJson(JsonWriter& w, const TriageCard& card);
// TriagePage: cards, counts (by review state), total, offset.
void ToJson(JsonWriter& w, const TriagePage& page);

// DuplicateGroup: photos, span, key, review (when set).
void ToJson(JsonWriter& w, const DuplicateGroup& group);
// ExportPreview: destination, total, skipped, bytes, folders (photos by
// subfolder).
void ToJson(JsonWriter& w, const ExportPreview& preview);

// RunPreview: id, total, indexed, unavailable, model, ruleCount, warnings,
// filenames (omitted when empty).
void ToJson(JsonWriter& w, const RunPreview& preview);

// TagOptions: classification, animal, face, text, maxLabels, auto (all
// required from the page).
void ToJson(JsonWriter& w, const TagOptions& options);
Status FromJson(const JsonValue& json, TagOptions& out);

// SidecarOptions: write, read (both required from the page).
void ToJson(JsonWriter& w, const SidecarOptions& options);
Status FromJson(const JsonValue& json, SidecarOptions& out);

}  // namespace vellora::library

namespace vellora::desktop {

// Crop from the page: x, y, w, h, all required.
Status FromJson(const JsonValue& json, Crop& out);
// Results: id, matches, total, indexed, effective (when there is one),
// default.
void ToJson(JsonWriter& w, const Results& results);
// DesktopSearch: available, enabled.
void ToJson(JsonWriter& w, const DesktopSearch& search);
// PhotoDetail: photo, tags, suggestions (always null here).
void ToJson(JsonWriter& w, const PhotoDetail& detail);
// InstalledModel: id, kind, bytes.
void ToJson(JsonWriter& w, const InstalledModel& model);
// ModelStatus: models (id, name, dimension, pixels, tokens, cutoff), active,
// pack, error, configured, downloadable, installed, version, ready, indexed,
// downloads (by model ID: filename, sha256, bytes, installedBytes, received,
// required, available).
void ToJson(JsonWriter& w, const ModelStatus& status);
// IndexFill: read, total.
void ToJson(JsonWriter& w, const IndexFill& fill);

// ComparePhoto: photo, folder.
void ToJson(JsonWriter& w, const ComparePhoto& side);

// CategorizePick: id, label, files, folders.
void ToJson(JsonWriter& w, const CategorizePick& pick);
// RunSummary: job, sources.
void ToJson(JsonWriter& w, const RunSummary& run);
// CategorizeReport: spec (RunSpec), job, counts (RunCounts), categories (id,
// name, count), canContinue, continuationProblem (omitted when empty).
void ToJson(JsonWriter& w, const CategorizeReport& report);

// TagProviderSupport: classification, animal, face, text.
void ToJson(JsonWriter& w, const TagProviderSupport& support);
// PinnedDetectors: animal, face.
void ToJson(JsonWriter& w, const PinnedDetectors& pinned);

}  // namespace vellora::desktop
