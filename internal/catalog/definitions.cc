#include "internal/catalog/definitions.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <set>
#include <sstream>

#include "internal/base/text.h"
#include "internal/base/uuid.h"

namespace vellora {
namespace embedded {
// The extern matters: without it this const would be a separate, empty variable private to this
// file.
extern const std::string_view default_categories_yaml;
}

namespace catalog {
namespace {

constexpr size_t kMaxDefinitionsBytes = 512 * 1024;
constexpr size_t kMaxNameBytes = 120;
constexpr size_t kMaxQueryBytes = 2048;
constexpr size_t kMaxEntries = 500;
// Aliases let a small file name one text many times. What the decoder takes
// out of the document (a charge per node and the bytes of each scalar, each
// time an alias reaches it) is counted, and a document that expands past
// this bound is refused before anything large is built. A file that can
// pass stays far below it: 500 entries of a 120-byte name and a 2048-byte
// query come to about 1.1 MB.
constexpr size_t kMaxExpandedBytes = 8 * kMaxDefinitionsBytes;
constexpr size_t kNodeCharge = 16;
constexpr std::string_view kExcessiveAliasing = "yaml: document contains excessive aliasing";

// Only a-z is folded, by subtracting 32 ('a' 97 becomes 'A' 65). Bytes outside ASCII must be
// identical.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = char(x - 32);
    if (y >= 'a' && y <= 'z') y = char(y - 32);
    if (x != y) return false;
  }
  return true;
}

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9 (also with ¹ ² ³), alone or
// followed by an extension, in any case.
bool IsReservedDeviceName(std::string_view name) {
  // Cuts at the first dot, so "con.tar.gz" is tested as "con". Without a dot, find gives npos and
  // the whole name is taken.
  std::string_view stem = name.substr(0, name.find('.'));
  for (std::string_view plain : {"CON", "PRN", "AUX", "NUL"}) {
    if (EqualsIgnoringAsciiCase(stem, plain)) return true;
  }
  // Also keeps substr(3) below in range; it throws for text shorter than three bytes.
  if (stem.size() < 4) return false;
  std::string_view prefix = stem.substr(0, 3), digit = stem.substr(3);
  if (!EqualsIgnoringAsciiCase(prefix, "COM") && !EqualsIgnoringAsciiCase(prefix, "LPT")) {
    return false;
  }
  // The superscript digits take two bytes in UTF-8, so they are compared as strings. "COM0" and
  // "COM10" pass as ordinary names.
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

// yaml-cpp counts lines from 0, messages from 1.
std::string Line(const YAML::Node& node) { return std::to_string(node.Mark().line + 1); }

// The expansion bound of one decode.
class Budget {
 public:
  // Charges a node about to be read; fails once the bound is passed.
  Status Take(const YAML::Node& node) {
    const size_t cost = kNodeCharge + (node.IsScalar() ? node.Scalar().size() : 0);
    if (cost > left_) {
      left_ = 0;
      return Fail(std::string(kExcessiveAliasing));
    }
    left_ -= cost;
    return Ok();
  }

 private:
  size_t left_ = kMaxExpandedBytes;
};

Error UnknownField(const YAML::Node& key, std::string_view type) {
  return Error("yaml: unmarshal errors:\n  line " + Line(key) + ": field " + key.as<std::string>() +
               " not found in type " + std::string(type));
}

// Checks that every key of the mapping is allowed and appears once.
Status CheckKeys(const YAML::Node& map, std::initializer_list<std::string_view> allowed,
                 std::string_view type, Budget& budget) {
  std::map<std::string, std::string> seen;  // key -> line
  for (const auto& item : map) {
    if (auto s = budget.Take(item.first); !s) return s;
    std::string key = item.first.as<std::string>();
    bool known = false;
    for (std::string_view a : allowed) known = known || key == a;
    if (!known) return Fail(UnknownField(item.first, type));
    auto [it, fresh] = seen.emplace(key, Line(item.first));
    if (!fresh) {
      return Fail("yaml: line " + Line(item.first) + ": mapping key " + Quote(key) +
                  " already defined at line " + it->second);
    }
  }
  return Ok();
}

Result<std::string> ScalarText(const YAML::Node& node, Budget& budget) {
  if (!node || node.IsNull()) return std::string();
  if (auto s = budget.Take(node); !s) return Fail(s.error());
  if (!node.IsScalar()) {
    return Fail("yaml: unmarshal errors:\n  line " + Line(node) +
                ": cannot unmarshal a collection into string");
  }
  return node.Scalar();
}

bool IsBoolText(std::string_view text) {
  for (std::string_view word : {"true", "True", "TRUE", "false", "False", "FALSE"}) {
    if (text == word) return true;
  }
  return false;
}

// A number written as one: a plain scalar (or one tagged !!float or !!int)
// that reads as a number. A quoted "1.3" is text, as is anything tagged
// otherwise; null is 0.
Result<double> ScalarNumber(const YAML::Node& node, Budget& budget) {
  if (!node || node.IsNull()) return 0.0;
  if (auto s = budget.Take(node); !s) return Fail(s.error());
  const std::string& tag = node.Tag();
  const bool plain = tag == "?";
  const bool numeric = plain || tag == "tag:yaml.org,2002:float" || tag == "tag:yaml.org,2002:int";
  double value = 0;
  if (!node.IsScalar() || !numeric || !YAML::convert<double>::decode(node, value)) {
    std::string shown = node.IsScalar() ? node.Scalar() : "collection";
    std::string kind = plain && IsBoolText(shown) ? "!!bool" : "!!str";
    // A message is read, not a copy of the file: 400 digits are shown as
    // their start.
    if (constexpr size_t kShown = 24; shown.size() > kShown) {
      size_t cut = kShown;
      while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
      shown = shown.substr(0, cut) + "\xE2\x80\xA6";
    }
    return Fail("yaml: unmarshal errors:\n  line " + Line(node) + ": cannot unmarshal " + kind +
                " `" + shown + "` into float64");
  }
  return value;
}

// The SigLIP 2 limit that goes with a CLIP maxDistance.
double SiglipFor(double clip) {
  // Rounding to whole hundredths avoids comparing doubles: 1.28 and 1.284 both give 128. A limit
  // that isn't listed gets the same value as 1.30.
  switch (static_cast<long long>(std::round(clip * 100))) {
    case 125: return 1.338;
    case 128: return 1.356;
    case 130: return 1.369;
    case 132: return 1.382;
    case 135: return 1.404;
    case 138: return 1.428;
    default: return 1.369;
  }
}

struct Entry {
  std::string name;  // as written
  std::string query;
  double max_distance;
};

// The offset of the first byte that does not belong to a well-formed UTF-8
// sequence (no overlong forms, surrogates or code points above U+10FFFF),
// or npos.
size_t InvalidUTF8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = text[i];
    // The leading bits give the length: 110 for two bytes, 1110 for three, 11110 for four. A
    // continuation byte in first place matches none and gives 0.
    size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return i;
    // Keeps the payload bits of the first byte: the mask is 0x1F, 0x0F or 0x07 for two, three or
    // four bytes.
    uint32_t point = length == 1 ? c : c & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      unsigned char next = text[i + k];
      if ((next & 0xC0) != 0x80) return i;
      point = (point << 6) | (next & 0x3F);
    }
    // Indexed by length. C0 80, for example, decodes to 0, below the 0x80 that two bytes must
    // reach, so it is overlong.
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return i;
    }
    i += length;
  }
  return std::string_view::npos;
}

