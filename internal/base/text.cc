/*
 * Text helpers for lower-casing, trimming, quoting, digit grouping and percent-decoding.
 * LowerCase, TrimSpace and Quote walk UTF-8 with Decode, which reports a bad byte as length 0, and
 * each reacts in its own way: LowerCase replaces the byte, Quote escapes it and TrimSpace stops
 * there. PercentDecode works on plain bytes and does not check that its result is UTF-8.
 */
#include "internal/base/text.h"

#include <utf8proc.h>

#include <cstdio>

namespace vellora {
namespace {

// Decodes one code point at text[i]; returns its length, or 0 when invalid.
size_t Decode(std::string_view text, size_t i, utf8proc_int32_t& code) {
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                            utf8proc_ssize_t(text.size() - i), &code);
  return n > 0 ? size_t(n) : 0;
}

void Encode(std::string& out, utf8proc_int32_t code) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(code, buf);
  out.append(reinterpret_cast<const char*>(buf), size_t(n));
}

bool IsPrintable(utf8proc_int32_t c) {
  // The plain space belongs to category ZS, which is refused below, so it has to be let through
  // first.
  if (c == ' ') return true;
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: return false;
    default: return true;
  }
}

}  // namespace

bool IsUnicodeSpace(int32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0: return true;
    default: return utf8proc_category(c) == UTF8PROC_CATEGORY_ZS || c == 0x2028 || c == 0x2029;
  }
}

std::string LowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? char(b + 32) : char(b);
      ++i;
      continue;
    }
    utf8proc_int32_t code;
    size_t n = Decode(text, i, code);
    if (n == 0) {
      // One bad byte grows to the three bytes of U+FFFD, so out may outgrow the size reserved
      // above.
      Encode(out, 0xFFFD);
      ++i;
      continue;
    }
    Encode(out, utf8proc_tolower(code));
    i += n;
  }
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    utf8proc_int32_t code;
    size_t n = Decode(text, start, code);
    if (n == 0 || !IsUnicodeSpace(code)) break;
    start += n;
  }
  size_t end = text.size();
  while (end > start) {
    // Steps back over continuation bytes (10xxxxxx) to where the last code point starts: for a
    // final E2 80 83, from 83 to E2.
    size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    utf8proc_int32_t code;
    size_t n = Decode(text, begin, code);
    // The code point must fill all the bytes up to end. In " \x80" the space decodes to length 1
    // but 2 bytes remain, so the stray byte stops the trimming.
    if (n != end - begin || !IsUnicodeSpace(code)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < text.size();) {
    utf8proc_int32_t code;
    size_t n = Decode(text, i, code);
    if (n == 0) {
      // Without the cast a negative char would be sign-extended, and 0xFF would print as ffffffff.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buf;
      ++i;
      continue;
    }
    i += n;
    switch (code) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrintable(code)) {
      Encode(out, code);
    } else if (code < 0x80) {
      std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(code));
      out += buf;
    } else if (code < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(code));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", unsigned(code));
      out += buf;
    }
  }
  out += '"';
  return out;
}

std::string GroupedDigits(size_t n) {
  std::string digits = std::to_string(n), grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: for 1234567 at i = 1 (six
    // left) and i = 4 (three left). The test i > 0 keeps 999 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool PercentDecode(std::string_view text, bool plus_is_space, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      // Both digits must lie inside text: "%4" has i + 2 = 2 and size 2, so it is refused. After
      // false, out holds what was decoded so far.
      if (i + 2 >= text.size()) return false;
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += char(hi * 16 + lo);
      i += 2;
    }
  }
  return true;
}

}  // namespace vellora
