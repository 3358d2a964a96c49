/*
 * Reads and writes the image embeddings in the catalog's SQL database, one row per photo, each
 * marked with the space its vector belongs to. Most functions take a connection lease, run one
 * query and return copies; two others stream views of the rows to a callback instead.
 * PutEmbeddingStep and ReadSpace both use the embedding counter in review_version, which lets a
 * caller keep a copy of a space and tell whether it still matches the catalog. Functions that take
 * a filter put its SQL after the join, so the space has to be the first bound argument.
 */
#include "internal/catalog/embeddings.h"

#include <algorithm>
#include <limits>
#include <map>

namespace vellora::catalog {
// A photo has one embedding at most, so one stored for another space gives the same NotFound as
// none at all. Other database errors are passed on unchanged.
Result<std::string> GetEmbedding(Store& store, std::string_view photo_id, std::string_view space) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  auto row = lease->QueryRow("SELECT data FROM embeddings WHERE photo_id = ? AND space = ?",
                             {photo_id, space});
  if (!row) {
    if (row.error().IsNotFound()) return Fail(Error::NotFound("embedding not found"));
    return Fail(row.error());
  }
  return BlobText(row->Bytes(0));
}

// The conflict is on photo_id alone, so writing a vector for a new space overwrites the one for
// the old space instead of standing beside it.
Status PutEmbedding(Store& store, std::string_view photo_id, std::string_view space,
                    std::string_view data) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  auto done = lease->Run(
      "INSERT INTO embeddings (photo_id, space, data) VALUES (?, ?, ?) "
      "ON CONFLICT (photo_id) DO UPDATE SET space = excluded.space, data = excluded.data",
      {photo_id, space, AsBlob(data)});
  if (!done) return Fail(done.error());
  return Ok();
}

namespace {

// Shared body of Embeddings and EmbeddingFacts, which differ only in whether the vector bytes are
// fetched.
Result<std::vector<Embedding>> readEmbeddings(Store& store, std::string_view space,
                                              const Filter& filter, bool with_data) {
  SqlCondition condition = filterSQL(filter);
  // Arguments bind by position: the placeholder for the space is in the JOIN, ahead of those in
  // the filter's WHERE text.
  std::vector<Arg> args = {space};
  args.insert(args.end(), condition.args.begin(), condition.args.end());
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  // Without data, an empty literal takes the place of the vector column, so the digest stays at
  // index 4 in both forms. The ifnull turns a photo without a category into an empty string.
  auto rows = lease->Query(std::string("SELECT p.id, p.name, ifnull(p.category_id, ''), ") +
                               (with_data ? "e.data" : "''") +
                               ", p.digest FROM photos p "
                               "JOIN embeddings e ON e.photo_id = p.id AND e.space = ?" +
                               condition.text + " ORDER BY p.id",
                           args);
  if (!rows) return Fail(rows.error());
  std::vector<Embedding> out;
  auto read = rows->ForEach([&](const Rows& row) {
    out.push_back({row.Text(0), row.Text(1), row.Text(2),
                   with_data ? BlobText(row.Bytes(3)) : std::string(), row.Text(4)});
  });
  if (!read) return Fail(read.error());
  return out;
}

}  // namespace

Result<std::vector<Embedding>> Embeddings(Store& store, std::string_view space,
                                          const Filter& filter) {
  return readEmbeddings(store, space, filter, true);
}

Result<std::vector<Embedding>> EmbeddingFacts(Store& store, std::string_view space,
                                              const Filter& filter) {
  return readEmbeddings(store, space, filter, false);
}

// The lease is held until the last row has been handed over, so a slow callback keeps the
// connection from the catalog's other users for that long. ReadSpace avoids this by reading in
// steps.
Status ReadEmbeddings(
    Store& store, std::string_view space, const Filter& filter, const Context& ctx,
    const std::function<Status(std::string_view id, std::string_view name, Blob data)>& read) {
  SqlCondition condition = filterSQL(filter);
  std::vector<Arg> args = {space};
  args.insert(args.end(), condition.args.begin(), condition.args.end());
  auto lease = store.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto rows = lease->Query(
      "SELECT p.id, p.name, e.data FROM photos p "
      "JOIN embeddings e ON e.photo_id = p.id AND e.space = ?" +
          condition.text,
      args);
  if (!rows) return Fail(rows.error());
  while (true) {
    auto more = rows->Next();
    if (!more) return Fail(more.error());
    if (!*more) return Ok();
    // The views point into the current row and are gone after the next call of Next, so the
    // callback must copy what it wants to keep.
    if (auto s = read(rows->TextView(0), rows->TextView(1), rows->Bytes(2)); !s) return s;
  }
}

