/*
 * Builds a signed pack around generated colour models. The tokenizer files are made first, because
 * the model tool needs the token IDs that they give the three colour words. The resulting models
 * and the tokenizer files of the chosen family then replace the PackBuilder's placeholder members,
 * and the signed entries are written as a zip.
 */
#include "internal/vision/testing/colour_pack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/vision/testing/run_tool.h"
#include "internal/vision/testing/tokenizers.h"

namespace vellora::vision::testing {
namespace {

const std::vector<std::string> kWords = {"red", "lime", "blue", "a", "photo", "of", "photograph"};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string WriteColourPack(const std::string& dir, const KeyPair& key, const std::string& family,
                            const std::string& image, const std::string& comment) {
  // SentencePiece marks the start of a word with this character, so its pieces are looked up as
  // mark plus word, while CLIP's vocabulary has the word followed by "</w>".
  const std::string space = "\xE2\x96\x81";
  auto clip = MakeClipFiles(kWords);
  auto sp = MakeSentencePiece(kWords);
  std::string ids;
  for (const char* word : {"red", "lime", "blue"}) {
    int64_t id =
        family == "clip" ? clip.ids.at(std::string(word) + "</w>") : sp.ids.at(space + word);
    ids += (ids.empty() ? "" : ",") + std::to_string(id);
  }
  std::string models = dir + "/models-" + family;
  Status made = RunPythonTool(
      VELLORA_TEST_MODEL_TOOL,
      {"--out", models, "--family", family, "--colour-ids", ids, "--slow-steps", "400"});
  EXPECT_TRUE(made) << made.error().message();

  PackBuilder pack(family);
  pack.Member("image.onnx", ReadAll(models + "/" + family + "_" + image + ".onnx"));
  pack.Member("text.onnx", ReadAll(models + "/" + family + "_text.onnx"));
  if (family == "clip") {
    pack.Member("vocab.json", clip.vocab_json).Member("merges.txt", clip.merges_txt);
  } else {
    pack.Member("tokenizer.model", sp.model);
  }
  // The text changes the hash of NOTICE.txt in the manifest, and so the signature too.
  if (!comment.empty()) pack.Member("NOTICE.txt", comment);
  // For example clip-image.zip, or clip-image-b.zip with the comment "b".
  std::string zip =
      dir + "/" + family + "-" + image + (comment.empty() ? "" : "-" + comment) + ".zip";
  WriteZip(zip, pack.Entries(key));
  return zip;
}

}  // namespace vellora::vision::testing
