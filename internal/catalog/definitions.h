#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/catalog/category.h"
#include "internal/catalog/sqlite.h"

namespace vellora::catalog {

// The portable-name rule for names that become file or folder names.
bool ValidateName(std::string_view name);
// What breaks that rule, for the user ("the name may not contain \":\""), or
// empty for a valid name.
std::string NameProblem(std::string_view name);

// A valid name other than "uncategorized", a query of 1 to 2048 bytes and
// both limits in (0, 2].
bool validCategory(const Category& category);
// The first of those rules the category breaks, said for the user, or empty.
std::string CategoryProblem(const Category& category);

// Parses a category definitions file (YAML) into new, unsaved categories
// with fresh IDs. siglip: the file's maxDistance is the SigLIP 2 limit.
Result<std::vector<Category>> parseDefinitions(std::string_view bytes, bool siglip);

// Inserts one category at the position.
Status insertCategory(Executor& tx, int64_t position, const Category& category);

// Inserts the default categories at positions 0, 1, ... inside the caller's
// transaction.
Status seed(Executor& tx);

// The default definitions text kept in the program.
std::string_view defaultDefinitions();

}  // namespace vellora::catalog
