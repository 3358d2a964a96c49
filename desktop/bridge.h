#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/json_value.h"

// The bound commands of the service: methods the page calls by name with
// JSON arguments. Each command declares its parameter types; arguments are
// decoded by type (a JSON null for a list gives an absent list, kept apart
// from an empty one), a leading `const Context&` parameter receives the
// call's cancellation instead of a page argument, and the result is encoded
// as JSON with the keys of its type.
//
// A record type T takes part by providing, found by argument-dependent
// lookup, `Status FromJson(const JsonValue&, T&)` to be decoded and
// `void ToJson(JsonWriter&, const T&)` to be encoded.
namespace vellora::bridge {

// ---- decoding of arguments ------------------------------------------------

Status FromJson(const JsonValue& json, std::string& out);
Status FromJson(const JsonValue& json, bool& out);
Status FromJson(const JsonValue& json, int64_t& out);
Status FromJson(const JsonValue& json, int& out);
Status FromJson(const JsonValue& json, double& out);

template <typename T>
Status FromJson(const JsonValue& json, std::vector<T>& out);

// An optional value: null gives nullopt. For lists this is the absent list.
template <typename T>
Status FromJson(const JsonValue& json, std::optional<T>& out) {
  if (json.is_null()) {
    out.reset();
    return Ok();
  }
  T value{};
  if (auto s = FromJson(json, value); !s) return s;
  out = std::move(value);
  return Ok();
}

template <typename T>
Status FromJson(const JsonValue& json, std::vector<T>& out) {
  if (!json.is_array()) return Fail("expected a list");
  out.clear();
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    T value{};
    if (auto s = FromJson(json[i], value); !s) {
      return Fail(s.error().Wrap("item " + std::to_string(i + 1)));
    }
    out.push_back(std::move(value));
  }
  return Ok();
}

// Reads the fields of a record the page sent. Optional fields keep their
// default when the key is absent; a required field's absence is an error
// ("missing key query"); any key that is neither is an error too ("unknown
// key quer"), so a misspelt key never passes as a default. The first error
// wins; Finish returns it, or checks for unknown keys.
class RecordReader {
 public:
  explicit RecordReader(const JsonValue& json);
  template <typename T>
  RecordReader& Optional(std::string_view key, T& out) {
    return Read(key, out, false);
  }
  template <typename T>
  RecordReader& Required(std::string_view key, T& out) {
    return Read(key, out, true);
  }
  // A null record leaves every field at its default.
  bool null() const { return json_.is_null(); }
  Status Finish();

 private:
  template <typename T>
  RecordReader& Read(std::string_view key, T& out, bool required) {
    known_.emplace_back(key);
    if (!status_ || !json_.is_object()) return *this;
    auto it = json_.find(key);
    if (it == json_.end()) {
      if (required) status_ = Fail("missing key " + std::string(key));
      return *this;
    }
    if (auto s = FromJson(*it, out); !s) status_ = Fail(s.error().Wrap(key));
    return *this;
  }

  const JsonValue& json_;
  Status status_ = Ok();
  std::vector<std::string> known_;
};

// For record decoders: reads json[key] into out when the key is present
// (absent keys leave the default); an error names the key.
template <typename T>
Status Field(const JsonValue& json, std::string_view key, T& out) {
  auto it = json.find(key);
  if (it == json.end()) return Ok();
  if (auto s = FromJson(*it, out); !s) return Fail(s.error().Wrap(key));
  return Ok();
}
// Fails unless json is an object (or null, which leaves every default).
Status ExpectRecord(const JsonValue& json);

// ---- encoding of results --------------------------------------------------

void ToJson(JsonWriter& w, const std::string& value);
void ToJson(JsonWriter& w, bool value);
void ToJson(JsonWriter& w, int64_t value);
void ToJson(JsonWriter& w, int value);
void ToJson(JsonWriter& w, double value);

template <typename T>
void ToJson(JsonWriter& w, const std::vector<T>& values);
template <typename T>
void ToJson(JsonWriter& w, const std::optional<T>& value) {
  if (value) {
    ToJson(w, *value);
  } else {
    w.Null();
  }
}
template <typename T>
void ToJson(JsonWriter& w, const std::vector<T>& values) {
  w.BeginArray();
  for (const auto& v : values) ToJson(w, v);
  w.EndArray();
}

// ---- the registry ---------------------------------------------------------

// Commands is the table of bound methods. Add every command before the page
// can call; after that Call may run on many threads at once.
class Commands {
 public:
  using Handler = std::function<Result<std::string>(const Context&, const JsonValue& args)>;

