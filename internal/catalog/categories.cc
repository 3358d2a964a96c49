/*
 * Stores categories and their example images, moves them in and out as YAML definitions, writes
 * them as JSON, and builds the gallery of category cards. Reads and single statements take a lease
 * from the Store, while changes made of several statements run inside InTransaction. A category's
 * name_key, the lower-cased name, is written together with the name and is what uniqueness and
 * searching go by. The gallery has two paths, one SQL statement or the store's kept orders when
 * tags are given, and both must yield the same kind of card in the same order.
 */
#include "internal/catalog/categories.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <tuple>
#include <unordered_map>

#include "internal/base/json_value.h"
#include "internal/base/text.h"
#include "internal/base/uuid.h"
#include "internal/catalog/definitions.h"
#include "internal/catalog/filter.h"

namespace vellora::catalog {
namespace {

// The same number as the archive reader's kMaxArchiveImages. With a larger value here, a library
// could hold images that the reader counts but does not keep.
constexpr int64_t kMaxExamples = 10;

// Drops the row count and keeps only success or failure, for statements where changing no row is a
// normal outcome.
Status Done(const Result<int64_t>& result) {
  if (!result) return Fail(result.error());
  return Ok();
}

// True when a plain YAML scalar with this text would read back as
// something other than this string: null, a boolean (also the YAML 1.1
// words), or a number.
bool ResolvesToNonString(std::string_view s) {
  // Compared as whole words in these exact spellings: "no" needs quotes, "nothing" does not.
  static const std::set<std::string_view> kWords = {
      "~",     "null",  "Null",  "NULL",  "true",  "True", "TRUE", "false", "False", "FALSE",
      "y",     "Y",     "yes",   "Yes",   "YES",   "n",    "N",    "no",    "No",    "NO",
      "on",    "On",    "ON",    "off",   "Off",   "OFF",  ".inf", ".Inf",  ".INF",  "-.inf",
      "-.Inf", "-.INF", "+.inf", "+.Inf", "+.INF", ".nan", ".NaN", ".NAN",  "<<",    "="};
  if (kWords.contains(s)) return true;
  // Numbers in any YAML notation (decimal, hexadecimal, octal, binary,
  // base 60, exponents) and dates all start with a digit, or a point and a
  // digit, after an optional sign and use no letters but these; quoting a
  // few more texts than needed costs nothing.
  std::string_view rest = s;
  // With the sign removed, "-.5" leaves ".5", a point and a digit, and so counts as a number
  // start.
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  bool digit_first = !rest.empty() &&
                     (std::isdigit((unsigned char)rest[0]) ||
                      (rest.size() > 1 && rest[0] == '.' && std::isdigit((unsigned char)rest[1])));
  if (!digit_first) return false;
  // "3 dogs" is cleared as text by its g, while "10 feet" holds only letters from the list and
  // gets quotes it could do without. Characters that are not letters, such as ':' or '-', never
  // clear a text, so "12:30" is quoted.
  for (char c : rest) {
    if (std::isalpha((unsigned char)c) &&
        std::string_view("abcdefABCDEFxXoOtTzZ").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Reads bytes as unsigned, so the bytes of UTF-8 letters, which are 0x80 and above, are not
// mistaken for control characters.
bool NeedsDoubleQuotes(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// A plain scalar is readable as itself in block context when it does not
// start with an indicator or space, does not end with space or ':', and
// holds no ": " or " #".
bool PlainAllowed(std::string_view s) {
  // An empty plain scalar would read back as null.
  if (s.empty()) return false;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@` \t").find(s.front()) != std::string_view::npos) {
    return false;
  }
  // A trailing ':' would turn the text into a mapping key, and white space at the end would be
  // lost.
  if (s.back() == ' ' || s.back() == '\t' || s.back() == ':') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) {
    return false;
  }
  if (s.find(":\t") != std::string_view::npos || s.find("\t#") != std::string_view::npos) {
    return false;
  }
  if (TrimSpace(s).size() != s.size()) return false;  // other Unicode white space
  return !NeedsDoubleQuotes(s) && !ResolvesToNonString(s);
}

// Writes the YAML double-quoted style. Control characters without a short escape become two
// hexadecimal digits, so 0x1B is written as \x1B (27 >> 4 is 1, 27 & 15 is 11, the digit B). Bytes
// of 0x80 and above pass through, which keeps UTF-8 text readable.
void AppendDoubleQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
}

// Prefers the plain form. Control characters can only be written with escapes and so need double
// quotes; what remains, such as "a: b" or "#tag", is only punctuated awkwardly and gets single
// quotes.
void AppendScalar(std::string& out, std::string_view s) {
  if (PlainAllowed(s)) {
    out += s;
  } else if (NeedsDoubleQuotes(s) || ResolvesToNonString(s) || s.empty()) {
    AppendDoubleQuoted(out, s);
  } else {
    out += '\'';
    for (char c : s) {
      // Inside single quotes the only special character is the quote itself, written twice: 'tis
      // becomes '''tis'.
      if (c == '\'') out += '\'';
      out += c;
    }
    out += '\'';
  }
}

}  // namespace

// Leaves the image bytes out, so listing categories stays small; Examples is what loads them.
void WriteExample(JsonWriter& w, const Example& e) {
  w.BeginObject().Key("id").String(e.id).Key("name").String(e.name).EndObject();
}

void WriteCategory(JsonWriter& w, const Category& c) {
  w.BeginObject()
      .Key("id")
      .String(c.id)
      .Key("name")
      .String(c.name)
      .Key("query")
      .String(c.query)
      .Key("clip")
      .Number(c.clip)
      .Key("siglip")
      .Number(c.siglip)
      .Key("count")
      .Int(c.count)
      .Key("examples")
      .BeginArray();
  for (const Example& e : c.examples) WriteExample(w, e);
  w.EndArray().EndObject();
}

void WriteCategories(JsonWriter& w, const std::vector<Category>& categories) {
  w.BeginArray();
  for (const Category& c : categories) WriteCategory(w, c);
  w.EndArray();
}

void WriteCategoryCover(JsonWriter& w, const CategoryCover& c) {
  w.BeginObject()
      .Key("id")
      .String(c.id)
      .Key("name")
      .String(c.name)
      .Key("query")
      .String(c.query)
      .Key("count")
      .Int(c.count)
      .Key("matches")
      .Int(c.matches)
      .Key("cutoff")
      .Number(c.cutoff)
      .Key("cover")
      .String(c.cover)
      .Key("coverAt")
      .Int(c.cover_at)
      .EndObject();
}

void WriteCategoryGallery(JsonWriter& w, const CategoryGallery& g) {
  w.BeginObject().Key("cards").BeginArray();
  for (const CategoryCover& c : g.cards) WriteCategoryCover(w, c);
  w.EndArray()
      .Key("totalCategories")
      .Int(g.total_categories)
      .Key("totalPhotos")
      .Int(g.total_photos)
      .Key("matchingPhotos")
      .Int(g.matching_photos)
      .EndObject();
}

// Returns the categories in their stored order, with ties in position settled by ID. Photo counts
// and example lists come from subqueries of the one statement, so no further query per category is
// needed. The examples carry ID and name only; their data stays empty.
Result<std::vector<Category>> Categories(Store& store, const Context& ctx) {
  auto lease = store.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto rows = lease->Query(
      "SELECT c.id, c.name, c.query, c.clip, c.siglip, "
      "(SELECT count(*) FROM photos p WHERE p.category_id = c.id), "
      "(SELECT json_group_array(json_object('id', e.id, 'name', e.name)) FROM examples e "
      "WHERE e.category_id = c.id) "
      "FROM categories c ORDER BY c.position, c.id");
  if (!rows) return Fail(rows.error());
  std::vector<Category> out;
  // The row callback returns nothing and cannot stop the loop, so the first decoding failure is
  // kept here and reported after the rows are read. A failure of the read itself is reported
  // before it.
  Status decoded = Ok();
  auto read = rows->ForEach([&](const Rows& row) {
    Category c{.id = row.Text(0),
               .name = row.Text(1),
               .query = row.Text(2),
               .clip = row.Double(3),
               .siglip = row.Double(4),
               .count = row.Int(5),
               .examples = {}};
    // json_group_array gives "[]" for a category without examples, so anything but an array is an
    // error and not an empty list.
    auto examples = ParseJson(row.TextView(6));
    if (!examples || !examples->is_array()) {
      if (decoded) decoded = Fail("examples of category " + c.id + " do not decode");
    } else {
      for (const auto& e : *examples) {
        c.examples.push_back({.id = e.value("id", ""), .name = e.value("name", ""), .data = {}});
      }
    }
    out.push_back(std::move(c));
  });
  if (!read) return Fail(read.error());
  if (!decoded) return Fail(decoded.error());
  return out;
}

// Updates the category when it carries an ID and inserts a new one otherwise; either way the
// result is the ID. Name and query are trimmed before they are checked and stored, so the caller's
// copy may differ from what is kept.
Result<std::string> SaveCategory(Store& store, const Category& given) {
  Category c = given;
  c.name = std::string(TrimSpace(given.name));
  c.query = std::string(TrimSpace(given.query));
  if (std::string problem = CategoryProblem(c); !problem.empty()) {
    return Fail("enter a portable category name, a prompt, and distances between 0 and 2 (" +
                problem + ")");
  }
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  // Names are unique without regard to case; the constraint's own text
  // would name a column instead of the category.
  {
    // Leaves the category's own row out, so saving it under its present name, or changing only the
    // case of its letters, is not a clash.
    auto taken = lease->QueryRow("SELECT name FROM categories WHERE name_key = ? AND id != ?",
                                 {LowerCase(c.name), c.id});
    if (taken) return Fail("a category named " + Quote(taken->Text(0)) + " already exists");
    // Not finding a row is the good outcome here; any other error means that the check itself did
    // not work.
    if (!taken.error().IsNotFound()) return Fail(taken.error());
  }
  if (!c.id.empty()) {
    auto s =
        changed(lease->Run("UPDATE categories SET name = ?, name_key = ?, query = ?, clip = ?, "
                           "siglip = ? WHERE id = ?",
                           {c.name, LowerCase(c.name), c.query, c.clip, c.siglip, c.id}));
    if (!s) return Fail(s.error());
    return c.id;
  }
  c.id = NewUUID();
  // A new category goes to the end: one past the highest position, or 0 when the table is empty,
  // where max gives NULL. With positions 0, 1 and 4 it gets 5.
  auto s = Done(lease->Run(
      "INSERT INTO categories (id, name, name_key, query, position, clip, siglip) VALUES "
      "(?, ?, ?, ?, (SELECT ifnull(max(position) + 1, 0) FROM categories), ?, ?)",
      {c.id, c.name, LowerCase(c.name), c.query, c.clip, c.siglip}));
  if (!s) return Fail(s.error());
  return c.id;
}

Status DeleteCategory(Store& store, std::string_view id) {
  return InTransaction(store, [&](Transaction& tx) -> Status {
    // Finds the photos by the category they still carry, so it has to run before the category is
    // deleted. Done ignores the row count, because a category without photos is deleted just the
    // same.
    if (auto s = Done(tx.Run("UPDATE photos SET manual = 0, distance = NULL, assigned_space = '' "
                             "WHERE category_id = ?",
                             {id}));
        !s) {
      return s;
    }
    return changed(tx.Run("DELETE FROM categories WHERE id = ?", {id}));
  });
}

// Clears all assignments, deletes the categories and calls seed within one transaction, so the
// steps belong to a single change.
Status ResetCategories(Store& store) {
  return InTransaction(store, [&](Transaction& tx) -> Status {
    // The condition picks only photos with something to clear, which spares the others a write. It
    // tests each of the four columns, because a photo may have a manual mark or a distance without
    // a category.
    if (auto s = tx.Script("UPDATE photos SET category_id = NULL, manual = 0, distance = NULL, "
                           "assigned_space = '' WHERE category_id IS NOT NULL OR manual = 1 OR "
                           "distance IS NOT NULL OR assigned_space <> '';"
                           "DELETE FROM categories;");
        !s) {
      return s;
    }
    return seed(tx);
  });
}

// Expects the complete list of category IDs and gives them positions from 0 in that order: {b, a,
// c} stores b as 0, a as 1 and c as 2.
Status Reorder(Store& store, const std::vector<std::string>& ids) {
  return InTransaction(store, [&](Transaction& tx) -> Status {
    int64_t stored = 0;
    {
      auto row = tx.QueryRow("SELECT count(*) FROM categories");
      if (!row) return Fail(row.error());
      stored = row->Int(0);
    }
    // A differing count means that categories were added or removed since the caller read the
    // list. Together with the check for repeats and the update of each ID below, it makes sure
    // that no category is left with its old position.
    if (stored != int64_t(ids.size())) return Fail("category list changed");
    std::set<std::string_view> seen;
    for (size_t i = 0; i < ids.size(); ++i) {
      // A repeated ID would let the counts agree while some other category is missing from the
      // list: with a, b and c stored, {a, a, b} also has three entries.
      if (!seen.insert(ids[i]).second) return Fail("category repeated");
      if (auto s = changed(
              tx.Run("UPDATE categories SET position = ? WHERE id = ?", {int64_t(i), ids[i]}));
          !s) {
        return s;
      }
    }
    return Ok();
  });
}

// Adds the definitions whose names are not yet taken and returns how many were added. Existing
// categories keep their query and distances.
Result<int64_t> ImportCategories(Store& store, std::string_view bytes, bool siglip) {
  auto parsed = parseDefinitions(bytes, siglip);
  if (!parsed) return Fail(parsed.error());
  int64_t added = 0;
  auto s = InTransaction(store, [&](Transaction& tx) -> Status {
    for (const Category& c : *parsed) {
      // The conflict is on name_key, so names that differ only in case are the same. When a name
      // occurs twice among the definitions, the first one wins, since the second meets the row
      // just inserted.
      auto inserted = tx.Run(
          "INSERT INTO categories (id, name, name_key, query, position, clip, siglip) VALUES "
          "(?, ?, ?, ?, (SELECT ifnull(max(position) + 1, 0) FROM categories), ?, ?) "
          "ON CONFLICT (name_key) DO NOTHING",
          {c.id, c.name, LowerCase(c.name), c.query, c.clip, c.siglip});
      if (!inserted) return Fail(inserted.error());
      // A skipped definition contributes 0 and an inserted one 1.
      added += *inserted;
    }
    return Ok();
  });
  if (!s) return Fail(s.error());
  return added;
}

std::string definitionsYAML(const std::vector<Category>& categories, bool siglip) {
  // A bare "categories:" would read back as null, so an empty list has to be written out.
  if (categories.empty()) return "categories: []\n";
  std::string out = "categories:\n";
  // Only name, query and the distance of the chosen model are written. IDs, positions, examples
  // and the other model's distance do not survive an export.
  for (const Category& c : categories) {
    out += "    - name: ";
    AppendScalar(out, c.name);
    out += "\n      query: ";
    AppendScalar(out, c.query);
    out += "\n      maxDistance: ";
    out += FormatJsonNumber(siglip ? c.siglip : c.clip);
    out += '\n';
  }
  return out;
}

Result<std::string> ExportCategories(Store& store, bool siglip, const Context& ctx) {
  auto categories = Categories(store, ctx);
  if (!categories) return Fail(categories.error());
  return definitionsYAML(*categories, siglip);
}

Status AddExample(Store& store, std::string_view category_id, std::string_view name,
                  std::string_view data) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  std::string id = NewUUID();
  // The count and the insert are one statement, so two callers cannot both
  // add the tenth.
  return changed(
      lease->Run("INSERT INTO examples (id, category_id, name, data) SELECT ?, ?, ?, ? "
                 "WHERE (SELECT count(*) FROM examples WHERE category_id = ?) < ?",
                 {id, category_id, name, AsBlob(data), category_id, kMaxExamples}));
}

// Loads the image bytes too, so it costs far more than the example list that Categories returns.
// Ordering by rowid makes the order a fixed one.
Result<std::vector<Example>> Examples(Store& store, std::string_view category_id) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  auto rows = lease->Query(
      "SELECT id, name, data FROM examples WHERE category_id = ? ORDER BY rowid", {category_id});
  if (!rows) return Fail(rows.error());
  std::vector<Example> out;
  auto read = rows->ForEach([&](const Rows& row) {
    Blob data = row.Bytes(2);
    out.push_back({.id = row.Text(0), .name = row.Text(1), .data = {data.begin(), data.end()}});
  });
  if (!read) return Fail(read.error());
  return out;
}

Status RemoveExample(Store& store, std::string_view example_id) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  return changed(lease->Run("DELETE FROM examples WHERE id = ?", {example_id}));
}

namespace {

// The cover of a card from its matching photos' row IDs, newest first: the
// first with a thumbnail and its time, else no cover and the newest's time.
// The rows are looked at in growing runs, so that the usual card (whose
// newest match has a thumbnail) costs one short look-up.
Status coverOf(Executor& db, const std::vector<int64_t>& rows, CategoryCover& card) {
  // The runs cover rows 0 to 15, then 16 to 79, then 80 to 335. In the loop header begin moves on
  // by the old run before run is multiplied by four, so the runs neither overlap nor leave a gap.
  size_t run = 16;
  for (size_t begin = 0; begin < rows.size(); begin += run, run *= 4) {
    const size_t end = std::min(rows.size(), begin + run);
    std::string list = "[";
    // The row IDs travel as one JSON text such as "[7,5,3]", so the statement has a single
    // parameter however long the run is.
    for (size_t i = begin; i < end; ++i) list += (i > begin ? "," : "") + std::to_string(rows[i]);
    list += "]";
    auto query = db.Query(
        "SELECT p.rowid, p.id, p.processed FROM photos p WHERE p.rowid IN "
        "(SELECT value FROM json_each(?)) AND EXISTS (SELECT 1 FROM thumbs t WHERE t.photo_id = "
        "p.id)",
        {list});
    if (!query) return Fail(query.error());
    // The query returns its rows in no set order, so they are collected by row ID and then looked
    // up in the order of rows, newest first.
    std::unordered_map<int64_t, std::pair<std::string, int64_t>> with_thumbnail;
    auto read = query->ForEach([&](const Rows& row) {
      with_thumbnail.emplace(row.Int(0), std::pair(row.Text(1), row.Int(2)));
    });
    if (!read) return Fail(read.error());
    for (size_t i = begin; i < end; ++i) {
      if (auto found = with_thumbnail.find(rows[i]); found != with_thumbnail.end()) {
        card.cover = found->second.first;
        card.cover_at = found->second.second;
        return Ok();
      }
    }
  }
  // Without matches the card keeps the cover and time it came with. Beyond this line rows[0]
  // exists, and no match has a thumbnail.
  if (rows.empty()) return Ok();
  auto newest = db.QueryRow("SELECT processed FROM photos WHERE rowid = ?", {rows[0]});
  if (!newest) return Fail(newest.error());
  card.cover_at = newest->Int(0);
  return Ok();
}

// The cards of the categories with photos that carry the tags, from the
// kept orders' sets of tagged photos instead of a look at every
// categorized photo's tags.
Result<std::vector<CategoryCover>> taggedCards(Store& store, Executor& db, const std::string& text,
                                               std::string_view sort, const std::string& cutoff,
                                               const std::vector<std::string>& names,
                                               bool all_tags) {
  // Gives each category's matching photos as row IDs; a category without a match has no entry.
  auto matching = store.orders().TaggedByCategory(db, names, all_tags);
  if (!matching) return Fail(matching.error());
  std::vector<std::pair<CategoryCover, std::string>> cards;  // with the name key
  {
    // The cutoff is spliced in as a column name, since a bound parameter could only stand for a
    // value. The photo count comes from category_counts, where a missing row means 0.
    auto rows = db.Query("SELECT c.id, c.name, c.query, ifnull(n.photos, 0), " + cutoff +
                             ", c.name_key FROM categories c LEFT JOIN category_counts n ON "
                             "n.category_id = c.id WHERE (? = '' OR instr(c.name_key, lower(?)) "
                             "> 0 OR instr(lower(c.query), lower(?)) > 0)",
                         {text, text, text});
    if (!rows) return Fail(rows.error());
    auto read = rows->ForEach([&](const Rows& row) {
      auto found = matching->find(row.Text(0));
      // Drops categories without a tagged photo, as the "matches > 0" condition does in the other
      // path. It also guarantees that the lookup by card ID further down finds an entry.
      if (found == matching->end()) return;
      cards.push_back({{.id = row.Text(0),
                        .name = row.Text(1),
                        .query = row.Text(2),
                        .count = row.Int(3),
                        .matches = int64_t(found->second.size()),
                        .cutoff = row.Double(4),
                        .cover = "",
                        .cover_at = 0},
                       row.Text(5)});
    });
    if (!read) return Fail(read.error());
  }
  // Covers are looked up after the block above has ended, so the category rows are no longer open
  // while these queries run on the same connection.
  for (auto& [card, key] : cards) {
    if (auto s = coverOf(db, matching->find(card.id)->second, card); !s) return Fail(s.error());
  }
  // Repeats the ORDER BY of GetCategoryGallery: most matches first, or lowest cutoff first, then
  // name key and ID. A change to one has to be made in the other, or the order would depend on
  // whether tags are given.
  std::sort(cards.begin(), cards.end(), [&](const auto& a, const auto& b) {
    if (sort == "count" && a.first.matches != b.first.matches)
      return a.first.matches > b.first.matches;
    if (sort == "threshold" && a.first.cutoff != b.first.cutoff)
      return a.first.cutoff < b.first.cutoff;
    return std::tie(a.second, a.first.id) < std::tie(b.second, b.first.id);
  });
  std::vector<CategoryCover> out;
  out.reserve(cards.size());
  for (auto& [card, key] : cards) out.push_back(std::move(card));
  return out;
}

}  // namespace

Result<CategoryGallery> GetCategoryGallery(Store& store, std::string_view search,
                                           std::string_view sort, std::string_view family,
                                           const std::vector<std::string>& tags, bool all_tags,
                                           const Context& ctx) {
  // The tag condition of the photo filter, as further AND-parts on photos p.
  SqlCondition tagged = filterSQL(Filter{.tags = tags, .all_tags = all_tags});
  // Relies on the filter's text starting with " WHERE 1", whose 8 characters are cut off: " WHERE
  // 1 AND x" leaves " AND x", ready to follow the category condition. With no further condition
  // nothing is left.
  std::string tag_parts = tagged.text.substr(std::string_view(" WHERE 1").size());
  // Any family other than "siglip2" uses the clip distance. The result is one of two fixed column
  // names, never the caller's own text.
  std::string cutoff = family == "siglip2" ? "c.siglip" : "c.clip";
  std::string order;
  if (sort == "count") {
    order = "matches DESC, name_key, id";
  } else if (sort == "threshold") {
    order = "cutoff, name_key, id";
  } else {
    order = "name_key, id";
  }
  std::string text = std::string(TrimSpace(search));
  // Each card is read from the category index: the matches, the newest
  // match with a thumbnail (the cover), and the newest match of all, whose
  // time the card shows when no match has a thumbnail. This ranks a
  // category's matches by thumbnail, then newest, then ID, and takes the
  // first, without ranking every photo of the library.
  std::string matching = " FROM photos p WHERE p.category_id = c.id" + tag_parts;
  std::vector<Arg> args;
  // The matching text appears three times in the statement, for the count, the cover and the
  // newest time, so its arguments are needed three times. They precede the search text because the
  // placeholders are bound in the order they appear.
  for (int i = 0; i < 3; ++i) args.insert(args.end(), tagged.args.begin(), tagged.args.end());
  args.insert(args.end(), {Arg(text), Arg(text), Arg(text)});
  std::string sql =
      "SELECT id, name, query, count, matches, cutoff, ifnull(cover, ''), "
      "CASE WHEN cover IS NULL THEN ifnull(newest, 0) "
      "ELSE (SELECT processed FROM photos WHERE id = cover) END FROM ("
      "SELECT c.id, c.name, c.name_key, c.query, " +
      cutoff +
      " AS cutoff, (SELECT count(*) FROM photos a WHERE a.category_id = c.id) AS count, "
      "(SELECT count(*)" +
      matching +
      ") AS matches, "
      "(SELECT p.id" +
      matching +
      " AND EXISTS (SELECT 1 FROM thumbs t WHERE t.photo_id = p.id) "
      "ORDER BY p.processed DESC, p.id LIMIT 1) AS cover, "
      "(SELECT max(p.processed)" +
      matching +
      ") AS newest "
      "FROM categories c "
      "WHERE (? = '' OR instr(c.name_key, lower(?)) > 0 OR instr(lower(c.query), lower(?)) > 0))" +
      (tags.empty() ? "" : " WHERE matches > 0") + " ORDER BY " + order;
  CategoryGallery gallery;
  auto lease = store.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  // When TagNames yields names, the cards come from the kept orders and the statement built above
  // is not run. Otherwise that statement answers the request.
  if (const std::vector<std::string> names = TagNames(Filter{.tags = tags}); !names.empty()) {
    auto cards = taggedCards(store, *lease, text, sort, cutoff, names, all_tags);
    if (!cards) return Fail(cards.error());
    gallery.cards = std::move(*cards);
    // A photo has one category_id, so adding up the cards counts no photo twice.
    for (const CategoryCover& card : gallery.cards) gallery.matching_photos += card.matches;
  } else {
    auto rows = lease->Query(sql, args);
    if (!rows) return Fail(rows.error());
    auto read = rows->ForEach([&](const Rows& row) {
      gallery.cards.push_back({.id = row.Text(0),
                               .name = row.Text(1),
                               .query = row.Text(2),
                               .count = row.Int(3),
                               .matches = row.Int(4),
                               .cutoff = row.Double(5),
                               .cover = row.Text(6),
                               .cover_at = row.Int(7)});
      gallery.matching_photos += row.Int(4);
    });
    if (!read) return Fail(read.error());
  }
  // These totals ignore the search and the tags, so they can be set against the matching numbers.
  // The photo total covers categorized photos only.
  auto totals = lease->QueryRow(
      "SELECT (SELECT count(*) FROM categories), "
      "(SELECT count(*) FROM photos WHERE category_id IS NOT NULL)");
  if (!totals) return Fail(totals.error());
  gallery.total_categories = totals->Int(0);
  gallery.total_photos = totals->Int(1);
  return gallery;
}

}  // namespace vellora::catalog
