// The SigLIP 2 tokenizer: a SentencePiece BPE model read from its protocol
// buffer form, with user-defined pieces, score-ordered merges and byte
// fallback.
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "internal/vision/tokenizer.h"

namespace vellora::vision {
namespace {

// At most 63 ids of text and the end id.
constexpr size_t kTokens = 64;
constexpr char kMalformed[] = "proto: cannot parse invalid wire-format data";
constexpr char kWrongModel[] = "wrong SigLIP 2 SentencePiece model";
const std::string kSpace = "\xE2\x96\x81";  // U+2581

// Seven bits per byte, lowest first: 0x96 0x01 is 22 + (1 << 7) = 150. Fails when the data ends
// early or when a tenth byte still asks for more. The position has moved even then, so callers
// must give up on failure.
bool Varint(std::string_view d, size_t& at, uint64_t& out) {
  out = 0;
  for (int shift = 0; shift < 64 && at < d.size(); shift += 7) {
    uint8_t b = uint8_t(d[at++]);
    out |= uint64_t(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// Skips a group whose start tag (field `number`) has just been read, up to
// and including its matching end tag. Nested groups are followed with a
// stack of their numbers, not by recursion, so no depth exhausts the stack.
bool SkipGroup(std::string_view d, size_t& at, uint64_t number) {
  std::vector<uint64_t> open = {number};
  while (!open.empty()) {
    uint64_t tag, ignored;
    if (!Varint(d, at, tag) || (tag >> 3) == 0) return false;
    switch (tag & 7) {
      case 0:
        if (!Varint(d, at, ignored)) return false;
        break;
      case 1:
        if (d.size() - at < 8) return false;
        at += 8;
        break;
      case 2:
        // Varint never moves at past the end, so the subtraction cannot wrap. Comparing with the
        // bytes left, not with at + length, keeps a huge length from overflowing the sum.
        if (!Varint(d, at, ignored) || ignored > d.size() - at) return false;
        at += size_t(ignored);
        break;
      case 3: open.push_back(tag >> 3); break;
      case 4:
        // An end tag must close the innermost open group, so groups that cross each other are
        // refused.
        if (open.back() != (tag >> 3)) return false;
        open.pop_back();
        break;
      case 5:
        if (d.size() - at < 4) return false;
        at += 4;
        break;
      default: return false;
    }
  }
  return true;
}

// The id is the position of the piece among all pieces of the model. A frozen piece is a
// user-defined one, which Merge leaves alone.
struct Piece {
  int64_t id;
  float score;
  bool frozen;
};

class SigLip {
 public:
  Status Build(std::string_view model) {
    int64_t number = 0;
    bool parsed = true;
    Status trainer_status = Ok(), normaliser_status = Ok();
    // The callback returns nothing, so failures in nested messages are kept in variables and
    // checked once the outer read is done.
    Status read = protoFields(model, [&](const ProtoField& f) {
      if (f.number == 1 && f.wire_type == 2) {
        // The number goes up for each piece message, even one AddPiece does not store. Otherwise
        // the ids of the later pieces would shift.
        AddPiece(f.bytes, number++, parsed);
      } else if (f.number == 2 && f.wire_type == 2) {
        trainer_status = protoFields(f.bytes, [&](const ProtoField& t) {
          if (t.wire_type != 0) return;
          if (t.number == 3) model_type_ = int64_t(t.varint);
          if (t.number == 35) byte_fallback_ = t.varint != 0;
          // A negative id is stored as a sign-extended 64-bit varint, and the cast through int32_t
          // brings back, for example, -1.
          if (t.number == 40) unk_ = int64_t(int32_t(t.varint));
          if (t.number == 42) eos_ = int64_t(int32_t(t.varint));
          if (t.number == 43) pad_ = int64_t(int32_t(t.varint));
        });
      } else if (f.number == 3 && f.wire_type == 2) {
        normaliser_status = protoFields(f.bytes, [&](const ProtoField& n) {
          if (n.number == 1 && n.wire_type == 2) normaliser_ = std::string(n.bytes);
          if (n.wire_type != 0) return;
          if (n.number == 3) dummy_prefix_ = n.varint != 0;
          if (n.number == 4) remove_spaces_ = n.varint != 0;
          if (n.number == 5) escape_spaces_ = n.varint != 0;
        });
      }
    });
    if (!read) return read;
    if (!parsed) return Fail(kMalformed);
    if (!trainer_status) return trainer_status;
    if (!normaliser_status) return normaliser_status;
    if (model_type_ != 2 || eos_ != 1 || pad_ != 0 || unk_ != 3 || normaliser_ != "identity" ||
        vocab_.empty()) {
      return Fail(kWrongModel);
    }
    return Ok();
  }

  std::vector<int64_t> Encode(std::string_view input) const {
    std::string text;
    if (remove_spaces_) {
      size_t at = 0;
      // Splits at the space character only, so tabs and newlines stay in the text. Empty parts are
      // skipped, which removes leading, trailing and repeated spaces.
      while (at <= input.size()) {
        size_t end = input.find(' ', at);
        if (end == std::string_view::npos) end = input.size();
        if (end > at) {
          if (!text.empty()) text += ' ';
          text.append(input.substr(at, end - at));
        }
        at = end + 1;
      }
    } else {
      text = std::string(input);
    }
    if (escape_spaces_) {
      std::string escaped;
      for (char c : text) {
        if (c == ' ')
          escaped += kSpace;
        else
          escaped += c;
      }
      text.swap(escaped);
    }
    // Added after trimming and escaping, so the first word gets the same mark in front as later
    // ones: "a b" becomes "▁a▁b". Empty text becomes a lone mark.
    if (dummy_prefix_) text = kSpace + text;

    std::vector<std::string> symbols = InitialSymbols(text);
    Merge(symbols);

    std::vector<int64_t> ids;
    for (const std::string& s : symbols) {
      auto it = vocab_.find(s);
      if (it != vocab_.end()) {
        ids.push_back(it->second.id);
      } else if (byte_fallback_) {
        // One symbol can give several ids here, so the length is only cut once the whole list is
        // built.
        for (unsigned char b : s) {
          auto byte = byte_ids_.find(b);
          ids.push_back(byte == byte_ids_.end() ? unk_ : byte->second);
        }
      } else {
        ids.push_back(unk_);
      }
    }
    std::vector<int64_t> out(ids.begin(), ids.begin() + std::min(ids.size(), kTokens - 1));
    out.push_back(eos_);
    out.resize(kTokens, pad_);
    return out;
  }

 private:
  void AddPiece(std::string_view message, int64_t number, bool& parsed) {
    std::string text;
    float score = 0;
    uint64_t type = 1;
    Status s = protoFields(message, [&](const ProtoField& f) {
      if (f.number == 1 && f.wire_type == 2) text = std::string(f.bytes);
      // The field is a view into the message with no promised alignment, so the float is copied
      // out byte by byte.
      if (f.number == 2 && f.wire_type == 5) std::memcpy(&score, f.bytes.data(), 4);
      if (f.number == 3 && f.wire_type == 0) type = f.varint;
    });
    if (!s) {
      parsed = false;
      return;
    }
    // A message without a type counts as type 1, and the first of two pieces with the same text
    // wins. Other types stay out of vocab_, so text that spells a control piece does not find its
    // id here.
    if ((type == 1 || type == 4) && !text.empty() && !vocab_.contains(text)) {
      vocab_[text] = {number, score, type == 4};
      if (type == 4) user_defined_.push_back(text);
    } else if (type == 6 && text.size() == 6 && text.starts_with("<0x")) {
      // In "<0xC3>" the two characters from position 3 are the hex digits, giving byte 195.
      byte_ids_[uint8_t(std::strtoul(text.substr(3, 2).c_str(), nullptr, 16))] = number;
    }
  }

  // Cuts the text into the units that Merge starts from. The longest user-defined piece at a
  // position wins, whatever its place in the list; failing that, one UTF-8 character is taken.
  std::vector<std::string> InitialSymbols(const std::string& text) const {
    std::vector<std::string> symbols;
    for (size_t at = 0; at < text.size();) {
      const std::string* longest = nullptr;
      for (const std::string& piece : user_defined_) {
        if (text.compare(at, piece.size(), piece) == 0 &&
            (!longest || piece.size() > longest->size())) {
          longest = &piece;
        }
      }
      size_t len;
      if (longest) {
        len = longest->size();
      } else {
        uint8_t b = uint8_t(text[at]);
        // The lead byte gives the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14, so 3; 0xF0
        // >> 3 is 30, so 4. A stray continuation byte stands alone, and the next line shortens a
        // character cut off by the end of the text.
        len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
        len = std::min(len, text.size() - at);
      }
      symbols.push_back(text.substr(at, len));
      at += len;
    }
    return symbols;
  }

  bool Frozen(const std::string& symbol) const {
    auto it = vocab_.find(symbol);
    return it != vocab_.end() && it->second.frozen;
  }

  // Each round joins the one pair whose joined text has the highest score, and the leftmost on a
  // tie. Unlike the CLIP merge it joins a single occurrence per round, since a join can change
  // which neighbour pairs exist.
  void Merge(std::vector<std::string>& symbols) const {
    while (symbols.size() > 1) {
      size_t best_at = 0;
      const Piece* best = nullptr;
      for (size_t i = 0; i + 1 < symbols.size(); ++i) {
        if (Frozen(symbols[i]) || Frozen(symbols[i + 1])) continue;
        auto it = vocab_.find(symbols[i] + symbols[i + 1]);
        if (it == vocab_.end()) continue;
        if (!best || it->second.score > best->score) best = &it->second, best_at = i;
      }
      if (!best) return;
      symbols[best_at] += symbols[best_at + 1];
      symbols.erase(symbols.begin() + std::ptrdiff_t(best_at) + 1);
    }
  }

  std::unordered_map<std::string, Piece> vocab_;
  std::vector<std::string> user_defined_;
  std::unordered_map<uint8_t, int64_t> byte_ids_;
  // These hold when the model leaves a setting out. All four differ from what Build requires, so a
  // model has to state them itself.
  int64_t model_type_ = 1, unk_ = 0, eos_ = 2, pad_ = -1;
  bool byte_fallback_ = false;
  std::string normaliser_;
  bool dummy_prefix_ = true, remove_spaces_ = true, escape_spaces_ = true;
};

}  // namespace

// Fields reach the callback as they are read, so some may have been delivered before a failure.
// Callers should use what they collected only after checking the status.
Status protoFields(std::string_view d, const std::function<void(const ProtoField&)>& field) {
  size_t at = 0;
  while (at < d.size()) {
    uint64_t tag;
    if (!Varint(d, at, tag)) return Fail(kMalformed);
    ProtoField f;
    f.number = int(tag >> 3);
    f.wire_type = int(tag & 7);
    if (f.number == 0) return Fail(kMalformed);
    switch (f.wire_type) {
      case 0:
        if (!Varint(d, at, f.varint)) return Fail(kMalformed);
        break;
      case 1:
        if (d.size() - at < 8) return Fail(kMalformed);
        at += 8;
        continue;  // fixed64: skipped
      case 3:
        if (!SkipGroup(d, at, f.number)) return Fail(kMalformed);
        // This continues the outer loop and so bypasses the callback after the switch.
        continue;
      case 2: {
        uint64_t length;
        if (!Varint(d, at, length) || length > d.size() - at) return Fail(kMalformed);
        // A view into the caller's data, valid only as long as that is; SigLip copies the strings
        // it keeps.
        f.bytes = d.substr(at, size_t(length));
        at += size_t(length);
        break;
      }
      case 5:
        if (d.size() - at < 4) return Fail(kMalformed);
        f.bytes = d.substr(at, 4);
        at += 4;
        break;
      default: return Fail(kMalformed);  // an end group with no start, or a reserved wire type
    }
    field(f);
  }
  return Ok();
}

Result<Tokenizer> newSigLIP(std::string_view model) {
  auto siglip = std::make_shared<SigLip>();
  if (auto s = siglip->Build(model); !s) return Fail(s.error());
  // The function object shares ownership of the model, so copies of the tokenizer stay usable
  // after this returns.
  return Tokenizer([siglip](std::string_view text) { return siglip->Encode(text); });
}

}  // namespace vellora::vision