// Counts a text's YAML documents, up to `most` + 1. The reader's own
// LoadAll never returns on some malformed texts (" ,\"a" gives one empty
// document after another without end), so documents are counted with a
// cap before the first one is loaded.
class DocumentCounter final : public YAML::EventHandler {
 public:
  static int Count(std::string_view text, int most) {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    DocumentCounter counter;
    int count = 0;
    while (count <= most && parser.HandleNextDocument(counter)) ++count;
    return count;
  }

 private:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

Result<std::vector<Entry>> DecodeEntries(std::string_view bytes) {
  // The YAML reader would pass malformed text on into names and queries.
  if (size_t at = InvalidUTF8(bytes); at != std::string_view::npos) {
    return Fail("yaml: invalid UTF-8 at byte " + std::to_string(at));
  }
  YAML::Node top;
  try {
    int documents = DocumentCounter::Count(bytes, 1);
    if (documents == 0) return Fail("EOF");
    if (documents > 1) return Fail("expected one YAML document");
    top = YAML::Load(std::string(bytes));
  } catch (const YAML::Exception& e) {
    return Fail("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  std::vector<Entry> entries;
  if (top.IsNull()) return entries;
  Budget budget;
  try {
    if (!top.IsMap()) {
      return Fail("yaml: unmarshal errors:\n  line " + Line(top) +
                  ": cannot unmarshal into catalog.definitions");
    }
    if (auto s = CheckKeys(top, {"categories"}, "catalog.definitions", budget); !s)
      return Fail(s.error());
    YAML::Node list = top["categories"];
    if (!list || list.IsNull()) return entries;
    if (!list.IsSequence()) {
      return Fail("yaml: unmarshal errors:\n  line " + Line(list) +
                  ": cannot unmarshal into []catalog.definition");
    }
    for (const YAML::Node& item : list) {
      if (auto s = budget.Take(item); !s) return Fail(s.error());
      if (!item.IsMap()) {
        return Fail("yaml: unmarshal errors:\n  line " + Line(item) +
                    ": cannot unmarshal into catalog.definition");
      }
      if (auto s = CheckKeys(item, {"name", "query", "maxDistance"}, "catalog.definition", budget);
          !s) {
        return Fail(s.error());
      }
      auto name = ScalarText(item["name"], budget);
      if (!name) return Fail(name.error());
      auto query = ScalarText(item["query"], budget);
      if (!query) return Fail(query.error());
      auto distance = ScalarNumber(item["maxDistance"], budget);
      if (!distance) return Fail(distance.error());
      entries.push_back({std::move(*name), std::move(*query), *distance});
    }
  } catch (const YAML::Exception& e) {
    return Fail("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  return entries;
}

}  // namespace

std::string NameProblem(std::string_view name) {
  if (name.empty()) return "the name is empty";
  if (name.size() > kMaxNameBytes) return "the name is longer than 120 bytes";
  if (name.front() == '.' || name.back() == '.') return "the name may not begin or end with \".\"";
  if (TrimSpace(name).size() != name.size()) {
    return "the name may not begin or end with a space";
  }
  for (unsigned char c : name) {
    if (c < 32 || c == 127) return "the name may not contain a control character";
    if (std::string_view("<>:\"/\\|?*").find(char(c)) != std::string_view::npos) {
      return "the name may not contain " + Quote(std::string(1, char(c)));
    }
  }
  if (IsReservedDeviceName(name)) return Quote(name) + " is reserved for a device";
  return "";
}

bool ValidateName(std::string_view name) { return NameProblem(name).empty(); }

std::string CategoryProblem(const Category& c) {
  if (std::string name = NameProblem(c.name); !name.empty()) return name;
  if (LowerCase(c.name) == "uncategorized")
    return "\"Uncategorized\" is kept for photos without a category";
  if (c.query.empty()) return "the prompt is empty";
  if (c.query.size() > kMaxQueryBytes) return "the prompt is longer than 2048 bytes";
  auto limit_ok = [](double d) { return d > 0 && d <= 2; };  // NaN fails both
  if (!limit_ok(c.clip) || !limit_ok(c.siglip)) return "a distance is not between 0 and 2";
  return "";
}

bool validCategory(const Category& c) { return CategoryProblem(c).empty(); }

Result<std::vector<Category>> parseDefinitions(std::string_view bytes, bool siglip) {
  if (bytes.size() > kMaxDefinitionsBytes) return Fail("category YAML exceeds 512 KiB");
  auto entries = DecodeEntries(bytes);
  if (!entries) return Fail(entries.error());
  if (entries->empty() || entries->size() > kMaxEntries) {
    return Fail(
        "expected 1\xE2\x80\x93"
        "500 categories");
  }
  std::vector<Category> categories;
  std::set<std::string> seen;
  for (const Entry& entry : *entries) {
    Category c;
    c.id = NewUUID();
    c.name = std::string(TrimSpace(entry.name));
    c.query = std::string(TrimSpace(entry.query));
    if (siglip) {
      // Such a file has no CLIP limit, so every category gets the same one.
      c.clip = 1.3;
      c.siglip = entry.max_distance;
    } else {
      c.clip = entry.max_distance;
      c.siglip = SiglipFor(entry.max_distance);
    }
    // Validity is tested first, so only valid names enter `seen`. Lower-casing makes "Cats" and
    // "cats" duplicates.
    if (!validCategory(c) || !seen.insert(LowerCase(c.name)).second) {
      return Fail("invalid or duplicated category " + Quote(entry.name));
    }
    categories.push_back(std::move(c));
  }
  return categories;
}

// Checks nothing itself: `c` must already be valid and carry an ID. name_key holds the lower-cased
// name.
Status insertCategory(Executor& tx, int64_t position, const Category& c) {
  auto done = tx.Run(
      "INSERT INTO categories (id, name, name_key, query, position, clip, siglip) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {c.id, c.name, LowerCase(c.name), c.query, position, c.clip, c.siglip});
  if (!done) return Fail(done.error());
  return Ok();
}

std::string_view defaultDefinitions() { return embedded::default_categories_yaml; }

// Positions start at 0. A failed insert stops the loop with earlier rows already written, so
// undoing them is left to the owner of `tx`.
Status seed(Executor& tx) {
  auto categories = parseDefinitions(defaultDefinitions(), /*siglip=*/false);
  if (!categories) return Fail(categories.error());
  for (size_t i = 0; i < categories->size(); ++i) {
    if (auto s = insertCategory(tx, int64_t(i), (*categories)[i]); !s) return s;
  }
  return Ok();
}

}  // namespace catalog
}  // namespace vellora
