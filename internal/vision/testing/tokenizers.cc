/*
 * Generates small tokenizer files in which each given word ends up as a single token: vocabulary
 * and merge list for CLIP, and a serialized model for SentencePiece. Both grow a word from the
 * left, one byte at a time, and record the id of every token so that callers can look words up.
 * The SentencePiece model is written directly in protobuf wire format by the small helpers below.
 */
#include "internal/vision/testing/tokenizers.h"

#include <cstdint>
#include <cstring>
#include <set>

#include "internal/base/json.h"

namespace vellora::vision::testing {
namespace {

std::string Utf8(uint32_t c) {
  std::string out;
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    // 256 becomes C4 80: 256 >> 6 is 4 and its low six bits are 0.
    out += char(0xC0 | (c >> 6)), out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xE0 | (c >> 12)), out += char(0x80 | ((c >> 6) & 0x3F)),
        out += char(0x80 | (c & 0x3F));
  }
  return out;
}

// Seven bits per byte, lowest first, with the top bit set while more follow: 300 gives AC 02. The
// do-while makes 0 produce one byte.
std::string VarintBytes(uint64_t v) {
  std::string out;
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out += char(b);
  } while (v);
  return out;
}
std::string Tag(int field, int wire) { return VarintBytes(uint64_t(field) << 3 | uint64_t(wire)); }
std::string Bytes(int field, const std::string& data) {
  return Tag(field, 2) + VarintBytes(data.size()) + data;
}
std::string Number(int field, int64_t v) { return Tag(field, 0) + VarintBytes(uint64_t(v)); }
// Copies the bytes in host order; protobuf wants them little-endian, so this relies on a
// little-endian host.
std::string Float(int field, float v) {
  char b[4];
  std::memcpy(b, &v, 4);
  return Tag(field, 5) + std::string(b, 4);
}

}  // namespace

ClipFiles MakeClipFiles(const std::vector<std::string>& words) {
  ClipFiles files;
  std::vector<std::string> byte_char(256);
  uint32_t next = 256;
  for (int b = 0; b < 256; ++b) {
    // Bytes that print stand for themselves and the rest take code points from 256 on, so a space,
    // the 33rd such byte, becomes 288.
    bool plain = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    byte_char[size_t(b)] = Utf8(plain ? uint32_t(b) : next++);
  }
  int64_t id = 0;
  auto add = [&](const std::string& token) {
    // A repeated token keeps its first id and uses up no number. The byte tokens take 0 to 511, so
    // merged ones start at 512.
    if (!files.ids.contains(token)) files.ids[token] = id++;
  };
  for (const std::string& c : byte_char) add(c);
  for (const std::string& c : byte_char) add(c + "</w>");
  files.merges_txt = "#version: 0.2\n";
  std::set<std::string> merged;
  for (const std::string& word : words) {
    // Left to right: w o r d</w> -> wo r d</w> -> wor d</w> -> word</w>.
    std::string left = byte_char[uint8_t(word[0])];
    for (size_t i = 1; i < word.size(); ++i) {
      std::string right = byte_char[uint8_t(word[i])] + (i + 1 == word.size() ? "</w>" : "");
      std::string pair = left + " " + right;
      // Words with a common start share merges: "photo" and "photograph" write "p h" only once.
      // Line order is merge priority.
      if (merged.insert(pair).second) files.merges_txt += pair + "\n";
      left += right;
      add(left);
    }
  }
  // Set directly, leaving a gap after the consecutive ids.
  files.ids["<|startoftext|>"] = 49406;
  files.ids["<|endoftext|>"] = 49407;
  JsonWriter w;
  w.BeginObject();
  for (const auto& [token, number] : files.ids) w.Key(token).Int(number);
  w.EndObject();
  files.vocab_json = *std::move(w).Finish();
  return files;
}

SentencePieceFiles MakeSentencePiece(const std::vector<std::string>& words,
                                     const std::vector<std::string>& user_defined) {
  SentencePieceFiles files;
  std::string model;
  int64_t number = 0;
  auto piece = [&](const std::string& text, float score, int type) {
    model += Bytes(1, Bytes(1, text) + Float(2, score) + Number(3, type));
    if (!files.ids.contains(text)) files.ids[text] = number;
    // Advances even for a repeated text, because a piece's id is its position in the model.
    ++number;
  };
  // The order fixes the ids 0 to 3; the byte pieces follow as 4 to 259.
  piece("<pad>", 0, 3);
  piece("</s>", 0, 3);
  piece("<s>", 0, 3);
  piece("<unk>", 0, 2);
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    piece(name, 0, 6);
  }
  for (const std::string& u : user_defined) piece(u, 0, 4);
  const std::string space = "\xE2\x96\x81";
  std::set<std::string> letters = {space};
  for (const std::string& word : words) {
    // Words are split by byte, so they should be ASCII.
    for (char c : word) letters.insert(std::string(1, c));
  }
  for (const std::string& l : letters) piece(l, -100, 1);
  // Each prefix of "▁word" is a piece; earlier prefixes score higher, so the
  // merges build the word from the left.
  float score = -1;
  for (const std::string& word : words) {
    std::string prefix = space;
    for (char c : word) {
      prefix += c;
      if (!files.ids.contains(prefix)) piece(prefix, score, 1);
      // Falls even when the prefix exists already. For a first word "red" the prefixes score -1,
      // -1.01 and -1.02, all far above the -100 of single letters.
      score -= 0.01f;
    }
  }
  std::string trainer =
      Number(3, 2) + Number(35, 1) + Number(40, 3) + Number(42, 1) + Number(43, 0);
  std::string normaliser = Bytes(1, "identity");
  files.model = model + Bytes(2, trainer) + Bytes(3, normaliser);
  return files;
}

}  // namespace vellora::vision::testing
