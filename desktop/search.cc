/*
 * Ranks the library once per search and answers later requests from that stored ranking. Search
 * encodes the query and the optional reference, ranks, and hands an immutable SearchState to the
 * service; paging, filling an album and saving a category then find it again by its id through
 * current(). A newer search replaces the state, after which the old id is refused as expired.
 * Reference must have stored a picture before Search can use one. History and text search need
 * only the catalog.
 */
#include "desktop/search.h"

#include <algorithm>

#include "desktop/records.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/base/uuid.h"
#include "internal/catalog/albums.h"
#include "internal/catalog/embeddings.h"
#include "internal/media/decode.h"
#include "internal/media/original.h"
#include "internal/media/preview.h"

namespace vellora::desktop {
namespace {

// Used both for an id that is no longer current and for a limit out of range.
constexpr char kExpired[] = "search results expired";
// Edges passed to media::Preview: this one for the picture stored beside a chosen reference, the
// larger one below for the example photo of a saved category.
constexpr int kReferencePreviewEdge = 640;
constexpr int kExampleEdge = 1600;

}  // namespace

// Shared by page and SearchAlbum, so an album receives exactly as many photos as the page shows as
// its total. The ranking is nearest first, so a length of n means positions 0 to n - 1.
size_t length(const SearchState& state, bool adaptive, double limit) {
  return state.ranks.Cutoff(adaptive, limit);
}

// Cuts one page out of the stored ranking without ranking again; the catalog is asked only for
// names. With 130 matches within the limit, offset 120 gives positions 120 to 129, a last page of
// 10.
Result<Results> page(catalog::Store& db, const SearchState& state, bool adaptive, int64_t offset,
                     double limit) {
  const int64_t n = int64_t(length(state, adaptive, limit));
  Results results{.id = state.id,
                  .matches = {},
                  .total = n,
                  .indexed = int64_t(state.ranks.size()),
                  .effective = std::nullopt,
                  .default_limit = state.cutoff};
  // With no match within the limit there is no last position to read, so the distance stays
  // absent.
  if (n >= 1) results.effective = state.ranks.distance(size_t(n - 1));
  // An offset outside the matches is pulled to the nearest end: -5 reads from 0, and 500 of 130
  // gives from = to = 130, an empty page and not an error.
  const int64_t from = std::clamp<int64_t>(offset, 0, n);
  const int64_t to = std::min(from + kSearchPage, n);
  std::vector<std::string> ids;
  ids.reserve(size_t(to - from));
  for (int64_t i = from; i < to; ++i) ids.emplace_back(state.ranks.id(size_t(i)));
  // The loop below pairs names and ids by position, so it relies on one name for each id, in the
  // same order.
  auto names = catalog::PhotoNames(db, ids);
  if (!names) return Fail(names.error());
  results.matches.reserve(ids.size());
  for (size_t k = 0; k < ids.size(); ++k) {
    // The id is moved out here, which is possible only because the names were looked up before.
    results.matches.push_back({.id = std::move(ids[k]),
                               .name = std::move((*names)[k]),
                               .distance = state.ranks.distance(size_t(from) + k)});
  }
  return results;
}

// The handlers are bound to this object, so it has to outlive the commands it registers with.
void SearchCommands::Register(bridge::Commands& commands) {
  commands.Add("Search", this, &SearchCommands::Search);
  commands.Add("SearchPage", this, &SearchCommands::SearchPage);
  commands.Add("SearchAlbum", this, &SearchCommands::SearchAlbum);
  commands.Add("SaveSearchCategory", this, &SearchCommands::SaveSearchCategory);
  commands.Add("Reference", this, &SearchCommands::Reference);
  commands.Add("MatchPreview", this, &SearchCommands::MatchPreview);
  commands.Add("History", this, &SearchCommands::History);
  commands.Add("DeleteHistory", this, &SearchCommands::DeleteHistory);
  commands.Add("SearchText", this, &SearchCommands::SearchText);
}

// A failure at any step returns before KeepSearch, so the previous search stays current and can
// still be paged.
Result<Results> SearchCommands::Search(const Context& ctx, const std::string& query,
                                       bool use_reference, const Crop& crop,
                                       const catalog::Filter& filter) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  auto model = service_.Model();
  if (!model) return Fail("install a model before searching");
  // The encoder belongs to the model snapshot, which the local variable keeps alive until the end
  // of the search even if another model becomes active.
  vision::Encoder& encoder = model->encoder();
  // A stored reference is ignored unless the caller asks for it. Holding the pointer keeps this
  // picture for the whole search, even if the user picks another meanwhile.
  std::shared_ptr<const SearchReference> chosen = use_reference ? service_.Reference() : nullptr;
  if (use_reference && !chosen) return Fail("choose a reference photo first");
  std::optional<library::ModelPicture> reference;
  if (chosen) {
    // The original bytes are decoded anew for each search, because the decoding depends on the
    // descriptor of the model in use.
    auto decoded = library::DecodeForModel(chosen->bytes, chosen->name, encoder.descriptor());
    if (!decoded) return Fail(decoded.error());
    reference.emplace(std::move(*decoded));
  }
  auto vector = library::Query(ctx, encoder, query, reference ? &*reference : nullptr,
                               {.x = crop.x, .y = crop.y, .w = crop.w, .h = crop.h});
  if (!vector) return Fail(vector.error());
  auto ranks = library::Rank(ctx, **db, service_.reviews.vectors(), encoder, *vector, filter);
  if (!ranks) return Fail(ranks.error());
  std::string trimmed(TrimSpace(query));
  // Reached only after ranking succeeded, so failed searches leave no history entry. A query of
  // blanks trims to nothing and is recorded under the image label.
  if (auto s = catalog::Remember(**db, trimmed.empty() ? "[Image Search]" : trimmed); !s)
    return Fail(s.error());
  auto state =
      std::make_shared<const SearchState>(SearchState{.id = NewUUID(),
                                                      .query = trimmed,
                                                      .space = encoder.Space(),
                                                      .crop = crop,
                                                      .reference = std::move(chosen),
                                                      .ranks = std::move(*ranks),
                                                      .cutoff = encoder.descriptor().cutoff});
  // Vectors of different models cannot be compared, so a ranking is dropped if the model changed
  // while it was computed. The history entry written above remains.
  if (!service_.KeepSearch(state)) {
    return Fail("the active model changed; search again");
  }
  // The first page uses the model's default limit with the adaptive cutoff; later pages bring
  // their own values.
  return page(**db, *state, true, 0, state->cutoff);
}

