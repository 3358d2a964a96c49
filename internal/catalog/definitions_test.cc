/*
 * Tests the rules for a single category name and the parser that turns a YAML category file into
 * definitions. Tables of inputs are paired with an expected result or error text, and some compare
 * the whole message, so rewording a parser error breaks them. The files are mostly built with
 * Entry, whose fixed three-line layout gives the line numbers that some messages quote. The later
 * tests feed in malformed, deeply nested and alias-heavy files, and one of them also bounds the
 * memory that a refusal may take.
 */
#include "internal/catalog/definitions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/test_memory.h"
#include "internal/base/text.h"

namespace vellora::catalog {
namespace {

using ::testing::HasSubstr;

// The limit is 120 bytes, not characters: the mixed case has 60 + 30 + 8 + 23 = 121 bytes but only
// 117 letters, and is refused. Device names are refused in any letter case, with an extension, and
// with a superscript digit (the bytes C2 B2 and C2 B9), while COM0 and longer words that merely
// begin like one pass.
TEST(DefinitionsTest, ValidateNameTable) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"cats", true},
      {std::string(120, 'a'), true},
      {std::string(121, 'a'), false},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", true},  // four two-byte letters: 8 bytes
      {std::string(60, 'a') + std::string(30, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" +
           std::string(23, 'a'),
       false},  // 121 bytes
      {"", false},
      {".hidden", false},
      {"trailing.", false},
      {" padded", false},
      {"padded\t", false},
      {"a/b", false},
      {"a:b", false},
      {"what?", false},
      {"star*", false},
      {"pipe|", false},
      {"quote\"", false},
      {"bell\x07", false},
      {"del\x7F", false},
      {"con", false},
      {"Com1.txt", false},
      {"LPT\xC2\xB2", false},
      {"COM\xC2\xB9", false},
      {"nul.jpg", false},
      {"COM0", true},
      {"console", true},
      {"communication", true},
      {"uncategorized photos", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidateName(c.name), c.valid) << Quote(c.name);
}

std::string Entry(const std::string& name, const std::string& distance) {
  return "  - name: " + name + "\n    query: a photo\n    maxDistance: " + distance + "\n";
}

// The flag says which of the two limits the file's number sets; the other one is filled in by the
// parser. With true, 1.42 becomes the siglip limit and clip gets 1.3; with false, 1.42 becomes the
// clip limit and siglip gets 1.369. The comparisons are exact, so a derived limit must come out as
// the very double that the literal names.
TEST(DefinitionsTest, LimitsFromTheFileDependOnTheFamily) {
  std::string file = "categories:\n" + Entry("wide", "1.42") + Entry("near", "1.2549");
  auto siglip = parseDefinitions(file, true);
  ASSERT_TRUE(siglip) << siglip.error().message();
  EXPECT_EQ((*siglip)[0].clip, 1.3);
  EXPECT_EQ((*siglip)[0].siglip, 1.42);

  auto clip = parseDefinitions(file, false);
  ASSERT_TRUE(clip);
  EXPECT_EQ((*clip)[0].clip, 1.42);
  EXPECT_EQ((*clip)[0].siglip, 1.369);
  EXPECT_EQ((*clip)[1].clip, 1.2549);
  EXPECT_EQ((*clip)[1].siglip, 1.338);
  EXPECT_NE((*clip)[0].id, (*clip)[1].id);
}

// Messages are compared whole. Names that differ only in case count as duplicates, and the message
// quotes the later spelling. The literals holding the dash are split before "500" because a hex
// escape takes in all hex digits that follow it.
TEST(DefinitionsTest, BadFilesFailWithTheirMessages) {
  struct Case {
    std::string file;
    std::string message;
  } cases[] = {
      {"", "EOF"},
      {"categories: []\n",
       "expected 1\xE2\x80\x93"
       "500 categories"},
      {"categories:\n" + Entry("a", "1.3") + "---\ncategories: []\n", "expected one YAML document"},
      // The reader finds documents in this without end; it is refused at once.
      {" ,\"a", "expected one YAML document"},
      {"categories:\n" + Entry("zero", "0"), "invalid or duplicated category \"zero\""},
      {"categories:\n" + Entry("far", "2.5"), "invalid or duplicated category \"far\""},
      {"categories:\n" + Entry("Dup", "1.3") + Entry("dup", "1.3"),
       "invalid or duplicated category \"dup\""},
      {"categories:\n" + Entry("Uncategorized", "1.3"),
       "invalid or duplicated category \"Uncategorized\""},
      {std::string(512 * 1024 + 1, '#'), "category YAML exceeds 512 KiB"},
  };
  for (const Case& c : cases) {
    auto parsed = parseDefinitions(c.file, false);
    ASSERT_FALSE(parsed) << c.message;
    EXPECT_EQ(parsed.error().message(), c.message);
  }
  // One entry more than the 500 allowed, each valid and with a name of its own, so that the count
  // is the reason for the refusal.
  std::string many = "categories:\n";
  for (int i = 0; i < 501; ++i) many += Entry("c" + std::to_string(i), "1.3");
  EXPECT_EQ(parseDefinitions(many, false).error().message(),
            "expected 1\xE2\x80\x93"
            "500 categories");
}

TEST(DefinitionsTest, HostileFilesFail) {
  // Ten levels, a to j, each listing the one before nine times: expanded in full, j would hold
  // 9^10, about 3.5 billion, strings. The expected error is the unknown field a, the first key in
  // the file.
  std::string laughs = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (char c = 'b', previous = 'a'; c <= 'j'; previous = c++) {
    laughs += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; ++i) laughs += std::string(i ? ", *" : "*") + previous;
    laughs += "]\n";
  }
  // The same idea placed where a name belongs, so it gets past the check for unknown top-level
  // keys and must fail on the type of the value.
  std::string nested_laughs =
      "categories:\n  - name: &a [x, x, x, x]\n  - name: &b [*a, *a, *a, *a]\n";
  // Byte offsets count from zero: "categories:" with its newline is 12 bytes, "  - name: " is 10
  // and "caf" is 3, so the broken sequence starts at byte 25. C0 AF is a two-byte spelling of "/",
  // and ED A0 80 encodes the surrogate U+D800; neither is valid UTF-8.
  struct Case {
    std::string name, file, message;
  } cases[] = {
      {"invalid UTF-8", "categories:\n" + Entry("caf\xC3", "1.3"),
       "yaml: invalid UTF-8 at byte 25"},
      {"overlong slash", "categories:\n" + Entry("a\xC0\xAF", "1.3"), "invalid UTF-8"},
      {"surrogate", "categories:\n" + Entry("\xED\xA0\x80", "1.3"), "invalid UTF-8"},
      {"deeply nested", "categories:\n  - name: " + std::string(100000, '['), "yaml: line"},
      {"billion laughs", laughs, "field a not found"},
      {"laughs in the list", nested_laughs, "cannot unmarshal a collection into string"},
  };
  for (const Case& c : cases) {
    auto parsed = parseDefinitions(c.file, false);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_THAT(parsed.error().message(), HasSubstr(c.message)) << c.name;
  }
  // The counterpart to the first case: with its second byte present, the same letter is accepted
  // and kept byte for byte.
  auto accented = parseDefinitions("categories:\n" + Entry("caf\xC3\xA9", "1.3"), false);
  ASSERT_TRUE(accented) << accented.error().message();
  EXPECT_EQ((*accented)[0].name, "caf\xC3\xA9");
}