Result<EmbeddingStep> PutEmbeddingStep(Store& store, std::string_view photo_id,
                                       std::string_view space, std::string_view data) {
  auto tx = store.Begin();
  if (!tx) return Fail(tx.error());
  // No statement here changes the counter; it moves as an effect of the write on the embeddings
  // table. Reading it on both sides within one transaction keeps other writers out of the gap, so
  // the difference belongs to this write alone.
  constexpr char kCounter[] = "SELECT embeddings FROM review_version WHERE id = 1";
  auto before = tx->QueryRow(kCounter);
  if (!before) return Fail(before.error());
  EmbeddingStep step{.before = before->Int(0), .after = 0};
  auto done = tx->Run(
      "INSERT INTO embeddings (photo_id, space, data) VALUES (?, ?, ?) "
      "ON CONFLICT (photo_id) DO UPDATE SET space = excluded.space, data = excluded.data",
      {photo_id, space, AsBlob(data)});
  if (!done) return Fail(done.error());
  auto after = tx->QueryRow(kCounter);
  if (!after) return Fail(after.error());
  step.after = after->Int(0);
  if (auto s = tx->Commit(); !s) return Fail(s.error());
  return step;
}

Result<int64_t> ReadSpace(Store& store, std::string_view space, const Context& ctx,
                          const std::function<void(int64_t count)>& reserve,
                          const std::function<Status(std::string_view id, Blob data)>& read,
                          const SpaceSteps& steps) {
  // Read in steps by row ID, each its own read transaction, so that the
  // catalog's other users get the connection between them rather than
  // after gigabytes. The rows are one snapshot when the counter read in
  // each step never moved; when it did, reading starts again, and after a
  // few tries it is done in one transaction. Each step walks the table from
  // where the last one ended: through the space's index, every step would
  // sort the whole space again.
  const int64_t step_rows = std::max<int64_t>(steps.rows, 1);
  constexpr int kStepTries = 3;
  for (int attempt = 0;; ++attempt) {
    // Attempts 0, 1 and 2 read in steps. Attempt 3 reads everything in its first transaction,
    // where there is no later step to find the counter moved, so the outer loop ends.
    const bool whole = attempt >= kStepTries;
    int64_t version = 0;
    // The lowest possible value, so that negative row IDs would be read too.
    int64_t after = std::numeric_limits<int64_t>::min();
    int64_t done = 0;  // rows read since reserve
    bool moved = false;
    for (bool first = true;; first = false) {
      // The last step's transaction has ended: nothing holds the connection.
      if (!first && steps.between) {
        if (auto s = steps.between(done); !s) return Fail(s.error());
      }
      auto tx = store.Begin(ctx);
      if (!tx) return Fail(tx.error());
      auto counter = tx->QueryRow("SELECT embeddings FROM review_version WHERE id = 1");
      if (!counter) return Fail(counter.error());
      // The counter and the row count come from the same transaction as the first rows, so the
      // count given to reserve fits them. This runs again on every attempt, and that repeated
      // reserve is what tells the caller to drop its rows.
      if (first) {
        version = counter->Int(0);
        auto count = tx->QueryRow("SELECT count(*) FROM embeddings WHERE space = ?", {space});
        if (!count) return Fail(count.error());
        reserve(count->Int(0));
      } else if (counter->Int(0) != version) {
        // Rows already handed over belong to an older state and can't be combined with the rest,
        // so this attempt is given up before more are read.
        moved = true;
        break;
      }
      // The unary plus keeps SQLite from using an index for the space, which leaves the walk by
      // rowid. A LIMIT of -1 means no limit.
      auto rows = tx->Query(
          "SELECT rowid, photo_id, data FROM embeddings WHERE +space = ? AND rowid > ? "
          "ORDER BY rowid LIMIT ?",
          {space, after, whole ? int64_t(-1) : step_rows});
      if (!rows) return Fail(rows.error());
      int64_t taken = 0;
      while (true) {
        auto more = rows->Next();
        if (!more) return Fail(more.error());
        if (!*more) break;
        // Becomes the lower bound of the next step. A rowid bound goes straight to the place,
        // where an OFFSET would pass over all earlier rows again.
        after = rows->Int(0);
        ++taken;
        if (auto s = read(rows->TextView(1), rows->Bytes(2)); !s) return Fail(s.error());
      }
      done += taken;
      // A step that comes back short was the last. With 512 rows per step, 1,000 rows take steps
      // of 512 and 488; exactly 1,024 rows take a third, empty step.
      if (whole || taken < step_rows) break;
    }
    // Each step compared the counter inside its own transaction, so here all rows handed over
    // since the last reserve belong to this version.
    if (!moved) return version;
  }
}