  // Binds fn, a callable with a fixed parameter list, under name.
  template <typename Fn>
  void Add(std::string name, Fn fn) {
    AddHandler(std::move(name), MakeHandler(name, std::function(std::move(fn))));
  }

  // Binds the member function `method` of `object` under name. The object
  // must outlive the table.
  template <typename Object, typename R, typename... Params>
  void Add(std::string name, Object* object, R (Object::*method)(Params...)) {
    Add(std::move(name), std::function<R(Params...)>([object, method](Params... params) -> R {
          return (object->*method)(std::forward<Params>(params)...);
        }));
  }
  template <typename Object, typename R, typename... Params>
  void Add(std::string name, const Object* object, R (Object::*method)(Params...) const) {
    Add(std::move(name), std::function<R(Params...)>([object, method](Params... params) -> R {
          return (object->*method)(std::forward<Params>(params)...);
        }));
  }

  // Runs the named command with the page's arguments (a JSON list) and
  // returns its result as JSON text. Unknown names, wrong argument counts
  // and undecodable arguments fail with a message naming the problem;
  // exceptions thrown by a command become failures too.
  Result<std::string> Call(const Context& ctx, std::string_view name, const JsonValue& args) const;

  bool Has(std::string_view name) const { return handlers_.contains(name); }
  std::vector<std::string> Names() const;
  // Names that were added more than once (the later binding wins): a
  // registration mistake that the service's tests look for.
  const std::vector<std::string>& Duplicates() const { return duplicates_; }

 private:
  void AddHandler(std::string name, Handler handler);

  template <typename T>
  static Result<std::string> Encode(const T& value) {
    JsonWriter w;
    ToJson(w, value);
    return std::move(w).Finish();
  }

  template <typename R>
  static Result<std::string> EncodeResult(R&& result) {
    using T = std::remove_cvref_t<R>;
    if constexpr (std::is_same_v<T, Status>) {
      if (!result) return std::unexpected(result.error());
      return std::string("null");
    } else if constexpr (requires { typename T::error_type; }) {
      if (!result) return std::unexpected(result.error());
      return Encode(*result);
    } else {
      return Encode(result);
    }
  }

  template <typename R, typename... Params>
  static Handler MakeHandler(const std::string& name, std::function<R(Params...)> fn) {
    return [name, fn = std::move(fn)](const Context& ctx,
                                      const JsonValue& args) -> Result<std::string> {
      return Invoke(name, fn, ctx, args, std::index_sequence_for<Params...>{});
    };
  }

  // The parameters the page sends: all but a leading `const Context&`.
  template <typename... Params>
  static constexpr bool kTakesContext = [] {
    if constexpr (sizeof...(Params) == 0) {
      return false;
    } else {
      using First = std::tuple_element_t<0, std::tuple<Params...>>;
      return std::is_same_v<First, const Context&>;
    }
  }();

  template <typename R, typename... Params, size_t... I>
  static Result<std::string> Invoke(const std::string& name, const std::function<R(Params...)>& fn,
                                    const Context& ctx, const JsonValue& args,
                                    std::index_sequence<I...>) {
    constexpr bool takes_context = kTakesContext<Params...>;
    constexpr size_t sent = sizeof...(Params) - (takes_context ? 1 : 0);
    if (auto s = CheckArity(name, args, sent); !s) return std::unexpected(s.error());
    std::tuple<std::remove_cvref_t<Params>...> values;
    Status decoded = Ok();
    (
        [&] {
          if (!decoded) return;
          if constexpr (I == 0 && takes_context) {
            return;  // the cancellation, injected below
          } else {
            constexpr size_t index = I - (takes_context ? 1 : 0);
            if (auto s = FromJson(args[index], std::get<I>(values)); !s) {
              decoded = ArgumentError(name, index, s.error());
            }
          }
        }(),
        ...);
    if (!decoded) return std::unexpected(decoded.error());
    auto arg = [&]<size_t J>() -> decltype(auto) {
      if constexpr (J == 0 && takes_context) {
        return ctx;
      } else {
        return std::move(std::get<J>(values));
      }
    };
    if constexpr (std::is_void_v<R>) {
      fn(arg.template operator()<I>()...);
      return std::string("null");
    } else {
      return EncodeResult(fn(arg.template operator()<I>()...));
    }
  }

  static Status CheckArity(const std::string& name, const JsonValue& args, size_t want);
  static std::unexpected<Error> ArgumentError(const std::string& name, size_t index,
                                              const Error& cause);

  std::map<std::string, Handler, std::less<>> handlers_;
  std::vector<std::string> duplicates_;
};

}  // namespace vellora::bridge
