#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vellora {

// What kind of failure an Error is, so that callers can react without
// comparing message texts. Wrapping and joining keep the kinds of the causes.
enum class ErrorKind : uint8_t {
  kFailure = 0,  // any other failure
  kNotFound,     // a lookup found nothing
  kCancelled,    // the operation's cancellation was requested
  kDeadline,     // the operation's deadline passed
  kInternal,     // a programming fault (a misuse of an API)
  kNoSpace,      // the file system or the catalog has no room left (a full disk)
};

// Error is the one failure value of every operation: a message written for
// the user, plus the kinds of the failures it carries. Values are immutable
// and safe to copy between threads.
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kFailure);

  static Error NotFound(std::string message);
  static Error Cancelled();         // "context canceled"
  static Error DeadlineExceeded();  // "context deadline exceeded"
  static Error Internal(std::string message);
  // From errno: "<op> <path>: <lower-case system message>"; ENOSPC and
  // EDQUOT are of the kind kNoSpace (EFBIG is not: it concerns one file).
  static Error FromErrno(std::string_view op, std::string_view path, int errnum);

  // "context: message", keeping every kind of this error.
  Error Wrap(std::string_view context) const;
  // Several failures joined one per line, in order; kinds of all are kept.
  static Error Join(const std::vector<Error>& errors);

  const std::string& message() const { return message_; }
  // True when this error or any error it wraps or joins has the kind.
  bool Is(ErrorKind kind) const { return (kinds_ & Bit(kind)) != 0; }
  bool IsNotFound() const { return Is(ErrorKind::kNotFound); }
  // Cancelled or past its deadline.
  bool IsCancelled() const { return Is(ErrorKind::kCancelled) || Is(ErrorKind::kDeadline); }
  // Nothing more could be written: the disk or a quota is full (for the
  // catalog also: its files may not grow).
  bool IsNoSpace() const { return Is(ErrorKind::kNoSpace); }

 private:
  static uint8_t Bit(ErrorKind kind) { return uint8_t(1u << unsigned(kind)); }
  std::string message_;
  uint8_t kinds_;
};

// The outcome of an operation: its value or the Error. Callers must look at
// it; `(void)` says that a failure is deliberately left alone.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }
inline Status Ok() { return {}; }

// Joins the failures among the statuses (in order) into one, or success.
Status JoinStatus(const std::vector<Status>& statuses);

}  // namespace vellora