// Returns shared ownership, so the caller can finish with this state even if a new search replaces
// it meanwhile.
Result<std::shared_ptr<const SearchState>> SearchCommands::current(const std::string& search_id,
                                                                   double limit,
                                                                   bool check_limit) const {
  std::shared_ptr<const SearchState> state = service_.Search();
  if (!state || state->id != search_id) return Fail(kExpired);
  // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
  if (check_limit && !(limit >= 0 && limit <= 2)) return Fail(kExpired);
  return state;
}

Result<Results> SearchCommands::SearchPage(const Context& ctx, const std::string& search_id,
                                           double limit, bool adaptive, int64_t offset) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  auto state = current(search_id, limit, true);
  if (!state) return Fail(state.error());
  return page(**db, **state, adaptive, offset, limit);
}

// Takes all matches within the limit, not just the page in view: 130 matches add 130 photos. The
// caller passes the same limit and adaptive flag as for the page to get the same set.
Result<std::string> SearchCommands::SearchAlbum(const Context& ctx, const std::string& search_id,
                                                const std::string& album, double limit,
                                                bool adaptive) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  auto state = current(search_id, limit, true);
  if (!state) return Fail(state.error());
  size_t n = length(**state, adaptive, limit);
  std::vector<std::string> ids;
  ids.reserve(n);
  for (size_t i = 0; i < n; ++i) ids.emplace_back((*state)->ranks.id(i));
  return catalog::AddToAlbum(**db, album, ids);
}

