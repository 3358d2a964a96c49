// The CLIP tokenizer: NFC, HTML character references, white space, lower
// case, the piece pattern, then byte-level BPE with merge ranks.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <unordered_map>

#include "internal/base/json_value.h"
#include "internal/base/text.h"
#include "internal/vision/tokenizer.h"

namespace vellora::vision {
namespace {

// Build refuses a vocabulary that gives the two special tokens other ids, so Encode can use these
// constants without a lookup.
constexpr int64_t kStart = 49406;
constexpr int64_t kEnd = 49407;
// One start id, up to 74 ids of text and one end id. The 75 in Encode is this number less the end
// id, so the two must change together.
constexpr size_t kTokens = 76;

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};

// Zero, surrogates and values past U+10FFFF become U+FFFD, so the result is never empty.
// UnescapeOnce relies on that to tell a decoded reference from an unknown one.
std::string Utf8(uint32_t code) {
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(utf8proc_int32_t(code), buf);
  return std::string(reinterpret_cast<char*>(buf), size_t(n));
}

// One pass of replacing &#NN; &#xNN; &amp; &lt; &gt; &quot; &apos;.
std::string UnescapeOnce(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      // The name runs to the next semicolon, however far off. In "a & b &amp;" the first ampersand
      // gets the name " b &amp", which matches nothing, so it is copied as text and the second one
      // is tried by itself.
      size_t semi = s.find(';', i + 1);
      if (semi != std::string_view::npos) {
        std::string_view name = s.substr(i + 1, semi - i - 1);
        std::string replacement;
        if (name == "amp")
          replacement = "&";
        else if (name == "lt")
          replacement = "<";
        else if (name == "gt")
          replacement = ">";
        else if (name == "quot")
          replacement = "\"";
        else if (name == "apos")
          replacement = "'";
        else if (name.size() >= 2 && name[0] == '#') {
          bool hex = name[1] == 'x' || name[1] == 'X';
          std::string_view digits = name.substr(hex ? 2 : 1);
          bool ok = !digits.empty();
          for (char c : digits)
            ok = ok && (hex ? std::isxdigit(uint8_t(c)) : std::isdigit(uint8_t(c)));
          if (ok) {
            // Long digit runs saturate instead of overflowing.
            uint64_t code = 0;
            for (char c : digits) {
              int v = std::isdigit(uint8_t(c)) ? c - '0' : (std::tolower(uint8_t(c)) - 'a' + 10);
              // The cap is one past the last code point. Once reached, more digits keep it there,
              // and Utf8 turns it into U+FFFD.
              code = std::min<uint64_t>(code * (hex ? 16 : 10) + uint64_t(v), 0x110000);
            }
            replacement = Utf8(uint32_t(code));
          }
        }
        if (!replacement.empty()) {
          out += replacement;
          // Going on after the semicolon keeps the replacement from being scanned again:
          // "&amp;amp;" gives "&amp;" in this pass and "&" only in a second one.
          i = semi + 1;
          continue;
        }
      }
    }
    out += s[i++];
  }
  return out;
}

// White-space runs become single spaces, leading and trailing ones go.
std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool pending = false;
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t c;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              utf8proc_ssize_t(s.size() - i), &c);
    size_t len = n > 0 ? size_t(n) : 1;
    if (n > 0 && IsUnicodeSpace(c)) {
      // The space is held back until a character follows it, which drops trailing space. With
      // nothing written yet it is not even held, which drops leading space.
      pending = !out.empty();
    } else {
      if (pending) out += ' ';
      pending = false;
      // A byte that does not decode is copied unchanged with a length of one, so the loop still
      // moves on.
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string Nfc(std::string_view s) {
  std::string text(s);
  utf8proc_uint8_t* nfc = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(text.c_str()));
  if (!nfc) return text;  // not valid UTF-8: left as it is
  std::string out(reinterpret_cast<char*>(nfc));
  std::free(nfc);
  return out;
}

