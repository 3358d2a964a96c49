/*
 * Checks both tokenizers and the wire format reader through their public functions. Vocabularies
 * and models are built in memory from short word lists, and most expected ids are looked up by
 * token text in the map that comes with them, so the tests do not depend on how ordinary tokens
 * are numbered. Literal ids are used for the start, end and padding values that the tokenizers
 * fix. Malformed input and extra fields are written out as raw bytes.
 */
#include "internal/vision/tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/vision/testing/tokenizers.h"

namespace vellora::vision {
namespace {

using ::testing::ElementsAre;

class ClipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = testing::MakeClipFiles({"a", "photo", "of", "cats", "&", "dogs", "1", "2"});
    auto clip = newCLIP(files_.vocab_json, files_.merges_txt);
    // A fatal failure here keeps the test body from running, so no test calls an empty function.
    ASSERT_TRUE(clip) << clip.error().message();
    clip_ = *clip;
  }
  // at() throws for a token the files do not hold, so a misspelt expectation cannot pass
  // unnoticed.
  int64_t Id(const std::string& token) { return files_.ids.at(token); }
  testing::ClipFiles files_;
  Tokenizer clip_;
};

TEST_F(ClipTest, CaseSpacesAndEscapedAmpersandsAreNormalised) {
  // The doubled escape needs both unescaping passes to become "&". The start id, six words and the
  // end id fill the first 8 places.
  std::vector<int64_t> ids = clip_("A  photo of cats &amp;amp; dogs");
  ASSERT_EQ(ids.size(), 76u);
  std::vector<int64_t> want = {49406,          Id("a</w>"), Id("photo</w>"), Id("of</w>"),
                               Id("cats</w>"), Id("&</w>"), Id("dogs</w>"),  49407};
  EXPECT_EQ(std::vector<int64_t>(ids.begin(), ids.begin() + 8), want);
  EXPECT_TRUE(std::all_of(ids.begin() + 8, ids.end(), [](int64_t v) { return v == 0; }));
  // Digits are pieces of their own; unknown symbols become the end id.
  std::vector<int64_t> digits = clip_("12 x\xF0\x9F\x98\x80");
  EXPECT_EQ(digits[1], Id("1</w>"));
  EXPECT_EQ(digits[2], Id("2</w>"));
  // "x" is not in the word list; it is found as a single byte symbol with the word ending.
  EXPECT_EQ(digits[3], Id("x</w>"));
}

TEST_F(ClipTest, LongTextsAreCutAt75Ids) {
  std::string text;
  // Each word is one id, so the start id and 74 words fill places 0 to 74, and the end id takes
  // the last.
  for (int i = 0; i < 200; ++i) text += "photo ";
  std::vector<int64_t> ids = clip_(text);
  ASSERT_EQ(ids.size(), 76u);
  EXPECT_EQ(ids[0], 49406);
  EXPECT_EQ(ids[74], Id("photo</w>"));
  EXPECT_EQ(ids[75], 49407);
  EXPECT_EQ(clip_("")[1], 49407);
}

TEST(ClipBuildTest, FilesAreChecked) {
  auto files = testing::MakeClipFiles({"a"});
  // Only the start id is wrong here, which shows that one bad special token is enough.
  EXPECT_EQ(newCLIP("{\"<|startoftext|>\":1,\"<|endoftext|>\":49407}", files.merges_txt)
                .error()
                .message(),
            "wrong CLIP vocabulary");
  // A comment, a single field and three fields: no line is a pair, so the table stays empty.
  EXPECT_EQ(newCLIP(files.vocab_json, "#version\nsingle\nthree fields here\n").error().message(),
            "CLIP merge table is empty");
}

TEST(SigLipTest, DummyPrefixEscapedSpacesAndMerges) {
  auto files = testing::MakeSentencePiece({"a", "photograph"}, {"<mask>"});
  auto siglip = newSigLIP(files.model);
  ASSERT_TRUE(siglip) << siglip.error().message();
  std::vector<int64_t> ids = (*siglip)("a   photograph");
  ASSERT_EQ(ids.size(), 64u);
  // The literal is split because "a" is a hex digit and would otherwise be read as part of the
  // escape before it.
  EXPECT_EQ(ids[0], files.ids.at("\xE2\x96\x81"
                                 "a"));
  EXPECT_EQ(ids[1], files.ids.at("\xE2\x96\x81"
                                 "photograph"));
  EXPECT_EQ(ids[2], 1);  // end of sequence
  EXPECT_TRUE(std::all_of(ids.begin() + 3, ids.end(), [](int64_t v) { return v == 0; }));

  // A user-defined piece is one symbol and never merged; unknown text falls
  // back to its bytes.
  std::vector<int64_t> mixed = (*siglip)("a<mask>\xC3\xA9");
  EXPECT_EQ(mixed[0], files.ids.at("\xE2\x96\x81"
                                   "a"));
  EXPECT_EQ(mixed[1], files.ids.at("<mask>"));
  EXPECT_EQ(mixed[2], files.ids.at("<0xC3>"));
  EXPECT_EQ(mixed[3], files.ids.at("<0xA9>"));
  EXPECT_EQ(mixed[4], 1);

  std::string many;
  for (int i = 0; i < 100; ++i) many += "a ";
  std::vector<int64_t> cut = (*siglip)(many);
  // 63 of the 100 words fit, in places 0 to 62.
  EXPECT_EQ(cut[62], files.ids.at("\xE2\x96\x81"
                                  "a"));
  EXPECT_EQ(cut[63], 1);
}

