#include "internal/catalog/embeddings.h"

namespace vellora::catalog {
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

Result<std::vector<Embedding>> Embeddings(Store& store, std::string_view space,
                                          const Filter& filter) {
  SqlCondition condition = filterSQL(filter);
  std::vector<Arg> args = {space};
  args.insert(args.end(), condition.args.begin(), condition.args.end());
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  auto rows = lease->Query(
      "SELECT p.id, p.name, ifnull(p.category_id, ''), e.data, p.digest FROM photos p "
      "JOIN embeddings e ON e.photo_id = p.id AND e.space = ?" +
          condition.text + " ORDER BY p.id",
      args);
  if (!rows) return Fail(rows.error());
  std::vector<Embedding> out;
  auto read = rows->ForEach([&](const Rows& row) {
    out.push_back({row.Text(0), row.Text(1), row.Text(2), BlobText(row.Bytes(3)), row.Text(4)});
  });
  if (!read) return Fail(read.error());
  return out;
}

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
    if (auto s = read(rows->TextView(0), rows->TextView(1), rows->Bytes(2)); !s) return s;
  }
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
  auto saved = tx->Run(
      "INSERT INTO settings (key, value) VALUES ('model', ?) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
      {model});
  if (!saved) return Fail(saved.error());
  return tx->Commit();
}

}  // namespace vellora::catalog
