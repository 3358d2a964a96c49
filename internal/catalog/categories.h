#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/catalog/category.h"
#include "internal/catalog/store.h"

namespace vellora::catalog {

// The page's forms: Category {id, name, query, clip, siglip, count,
// examples: [{id, name}]}; Example {id, name} (the image bytes stay here).
void WriteExample(JsonWriter& w, const Example& example);
void WriteCategory(JsonWriter& w, const Category& category);
void WriteCategories(JsonWriter& w, const std::vector<Category>& categories);
void WriteCategoryCover(JsonWriter& w, const CategoryCover& cover);
void WriteCategoryGallery(JsonWriter& w, const CategoryGallery& gallery);

// All categories by position, each with its photo count and its examples'
// IDs and names (no bytes).
Result<std::vector<Category>> Categories(Store& store, const Context& ctx);

// Saves the category (name and query trimmed): with an ID, updates that
// category; without, inserts it after the last one. Returns its ID.
Result<std::string> SaveCategory(Store& store, const Category& category);

// Deletes the category; its photos become uncategorized, automatic or not.
Status DeleteCategory(Store& store, std::string_view id);

// Drops every assignment and every category and brings back the default
// set with new IDs.
Status ResetCategories(Store& store);

// Gives the categories the positions of their IDs in the list, which must
// name each stored category once.
Status Reorder(Store& store, const std::vector<std::string>& ids);

// Adds the file's categories after the existing ones, skipping names that
// exist in any letter case. Returns how many were added.
Result<int64_t> ImportCategories(Store& store, std::string_view bytes, bool siglip);

// The definitions file of all categories; maxDistance is the SigLIP 2 limit
// when siglip is set, else the CLIP one.
Result<std::string> ExportCategories(Store& store, bool siglip, const Context& ctx);
// The writer behind ExportCategories.
std::string definitionsYAML(const std::vector<Category>& categories, bool siglip);

// Adds an example image while the category has fewer than ten.
Status AddExample(Store& store, std::string_view category_id, std::string_view name,
                  std::string_view data);
// The category's examples with their bytes, in the order they were added.
Result<std::vector<Example>> Examples(Store& store, std::string_view category_id);
Status RemoveExample(Store& store, std::string_view example_id);

// The category cards: search matches name or query, sort is "count",
// "threshold" or by name, family "siglip2" shows the SigLIP 2 limits, and
// a non-empty tag list keeps only categories with photos that carry the
// tags (any of them, or all with allTags).
Result<CategoryGallery> GetCategoryGallery(Store& store, std::string_view search,
                                           std::string_view sort, std::string_view family,
                                           const std::vector<std::string>& tags, bool all_tags,
                                           const Context& ctx);

}  // namespace vellora::catalog
