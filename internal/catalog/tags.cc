/*
 * Stores photo tags in SQLite and answers the queries on them, across three tables: the tags
 * themselves, the revision each source last recorded for a photo, and the OCR documents that text
 * search matches. ReplaceTags writes them in one transaction, and the readers run a query, copy
 * its rows out and return the first error. TagFacets and SearchText append their own conditions to
 * the one from filterSQL. Placeholders are bound by position, so arguments must be added in the
 * order their question marks appear in the SQL.
 */
#include "internal/catalog/tags.h"

#include <utf8proc.h>

#include "internal/base/json.h"
#include "internal/base/json_value.h"
#include "internal/base/text.h"

namespace vellora::catalog {
namespace {

// Counted in bytes after trimming, so a query in non-ASCII letters reaches the limit with fewer
// than 512 characters.
constexpr size_t kMaxSearchBytes = 512;
constexpr size_t kMaxPhraseWords = 24;
constexpr int64_t kMaxFacets = 120;
// Excludes the per-face tags; the face source's summary tag stays.
constexpr char kNotFace[] = "NOT (t.name = 'face' AND t.source = 'face')";

// A box as stored: a JSON list of numbers, or null when the tag has none.
Result<std::vector<double>> DecodeBox(std::string_view text) {
  // A parse failure and a value of another type give the same error. EncodeBox stores an empty box
  // as null, so null has to read back as an empty vector.
  auto json = ParseJson(text);
  if (!json || !(json->is_array() || json->is_null())) return Fail("invalid tag box");
  std::vector<double> box;
  if (json->is_null()) return box;
  for (size_t i = 0; i < json->size(); ++i) {
    if (!(*json)[i].is_number()) return Fail("invalid tag box");
    box.push_back((*json)[i].get<double>());
  }
  return box;
}

// The counterpart of DecodeBox: an empty box becomes the JSON text null rather than an empty list.
Result<std::string> EncodeBox(const std::vector<double>& box) {
  if (box.empty()) return std::string("null");
  JsonWriter w;
  w.BeginArray();
  for (double v : box) w.Number(v);
  w.EndArray();
  return std::move(w).Finish();
}

// Letters and all three number categories. Combining marks are left out, so a mark with no letter
// or digit before it cannot begin a word.
bool WordStart(utf8proc_category_t c) {
  switch (c) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return true;
    default: return false;
  }
}

bool WordPart(utf8proc_category_t c) {
  return WordStart(c) || c == UTF8PROC_CATEGORY_MN || c == UTF8PROC_CATEGORY_MC ||
         c == UTF8PROC_CATEGORY_ME;
}

}  // namespace

Result<std::vector<Tag>> Tags(Store& store, std::string_view photo_id, const Context& ctx) {
  auto lease = store.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto rows = lease->Query(
      "SELECT name, source, confidence, text, box FROM tags WHERE photo_id = ? "
      "ORDER BY confidence DESC, name",
      {photo_id});
  if (!rows) return Fail(rows.error());
  std::vector<Tag> tags;
  // The row callback returns nothing, so the first bad box is remembered here and the remaining
  // rows are skipped; the error is returned after the loop.
  Status decoded = Ok();
  auto read = rows->ForEach([&](const Rows& row) {
    if (!decoded) return;
    auto box = DecodeBox(row.TextView(4));
    if (!box) {
      decoded = Fail(box.error());
      return;
    }
    tags.push_back({.name = row.Text(0),
                    .source = row.Text(1),
                    .confidence = row.Double(2),
                    .text = row.Text(3),
                    .box = std::move(*box)});
  });
  if (!read) return Fail(read.error());
  if (!decoded) return Fail(decoded.error());
  return tags;
}