// Makes a category from the current search, with the reference, if any, as its example photo. The
// state is looked up inside the change, so an expired search is noticed before anything is stored.
Result<std::string> SearchCommands::SaveSearchCategory(const Context& ctx,
                                                       const std::string& search_id,
                                                       const std::string& name,
                                                       const std::string& query, double limit) {
  std::string id;
  auto saved = service_.IdleChange(ctx, [&](catalog::Store& db) -> Status {
    auto state = current(search_id, limit, false);
    if (!state) return Fail(state.error());
    catalog::Category category;
    category.name = name;
    // The text that was searched wins; the query argument counts only for a pure image search,
    // which has none.
    category.query = (*state)->query.empty() ? query : (*state)->query;
    auto model = service_.Model();
    const bool clip = model && model->pack().manifest.model == "clip";
    // A limit has meaning only for the model family it was chosen with, so the other family gets a
    // fixed value. With a "clip" model and limit 1.1 the category holds 1.1 and 1.369; otherwise
    // it holds 1.3 and 1.1.
    category.clip = clip ? limit : 1.3;
    category.siglip = clip ? 1.369 : limit;
    auto stored = catalog::SaveCategory(db, category);
    if (!stored) return Fail(stored.error());
    id = *stored;
    // Without a reference there is no example to add, and the category is complete.
    if (!(*state)->reference) return Ok();
    auto example = [&]() -> Status {
      // The example keeps the reference's full detail: it is decoded whole.
      const SearchReference& reference = *(*state)->reference;
      auto decoded = media::Decode(reference.bytes, reference.name);
      if (!decoded) return Fail(decoded.error());
      const Crop& crop = (*state)->crop;
      // The crop is given in fractions, so the one chosen for the search applies unchanged to the
      // picture at full size.
      auto part = library::CropImage(decoded->image, crop.x, crop.y, crop.w, crop.h);
      if (!part) return Fail(part.error());
      auto jpeg = media::Preview(*part, kExampleEdge);
      if (!jpeg) return Fail(jpeg.error());
      return catalog::AddExample(db, id, "Search reference.jpg", *jpeg);
    }();
    if (example) return Ok();
    // The category had to be stored first, since the example needs its id. If the example fails,
    // the category is deleted again and the first error is returned, joined with the second if the
    // deletion fails too.
    Status removed = catalog::DeleteCategory(db, id);
    return removed ? example : Fail(Error::Join({example.error(), removed.error()}));
  });
  if (!saved) return Fail(saved.error());
  return id;
}

// Replaces the stored reference only after the file has been read, decoded and previewed, so a
// failure leaves the earlier one in place. A closed dialog returns an empty name and changes
// nothing.
Result<std::string> SearchCommands::Reference(const Context& ctx) {
  auto chosen = service_.Pick(ctx, Service::PhotoDialog("Choose a search reference", false));
  if (!chosen) return Fail(chosen.error());
  if (chosen->empty()) return std::string();
  auto root = catalog::RecognizePath(chosen->front());
  if (!root || !root->individual) return Fail("choose an image");
  auto bytes = media::Read(ctx, root->path, nullptr);
  if (!bytes) return Fail(bytes.error());
  // Decoding here turns away an unreadable picture before any search relies on it. It must precede
  // the move of the bytes into the reference below.
  auto decoded = media::Decode(*bytes, root->path);
  if (!decoded) return Fail(decoded.error());
  auto preview = media::Preview(*decoded, kReferencePreviewEdge);
  if (!preview) return Fail(preview.error());
  std::string name = BaseName(root->path);
  auto reference =
      std::make_shared<const SearchReference>(SearchReference{name, std::move(*bytes)});
  service_.SetReference(std::move(reference), std::move(*preview));
  return name;
}

// Works on the category as passed in, so edits can be tried out before they are saved.
Result<library::Histogram> SearchCommands::MatchPreview(const Context& ctx,
                                                        const catalog::Category& category) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  auto model = service_.Model();
  if (!model) return Fail("install a model first");
  return library::MatchPreview(ctx, **db, service_.reviews.vectors(), model->encoder(), category);
}

Result<std::vector<catalog::Query>> SearchCommands::History(const Context& ctx) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  return catalog::History(**db);
}

Status SearchCommands::DeleteHistory(const Context& ctx, const std::string& entry_id) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  return catalog::DeleteHistory(**db, entry_id);
}

// Matches text and not vectors, so it needs no model and leaves the current search and its id
// untouched.
Result<catalog::TextPage> SearchCommands::SearchText(const Context& ctx, const std::string& query,
                                                     const std::string& mode,
                                                     const catalog::Filter& filter) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  return catalog::SearchText(**db, query, mode, filter, ctx);
}

}  // namespace vellora::desktop