// Build fills the tables once and Encode only reads them, which lets copies of the returned
// function share one object.
class Clip {
 public:
  Status Build(std::string_view vocab_json, std::string_view merges_txt) {
    auto vocab = ParseJson(vocab_json);
    if (!vocab) return Fail(vocab.error());
    if (!vocab->is_object()) return Fail("wrong CLIP vocabulary");
    for (auto it = vocab->begin(); it != vocab->end(); ++it) {
      if (it->is_number_integer()) vocab_[it.key()] = it->get<int64_t>();
    }
    auto id = [&](const char* t) {
      auto it = vocab_.find(t);
      return it == vocab_.end() ? -1 : it->second;
    };
    // A missing token gives -1 and so fails in the same way as a wrong id.
    if (id("<|startoftext|>") != kStart || id("<|endoftext|>") != kEnd) {
      return Fail("wrong CLIP vocabulary");
    }
    size_t at = 0;
    // The test is <= because at ends up one past the size after the last line, whether or not that
    // line ends in a newline.
    while (at <= merges_txt.size()) {
      size_t end = merges_txt.find('\n', at);
      if (end == std::string_view::npos) end = merges_txt.size();
      std::string_view line = merges_txt.substr(at, end - at);
      at = end + 1;
      if (line.starts_with("#")) continue;
      std::vector<std::string> fields;
      std::string current;
      for (char c : line) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
          if (!current.empty()) fields.push_back(std::move(current)), current.clear();
        } else {
          current += c;
        }
      }
      if (!current.empty()) fields.push_back(std::move(current));
      if (fields.size() != 2) continue;
      // The rank is the number of pairs kept so far, so skipped lines use up no rank. A repeated
      // pair keeps its first, lower rank.
      ranks_.emplace(fields[0] + " " + fields[1], int64_t(ranks_.size()));
    }
    if (ranks_.empty()) return Fail("CLIP merge table is empty");
    // Bytes 33-126, 161-172 and 174-255 stand for themselves; the rest for 256 on.
    uint32_t next = 256;
    // Bytes 0 to 32 are the first 33 to be moved, so a space becomes 256 + 32 = U+0120. No symbol
    // then holds a real space, which is what separates the two halves of a key in ranks_.
    for (int b = 0; b < 256; ++b) {
      bool plain = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      byte_char_[size_t(b)] = Utf8(plain ? uint32_t(b) : next++);
    }
    int error = 0;
    PCRE2_SIZE offset = 0;
    // The alternatives are tried in order, so the special tokens and endings such as "'t" must
    // come before the general runs: "don't" gives "don" and "'t". Digits match one at a time, and
    // white space is in no piece.
    const char* pattern =
        R"(<\|startoftext\|>|<\|endoftext\|>|'s|'t|'re|'ve|'m|'ll|'d|\p{L}+|\p{N}|[^\s\p{L}\p{N}]+)";
    // Nfc passes invalid UTF-8 through, so the pattern must accept such a subject instead of
    // failing on it.
    pattern_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                 PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset,
                                 nullptr));
    if (!pattern_) return Fail("cannot compile the CLIP piece pattern");
    // The result can be ignored: without JIT support pcre2_match falls back to the interpreter.
    pcre2_jit_compile(pattern_.get(), PCRE2_JIT_COMPLETE);
    return Ok();
  }

  std::vector<int64_t> Encode(std::string_view text) const {
    // References are decoded before the later steps so that a space or capital written as one,
    // such as "&#32;" or "&#65;", is also collapsed or lowered.
    std::string clean = LowerCase(CollapseSpace(UnescapeOnce(UnescapeOnce(Nfc(text)))));
    std::vector<int64_t> ids = {kStart};
    // The match data is written to during matching, so each call makes its own and leaves the
    // shared object untouched.
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
        pcre2_match_data_create_from_pattern(pattern_.get(), nullptr), &pcre2_match_data_free);
    PCRE2_SIZE at = 0;
    auto subject = reinterpret_cast<PCRE2_SPTR>(clean.data());
    while (ids.size() < 75 && at < clean.size()) {
      int rc = pcre2_match(pattern_.get(), subject, clean.size(), at, 0, match.get(), nullptr);
      if (rc < 0) break;
      PCRE2_SIZE* v = pcre2_get_ovector_pointer(match.get());
      std::string_view piece(clean.data() + v[0], v[1] - v[0]);
      at = v[1] > v[0] ? v[1] : v[1] + 1;
      if (piece == "<|startoftext|>" || piece == "<|endoftext|>") {
        ids.push_back(vocab_.at(std::string(piece)));
        continue;
      }
      for (const std::string& symbol : Bpe(piece)) {
        auto it = vocab_.find(symbol);
        ids.push_back(it == vocab_.end() ? kEnd : it->second);
      }
    }
    // The last piece may have added several symbols and gone past 75, hence the cut. Empty text
    // gives the start id, the end id and 74 zeros.
    std::vector<int64_t> out(ids.begin(), ids.begin() + std::min<size_t>(ids.size(), 75));
    out.push_back(kEnd);
    out.resize(kTokens, 0);
    return out;
  }

 private:
  // Joins the neighbouring pair of lowest rank until no pair is in the table. With "a t</w>" at
  // rank 0 and "c at</w>" at rank 1, "cat" goes from c, a, t</w> to c, at</w> and then to cat</w>.
  std::vector<std::string> Bpe(std::string_view word) const {
    std::vector<std::string> symbols;
    for (unsigned char b : word) symbols.push_back(byte_char_[b]);
    if (symbols.empty()) return symbols;
    symbols.back() += "</w>";
    while (symbols.size() > 1) {
      int64_t best = -1;
      size_t best_at = 0;
      for (size_t i = 0; i + 1 < symbols.size(); ++i) {
        auto it = ranks_.find(symbols[i] + " " + symbols[i + 1]);
        if (it != ranks_.end() && (best < 0 || it->second < best)) best = it->second, best_at = i;
      }
      if (best < 0) break;
      const std::string first = symbols[best_at], second = symbols[best_at + 1];
      std::vector<std::string> merged;
      for (size_t i = 0; i < symbols.size();) {
        // Every occurrence of the pair is joined in one pass from left to right without overlap,
        // so a, a, a becomes aa, a.
        if (i + 1 < symbols.size() && symbols[i] == first && symbols[i + 1] == second) {
          merged.push_back(first + second);
          i += 2;
        } else {
          merged.push_back(symbols[i++]);
        }
      }
      symbols.swap(merged);
    }
    return symbols;
  }

  std::unordered_map<std::string, int64_t> vocab_;
  std::unordered_map<std::string, int64_t> ranks_;  // "first second" -> rank
  std::string byte_char_[256];
  std::unique_ptr<pcre2_code, CodeFree> pattern_;
};

}  // namespace

Result<Tokenizer> newCLIP(std::string_view vocab_json, std::string_view merges_txt) {
  auto clip = std::make_shared<Clip>();
  if (auto s = clip->Build(vocab_json, merges_txt); !s) return Fail(s.error());
  return Tokenizer([clip](std::string_view text) { return clip->Encode(text); });
}

}  // namespace vellora::vision
