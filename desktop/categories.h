#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desktop/bridge.h"
#include "desktop/service.h"
#include "internal/catalog/categories.h"
#include "internal/catalog/filter.h"
#include "internal/catalog/tags.h"
#include "internal/library/review.h"
#include "internal/vision/rank.h"

namespace vellora::desktop {

// Example images are at most this large.
inline constexpr int64_t kExampleLimit = 16 << 20;

// CategoryCommands edit the categories (text, limits, examples, order,
// definitions files), give a photo's nearest categories, file photos by
// hand with a one-step undo, and serve the review queue and the category
// gallery. Changes are idle changes, which alone read and write the undo
// record the service keeps. Every method may be called from any thread.
class CategoryCommands {
 public:
  explicit CategoryCommands(Service& service) : service_(service) {}
  void Register(bridge::Commands& commands);

  Result<std::vector<catalog::Category>> Categories(const Context& ctx);
  Result<std::string> SaveCategory(const Context& ctx, const catalog::Category& category);
  Status DeleteCategory(const Context& ctx, const std::string& category_id);
  Status ResetCategories(const Context& ctx);
  Status ReorderCategories(const Context& ctx, const std::vector<std::string>& ids);
  Status AddExample(const Context& ctx, const std::string& category_id);
  Status RemoveExample(const Context& ctx, const std::string& example_id);
  Result<int64_t> ImportCategories(const Context& ctx, bool siglip);
  Status ExportCategories(const Context& ctx, bool siglip);

  Result<std::vector<vision::Match>> Suggestions(const Context& ctx, const std::string& photo_id);
  Status Assign(const Context& ctx, const std::string& photo_id, const std::string& category_id);
  Status Undo(const Context& ctx);
  Result<library::TriagePage> Triage(const Context& ctx, const catalog::Filter& filter,
                                     const std::string& state, const std::string& focus);
  Status AssignUncategorized(const Context& ctx, const std::string& photo_id,
                             const std::string& category_id);
  Status UndoTriageAssignment(const Context& ctx, const std::string& photo_id);
  Result<catalog::CategoryGallery> CategoryGallery(
      const Context& ctx, const std::string& search, const std::string& sort,
      const std::optional<std::vector<std::string>>& tags, bool all_tags);
  Result<std::vector<catalog::TagFacet>> TagFacets(const Context& ctx,
                                                   const catalog::Filter& filter,
                                                   bool categorized_only,
                                                   const std::string& search);

 private:
  // Files the photo into the category as the user's choice and remembers
  // its previous assignment for the undo. Runs inside an idle change.
  Status assignPhoto(const Context& ctx, catalog::Store& db, const std::string& photo_id,
                     const std::string& category_id, bool uncategorized_only);
  // Restores the remembered assignment (of that photo, when one is named).
  Status undoPhotoAssignment(catalog::Store& db, const std::string& photo_id);

  Service& service_;
};

}  // namespace vellora::desktop
