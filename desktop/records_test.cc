/*
 * Checks that the records passed between the service and its page keep their agreed shape.
 * Encoding tests build a record by hand, run it through Encoded and compare the result with a
 * golden file or with parsed literal JSON. Decoding tests feed JSON to FromJson and check the
 * fields or the exact error text. The last test compares the commands that Library binds with the
 * interface declared in the page's TypeScript source.
 */
#include "desktop/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "desktop/library.h"
#include "desktop/test_contract.h"
#include "desktop/test_environment.h"

namespace vellora::desktop {
namespace {

// Builds a photo whose image could not be read: it has a status and a problem but no metadata. The
// path and digest hold marker values for fields not meant to reach the page, so an encoder that
// wrote them would show up in the comparison.
catalog::Photo Unreadable() {
  return {.id = "1b6f3c1e-8a52-4d3e-9f10-2c7a5e4b9d02",
          .path = "/never/sent/broken.jpg",
          .name = "broken.jpg",
          .size = 600,
          .modified = 123,
          .digest = "not sent",
          .status = "unreadable",
          .problem = "invalid image or metadata",
          .processed = 1766500041000};
}

// The encoded records equal the golden examples, keys in the same order, so
// the page's types (checked against the same files) agree with the service.
TEST(RecordsTest, ResultsEncodeAsTheGoldenExamples) {
  // The target carries a marker too. All 118 items are processed although 2 failed, so failures
  // are counted among the processed; the times are in milliseconds, 42 seconds apart.
  catalog::Job job{.id = "4b0c7a52-0d8e-4f3a-9c1e-6a2b7d9e3f10",
                   .kind = "import",
                   .target = "[\"not sent\"]",
                   .state = "completed",
                   .total = 118,
                   .processed = 118,
                   .failed = 2,
                   .detail = "Photo inventory updated",
                   .started = 1766500000000,
                   .ended = 1766500042000};
  EXPECT_EQ(Encoded(job), Golden("job.json"));

  catalog::Root root{.id = "9f1d2c3b-4a5e-4f60-8b7c-1d2e3f4a5b6c",
                     .path = "/home/ann/Pictures/Holidays",
                     .individual = false,
                     .available = true};
  EXPECT_EQ(Encoded(root), Golden("root.json"));

  // Path and space are markers again. Unlike the unreadable photo, this one has a category, a
  // distance and metadata, so the two together cover a photo with and without those parts.
  catalog::Photo photo{.id = "0b6f3c1e-8a52-4d3e-9f10-2c7a5e4b9d01",
                       .path = "/never/sent.jpg",
                       .name = "IMG_0042.JPG",
                       .size = 3145728,
                       .status = "ready",
                       .present = true,
                       .category = "5c6d7e8f-9a0b-4c1d-8e2f-3a4b5c6d7e8f",
                       .category_name = "Beach",
                       .distance = 0.625,
                       .space = "not sent",
                       .metadata = {.width = 4032,
                                    .height = 3024,
                                    .orientation = 6,
                                    .make = "Canon",
                                    .camera = "Canon EOS R6",
                                    .lens = "RF24-105mm F4 L IS USM",
                                    .captured = "2024-07-14T18:03:22",
                                    .offset = "+02:00",
                                    .iso = 200,
                                    .aperture = 8,
                                    .exposure = 0.004,
                                    .focal_length = 35,
                                    .focal_length35 = 35,
                                    .flash = false,
                                    .white_balance = 0,
                                    .latitude = 43.5528,
                                    .longitude = 7.0174,
                                    .altitude = 12.5},
                       .processed = 1766500041000};
  EXPECT_EQ(Encoded(photo), Golden("photo.json"));
  EXPECT_EQ(Encoded(Unreadable()), Golden("photo_unreadable.json"));
  // The total of 61 beside a single photo shows that the count is a value of its own, not the
  // length of the list.
  EXPECT_EQ(Encoded(catalog::Page{.photos = {Unreadable()}, .total = 61}), Golden("page.json"));

  // One tag has neither text nor box and the other has both, so both shapes of a tag are covered.
  PhotoDetail detail{.photo = Unreadable(),
                     .tags = {{.name = "beach", .source = "scene", .confidence = 0.82},
                              {.name = "text",
                               .source = "text",
                               .confidence = 0.91,
                               .text = "OPEN 24 HOURS",
                               .box = {12, 40, 300, 72}}}};
  EXPECT_EQ(Encoded(detail), Golden("photo_detail.json"));

  EXPECT_EQ(
      Encoded(catalog::Album{
          .id = "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d", .name = "Holidays 2024", .count = 42}),
      Golden("album.json"));

  // The figures agree with each other: 100 categorized and 20 uncategorized make the total of 120.
  // The median has no value while the mean has one, which covers an absent number.
  catalog::Statistics stats{.total = 120,
                            .categorized = 100,
                            .uncategorized = 20,
                            .categories = 12,
                            .tagged = 64,
                            .sessions = 3,
                            .distribution = {{.id = "5c6d7e8f-9a0b-4c1d-8e2f-3a4b5c6d7e8f",
                                              .label = "Beach",
                                              .count = 60}},
                            .tag_sources = {{.id = "", .label = "scene", .count = 64}},
                            .histogram = {},
                            .mean = 1.25,
                            .median = std::nullopt,
                            .recent = {{.id = "4b0c7a52-0d8e-4f3a-9c1e-6a2b7d9e3f10",
                                        .kind = "import",
                                        .state = "running",
                                        .total = 10,
                                        .processed = 4,
                                        .started = 1766500000000}}};
  // Bucket i holds i, so a bucket lost or written out of order changes the encoded list; equal
  // values would hide a swap.
  for (size_t i = 0; i < stats.histogram.size(); ++i) stats.histogram[i] = int64_t(i);
  EXPECT_EQ(Encoded(stats), Golden("statistics.json"));

  // The status below stores the address of this descriptor, so it has to live at least as long as
  // the status.
  static const vision::Descriptor clip{.id = "clip",
                                       .name = "CLIP ViT-B/32",
                                       .dimension = 768,
                                       .pixels = 224,
                                       .tokens = 77,
                                       .cutoff = 0.5};
  const std::string pack(64, 'x');
  ModelStatus status{
      .models = {&clip},
      .active = "clip",
      .pack = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
      .error = "",
      .configured = true,
      .downloadable = {"clip", "siglip2"},
      .installed = {{.id = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                     .kind = "clip",
                     .bytes = 1712762468}},
      .version = "0.1.14",
      .ready = 118,
      .indexed = 100,
      .downloads = {}};
  status.downloads["siglip2"] = {
      .spec = {.filename = "Vellora-SigLIP2-SO400M-ONNX-v1.zip",
               .sha256 = "89abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567",
               .bytes = 4548990392,
               .installed_bytes = 4548989502},
      .received = 1048576,
      .required = 9097979318,
      .available = 50000000000};
  EXPECT_EQ(Encoded(status), Golden("model_status.json"));
  EXPECT_EQ(Encoded(IndexFill{.read = 412000, .total = 1000000}), Golden("index_fill.json"));
}

// A restore that found every photo has no names to list: the list is
// absent (null), as every absent list is.
TEST(RecordsTest, ARestoreWithNothingMissingSendsNoUnresolvedList) {
  EXPECT_EQ(Encoded(catalog::TransferResult{.photos = 2, .missing = 0, .unresolved = {}}),
            ParseJson(R"({"photos": 2, "missing": 0, "unresolved": null})").value());
  EXPECT_EQ(Encoded(catalog::TransferResult{.photos = 2, .missing = 1, .unresolved = {"a.jpg"}}),
            ParseJson(R"({"photos": 2, "missing": 1, "unresolved": ["a.jpg"]})").value());
}

TEST(RecordsTest, FilterDecodesFromTheGoldenExample) {
  catalog::Filter filter;
  ASSERT_TRUE(catalog::FromJson(Golden("filter.json"), filter));
  EXPECT_EQ(filter.category, "uncategorized");
  EXPECT_EQ(filter.name, "IMG");
  EXPECT_THAT(filter.tags, ::testing::ElementsAre("beach", "sunset"));
  EXPECT_TRUE(filter.all_tags);
  EXPECT_EQ(filter.sort, "name");
  // An offset of 60 with a limit of 60 asks for the second page of sixty.
  EXPECT_EQ(filter.offset, 60);
  EXPECT_EQ(filter.limit, 60);
}

// A misspelt or missing key is an error that names it, never a silent default.
TEST(RecordsTest, ArgumentsWithUnknownMissingOrMistypedKeysFail) {
  struct Case {
    const char* json;
    const char* error;  // "" when it decodes
  };
  // Filter keys are optional: an empty record and null both decode. A number counts as whole by
  // its value, so 60.0 passes while 1.5 and the text "60" do not. List items are numbered from
  // one, so the 3 at index 1 is reported as item 2.
  const Case filters[] = {
      {R"({})", ""},
      {R"(null)", ""},
      {R"({"tags": null, "limit": 60.0})", ""},
      {R"({"categroy": "x"})", "unknown key categroy"},
      {R"({"limit": "60"})", "limit: expected a whole number"},
      {R"({"limit": 1.5})", "limit: expected a whole number"},
      {R"({"tags": ["a", 3]})", "tags: item 2: expected a text"},
      {R"([])", "expected a record"},
  };
  for (const auto& c : filters) {
    catalog::Filter filter;
    auto s = catalog::FromJson(ParseJson(c.json).value(), filter);
    // Success is turned into an empty text, so one comparison checks both outcomes, and the JSON
    // is printed to identify the failing row.
    EXPECT_EQ(s ? "" : s.error().message(), c.error) << c.json;
  }
  // Unlike a filter, a root has required keys. The second row lacks both individual and available,
  // and the error names just the first of them.
  const Case roots[] = {
      {R"({"id": "a", "path": "/p", "individual": true, "available": false})", ""},
      {R"({"id": "a", "path": "/p"})", "missing key individual"},
      {R"({"id": "a", "path": "/p", "individual": true, "extra": 1})", "unknown key extra"},
  };
  for (const auto& c : roots) {
    catalog::Root root;
    auto s = catalog::FromJson(ParseJson(c.json).value(), root);
    EXPECT_EQ(s ? "" : s.error().message(), c.error) << c.json;
  }
}

// The page's typed command map names exactly the commands the service
// registers, each once.
TEST(RecordsTest, ThePageKnowsExactlyTheRegisteredCommands) {
  FakeDialogs dialogs;
  RecordedEvents events;
  Library library({.dialogs = &dialogs, .events = &events});
  bridge::Commands commands;
  library.Bind(commands);
  // Duplicates are checked first because the set built below would silently merge them.
  EXPECT_THAT(commands.Duplicates(), ::testing::IsEmpty());
  auto names = commands.Names();
  std::set<std::string> service(names.begin(), names.end());

  std::string page = SourceFile("frontend/src/service/commands.ts");
  size_t begin = page.find("export interface CommandMap {");
  ASSERT_NE(begin, std::string::npos) << "frontend/src/service/commands.ts declares no CommandMap";
  // The interface ends at the first closing brace that starts a line; the braces of nested members
  // are indented and so are passed over.
  size_t end = page.find("\n}", begin);
  std::string block = page.substr(begin, end - begin);
  std::set<std::string> declared;
  // Matches a member indented by exactly two spaces whose type opens with a brace, and captures
  // its name: two spaces and then "StartCategorize: {" yields StartCategorize. Deeper lines fail
  // because a letter must follow the second space.
  std::regex member(R"(\n  ([A-Za-z]+): \{)");
  for (std::sregex_iterator it(block.begin(), block.end(), member), last; it != last; ++it) {
    declared.insert((*it)[1]);
  }
  // Equality works in both directions: a command missing on the page fails the test, and so does
  // one that the service does not register.
  EXPECT_EQ(declared, service);
}

}  // namespace
}  // namespace vellora::desktop