TEST(SigLipTest, OtherModelsAreRefused) {
  auto files = testing::MakeSentencePiece({"a"});
  // A unigram model (trainer model type 1) appended after the BPE settings wins.
  std::string unigram = files.model + std::string("\x12\x02\x18\x01", 4);
  EXPECT_EQ(newSigLIP(unigram).error().message(), "wrong SigLIP 2 SentencePiece model");
  // Empty data parses without error, and it is the default settings that are refused. Hence the
  // message differs from that of the truncated model below.
  EXPECT_EQ(newSigLIP("").error().message(), "wrong SigLIP 2 SentencePiece model");
  // Field 1 claims five bytes but only one is left.
  EXPECT_EQ(newSigLIP(std::string("\x0a\x05\x0a", 3)).error().message(),
            "proto: cannot parse invalid wire-format data");
}

TEST(ProtoTest, FieldsOfEachWireType) {
  // 1: varint 150; 2: "hi"; 3: fixed64 (skipped); 4: fixed32.
  const char raw[] =
      "\x08\x96\x01\x12\x02hi\x19\x01\x02\x03\x04\x05\x06\x07\x08\x25\x01\x02\x03\x04";
  // Subtracting one drops the closing zero of the literal, which would otherwise be read as a tag.
  // A tag is the number times 8 plus the wire type: 0x19 is 3 * 8 + 1, 0x25 is 4 * 8 + 5.
  std::string data(raw, sizeof raw - 1);
  std::vector<int> numbers;
  ASSERT_TRUE(protoFields(data, [&](const ProtoField& f) {
    numbers.push_back(f.number);
    if (f.number == 1) {
      EXPECT_EQ(f.varint, 150u);
    } else if (f.number == 2) {
      EXPECT_EQ(f.bytes, "hi");
    } else if (f.number == 4) {
      EXPECT_EQ(f.bytes, std::string("\x01\x02\x03\x04", 4));
    }
  }));
  EXPECT_THAT(numbers, ElementsAre(1, 2, 4));
  EXPECT_FALSE(protoFields(std::string("\x12\x05hi", 4), [](const ProtoField&) {}));
}

TEST(ProtoTest, GroupsAreSkippedWhole) {
  // 1: varint; 5: a group holding a varint, a string, a fixed64, a fixed32
  // and a nested group 6 with a varint; then 7: varint.
  const char raw[] =
      "\x08\x01"
      "\x2B"
      "\x08\x02\x12\x01x\x19\x01\x02\x03\x04\x05\x06\x07\x08\x25\x01\x02\x03\x04"
      "\x33\x08\x03\x34"
      "\x2C"
      "\x38\x07";
  std::vector<std::pair<int, uint64_t>> fields;
  ASSERT_TRUE(protoFields(std::string(raw, sizeof raw - 1),
                          [&](const ProtoField& f) { fields.emplace_back(f.number, f.varint); }));
  // 0x2B and 0x2C start and end group 5, 0x33 and 0x34 group 6. Fields 1 to 4 inside them must not
  // reach the callback.
  EXPECT_THAT(fields, ElementsAre(std::pair(1, 1u), std::pair(7, 7u)));

  struct Case {
    const char* name;
    std::string data;
  } malformed[] = {
      {"end group without a start", "\x2C"},
      {"end group of another field", "\x2B\x34"},
      {"group without an end", "\x2B\x08\x01"},
      {"truncated field inside a group", "\x2B\x12\x05hi"},
      {"reserved wire type 6", "\x0E\x01"},
      {"reserved wire type 7", "\x0F\x01"},
  };
  for (const Case& c : malformed) {
    auto s = protoFields(c.data, [](const ProtoField&) {});
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), "proto: cannot parse invalid wire-format data") << c.name;
  }

  // Deep nesting is followed without recursion.
  std::string deep = std::string(200000, '\x2B') + std::string(200000, '\x2C');
  EXPECT_TRUE(protoFields(deep, [](const ProtoField&) {}));
}

TEST(SigLipTest, GroupFieldsInTheModelAreIgnored) {
  auto files = testing::MakeSentencePiece({"a"});
  auto plain = newSigLIP(files.model);
  ASSERT_TRUE(plain) << plain.error().message();
  // An unknown group field of the model, before and after its pieces.
  std::string grouped = std::string("\xA3\x01\x08\x01\xA4\x01", 6) + files.model +
                        std::string("\xA3\x01\x12\x01z\xA4\x01", 7);
  // 0xA3 0x01 is 163 = 20 * 8 + 3, the start of group 20, and 0xA4 0x01 is its end. The second
  // group holds a field 2 whose content "z" is not a complete message, so building would fail if
  // it were taken for trainer settings.
  auto siglip = newSigLIP(grouped);
  ASSERT_TRUE(siglip) << siglip.error().message();
  EXPECT_EQ((*siglip)("a"), (*plain)("a"));
}

}  // namespace
}  // namespace vellora::vision
