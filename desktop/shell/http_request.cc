/*
 * Turns the bytes of an HTTP/1.x request head into an HttpRequest, or into the status code to
 * refuse it with. RequestHeadEnd finds the end of the head in a growing buffer, HeadSizeRefusal
 * judges its size even before it is complete, and ParseRequestHead then splits it and fills in the
 * request and the framing of its body. In both of the latter 0 means no refusal; after any other
 * value the request may be half filled and must not be used. The accessors then search the stored
 * headers and the raw query.
 */
#include "desktop/shell/http_request.h"

#include <strings.h>

#include <algorithm>

#include "internal/base/text.h"

namespace vellora::shell {
namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool SameHeaderName(std::string_view a, std::string_view b) {
  // The sizes are compared first because string views need not end in a NUL; strncasecmp then
  // stays within both.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

size_t RequestHeadEnd(std::string_view buffer) {
  size_t crlf = buffer.find("\r\n\r\n");
  size_t lf = buffer.find("\n\n");
  size_t end = std::string_view::npos;
  if (crlf != std::string_view::npos) end = crlf + 4;
  // npos is the largest size_t, so min works even if only one kind of blank line was found. "GET /
  // HTTP/1.1\r\n\r\n" gives 14 + 4 = 18.
  if (lf != std::string_view::npos) end = std::min(end, lf + 2);
  return end;
}

int HeadSizeRefusal(std::string_view buffer, size_t end, const HeadLimits& limits) {
  const size_t first_line = buffer.find('\n');
  if (end == std::string_view::npos) {
    // The extra 1 allows for the "\r" before the line feed: with a limit of 100, a full line has
    // its "\n" at index 101. ParseRequestHead applies the exact limit later.
    if ((first_line == std::string_view::npos && buffer.size() > limits.request_line) ||
        (first_line != std::string_view::npos && first_line > limits.request_line + 1)) {
      return 414;
    }
    return buffer.size() > limits.header_bytes ? 431 : 0;
  }
  if (end <= limits.header_bytes) return 0;
  return first_line > limits.request_line + 1 ? 414 : 431;
}

int ParseRequestHead(std::string_view text, const HeadLimits& limits, HttpRequest& req,
                     RequestFraming& framing) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) return 400;
  std::string_view start = lines.front();
  if (start.size() > limits.request_line) return 414;
  size_t sp1 = start.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : start.find(' ', sp1 + 1);
  // Exactly two spaces are allowed, so a target containing a space is refused rather than guessed
  // at.
  if (sp2 == std::string_view::npos || start.find(' ', sp2 + 1) != std::string_view::npos)
    return 400;
  std::string_view method = start.substr(0, sp1);
  std::string_view target = start.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = start.substr(sp2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), IsTokenChar)) return 400;
  if (version == "HTTP/1.0") {
    // keep_alive is only ever cleared in this function, so its starting value is the caller's
    // choice.
    framing.keep_alive = false;
  } else if (version != "HTTP/1.1") {
    return version.starts_with("HTTP/") ? 505 : 400;
  }
  if (!target.starts_with('/')) return 400;
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  if (size_t hash = req.query.find('#'); hash != std::string::npos) req.query.resize(hash);
  // A decoded NUL is refused because C interfaces would see the path end there.
  if (!PercentDecode(raw_path, false, req.path) || req.path.find('\0') != std::string::npos)
    return 400;
  req.method = std::string(method);

  if (lines.size() - 1 > limits.header_count) return 431;
  bool has_length = false, has_host = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // Folded continuation lines are obsolete and a classic smuggling aid.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') return 400;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return 400;
    std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), IsTokenChar)) return 400;
    std::string_view value = Trim(line.substr(colon + 1));
    if (SameHeaderName(name, "Content-Length")) {
      // Eighteen digits always fit in 64 bits, so stoull cannot overflow; the digit check also
      // rules out signs and lists.
      if (value.empty() || value.size() > 18 ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 400;
      }
      size_t length = std::stoull(std::string(value));
      // Repeating the same length is accepted; two different ones would leave the end of the body
      // ambiguous.
      if (has_length && length != framing.content_length) return 400;
      has_length = true;
      framing.content_length = length;
    } else if (SameHeaderName(name, "Transfer-Encoding")) {
      // Browsers send request bodies with a length; nothing here needs more.
      return 501;
    } else if (SameHeaderName(name, "Connection")) {
      std::string lower(value);
      for (char& c : lower) c = char(::tolower(static_cast<unsigned char>(c)));
      if (lower.find("close") != std::string::npos) framing.keep_alive = false;
    } else if (SameHeaderName(name, "Host")) {
      // Two hosts leave it to each reader which one counts.
      if (has_host) return 400;
      has_host = true;
    } else if (SameHeaderName(name, "Expect")) {
      if (!SameHeaderName(value, "100-continue")) return 417;
      framing.expect_continue = true;
    }
    // Order and repeats are kept, which lets SingleHeader notice a header sent twice.
    req.headers.emplace_back(std::string(name), std::string(value));
  }
  return 0;
}

std::string_view RefusalText(int status) {
  static constexpr std::pair<int, std::string_view> kTexts[] = {
      {400, "bad request"},
      {414, "request line too long"},
      {417, "expectation not supported"},
      {431, "request headers too large"},
      {501, "request bodies need a Content-Length"},
      {505, "HTTP version not supported"},
  };
  for (const auto& [code, text] : kTexts) {
    if (code == status) return text;
  }
  return "bad request";
}

const std::string* HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (SameHeaderName(k, name)) return &v;
  }
  return nullptr;
}

// Null means absent or repeated alike, so a caller never acts on one of two conflicting values.
// The pointer is valid only while headers is unchanged.
const std::string* HttpRequest::SingleHeader(std::string_view name) const {
  const std::string* found = nullptr;
  for (const auto& [k, v] : headers) {
    if (!SameHeaderName(k, name)) continue;
    if (found) return nullptr;
    found = &v;
  }
  return found;
}

std::string HttpRequest::Param(std::string_view name) const {
  std::string_view rest = query;
  std::string key, value;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    size_t eq = part.find('=');
    // The first matching key decides: "a=1&t=x%20y&t=z" gives "x y" for t. A key that cannot be
    // decoded is skipped, while a missing or undecodable value gives "", just like an absent
    // parameter.
    if (PercentDecode(part.substr(0, eq), true, key) && key == name) {
      if (eq == std::string_view::npos) return "";
      if (PercentDecode(part.substr(eq + 1), true, value)) return value;
      return "";
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return "";
}

}  // namespace vellora::shell