Result<std::vector<TagSummary>> TagSummaries(Store& store, const Context& ctx) {
  auto lease = store.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  // The count is over distinct photos but the mean is over rows: two boxes of one name on one
  // photo, at 0.6 and 0.8, give count 1 and confidence 0.7. ORDER BY 3 is that count.
  auto rows = lease->Query(
      std::string("SELECT t.name, t.source, count(DISTINCT t.photo_id), avg(t.confidence) "
                  "FROM tags t WHERE ") +
      kNotFace + " GROUP BY t.name, t.source ORDER BY 3 DESC, t.name, t.source");
  if (!rows) return Fail(rows.error());
  std::vector<TagSummary> out;
  auto read = rows->ForEach([&](const Rows& row) {
    out.push_back({.name = row.Text(0),
                   .source = row.Text(1),
                   .count = row.Int(2),
                   .confidence = row.Double(3)});
  });
  if (!read) return Fail(read.error());
  return out;
}

Result<std::map<std::string, std::vector<TagSummary>>> TagPhotos(
    Store& store, const std::vector<std::string>& sources, const Context& ctx) {
  std::string sql = "SELECT DISTINCT photo_id, name, source FROM tags";
  std::vector<Arg> args;
  if (!sources.empty()) {
    sql += " WHERE source IN (";
    // One placeholder per source, so three sources give "IN (?, ?, ?)"; the values are bound and
    // never become part of the SQL.
    for (size_t i = 0; i < sources.size(); ++i) sql += i ? ", ?" : "?";
    sql += ")";
    for (const std::string& s : sources) args.emplace_back(s);
  }
  auto lease = store.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto rows = lease->Query(sql, args);
  if (!rows) return Fail(rows.error());
  std::map<std::string, std::vector<TagSummary>> out;
  auto read = rows->ForEach([&](const Rows& row) {
    // The entry is created by a photo's first row, so a photo without a matching tag is absent
    // from the map rather than present with an empty list.
    out[row.Text(0)].push_back({.name = row.Text(1), .source = row.Text(2)});
  });
  if (!read) return Fail(read.error());
  return out;
}

Result<std::string> TagRevision(Store& store, std::string_view photo_id, std::string_view source,
                                const Context& ctx) {
  auto lease = store.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  // Reads the record, not the tags: ReplaceTags records a revision even for an empty list, so a
  // photo where the source found nothing still has one.
  auto row = lease->QueryRow("SELECT revision FROM tagged WHERE photo_id = ? AND source = ?",
                             {photo_id, source});
  if (!row) {
    if (row.error().IsNotFound()) return std::string();
    return Fail(row.error());
  }
  return row->Text(0);
}

Result<std::vector<std::string>> TaggedPhotos(Store& store, std::string_view source,
                                              std::string_view revision, const Context& ctx) {
  auto lease = store.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto rows = lease->Query(
      "SELECT photo_id FROM tagged WHERE source = ? AND revision = ? ORDER BY photo_id",
      {source, revision});
  if (!rows) return Fail(rows.error());
  std::vector<std::string> ids;
  if (auto s = rows->ForEach([&](const Rows& row) { ids.push_back(row.Text(0)); }); !s)
    return Fail(s.error());
  return ids;
}

Status replaceOCR(Executor& tx, std::string_view photo_id, const std::vector<Tag>& tags) {
  std::string body;
  bool any = false;
  for (const Tag& tag : tags) {
    std::string_view text = TrimSpace(tag.text);
    if (text.empty()) continue;
    // The newline goes in only after an earlier text, so skipped blanks leave no empty lines: " a
    // ", "" and "b" give "a\nb".
    if (any) body += '\n';
    body += text;
    any = true;
  }
  // The upsert changes the existing row instead of replacing it, so its id, which SearchText joins
  // to ocr_index.rowid, stays the same.
  Result<int64_t> done = any ? tx.Run(
                                   "INSERT INTO ocr_documents (photo_id, body) VALUES (?, ?) "
                                   "ON CONFLICT (photo_id) DO UPDATE SET body = excluded.body",
                                   {photo_id, body})
                             : tx.Run("DELETE FROM ocr_documents WHERE photo_id = ?", {photo_id});
  if (!done) return Fail(done.error());
  return Ok();
}

