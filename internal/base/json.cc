/*
 * Writes JSON text piece by piece into one string. Each value method first calls BeforeValue,
 * which places commas from a stack with one flag per open object or array; Begin methods push a
 * flag and End methods pop it. A non-finite number is remembered in error_ and reported only by
 * Finish, so calls can be chained without checks. The caller must match each End call to an
 * earlier Begin, since the pop is unconditional.
 */
#include "internal/base/json.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace vellora {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are
// not one (overlong forms, surrogates and values above U+10FFFF included).
size_t Utf8SequenceLength(std::string_view s, size_t i, uint32_t& code) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  size_t n;
  uint32_t min;
  if (b0 < 0x80) {
    code = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    // min is the smallest code that needs this length, which exposes overlong forms: C0 AF decodes
    // to 0x2F, below 0x80.
    n = 2, code = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, code = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; checking here keeps byte(i + k) in
  // range.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return n;
}

// Writes exactly four hex digits, so code must not exceed 0xFFFF; the callers pass only ASCII,
// U+2028 and U+2029.
void AppendEscape(std::string& out, uint32_t code) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view value) {
  out += '"';
  size_t i = 0;
  while (i < value.size()) {
    uint32_t code = 0;
    size_t n = Utf8SequenceLength(value, i, code);
    if (n == 0) {
      out += "\\ufffd";
      // Moving on by one byte gives each bad byte its own replacement and lets a valid sequence
      // right after it be found.
      ++i;
      continue;
    }
    if (n == 1) {
      char c = value[i];
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': AppendEscape(out, code); break;
        default:
          if (code < 0x20) {
            AppendEscape(out, code);
          } else {
            out += c;
          }
      }
    } else if (code == 0x2028 || code == 0x2029) {
      AppendEscape(out, code);
    } else {
      out.append(value.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string FormatJsonNumber(double value) {
  if (!std::isfinite(value)) return {};
  char buf[64];
  double magnitude = std::fabs(value);
  bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value,
                                 plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string text(buf, end);
  if (!plain) {
    // "1e-07" -> "1e-7": exponents without leading zeros.
    size_t e = text.find('e');
    // In "1e-07" the e is at 1 and the zero at 3, with a digit after it, so one zero goes; "1e-10"
    // stays.
    if (e != std::string::npos && e + 2 < text.size() && text[e + 2] == '0' &&
        e + 3 < text.size()) {
      text.erase(e + 2, 1);
    }
  }
  return text;
}

void JsonWriter::BeforeValue() {
  // The comma of a pair was already handled when Key called this method, so {"a":1,"b":2} gets its
  // comma before "b" and none after a colon.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_value_.empty()) {
    if (has_value_.back()) out_ += ',';
    has_value_.back() = true;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  has_value_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  has_value_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  has_value_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  has_value_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendJsonString(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Number(double value) {
  BeforeValue();
  std::string text = FormatJsonNumber(value);
  if (text.empty()) {
    // Only the first bad number is kept for the message; null stands in so that writing can go on.
    if (error_.empty()) {
      error_ = std::string("json: unsupported value: ") +
               (std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf"));
    }
    text = "null";
  }
  out_ += text;
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

// The text is not checked, so it must be one complete JSON value.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
  return *this;
}

JsonWriter& JsonWriter::Strings(const std::vector<std::string>* values) {
  if (values == nullptr) return Null();
  BeginArray();
  for (const std::string& v : *values) String(v);
  return EndArray();
}

Result<std::string> JsonWriter::Finish() && {
  if (!error_.empty()) return Fail(error_);
  if (!has_value_.empty()) return Fail(Error::Internal("json: unclosed object or array"));
  return std::move(out_);
}

}  // namespace vellora
