/*
 * Builds a signed CLIP pack whose three colour tokens are words of the caller's choice. The words
 * go into the tokenizer's vocabulary first, and their token IDs then tell the model tool which
 * tokens carry colour.
 */
#include "internal/vision/testing/label_pack.h"

#include <gtest/gtest.h>

#include "internal/base/test_dir.h"
#include "internal/vision/testing/run_tool.h"
#include "internal/vision/testing/tokenizers.h"

namespace vellora::vision::testing {

std::string WriteLabelPack(const std::string& dir, const KeyPair& key,
                           const std::array<std::string, 3>& colour_words,
                           const std::string& comment) {
  std::vector<std::string> words(colour_words.begin(), colour_words.end());
  words.insert(words.end(), {"a", "photo", "of", "photograph"});
  auto clip = MakeClipFiles(words);
  std::string ids;
  for (const std::string& word : colour_words) {
    // The order of the IDs ties each word to its colour, so it must stay that of colour_words.
    ids += (ids.empty() ? "" : ",") + std::to_string(clip.ids.at(word + "</w>"));
  }
  // Packs with different comments get model folders of their own, so several can be made in one
  // dir. An empty comment gives "models-labels-" and "labels-.zip".
  std::string models = dir + "/models-labels-" + comment;
  Status made = RunPythonTool(VELLORA_TEST_MODEL_TOOL, {"--out", models, "--family", "clip",
                                                        "--colour-ids", ids, "--slow-steps", "1"});
  EXPECT_TRUE(made) << made.error().message();

  PackBuilder pack("clip");
  pack.Member("image.onnx", ReadFileForTest(models + "/clip_image.onnx"));
  pack.Member("text.onnx", ReadFileForTest(models + "/clip_text.onnx"));
  pack.Member("vocab.json", clip.vocab_json).Member("merges.txt", clip.merges_txt);
  if (!comment.empty()) pack.Member("NOTICE.txt", comment);
  std::string zip = dir + "/labels-" + comment + ".zip";
  WriteZip(zip, pack.Entries(key));
  return zip;
}

}  // namespace vellora::vision::testing
