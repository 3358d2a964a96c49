/*
 * Builds errors from a message and a set of bits, one per kind, and combines them. Wrap changes
 * only the text and Join unites the sets, so Is still finds a cause after several layers.
 * JoinStatus picks out the failures and needs Join only for two or more.
 */
#include "internal/base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace vellora {

// kFailure sets no bit, so a plain error answers false even to Is(kFailure).
Error::Error(std::string message, ErrorKind kind)
    : message_(std::move(message)), kinds_(kind == ErrorKind::kFailure ? 0 : Bit(kind)) {}

Error Error::NotFound(std::string message) {
  return Error(std::move(message), ErrorKind::kNotFound);
}

Error Error::Cancelled() { return Error("context canceled", ErrorKind::kCancelled); }

Error Error::DeadlineExceeded() { return Error("context deadline exceeded", ErrorKind::kDeadline); }

Error Error::Internal(std::string message) {
  return Error(std::move(message), ErrorKind::kInternal);
}

Error Error::FromErrno(std::string_view op, std::string_view path, int errnum) {
  std::string text = std::strerror(errnum);
  // tolower is undefined for negative values, which a plain char may hold, hence the cast.
  if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  std::string message(op);
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += ": ";
  message += text;
  bool full = errnum == ENOSPC || errnum == EDQUOT;
  return Error(std::move(message), full ? ErrorKind::kNoSpace : ErrorKind::kFailure);
}

Error Error::Wrap(std::string_view context) const {
  Error wrapped = *this;
  wrapped.message_ = std::string(context) + ": " + message_;
  return wrapped;
}

// An empty list gives an empty message without kinds; JoinStatus returns success before that can
// happen.
Error Error::Join(const std::vector<Error>& errors) {
  Error joined("");
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) joined.message_ += '\n';
    joined.message_ += errors[i].message_;
    joined.kinds_ |= errors[i].kinds_;
  }
  return joined;
}

Status JoinStatus(const std::vector<Status>& statuses) {
  std::vector<Error> errors;
  for (const Status& s : statuses) {
    if (!s) errors.push_back(s.error());
  }
  if (errors.empty()) return Ok();
  if (errors.size() == 1) return Fail(errors.front());
  return Fail(Error::Join(errors));
}

}  // namespace vellora
