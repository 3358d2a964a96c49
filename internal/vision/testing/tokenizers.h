#pragma once

// Small tokenizer files for tests: a CLIP vocabulary and merge table that
// spell the given words as single tokens, and a SentencePiece BPE model that
// does the same for SigLIP 2.

#include <map>
#include <string>
#include <vector>

namespace vellora::vision::testing {

struct ClipFiles {
  std::string vocab_json;
  std::string merges_txt;
  std::map<std::string, int64_t> ids;  // token text ("red</w>") -> id
};
// Every byte symbol (alone and with "</w>"), each word as one token, and
// the two special tokens at 49406 and 49407.
ClipFiles MakeClipFiles(const std::vector<std::string>& words);

struct SentencePieceFiles {
  std::string model;
  std::map<std::string, int64_t> ids;  // piece text ("▁red") -> id
};
// Control pieces <pad> 0, </s> 1, <s> 2, <unk> 3, the 256 byte pieces, every
// letter, "▁" + each word reachable by merges, and the user-defined pieces.
SentencePieceFiles MakeSentencePiece(const std::vector<std::string>& words,
                                     const std::vector<std::string>& user_defined = {});

}  // namespace vellora::vision::testing
