/*
 * Runs the HTTP/1.1 head parser over literal byte strings and compares results, with no socket
 * involved. Most tests are tables: a local Case struct pairs an input with its expected outcome,
 * and a loop streams the input or status into the failure message to show which row broke. The
 * order follows a request's way through the server: finding the end of the head, refusing it for
 * size, parsing it, then looking up headers and query parameters.
 */
#include "desktop/shell/http_request.h"

#include <gtest/gtest.h>

#include <string>

namespace vellora::shell {
namespace {

// The offset counts the empty line itself. In the first row the request line takes 14 bytes and
// its line end 2, "Host: a" takes 7 and the last two line ends 4, which makes 27, the index of
// "body". With bare \n line ends the same head ends at 24.
TEST(HttpRequestTest, TheHeadEndsAtTheFirstEmptyLine) {
  struct Case {
    std::string buffer;
    size_t end;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 27},
      {"GET / HTTP/1.1\nHost: a\n\nbody", 24},
      {"GET / HTTP/1.1\r\n\r\n\n\n", 18},  // the first end counts
      {"GET / HTTP/1.1\n\n\r\n\r\n", 16},  // whichever kind comes first
      {"GET / HTTP/1.1\r\nHost: a\r\n", std::string::npos},
      {"", std::string::npos},
  };
  for (const Case& c : cases) EXPECT_EQ(RequestHeadEnd(c.buffer), c.end) << c.buffer;
}

// Small limits, so that the cases stay short.
constexpr HeadLimits kLimits{.request_line = 40, .header_bytes = 80, .header_count = 3};

// Size is judged on whatever has arrived so far, so that a sender who never finishes the head can
// still be refused. When both limits are exceeded, as in the last row, the request line wins and
// the answer is 414 rather than 431.
TEST(HttpRequestTest, AHeadTooLargeIsRefusedBeforeItEnds) {
  // "GET /" is 5 bytes and " HTTP/1.1" is 9, so 26 letters bring the line to exactly the limit of
  // 40 and 27 letters go one byte over it.
  const std::string line40 = "GET /" + std::string(26, 'a') + " HTTP/1.1";  // 40 bytes
  const std::string line41 = "GET /" + std::string(27, 'a') + " HTTP/1.1";
  struct Case {
    std::string buffer;
    int status;
  } cases[] = {
      // Incomplete: the first line alone may reach the limit, and its
      // line end (\r\n) comes on top.
      {std::string(40, 'G'), 0},
      {std::string(41, 'G'), 414},
      {line40 + "\r\n", 0},
      {line41 + "\r\n", 414},
      {line40 + "\r\nX: " + std::string(30, 'x'), 0},    // 72 bytes
      {line40 + "\r\nX: " + std::string(40, 'x'), 431},  // 82 bytes
      // Complete.
      {line40 + "\r\n\r\n", 0},
      {line41 + "\r\n\r\n", 0},  // ParseRequestHead answers that one with 414
      {line40 + "\r\nX: " + std::string(30, 'x') + "\r\n\r\n", 0},  // 76 bytes
      {line40 + "\r\nX: " + std::string(40, 'x') + "\r\n\r\n", 431},
      {"GET /" + std::string(80, 'a') + " HTTP/1.1\r\n\r\n", 414},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HeadSizeRefusal(c.buffer, RequestHeadEnd(c.buffer), kLimits), c.status) << c.buffer;
  }
}

