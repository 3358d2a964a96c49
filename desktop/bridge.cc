/*
 * Decodes the JSON arguments a page sends into C++ values, encodes results back, and runs commands
 * by name. Commands::Call finds the handler, which checks the argument count, decodes the
 * arguments through the FromJson overloads, calls the bound function and encodes its result.
 * Problems travel back as failures whose text gains context on the way out.
 */
#include "desktop/bridge.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

namespace vellora::bridge {

Status FromJson(const JsonValue& json, std::string& out) {
  if (!json.is_string()) return Fail("expected a text");
  out = json.get<std::string>();
  return Ok();
}

Status FromJson(const JsonValue& json, bool& out) {
  if (!json.is_boolean()) return Fail("expected true or false");
  out = json.get<bool>();
  return Ok();
}

Status FromJson(const JsonValue& json, int64_t& out) {
  if (json.is_number_integer()) {
    // Read as int64_t, a larger unsigned value would wrap: 18446744073709551615 would arrive as
    // -1.
    if (json.is_number_unsigned() &&
        json.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return Fail("expected a whole number");
    }
    out = json.get<int64_t>();
    return Ok();
  }
  if (json.is_number_float()) {
    // Pages send numbers as doubles; accept those that are whole and in range.
    double d = json.get<double>();
    // Casting a double outside int64_t's range is undefined, so the bounds stay just inside its
    // limit of about 9.223e18. 3.0 gives 3; 1.5 fails the trunc test.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) {
      out = int64_t(d);
      return Ok();
    }
  }
  return Fail("expected a whole number");
}

Status FromJson(const JsonValue& json, int& out) {
  int64_t wide = 0;
  if (auto s = FromJson(json, wide); !s) return s;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return Fail("number out of range");
  }
  out = int(wide);
  return Ok();
}

Status FromJson(const JsonValue& json, double& out) {
  if (!json.is_number()) return Fail("expected a number");
  out = json.get<double>();
  return Ok();
}

Status ExpectRecord(const JsonValue& json) {
  if (json.is_object() || json.is_null()) return Ok();
  return Fail("expected a record");
}

RecordReader::RecordReader(const JsonValue& json) : json_(json) {
  // json_ is a reference, so the value must outlive the reader. A list sets the error here, and
  // later reads then skip their work.
  if (!json.is_object() && !json.is_null()) status_ = Fail("expected a record");
}

Status RecordReader::Finish() {
  if (!status_ || !json_.is_object()) return status_;
  for (auto it = json_.begin(); it != json_.end(); ++it) {
    // Finish must follow every Optional and Required call, since a key counts as known only once
    // one of them has named it.
    if (std::find(known_.begin(), known_.end(), it.key()) == known_.end()) {
      return Fail("unknown key " + it.key());
    }
  }
  return Ok();
}

void ToJson(JsonWriter& w, const std::string& value) { w.String(value); }
void ToJson(JsonWriter& w, bool value) { w.Bool(value); }
void ToJson(JsonWriter& w, int64_t value) { w.Int(value); }
void ToJson(JsonWriter& w, int value) { w.Int(value); }
void ToJson(JsonWriter& w, double value) { w.Number(value); }

void Commands::AddHandler(std::string name, Handler handler) {
  // Checked before the insert, which would make every name look like a duplicate.
  if (handlers_.contains(name)) duplicates_.push_back(name);
  handlers_.insert_or_assign(std::move(name), std::move(handler));
}

std::vector<std::string> Commands::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, handler] : handlers_) names.push_back(name);
  return names;
}

Result<std::string> Commands::Call(const Context& ctx, std::string_view name,
                                   const JsonValue& args) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) {
    return Fail("unknown command " + std::string(name));
  }
  // An empty object also has size 0 and would pass the arity check of a command without
  // parameters.
  if (!args.is_array()) return Fail(std::string(name) + ": arguments must be a list");
  try {
    return it->second(ctx, args);
  } catch (const std::exception& e) {
    return Fail(std::string(name) + " failed: " + e.what());
  } catch (...) {
    return Fail(std::string(name) + " failed");
  }
}

Status Commands::CheckArity(const std::string& name, const JsonValue& args, size_t want) {
  if (args.size() == want) return Ok();
  auto count = [](size_t n) { return std::to_string(n) + (n == 1 ? " argument" : " arguments"); };
  return Fail(name + " takes " + count(want) + ", not " + std::to_string(args.size()));
}

std::unexpected<Error> Commands::ArgumentError(const std::string& name, size_t index,
                                               const Error& cause) {
  // index counts from zero over the page's arguments, without the context, so 1 reads "argument
  // 2".
  return Fail(name + ": argument " + std::to_string(index + 1) + ": " + cause.message());
}

}  // namespace vellora::bridge
