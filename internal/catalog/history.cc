/*
 * Stores recent searches in the history table, one row for each distinct text. Remember saves and
 * trims in one transaction, so the table is cut back with each search rather than when it is read.
 * History and the trim sort alike, by time and then ID, so both agree on which rows are the
 * newest.
 */
#include "internal/catalog/history.h"

#include "internal/base/uuid.h"

namespace vellora::catalog {

void WriteQuery(JsonWriter& w, const Query& q) {
  w.BeginObject().Key("id").String(q.id).Key("text").String(q.text).Key("at").Int(q.at);
  w.EndObject();
}

Result<std::vector<Query>> History(Store& store) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  auto rows = lease->Query("SELECT id, query, at FROM history ORDER BY at DESC, id LIMIT ?",
                           {kHistoryLength});
  if (!rows) return Fail(rows.error());
  std::vector<Query> out;
  auto read = rows->ForEach([&](const Rows& row) {
    out.push_back({.id = row.Text(0), .text = row.Text(1), .at = row.Int(2)});
  });
  if (!read) return Fail(read.error());
  return out;
}

// A repeated text keeps its row and its old ID, and only the time changes; the new UUID is used
// just for a new text.
Status Remember(Store& store, std::string_view text) {
  auto tx = store.Begin();
  if (!tx) return Fail(tx.error());
  auto saved = tx->Run(
      "INSERT INTO history (id, query, at) VALUES (?, ?, ?) "
      "ON CONFLICT (query) DO UPDATE SET at = excluded.at",
      {NewUUID(), text, now()});
  if (!saved) return Fail(saved.error());
  // Runs after the insert so that the new row counts towards the limit.
  auto trimmed = tx->Run(
      "DELETE FROM history WHERE id NOT IN "
      "(SELECT id FROM history ORDER BY at DESC, id LIMIT ?)",
      {kHistoryLength});
  if (!trimmed) return Fail(trimmed.error());
  return tx->Commit();
}

Status DeleteHistory(Store& store, std::string_view id) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  // The number of deleted rows is not checked, so an unknown ID succeeds.
  auto done = id.empty() ? lease->Run("DELETE FROM history")
                         : lease->Run("DELETE FROM history WHERE id = ?", {id});
  if (!done) return Fail(done.error());
  return Ok();
}

}  // namespace vellora::catalog
