#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The request line and headers of HTTP/1.1 as browser mode reads them: the
// parsing is kept apart from the server's sockets so that it can be driven
// with arbitrary bytes. Everything here is a pure function of its input.
namespace vellora::shell {

// One request as the server read it.
struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // percent-decoded, starts with "/"
  std::string query;   // raw, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (compared without regard to case), or nullptr.
  const std::string* Header(std::string_view name) const;
  // The header of that name when the request carries it exactly once;
  // nullptr when it is absent or repeated.
  const std::string* SingleHeader(std::string_view name) const;
  // The first query parameter of that name, percent-decoded; empty when absent.
  std::string Param(std::string_view name) const;
};

// Header names compare without regard to case.
bool SameHeaderName(std::string_view a, std::string_view b);

// Where the request line and headers end in buffer (just past the empty
// line), or npos while they are incomplete.
size_t RequestHeadEnd(std::string_view buffer);

struct HeadLimits {
  size_t request_line = 8 * 1024;   // longer: 414
  size_t header_bytes = 32 * 1024;  // request line and headers; more: 431
  size_t header_count = 100;        // more: 431
};

// The status that refuses the head at the start of buffer for its size, or
// 0 while it keeps within the limits: 414 for a first line over the limit,
// else 431 for a head over header_bytes. `end` is RequestHeadEnd(buffer),
// npos for a head still incomplete.
int HeadSizeRefusal(std::string_view buffer, size_t end, const HeadLimits& limits);

// What the head says about framing and the connection.
struct RequestFraming {
  size_t content_length = 0;
  bool keep_alive = true;
  bool expect_continue = false;
};

// Parses the request line and headers (the text up to RequestHeadEnd) into
// req and framing; 0 on success, else the status of the answer to give.
// Bodies framed other than by Content-Length, folded header lines,
// conflicting lengths and a repeated Host are refused.
int ParseRequestHead(std::string_view text, const HeadLimits& limits, HttpRequest& req,
                     RequestFraming& framing);

// The text of the answer for a status ParseRequestHead returned ("bad
// request" for one it never returns).
std::string_view RefusalText(int status);

}  // namespace vellora::shell
