#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/catalog/store.h"

namespace vellora::catalog {

inline constexpr std::string_view kDuplicateKeep = "keep";
inline constexpr std::string_view kDuplicateDismiss = "dismiss";

// A member of a duplicate group as its key sees it: the photo and the digest
// of its content (never sent to the page).
struct DuplicateMember {
  std::string id;
  std::string digest;
};

// The user's decision on a duplicate group: keep one photo (keeper), or
// dismiss the group (no keeper).
struct DuplicateDecision {
  std::string action;
  std::string keeper;  // empty on dismiss
};

// The key of a group: SHA-256 over each member's ID and digest (each ended
// by a zero byte), members by ID. It depends only on the set of pairs, so a
// change of membership or of a member's content gives a new key.
std::string DuplicateKey(std::vector<DuplicateMember> members);

// Every stored decision, by group key.
Result<std::map<std::string, DuplicateDecision>> DuplicateReviews(Store& store, const Context& ctx);

// Stores the decision on the group of these photos, replacing an earlier
// one, after checking that the photos still have the group's key ("the
// photos changed; scan for duplicates again").
Status ReviewDuplicate(Store& store, std::string_view group_key,
                       const std::vector<std::string>& photo_ids,
                       const DuplicateDecision& decision);

// Deletes the group's decision; a group without one is no error.
Status UndoDuplicate(Store& store, std::string_view group_key);

}  // namespace vellora::catalog