TEST(DefinitionsTest, AMaxDistanceMustBeWrittenAsANumber) {
  struct Case {
    std::string distance, message;
  } refused[] = {
      {"\"1.3\"", "line 7: cannot unmarshal !!str `1.3` into float64"},
      {"'1.3'", "line 7: cannot unmarshal !!str `1.3` into float64"},
      {"!!str 1.3", "line 7: cannot unmarshal !!str `1.3` into float64"},
      {"true", "line 7: cannot unmarshal !!bool `true` into float64"},
      {"near", "line 7: cannot unmarshal !!str `near` into float64"},
  };
  for (const Case& c : refused) {
    auto parsed =
        parseDefinitions("categories:\n" + Entry("b", "1.3") + Entry("a", c.distance), false);
    ASSERT_FALSE(parsed) << c.distance;
    EXPECT_THAT(parsed.error().message(), HasSubstr(c.message)) << c.distance;
  }
  for (std::string written : {"1.3", "!!float \"1.3\"", "13e-1", "!!int 1"}) {
    auto parsed = parseDefinitions("categories:\n" + Entry("a", written), false);
    ASSERT_TRUE(parsed) << written << ": " << parsed.error().message();
    EXPECT_EQ((*parsed)[0].clip, written == "!!int 1" ? 1 : 1.3) << written;
  }
}

