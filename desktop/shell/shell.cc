/*
 * Implements the header lookup and replacement of Response, and its stock 404 answer, over a plain
 * list of pairs.
 */
#include "desktop/shell/shell.h"

#include <strings.h>

namespace vellora::shell {
namespace {
// Comparing sizes first keeps strncasecmp within both views, which need not end in a NUL.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

void Response::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [k, v] : headers) {
    if (SameName(k, name)) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

const std::string* Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return &v;
  }
  return nullptr;
}

void Response::NotFound() {
  status = 404;
  SetHeader("Content-Type", "text/plain; charset=utf-8");
  body = "404 page not found";
}

}  // namespace vellora::shell
