#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vellora {

// JsonWriter writes compact JSON for stored formats and console output, with
// keys in the order they are written. Strings have <, > and & escaped as
// \u003c \u003e \u0026 (also U+2028 and U+2029), each byte that is not valid
// UTF-8 becomes \ufffd, and numbers take the shortest form that reads back to
// the same double: plain notation for 1e-6 <= |x| < 1e21, exponent form
// (1e-7, 1e+21) outside. A non-finite number makes Finish() fail.
// One writer belongs to one thread.
class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view value);
  JsonWriter& Number(double value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // Inserts already encoded JSON text as one value.
  JsonWriter& Raw(std::string_view json);
  // A list of strings, or null when absent (nullptr).
  JsonWriter& Strings(const std::vector<std::string>* values);

  // The text written so far, or the first encoding failure.
  Result<std::string> Finish() &&;

 private:
  void BeforeValue();
  std::string out_;
  // One entry per open object or array: whether a value was written in it.
  std::vector<bool> has_value_;
  bool after_key_ = false;
  std::string error_;
};

// Appends value as a JSON string (with the quotes) using the writer's rules.
void AppendJsonString(std::string& out, std::string_view value);
// The writer's number form; an empty text for a non-finite value.
std::string FormatJsonNumber(double value);

}  // namespace vellora
