#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vellora::vision {

// Turns a text into exactly the model's number of token ids. Built once per
// encoder; safe to call from several threads.
using Tokenizer = std::function<std::vector<int64_t>(std::string_view)>;

// The CLIP byte-level BPE tokenizer (76 ids) from vocab.json and merges.txt.
Result<Tokenizer> newCLIP(std::string_view vocab_json, std::string_view merges_txt);

// The SigLIP 2 SentencePiece BPE tokenizer (64 ids) from tokenizer.model.
Result<Tokenizer> newSigLIP(std::string_view model);

// Reads protocol buffer wire format: each field's number, wire type and
// value (a varint, the bytes of a length-delimited field, or the four bytes
// of a fixed32) goes to the callback; fixed64 fields and whole groups (with
// any groups nested in them) are skipped. A truncated field, an end group
// without its start and the reserved wire types 6 and 7 are malformed.
struct ProtoField {
  int number = 0;
  int wire_type = 0;
  uint64_t varint = 0;
  std::string_view bytes;  // length-delimited data, or the 4 bytes of a fixed32
};
Status protoFields(std::string_view data, const std::function<void(const ProtoField&)>& field);

}  // namespace vellora::vision
