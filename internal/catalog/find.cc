/*
 * Searches photos by file name, then tag name, then recognised text, and writes the matches as
 * JSON. FindPhotos runs up to three queries in one read transaction and feeds them through one
 * collector, which drops photos already found and stops adding at the limit. A later query runs
 * only while there is room, so the order of the queries is also the ranking.
 */
#include "internal/catalog/find.h"

#include <set>

#include "internal/base/text.h"
#include "internal/catalog/tags.h"

namespace vellora::catalog {
namespace {

constexpr size_t kMaxFindBytes = 512;
constexpr size_t kMaxPhraseWords = 24;

}  // namespace

Result<std::vector<Found>> FindPhotos(Store& store, std::string_view text, int64_t limit,
                                      const Context& ctx) {
  std::string query(TrimSpace(text));
  // The size is in bytes after trimming, not characters. The text is checked before the limit, so
  // a bad text is refused even when the limit is 0.
  if (query.empty() || query.size() > kMaxFindBytes) {
    return Fail("enter a search of up to 512 bytes");
  }
  std::vector<Found> found;
  if (limit <= 0) return found;
  std::set<std::string> seen;
  // One read transaction, so that the three ways see one snapshot.
  auto tx = store.Begin(ctx);
  if (!tx) return Fail(tx.error());
  auto collect = [&](std::string_view sql, std::span<const Arg> args,
                     std::string_view match) -> Status {
    auto rows = tx->Query(sql, args);
    if (!rows) return Fail(rows.error());
    return rows->ForEach([&](const Rows& row) {
      if (static_cast<int64_t>(found.size()) >= limit) return;
      std::string id = row.Text(0);
      // A photo keeps the match of the first query that found it; the return only skips this row.
      if (!seen.insert(id).second) return;
      found.push_back({.id = std::move(id),
                       .name = row.Text(1),
                       .path = row.Text(2),
                       .match = std::string(match),
                       .detail = row.Text(3)});
    });
  };
  {
    std::vector<Arg> args = {Arg(query), Arg(limit)};
    if (auto s = collect("SELECT p.id, p.name, p.path, '' FROM photos p WHERE instr(lower(p.name), "
                         "lower(?)) > 0 "
                         "ORDER BY p.name COLLATE NOCASE, p.id LIMIT ?",
                         args, "name");
        !s) {
      return Fail(s.error());
    }
  }
  if (static_cast<int64_t>(found.size()) < limit) {
    // The per-face tags name no subject; the face source's summary tag does.
    std::vector<Arg> args = {Arg(query), Arg(limit + static_cast<int64_t>(found.size()))};
    if (auto s = collect(
            "SELECT p.id, p.name, p.path, min(t.name) FROM tags t JOIN photos p ON p.id = "
            "t.photo_id "
            "WHERE instr(lower(t.name), lower(?)) > 0 AND NOT (t.name = 'face' AND t.source = "
            "'face') GROUP BY p.id ORDER BY p.name COLLATE NOCASE, p.id LIMIT ?",
            args, "tag");
        !s) {
      return Fail(s.error());
    }
  }
  // One word above the maximum is asked for, so that a longer query shows as 25 words and skips
  // the text search instead of being cut to a shorter phrase.
  std::vector<std::string> words = searchWords(query, kMaxPhraseWords + 1);
  if (static_cast<int64_t>(found.size()) < limit && !words.empty() &&
      words.size() <= kMaxPhraseWords) {
    // Double quotes make a full-text phrase: the words must stand next to each other in this
    // order. bm25 gives better matches lower values, so the ascending order puts the best first.
    std::string phrase = "\"";
    for (size_t i = 0; i < words.size(); ++i) phrase += (i ? " " : "") + words[i];
    phrase += "\"";
    std::vector<Arg> args = {Arg(phrase), Arg(limit + static_cast<int64_t>(found.size()))};
    if (auto s = collect(
            "SELECT p.id, p.name, p.path, snippet(ocr_index, 0, '', '', ' \u2026 ', 16) FROM "
            "photos p JOIN ocr_documents d ON d.photo_id = p.id JOIN ocr_index ON ocr_index.rowid "
            "= d.id WHERE ocr_index MATCH ? ORDER BY bm25(ocr_index), p.id LIMIT ?",
            args, "text");
        !s) {
      return Fail(s.error());
    }
  }
  return found;
}

void WriteFound(JsonWriter& w, const std::vector<Found>& found) {
  w.BeginArray();
  for (const Found& f : found) {
    w.BeginObject();
    w.Key("id").String(f.id);
    w.Key("name").String(f.name);
    w.Key("path").String(f.path);
    w.Key("match").String(f.match);
    w.Key("detail").String(f.detail);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace vellora::catalog
