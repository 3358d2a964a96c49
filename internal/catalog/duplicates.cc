/*
 * Stores and reads the user's decisions on groups of duplicate photos, one row per group key.
 * ReviewDuplicate checks the request first, then reads the photos' current digests, recomputes the
 * key with DuplicateKey and writes the decision in that same transaction. A key that no longer
 * matches means the caller looked at an outdated group, and nothing is stored. DuplicateReviews
 * and UndoDuplicate work on the stored rows alone and do not look at the photos.
 */
#include "internal/catalog/duplicates.h"

#include <algorithm>
#include <set>

#include "internal/media/digest.h"

namespace vellora::catalog {

// Takes the members by value because it sorts them; the caller's order stays as it was.
std::string DuplicateKey(std::vector<DuplicateMember> members) {
  std::sort(members.begin(), members.end(),
            [](const DuplicateMember& a, const DuplicateMember& b) { return a.id < b.id; });
  media::Sha256 hash;
  // The explicit length matters: built from the literal alone, the view would be empty. Without
  // separators, the pairs ("ab", "c") and ("a", "bc") would both hash "abc".
  const std::string_view separator("\0", 1);
  for (const auto& member : members) {
    hash.Update(member.id);
    hash.Update(separator);
    hash.Update(member.digest);
    hash.Update(separator);
  }
  return hash.Finish();
}

Result<std::map<std::string, DuplicateDecision>> DuplicateReviews(Store& store,
                                                                  const Context& ctx) {
  auto lease = store.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  // A dismissal has no keeper, so ifnull turns the NULL into the empty string that
  // DuplicateDecision uses.
  auto rows = lease->Query("SELECT group_key, decision, ifnull(keeper, '') FROM duplicate_reviews");
  if (!rows) return Fail(rows.error());
  std::map<std::string, DuplicateDecision> out;
  auto read = rows->ForEach([&](const Rows& row) {
    out.emplace(row.Text(0), DuplicateDecision{.action = row.Text(1), .keeper = row.Text(2)});
  });
  if (!read) return Fail(read.error());
  return out;
}

namespace {

// A dismissal must not name a keeper, and a keep must name one of the given photos.
bool validDecision(const std::vector<std::string>& ids, const DuplicateDecision& decision) {
  if (ids.size() < 2) return false;
  if (decision.action == kDuplicateDismiss) return decision.keeper.empty();
  if (decision.action != kDuplicateKeep || decision.keeper.empty()) return false;
  return std::find(ids.begin(), ids.end(), decision.keeper) != ids.end();
}

// Duplicates must go because the IN query returns a repeated photo once, which would upset the row
// count in ReviewDuplicate. The cap also bounds the number of SQL parameters, one per ID. The set
// holds views into ids, which outlives it.
bool validSelection(const std::vector<std::string>& ids) {
  if (ids.empty() || ids.size() > 20000) return false;
  std::set<std::string_view> seen;
  for (const auto& id : ids) {
    if (!ValidID(id) || !seen.insert(id).second) return false;
  }
  return true;
}

}  // namespace

Status ReviewDuplicate(Store& store, std::string_view group_key,
                       const std::vector<std::string>& photo_ids,
                       const DuplicateDecision& decision) {
  if (!validDecision(photo_ids, decision))
    return Fail("choose a keeper from the group or dismiss the group");
  if (!validSelection(photo_ids)) return Fail("invalid photo selection");
  auto tx = store.Begin();
  if (!tx) return Fail(tx.error());
  std::vector<DuplicateMember> members;
  {
    // The inner block ends the life of rows before the insert and the commit run on the same
    // transaction.
    std::string sql = "SELECT id, digest FROM photos WHERE id IN (";
    std::vector<Arg> args;
    for (const auto& id : photo_ids) {
      sql += args.empty() ? "?" : ", ?";
      args.emplace_back(id);
    }
    sql += ")";
    auto rows = tx->Query(sql, args);
    if (!rows) return Fail(rows.error());
    auto read = rows->ForEach([&](const Rows& row) {
      members.push_back({row.Text(0), row.Text(1)});
    });
    if (!read) return Fail(read.error());
  }
  // A deleted photo shows as a missing row, a changed one as a different key.
  if (members.size() < photo_ids.size() || DuplicateKey(members) != group_key) {
    return Fail("the photos changed; scan for duplicates again");
  }
  // Left unset on a dismissal, so the column gets NULL and not an empty photo ID.
  std::optional<std::string_view> keeper;
  if (!decision.keeper.empty()) keeper = decision.keeper;
  auto stored = tx->Run(
      "INSERT INTO duplicate_reviews (group_key, decision, keeper) VALUES (?, ?, ?) "
      "ON CONFLICT (group_key) DO UPDATE SET decision = excluded.decision, keeper = "
      "excluded.keeper",
      {group_key, decision.action, keeper});
  if (!stored) return Fail(stored.error());
  return tx->Commit();
}

Status UndoDuplicate(Store& store, std::string_view group_key) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  auto done = lease->Run("DELETE FROM duplicate_reviews WHERE group_key = ?", {group_key});
  if (!done) return Fail(done.error());
  return Ok();
}

}  // namespace vellora::catalog
