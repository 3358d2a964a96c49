#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/bridge.h"
#include "desktop/service.h"
#include "internal/catalog/categories.h"
#include "internal/catalog/filter.h"
#include "internal/catalog/history.h"
#include "internal/catalog/tags.h"
#include "internal/library/indexing.h"
#include "internal/media/image.h"
#include "internal/vision/rank.h"

namespace vellora::desktop {

// Matches are paged 60 at a time.
inline constexpr int64_t kSearchPage = 60;

// A part of the reference image as fractions of its upright width and
// height; all four 0 is the whole image.
struct Crop {
  double x = 0, y = 0, w = 0, h = 0;
};

// One search: every ranked photo, nearest first, kept as it was computed.
// Immutable once stored; shared by the pages read from it.
struct SearchState {
  std::string id;
  std::string query;  // trimmed; empty for a pure image search
  std::string space;
  Crop crop;
  std::shared_ptr<const SearchReference> reference;  // null when none was used
  library::Ranking ranks;
  double cutoff = 0;  // the model's default limit
};

// One page of a search: the matches within the limit from the offset, how
// many are within it, how many were ranked, the distance of the last one
// within it (absent when none is) and the model's default limit.
struct Results {
  std::string id;
  std::vector<vision::Match> matches;
  int64_t total = 0;
  int64_t indexed = 0;
  std::optional<double> effective;
  double default_limit = 0;
};

// SearchCommands rank the library against a text, a reference image or a
// crop of it, keep the one current search and page through it under a limit
// the user moves, turn its matches into an album or a category, and keep
// the reference image and the search history. Searches encode and rank on
// the caller's thread with the model snapshot they took at the start; the
// search state and the reference are immutable and replaced whole in the
// service. Any thread.
class SearchCommands {
 public:
  explicit SearchCommands(Service& service) : service_(service) {}
  void Register(bridge::Commands& commands);

  Result<Results> Search(const Context& ctx, const std::string& query, bool use_reference,
                         const Crop& crop, const catalog::Filter& filter);
  Result<Results> SearchPage(const Context& ctx, const std::string& search_id, double limit,
                             bool adaptive, int64_t offset);
  Result<std::string> SearchAlbum(const Context& ctx, const std::string& search_id,
                                  const std::string& album, double limit, bool adaptive);
  Result<std::string> SaveSearchCategory(const Context& ctx, const std::string& search_id,
                                         const std::string& name, const std::string& query,
                                         double limit);
  Result<std::string> Reference(const Context& ctx);
  Result<library::Histogram> MatchPreview(const Context& ctx, const catalog::Category& category);
  Result<std::vector<catalog::Query>> History(const Context& ctx);
  Status DeleteHistory(const Context& ctx, const std::string& entry_id);
  // Photos by their recognised text ("ocr") or file name ("filename").
  Result<catalog::TextPage> SearchText(const Context& ctx, const std::string& query,
                                       const std::string& mode, const catalog::Filter& filter);

 private:
  // The current search when it is the one named and the limit is from 0 to
  // 2; else "search results expired".
  Result<std::shared_ptr<const SearchState>> current(const std::string& search_id, double limit,
                                                     bool check_limit) const;

  Service& service_;
};

// How many leading matches lie within the limit (shortened at the first
// unusually large gap when adaptive).
size_t length(const SearchState& state, bool adaptive, double limit);
// The page of the search from the offset, with each match's name as the
// catalog has it now.
Result<Results> page(catalog::Store& db, const SearchState& state, bool adaptive, int64_t offset,
                     double limit);

}  // namespace vellora::desktop