// A file within the size limit whose 4,000 entries all alias one 300 KB
// query: its expansion is refused while decoding, before anything of that
// size is built.
std::string AliasFanOut() {
  // The 300,000 letters plus 4,000 aliasing entries of about 51 bytes come to some 503,000 bytes,
  // just under the limit of 524,288. Longer entries or a longer query could push the file over it.
  std::string file = "categories:\n  - name: first\n    query: &q " + std::string(300000, 'q') +
                     "\n    maxDistance: 1.3\n";
  for (int i = 0; i < 4000; ++i) {
    file += "  - name: c" + std::to_string(i) + "\n    query: *q\n    maxDistance: 1.3\n";
  }
  return file;
}

TEST(DefinitionsTest, AliasExpansionIsBoundedWhileDecoding) {
  const std::string file = AliasFanOut();
  // Guards the test itself: a larger file would be refused for its size and never reach the alias
  // check. The file also has more than 500 categories, so the aliasing message shows that this
  // check comes before the count.
  ASSERT_LE(file.size(), size_t(512 * 1024));
  auto parsed = parseDefinitions(file, false);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "yaml: document contains excessive aliasing");

  // The refusal costs about the file's parsed form, not its expansion (1.2 GB).
  auto growth = PeakGrowthInChild([&] {
    auto refused = parseDefinitions(file, false);
    return !refused && refused.error().message() == "yaml: document contains excessive aliasing";
  });
  ASSERT_TRUE(growth) << "the child failed";
  const int64_t bound = int64_t(64) << 20;
  EXPECT_LE(*growth, bound) << *growth / (1 << 20) << " MiB";

  // Aliases that a real file may use still work: 500 categories that share
  // one long description.
  std::string shared = "categories:\n  - name: c0\n    query: &q " + std::string(2000, 'q') +
                       "\n    maxDistance: 1.3\n";
  for (int i = 1; i < 500; ++i) {
    shared += "  - name: c" + std::to_string(i) + "\n    query: *q\n    maxDistance: 1.3\n";
  }
  auto accepted = parseDefinitions(shared, false);
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(accepted->size(), 500u);
  EXPECT_EQ(accepted->back().query.size(), 2000u);
}

TEST(DefinitionsTest, UnknownKeysAreRefusedWithTheirLine) {
  auto parsed =
      parseDefinitions("categories:\n  - name: a\n    query: q\n    colour: red\n", false);
  ASSERT_FALSE(parsed);
  EXPECT_THAT(parsed.error().message(), HasSubstr("line 4: field colour not found"));
  EXPECT_FALSE(parseDefinitions("version: 2\ncategories: []\n", false));
}

// The parser trims names and queries, although ValidateName by itself refuses a padded name. The
// value 2 is the inclusive end of the range; 2.5 is refused in the table of bad files.
TEST(DefinitionsTest, NamesAreTrimmedAndTwoIsAccepted) {
  auto parsed = parseDefinitions(
      "# comment\ncategories:\n  - name: \"  spaced \"\n    query: \" q \"\n    maxDistance: 2\n",
      false);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ((*parsed)[0].name, "spaced");
  EXPECT_EQ((*parsed)[0].query, "q");
  EXPECT_EQ((*parsed)[0].clip, 2);
}

// Pins the number of built-in categories and the place of one of them, so adding, removing or
// reordering entries means updating this test.
TEST(DefinitionsTest, DefaultDefinitionsParse) {
  auto parsed = parseDefinitions(defaultDefinitions(), false);
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->size(), 35u);
  EXPECT_EQ((*parsed)[29].name, "golang");
  EXPECT_EQ((*parsed)[29].query, "a screenshot of Go programming language code or Golang");
}

}  // namespace
}  // namespace vellora::catalog