// Rows with status 0 also list what must have been read; the refusals give the status alone. Three
// headers just fit kLimits and a fourth gives 431. The 19-digit Content-Length is refused although
// the number would fit into 64 bits, so the parser's bound is tighter than the type's.
TEST(HttpRequestTest, ParsesOrRefusesTheHead) {
  struct Case {
    std::string head;
    int status;
    // For status 0: what was read.
    std::string method = "", path = "", query = "";
    // Counts header lines, not distinct names: the row that repeats Content-Length with equal
    // values expects 2.
    size_t headers = 0;
    size_t content_length = 0;
    // The default is that of HTTP/1.1, where a connection persists unless told otherwise. The
    // HTTP/1.0 row and the one with "CLOSE" in its Connection list expect false.
    bool keep_alive = true;
    bool expect_continue = false;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 0, "GET", "/"},
      {"GET /a%20b/c?x=1&y=%41#frag HTTP/1.1\r\n\r\n", 0, "GET", "/a b/c", "x=1&y=%41"},
      {"GET /?q HTTP/1.0\n\n", 0, "GET", "/", "q", 0, 0, false},
      {"POST /p HTTP/1.1\r\nContent-Length: 12\r\ncontent-length: 12\r\n\r\n", 0, "POST", "/p", "",
       2, 12},
      {"GET / HTTP/1.1\r\nConnection: Keep-Alive, CLOSE\r\n\r\n", 0, "GET", "/", "", 1, 0, false},
      {"PUT / HTTP/1.1\r\nExpect: 100-Continue\r\nX-Y:  padded \t\r\n\r\n", 0, "PUT", "/", "", 2, 0,
       true, true},
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", 0, "GET", "/", "", 3},
      // The request line.
      {"", 400},
      {"\r\n\r\n", 400},
      {"NONSENSE\r\n\r\n", 400},
      {"GET /\r\n\r\n", 400},
      {"GET  / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1 extra\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\n\r\n", 400},
      {"GET http://host/ HTTP/1.1\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\n\r\n", 400},
      {"GET /a%00b HTTP/1.1\r\n\r\n", 400},
      {"GET / FTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\n\r\n", 505},
      {"GET /" + std::string(40, 'a') + " HTTP/1.1\r\n\r\n", 414},
      // The headers.
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nA: 1\r\n\tfolded\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nno colon\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n: no name\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Name: 1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1234567890123456789\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {"PUT / HTTP/1.1\r\nExpect: something-else\r\n\r\n", 417},
  };
  for (const Case& c : cases) {
    HttpRequest req;
    RequestFraming framing;
    const int status = ParseRequestHead(c.head, kLimits, req, framing);
    // A wrong status ends the whole test here, since comparing the fields of a request that was
    // parsed differently than expected would say little.
    ASSERT_EQ(status, c.status) << c.head;
    // After a refusal the contents of req and framing are left unchecked, so callers should not
    // rely on them.
    if (status != 0) continue;
    EXPECT_EQ(req.method, c.method) << c.head;
    EXPECT_EQ(req.path, c.path) << c.head;
    EXPECT_EQ(req.query, c.query) << c.head;
    EXPECT_EQ(req.headers.size(), c.headers) << c.head;
    EXPECT_EQ(framing.content_length, c.content_length) << c.head;
    EXPECT_EQ(framing.keep_alive, c.keep_alive) << c.head;
    EXPECT_EQ(framing.expect_continue, c.expect_continue) << c.head;
  }
}

// The last row passes 0, which is no refusal, to pin down the fallback text for statuses outside
// the parser's set.
TEST(HttpRequestTest, EveryRefusalHasItsText) {
  struct Case {
    int status;
    std::string text;
  } cases[] = {
      {400, "bad request"},
      {414, "request line too long"},
      {417, "expectation not supported"},
      {431, "request headers too large"},
      {501, "request bodies need a Content-Length"},
      {505, "HTTP version not supported"},
      {0, "bad request"},
  };
  for (const Case& c : cases) EXPECT_EQ(RefusalText(c.status), c.text) << c.status;
}

// Covers the difference between the two lookups: for a repeated name Header gives the first value,
// while SingleHeader gives nullptr just as it does for a missing one. The null checks are ASSERTs
// because the next line dereferences the pointer.
TEST(HttpRequestTest, HeaderValuesAreTrimmedAndNamesIgnoreCase) {
  HttpRequest req;
  RequestFraming framing;
  // The empty braces select the default HeadLimits, since this head would be too long a fit for
  // the small ones to stay clear of the subject.
  ASSERT_EQ(ParseRequestHead("GET / HTTP/1.1\r\nX-One:\t a b \r\nOrigin: o1\r\norigin: o2\r\n\r\n",
                             {}, req, framing),
            0);
  ASSERT_NE(req.Header("x-one"), nullptr);
  EXPECT_EQ(*req.Header("x-one"), "a b");
  ASSERT_NE(req.SingleHeader("X-ONE"), nullptr);
  EXPECT_EQ(*req.SingleHeader("X-ONE"), "a b");
  ASSERT_NE(req.Header("Origin"), nullptr);
  EXPECT_EQ(*req.Header("Origin"), "o1");          // the first
  EXPECT_EQ(req.SingleHeader("Origin"), nullptr);  // but not one alone
  EXPECT_EQ(req.Header("Missing"), nullptr);
  EXPECT_EQ(req.SingleHeader("Missing"), nullptr);
  EXPECT_TRUE(SameHeaderName("Content-Length", "content-LENGTH"));
  // The second name is the first without its last letter, so a comparison that stopped at the
  // shorter length would wrongly succeed.
  EXPECT_FALSE(SameHeaderName("Content-Length", "Content-Lengt"));
}

// Names are decoded before they are compared ("to%6Ben" matches "token") and must match in full.
// In values "+" stands for a space and "%2B" for a plus, so "x%2By+z" reads as "x+y z".
TEST(HttpRequestTest, QueryParameters) {
  struct Case {
    std::string query, name, value;
  } cases[] = {
      {"token=abc", "token", "abc"},
      {"a=1&token=x%2By+z&token=second", "token", "x+y z"},  // the first, decoded
      {"to%6Ben=decoded", "token", "decoded"},
      {"token", "token", ""},
      {"token=%zz&token=later", "token", ""},  // undecodable: empty, not the next
      {"tokens=1&xtoken=2", "token", ""},
      {"", "token", ""},
      {"&&token=after&", "token", "after"},
  };
  for (const Case& c : cases) {
    HttpRequest req;
    // Param needs nothing but the raw query, so the request is filled in by hand instead of being
    // parsed.
    req.query = c.query;
    EXPECT_EQ(req.Param(c.name), c.value) << c.query;
  }
}

}  // namespace
}  // namespace vellora::shell