Result<std::optional<std::vector<std::string>>> EmbeddedPassing(Store& store,
                                                                std::string_view space,
                                                                const Filter& filter,
                                                                const Context& ctx) {
  SqlCondition condition = filterSQL(filter);
  // This text with no arguments is taken to mean an empty filter, so it must stay in line with
  // what filterSQL produces. The result nullopt means no restriction, whereas an empty list means
  // that no photo passes.
  if (condition.args.empty() && condition.text == " WHERE 1") {
    return std::optional<std::vector<std::string>>();
  }
  std::vector<Arg> args = {space};
  args.insert(args.end(), condition.args.begin(), condition.args.end());
  auto lease = store.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto rows = lease->Query(
      "SELECT p.id FROM photos p JOIN embeddings e ON e.photo_id = p.id AND e.space = ?" +
          condition.text,
      args);
  if (!rows) return Fail(rows.error());
  std::vector<std::string> ids;
  if (auto s = rows->ForEach([&](const Rows& row) { ids.push_back(row.Text(0)); }); !s)
    return Fail(s.error());
  return std::optional(std::move(ids));
}

Result<std::vector<std::string>> PhotoNames(Store& store, const std::vector<std::string>& ids) {
  if (ids.size() > 1000) return Fail("invalid photo selection");
  std::vector<std::string> names(ids.size());
  if (ids.empty()) return names;
  std::string sql = "SELECT id, name FROM photos WHERE id IN (";
  std::vector<Arg> args;
  for (const auto& id : ids) {
    // The argument list doubles as the test for the first ID, so the placeholder must be added
    // before the argument. Three IDs give "(?, ?, ?)".
    sql += args.empty() ? "?" : ", ?";
    args.emplace_back(id);
  }
  sql += ")";
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  auto rows = lease->Query(sql, args);
  if (!rows) return Fail(rows.error());
  // The query returns rows in no set order and a repeated ID only once, so names are looked up by
  // ID afterwards. For the IDs b, a, b the result has b's name in both places, and an ID without a
  // row keeps its empty string.
  std::map<std::string, std::string, std::less<>> found;
  if (auto s = rows->ForEach([&](const Rows& row) { found.emplace(row.Text(0), row.Text(1)); }); !s)
    return Fail(s.error());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (auto it = found.find(ids[i]); it != found.end()) names[i] = it->second;
  }
  return names;
}

Result<std::vector<std::string>> EmbeddedPhotos(Store& store, std::string_view space) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  auto rows =
      lease->Query("SELECT photo_id FROM embeddings WHERE space = ? ORDER BY photo_id", {space});
  if (!rows) return Fail(rows.error());
  std::vector<std::string> ids;
  if (auto s = rows->ForEach([&](const Rows& row) { ids.push_back(row.Text(0)); }); !s)
    return Fail(s.error());
  return ids;
}

// Pages by key: pass an empty `after` for the first batch, then the last ID of the batch before.
// Rows added or removed between calls don't shift the later pages as an offset would.
Result<std::vector<Embedding>> EmbeddingBatch(Store& store, std::string_view space,
                                              std::string_view after, int64_t limit) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  auto rows = lease->Query(
      "SELECT photo_id, data FROM embeddings WHERE space = ? AND photo_id > ? "
      "ORDER BY photo_id LIMIT ?",
      {space, after, limit});
  if (!rows) return Fail(rows.error());
  std::vector<Embedding> out;
  auto read = rows->ForEach([&](const Rows& row) {
    Embedding e;
    e.id = row.Text(0);
    e.data = BlobText(row.Bytes(1));
    out.push_back(std::move(e));
  });
  if (!read) return Fail(read.error());
  return out;
}

Result<Coverage> IndexCoverage(Store& store, std::string_view space) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  // The space is tested in the join condition, not in WHERE, so photos without a matching
  // embedding stay in the first count; the second skips their NULLs. With three eligible photos,
  // one embedded in this space and one in another, the result is 3 and 1. EXISTS counts a photo
  // with several present links once.
  auto row = lease->QueryRow(
      "SELECT count(*), count(e.photo_id) FROM photos p "
      "LEFT JOIN embeddings e ON e.photo_id = p.id AND e.space = ? "
      "WHERE p.status = 'ready' AND EXISTS "
      "(SELECT 1 FROM root_photos rp WHERE rp.photo_id = p.id AND rp.present = 1)",
      {space});
  if (!row) return Fail(row.error());
  return Coverage{row->Int(0), row->Int(1)};
}

Status SwitchSpace(Store& store, std::string_view model, std::string_view space) {
  auto tx = store.Begin();
  if (!tx) return Fail(tx.error());
  // An assignment without a space was made in none: the user's, or one a
  // library archive carried in (archives hold no spaces). Only the model's
  // own filings, made in another space, are dropped.
  auto reset = tx->Run(
      "UPDATE photos SET category_id = CASE WHEN manual = 1 THEN category_id ELSE NULL END, "
      "distance = NULL, assigned_space = '' WHERE assigned_space <> '' AND assigned_space <> ?",
      {space});
  if (!reset) return Fail(reset.error());
  // Only the model is saved as a setting; the space serves to select the rows above. Both changes
  // take effect with the one commit, so the new model is never stored alongside filings from the
  // old space.
  auto saved = tx->Run(
      "INSERT INTO settings (key, value) VALUES ('model', ?) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
      {model});
  if (!saved) return Fail(saved.error());
  return tx->Commit();
}

}  // namespace vellora::catalog