Status ReplaceTags(Store& store, std::string_view photo_id, std::string_view source,
                   std::string_view revision, const std::vector<Tag>& tags, const Context& ctx) {
  auto tx = store.Begin(ctx);
  if (!tx) return Fail(tx.error());
  // Only rows of this photo and source go, so other taggers' results stay. With an empty tag list
  // this is the whole change to the tags table.
  if (auto d = tx->Run("DELETE FROM tags WHERE photo_id = ? AND source = ?", {photo_id, source});
      !d) {
    return Fail(d.error());
  }
  for (const Tag& tag : tags) {
    auto box = EncodeBox(tag.box);
    if (!box) return Fail(box.error());
    // The source comes from the argument; tag.source is not read, so callers may leave it unset.
    auto inserted = tx->Run(
        "INSERT INTO tags (photo_id, source, name, confidence, text, box) VALUES (?, ?, ?, ?, ?, "
        "?)",
        {photo_id, source, tag.name, tag.confidence, tag.text, *box});
    if (!inserted) return Fail(inserted.error());
  }
  auto recorded = tx->Run(
      "INSERT INTO tagged (photo_id, source, revision) VALUES (?, ?, ?) "
      "ON CONFLICT (photo_id, source) DO UPDATE SET revision = excluded.revision",
      {photo_id, source, revision});
  if (!recorded) return Fail(recorded.error());
  // Must run in the same transaction, so that the searchable text and the tags it was built from
  // change together.
  if (source == kTextSource) {
    if (auto s = replaceOCR(*tx, photo_id, tags); !s) return s;
  }
  return tx->Commit();
}

Status ClearTags(Store& store, const Context& ctx) {
  auto tx = store.Begin(ctx);
  if (!tx) return Fail(tx.error());
  // The records must go along with the tags: a revision left behind would make TagRevision and
  // TaggedPhotos report photos as tagged that have no tags any more.
  if (auto s = tx->Script("DELETE FROM tags; DELETE FROM tagged; DELETE FROM ocr_documents;"); !s)
    return s;
  return tx->Commit();
}

Result<std::vector<TagFacet>> TagFacets(Store& store, const Filter& filter, bool categorized_only,
                                        std::string_view search, const Context& ctx) {
  Filter chosen = filter;
  // With the chosen tags still in the filter, the list would shrink to names found on photos that
  // already carry them.
  chosen.tags.clear();
  SqlCondition condition = filterSQL(chosen);
  std::vector<Arg> args = condition.args;
  // The condition text follows the FROM part directly and is itself followed by AND, so it has to
  // bring its own leading space and WHERE clause, even for an empty filter. It refers to photos by
  // the alias p.
  std::string sql =
      "SELECT t.name, count(DISTINCT t.photo_id) AS n FROM photos p JOIN tags t ON t.photo_id = "
      "p.id" +
      condition.text + " AND " + kNotFace;
  if (categorized_only) sql += " AND p.category_id IS NOT NULL";
  std::string needle(TrimSpace(search));
  if (!needle.empty()) {
    // instr compares literally, so % and _ in the search are ordinary characters, unlike with
    // LIKE.
    sql += " AND instr(lower(t.name), lower(?)) > 0";
    args.emplace_back(needle);
  }
  // Names that differ only in case are equal under NOCASE; the final t.name gives them a fixed
  // order.
  sql += " GROUP BY t.name ORDER BY n DESC, t.name COLLATE NOCASE, t.name LIMIT ?";
  args.emplace_back(kMaxFacets);
  auto lease = store.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto rows = lease->Query(sql, args);
  if (!rows) return Fail(rows.error());
  std::vector<TagFacet> out;
  auto read = rows->ForEach(
      [&](const Rows& row) { out.push_back({.name = row.Text(0), .count = row.Int(1)}); });
  if (!read) return Fail(read.error());
  return out;
}

std::vector<std::string> searchWords(std::string_view text, size_t limit) {
  std::vector<std::string> words;
  std::string word;
  // Does nothing between words, so a run of separators adds no empty words. The clear is needed
  // because a moved-from string has no specified content.
  auto end_word = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = utf8proc_ssize_t(text.size());
  while (left > 0 && words.size() < limit) {
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // a byte that is not UTF-8 separates words
      end_word();
      // Steps over a single byte, so decoding picks up again at the next valid character.
      ++p;
      --left;
      continue;
    }
    utf8proc_category_t category = utf8proc_category(cp);
    // What is accepted depends on the position: a combining mark extends a word already begun but
    // is dropped in front of one.
    if (word.empty() ? WordStart(category) : WordPart(category)) {
      word.append(reinterpret_cast<const char*>(p), size_t(n));
    } else {
      end_word();
    }
    p += n;
    left -= n;
  }
  // A word that runs to the end of the text has no separator after it to close it.
  if (words.size() < limit) end_word();
  return words;
}

Result<TextPage> SearchText(Store& store, std::string_view query, std::string_view mode,
                            const Filter& filter, const Context& ctx) {
  std::string text(TrimSpace(query));
  if (text.empty() || text.size() > kMaxSearchBytes)
    return Fail("enter a search of up to 512 bytes");
  Filter chosen = filter;
  chosen.name.clear();
  SqlCondition condition = filterSQL(chosen);
  std::vector<Arg> args = condition.args;
  std::string phrase;
  std::string from, order, snippet;
  if (mode == "ocr") {
    // Asks for one word more than allowed: 25 words back means the phrase is too long, without
    // splitting the rest.
    std::vector<std::string> words = searchWords(text, kMaxPhraseWords + 1);
    if (words.empty() || words.size() > kMaxPhraseWords)
      return Fail("enter a phrase of 1 to 24 words");
    // Inside quotes the full-text syntax treats AND, NOT or NEAR as ordinary words, and the words
    // must follow one another in this order. searchWords lets no quote through, so the phrase
    // cannot end early: red-fox^jumps becomes "red fox jumps".
    phrase = "\"";
    for (size_t i = 0; i < words.size(); ++i) phrase += (i ? " " : "") + words[i];
    phrase += "\"";
    from =
        " FROM photos p JOIN ocr_documents d ON d.photo_id = p.id JOIN ocr_index ON "
        "ocr_index.rowid = d.id" +
        condition.text + " AND ocr_index MATCH ?";
    args.emplace_back(phrase);
    snippet = "snippet(ocr_index, 0, '', '', ' \u2026 ', 24)";
    // bm25 gives better matches lower values, so ascending order puts the best first; the ID keeps
    // equal ranks in the same order from page to page.
    order = " ORDER BY bm25(ocr_index), p.id";
  } else if (mode == "filename") {
    // The trimmed query is matched whole, punctuation included, rather than split into words.
    from = " FROM photos p" + condition.text + " AND instr(lower(p.name), lower(?)) > 0";
    args.emplace_back(text);
    snippet = "''";
    order = " ORDER BY p.name COLLATE NOCASE, p.id";
  } else {
    return Fail("unknown text search mode");
  }
  // A limit out of range falls back to 60 instead of the nearest bound: 0 and 150 both give 60,
  // while 100 stays.
  int64_t limit = filter.limit >= 1 && filter.limit <= 100 ? filter.limit : 60;
  int64_t offset = std::max<int64_t>(filter.offset, 0);

  TextPage page;
  // One transaction, so that the counts and the page come from one snapshot.
  auto tx = store.Begin(ctx);
  if (!tx) return Fail(tx.error());
  if (mode == "ocr") {
    // Counts all documents whatever the filter, unlike the total below.
    auto row = tx->QueryRow("SELECT count(*) FROM ocr_documents");
    if (!row) return Fail(row.error());
    page.ocr = row->Int(0);
  }
  {
    // The count shares its FROM and WHERE text with the page query, so both see the same matches.
    // It has no LIMIT or OFFSET, which is why those arguments are added only afterwards.
    auto row = tx->QueryRow("SELECT count(*)" + from, args);
    if (!row) return Fail(row.error());
    page.total = row->Int(0);
  }
  args.emplace_back(limit);
  args.emplace_back(offset);
  auto rows =
      tx->Query("SELECT p.id, p.name, " + snippet + from + order + " LIMIT ? OFFSET ?", args);
  if (!rows) return Fail(rows.error());
  auto read = rows->ForEach([&](const Rows& row) {
    page.matches.push_back({.id = row.Text(0), .name = row.Text(1), .snippet = row.Text(2)});
  });
  if (!read) return Fail(read.error());
  return page;
}

}  // namespace vellora::catalog
