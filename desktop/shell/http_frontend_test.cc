/*
 * Drives a real HttpFrontend over loopback sockets and checks its answers, from tokens and origins
 * to limits, event streams and cancelled calls. The fixture installs a fake application whose
 * hooks record what happened, runs the server on its own thread and waits for the announced
 * address before a test body starts; TearDown stops the server and joins that thread. Well-formed
 * requests mostly go through httplib, hand-written ones through RawConnection, whose answers
 * StatusOf and HeaderOf take apart. HttpLimitsTest reuses all this with lower limits. State shared
 * with the server's threads is atomic, handed over by a promise, or read after a join.
 */
#include "desktop/shell/http_frontend.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace vellora::shell {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A browser-mode server over a fake service, on a free port.
class HttpFrontendTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  void Start(HttpServer::Limits limits) {
    Application app;
    // The policy set here differs from the server's own "default-src 'none'", so a test can tell
    // from that header which of the two wrote an answer.
    app.handle_request = [](const Context&, const Request& req, Response& res) {
      res.SetHeader("Content-Security-Policy", "default-src 'self'");
      if (req.path == "/") {
        res.SetHeader("Content-Type", "text/html");
        res.body = "<html>page</html>";
      } else if (req.path.starts_with("/seen/")) {
        res.SetHeader("Content-Type", "text/plain");
        // Echoes what the handler was given. The separator before the query is written even when
        // the query is empty, so DELETE /seen/a yields "DELETE /seen/a " with a trailing space.
        res.body = req.method + " " + req.path + " " + req.query;
      } else {
        res.NotFound();
      }
    };
    app.call = [this](const Context& ctx, std::string_view method,
                      const JsonValue& args) -> Result<std::string> {
      if (method == "Echo") return EncodeJson(args);
      if (method == "Throw") throw std::runtime_error("bad argument");
      if (method == "Block") {
        // A promise can be set once, so a test may make only one Block call; a second would throw
        // std::future_error here.
        blocked.set_value();
        // Waits until the call is cancelled.
        while (!ctx.Done()) std::this_thread::sleep_for(5ms);
        // The flag is stored before the notification, because a waiter that wakes and still reads
        // false goes back to sleep.
        cancelled = true;
        cancelled.notify_all();
        return Fail("cancelled");
      }
      return Fail("unknown command " + std::string(method));
    };
    app.startup = [this] {
      started = true;
      return Ok();
    };
    app.shutdown = [this] {
      stopped = true;
      return Ok();
    };
    std::promise<std::string> announced;
    auto line = announced.get_future();
    // The announce callback refers to locals of Start. They outlive its use because Start waits
    // for the line below, and the promise allows just one announcement.
    frontend = std::make_unique<HttpFrontend>(
        std::move(app),
        HttpFrontend::Options{.port = 0,
                              .announce = [&](const std::string& l) { announced.set_value(l); },
                              .limits = limits});
    runner = std::thread([this] { run_status = frontend->Run(); });
    // Run blocks for the server's whole life, so it has its own thread. Waiting for the line is
    // what makes port() and token() valid for the tests, and the future orders the write of the
    // port before the read below.
    announcement = line.get();
    port = frontend->port();
  }
  void TearDown() override {
    // Stop has to come before join, since Run returns only after it. The join also makes the
    // plain, non-atomic run_status readable here, and the shutdown hook must have run by then.
    frontend->Stop();
    runner.join();
    EXPECT_TRUE(run_status);
    EXPECT_TRUE(stopped);
  }
  // Each use makes a new client and so a new connection; no test depends on a connection left over
  // from an earlier request.
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(5, 0);
    return c;
  }
  httplib::Headers Auth() { return {{"Cookie", "vellora_token=" + frontend->token()}}; }
  std::string Origin() { return "http://127.0.0.1:" + std::to_string(port); }
  // The origin is a parameter so that tests can send a wrong one; the cookie is right in each
  // case, which leaves the origin as the only ground for refusal.
  httplib::Result Call(const std::string& body, const std::string& origin) {
    auto headers = Auth();
    headers.emplace("Origin", origin);
    return Client().Post("/bridge/call", headers, body, "application/json");
  }

  std::unique_ptr<HttpFrontend> frontend;
  std::thread runner;
  Status run_status = Ok();
  std::string announcement;
  int port = 0;
  std::atomic<bool> started{false}, stopped{false}, cancelled{false};
  std::promise<void> blocked;
};

TEST_F(HttpFrontendTest, AnnouncesItsAddressWithTheToken) {
  EXPECT_TRUE(started);
  EXPECT_EQ(announcement, "Vellora is serving http://127.0.0.1:" + std::to_string(port) +
                              "/?token=" + frontend->token());
  EXPECT_EQ(frontend->token().size(), 32u);
}

TEST_F(HttpFrontendTest, TokenOnceThenCookie) {
  auto none = Client().Get("/");
  // An httplib result is false when no answer came at all, so it has to be checked before it is
  // dereferenced; a 403 is still a true result.
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 403);

  auto wrong = Client().Get("/?token=" + std::string(32, '0'));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);

  auto first = Client().Get("/?token=" + frontend->token());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "<html>page</html>");
  // The whole value is compared because its attributes matter: HttpOnly hides the token from page
  // scripts, and SameSite=Strict keeps browsers from sending it along with requests that other
  // sites cause.
  EXPECT_EQ(first->get_header_value("Set-Cookie"),
            "vellora_token=" + frontend->token() + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(first->get_header_value("Content-Security-Policy"), "default-src 'self'");

  auto later = Client().Get("/", Auth());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);
  auto missing = Client().Get("/nothing", Auth());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found");
}

TEST_F(HttpFrontendTest, RefusesOtherHostsAndOrigins) {
  auto headers = Auth();
  // httplib adds its own Host only if the headers hold none, so this one replaces it. The port is
  // right and only the name is foreign, as when another domain is made to resolve to 127.0.0.1.
  headers.emplace("Host", "attacker.example:" + std::to_string(port));
  auto rebinding = Client().Get("/", headers);
  ASSERT_TRUE(rebinding);
  EXPECT_EQ(rebinding->status, 403);

  for (std::string origin : {std::string("http://evil.example"), std::string("null"),
                             "http://localhost:" + std::to_string(port), std::string()}) {
    auto r = Call(R"({"method":"Echo","args":[1]})", origin);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << origin;
  }
}

TEST_F(HttpFrontendTest, BridgeCallsAnswerResultsAndErrors) {
  auto ok = Call(R"({"method":"Echo","args":[1,"a",null]})", Origin());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // Both sides are parsed so that spacing in the answer does not matter.
  EXPECT_EQ(JsonValue::parse(ok->body), JsonValue::parse(R"({"result":[1,"a",null]})"));

  auto failed = Call(R"({"method":"Nope","args":[]})", Origin());
  ASSERT_TRUE(failed);
  EXPECT_EQ(JsonValue::parse(failed->body),
            JsonValue::parse(R"({"error":"unknown command Nope"})"));

  // Broken JSON, a missing method, missing args and a body that is not an object all get the same
  // message, even where the method name is present.
  for (std::string body : {"not json", R"({"args":[]})", R"({"method":"Echo"})", "[]"}) {
    auto bad = Call(body, Origin());
    ASSERT_TRUE(bad);
    EXPECT_THAT(bad->body, HasSubstr("a call needs a method name")) << body;
  }
}

TEST_F(HttpFrontendTest, AbortingTheRequestCancelsTheCall) {
  // A browser aborts a fetch by closing its connection.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string body = R"({"method":"Block","args":[]})";
  std::string request =
      "POST /bridge/call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nOrigin: " + Origin() + "\r\nCookie: vellora_token=" + frontend->token() +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  // The connection may be closed only once the call is running; closed earlier, the request could
  // end before there was a call to cancel.
  blocked.get_future().wait();
  ::close(fd);
  // Waits for the server to notice the closed connection, however long the
  // machine takes; a server that never does leaves the test to ctest's limit.
  cancelled.wait(false);
  EXPECT_TRUE(cancelled);
}

TEST_F(HttpFrontendTest, EventsArriveAsServerSentEvents) {
  std::string received;
  std::promise<void> got;
  std::thread reader([&] {
    auto c = Client();
    bool done = false;
    auto r = c.Get("/bridge/events", Auth(), [&](const char* data, size_t n) {
      received.append(data, n);
      // Setting the promise twice would throw, hence the flag. Returning false makes httplib
      // abandon the stream, which otherwise has no end, so that the reader thread can finish.
      if (!done && received.find("categorize-pick") != std::string::npos) {
        done = true;
        got.set_value();
        return false;
      }
      return true;
    });
    // If the request ended without the awaited event, the promise must still be set, or the loop
    // below would emit for ever. The reason replaces the received text and so shows up in the
    // failed expectations.
    if (!done) {
      received = "request ended: " + httplib::to_string(r.error()) +
                 (r ? " status " + std::to_string(r->status) : "");
      got.set_value();
    }
  });
  // The subscription is in place once the first event can be seen; keep
  // emitting until it is.
  auto future = got.get_future();
  while (future.wait_for(20ms) != std::future_status::ready) {
    frontend->Emit("import-error", R"("select a folder to import more than 5,000 files")");
    frontend->Emit("categorize-pick", R"({"id":"x","label":"","files":1,"folders":0})");
  }
  // The reader thread owns received until this join; reading it earlier would be a data race.
  reader.join();
  EXPECT_THAT(received, HasSubstr("event: import-error\ndata: \"select a folder to import more "
                                  "than 5,000 files\"\n\n"));
  EXPECT_THAT(received, HasSubstr("event: categorize-pick\ndata: {\"id\":\"x\""));
}

// A raw connection to the server, for requests no well-behaved client sends.
class RawConnection {
 public:
  // A constructor cannot use ASSERT macros, which return from the function, so the outcome of
  // connect is kept for connected().
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Guards the test against a server that never answers; no result
    // depends on it.
    timeval guard{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  }
  ~RawConnection() { ::close(fd_); }
  // A copy would close the same descriptor twice. Moves are ruled out as well, which is why tests
  // that hold many connections keep them in unique_ptrs.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  bool Send(std::string_view data) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. A partial send counts as failure.
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size());
  }
  // Whether an answer has arrived, waiting at most wait.
  bool Readable(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    // poll also reports a hang-up or an error, so true can mean that the server closed without
    // answering; the read that follows shows which it was.
    return ::poll(&p, 1, int(wait.count())) == 1;
  }
  // Everything the server sends until it closes the connection.
  std::string ReadToEnd() {
    std::string all;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative value an error or the 20 second guard; callers get
      // what had arrived and cannot tell these apart.
      if (n <= 0) return all;
      all.append(buf, size_t(n));
    }
  }
  // One answer's status line and headers.
  std::string ReadHead() {
    // Reading byte by byte stops exactly after the blank line, so a body or a second answer stays
    // in the socket. If the connection ends first, the part received so far is returned.
    std::string all;
    char c;
    while (!all.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1) all += c;
    return all;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// "HTTP/1.1 " takes 9 characters, so the code is at positions 9 to 11: "HTTP/1.1 404 Not Found"
// gives 404. An empty or cut-off answer gives 0, which matches no expected status.
int StatusOf(std::string_view answer) {
  return answer.starts_with("HTTP/1.1 ") && answer.size() >= 12
             ? std::stoi(std::string(answer.substr(9, 3)))
             : 0;
}

// The value of a header in a raw answer (names in any case), or "".
std::string HeaderOf(std::string_view answer, std::string name) {
  // Only the first head is searched, never a body or a later answer. Lowering the case keeps the
  // length, so positions found here also hold in the original answer.
  std::string lower(answer.substr(0, answer.find("\r\n\r\n")));
  for (char& c : lower) c = char(::tolower(static_cast<unsigned char>(c)));
  for (char& c : name) c = char(::tolower(static_cast<unsigned char>(c)));
  // The leading line break ties the match to the start of a line; otherwise "connection" would
  // also be found at the end of a longer name.
  size_t at = lower.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  size_t start = at + 4 + name.size();
  // The last header has no line break after it, since the head was cut at the blank line; find
  // then gives npos and the size is used instead.
  size_t end = std::min(lower.find("\r\n", start), lower.size());
  return std::string(answer.substr(start, end - start));
}

// The blank line is left out on purpose: callers append more headers and then end the head with
// "\r\n", or leave it open to keep the server waiting.
std::string Head(std::string_view method, std::string_view target, int port) {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

TEST_F(HttpFrontendTest, SlowClientsAndOpenStreamsDoNotLockOutTheBridge) {
  // Each of these holds a connection with headers that never finish, or an
  // open event stream: more than any fixed pool of threads would have.
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 100; ++i) {
    auto c = std::make_unique<RawConnection>(port);
    ASSERT_TRUE(c->connected());
    ASSERT_TRUE(c->Send(Head("GET", "/", port) + "X-Slow: " + std::to_string(i) + "\r\n"));
    held.push_back(std::move(c));
  }
  for (int i = 0; i < 100; ++i) {
    auto c = std::make_unique<RawConnection>(port);
    ASSERT_TRUE(c->Send(Head("GET", "/bridge/events", port) +
                        "Cookie: vellora_token=" + frontend->token() + "\r\n\r\n"));
    // Reading the head proves that this stream was accepted while all the earlier connections were
    // still open.
    EXPECT_EQ(StatusOf(c->ReadHead()), 200);
    held.push_back(std::move(c));
  }
  for (int i = 0; i < 10; ++i) {
    auto ok = Call(R"({"method":"Echo","args":[)" + std::to_string(i) + "]}", Origin());
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body, "{\"result\":[" + std::to_string(i) + "]}");
  }
}

TEST_F(HttpFrontendTest, DeeplyNestedArgumentsAnswerAClearError) {
  // The 200,000 brackets stay far below the 8 MiB body limit, so it is the depth that gets
  // refused, not the size. The second call shows that the server survived the first.
  std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  auto r = Call(R"({"method":"Echo","args":)" + deep + "}", Origin());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"error":"JSON is nested too deeply"})");
  auto after = Call(R"({"method":"Echo","args":[[[1]]]})", Origin());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, R"({"result":[[[1]]]})");
}

TEST_F(HttpFrontendTest, ACallThatThrowsAnswersItsError) {
  auto r = Call(R"({"method":"Throw","args":[]})", Origin());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // An exception from the application becomes an ordinary bridge error with status 200, not a
  // broken connection, and the next call works as before.
  EXPECT_EQ(r->body, R"({"error":"internal error: bad argument"})");
  auto after = Call(R"({"method":"Echo","args":[]})", Origin());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, R"({"result":[]})");
}

TEST_F(HttpFrontendTest, AnOversizedBodyIsRefusedUnread) {
  RawConnection c(port);
  ASSERT_TRUE(c.Send(Head("POST", "/bridge/call", port) + "Origin: " + Origin() +
                     "\r\nCookie: vellora_token=" + frontend->token() +
                     "\r\nContent-Length: 104857600\r\n\r\n"));
  // The answer comes before any of the 100 MB is sent.
  std::string answer = c.ReadHead();
  EXPECT_EQ(StatusOf(answer), 413) << answer;
  EXPECT_EQ(HeaderOf(answer, "Content-Security-Policy"), "default-src 'none'");
  EXPECT_EQ(HeaderOf(answer, "X-Content-Type-Options"), "nosniff");
  // The announced body is never read, so the connection cannot be reused: its bytes would be taken
  // for the next request.
  EXPECT_EQ(HeaderOf(answer, "Connection"), "close");
}

TEST_F(HttpFrontendTest, TheServersOwnErrorsCarryTheSecurityHeaders) {
  std::string many_headers;
  // These 200 lines come to only 1,890 bytes, so this case is about the number of headers, while
  // the X-Big case is about their size.
  for (int i = 0; i < 200; ++i) many_headers += "X-" + std::to_string(i) + ": 1\r\n";
  // The cases without a Host still get their own status because the head is judged before the host
  // is checked. The 100,000 character target has no line end at all, so 414 must come without
  // waiting for one.
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"NONSENSE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n Folded: yes\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"GET /" + std::string(10'000, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"GET /" + std::string(100'000, 'a'), 414},
      {Head("GET", "/", port) + many_headers + "\r\n", 431},
      {Head("GET", "/", port) + "X-Big: " + std::string(40'000, 'b') + "\r\n\r\n", 431},
      {Head("POST", "/bridge/call", port) + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
      {"GET / HTTP/2.0\r\n\r\n", 505},
      {Head("GET", "/", port) + "\r\n", 403},  // no token
  };
  for (const Case& c : cases) {
    RawConnection conn(port);
    ASSERT_TRUE(conn.Send(c.request));
    std::string answer = conn.ReadHead();
    EXPECT_EQ(StatusOf(answer), c.status) << c.request.substr(0, 40);
    EXPECT_EQ(HeaderOf(answer, "Content-Security-Policy"), "default-src 'none'") << c.status;
    EXPECT_EQ(HeaderOf(answer, "X-Content-Type-Options"), "nosniff") << c.status;
  }
}

// Another web page on 127.0.0.1 (any other port is the same site, so the
// cookie goes along) and requests whose Host or Origin appears twice.
TEST_F(HttpFrontendTest, RefusesRequestsMadeForOtherPagesAndRepeatedHeaders) {
  const std::string cookie = "Cookie: vellora_token=" + frontend->token() + "\r\n";
  const std::string ours = "127.0.0.1:" + std::to_string(port);
  const std::string other_page = "http://127.0.0.1:" + std::to_string(port + 1);
  const std::string call = R"({"method":"Echo","args":[1]})";
  // The cookie goes with each request here, so a refusal can only come from the Host, Origin or
  // fetch headers under test. Host is left to the caller because some cases repeat it.
  auto post = [&](const std::string& headers) {
    return "POST /bridge/call HTTP/1.1\r\n" + headers + cookie +
           "Content-Length: " + std::to_string(call.size()) + "\r\n\r\n" + call;
  };
  auto get = [&](const std::string& target, const std::string& headers) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + ours + "\r\n" + headers + cookie + "\r\n";
  };
  // Browsers set these headers themselves and page scripts cannot change them, which is why the
  // server can rely on them to learn who caused a request.
  auto fetch = [](std::string site, std::string mode, std::string dest) {
    return "Sec-Fetch-Site: " + site + "\r\nSec-Fetch-Mode: " + mode +
           "\r\nSec-Fetch-Dest: " + dest + "\r\n";
  };
  // A repeated Host fails while the head is parsed, hence 400; a repeated Origin passes the parser
  // and is refused later with 403. Among the fetch cases, only "/" may be opened from elsewhere,
  // and only as a document: the same navigation to a photo, or the page in an iframe, gets 403.
  struct Case {
    std::string what, request;
    int status;
  } cases[] = {
      {"host, then another",
       "GET / HTTP/1.1\r\nHost: " + ours + "\r\nHost: evil.example\r\n" + cookie + "\r\n", 400},
      {"another host, then ours",
       "GET / HTTP/1.1\r\nHost: evil.example\r\nHost: " + ours + "\r\n" + cookie + "\r\n", 400},
      {"the page's origin, then another",
       post("Host: " + ours + "\r\nOrigin: http://" + ours + "\r\nOrigin: http://evil.example\r\n"),
       403},
      {"another origin, then the page's",
       post("Host: " + ours + "\r\nOrigin: http://evil.example\r\nOrigin: http://" + ours + "\r\n"),
       403},
      {"a call with the page's origin",
       post("Host: " + ours + "\r\nOrigin: http://" + ours + "\r\n"), 200},
      {"events for another origin", get("/bridge/events", "Origin: http://evil.example\r\n"), 403},
      {"events for another local page", get("/bridge/events", "Origin: " + other_page + "\r\n"),
       403},
      {"events for the page", get("/bridge/events", fetch("same-origin", "cors", "empty")), 200},
      {"a photo for another local page",
       get("/seen/media/thumb/x", fetch("same-site", "no-cors", "image")), 403},
      {"a photo for another site",
       get("/seen/media/thumb/x", fetch("cross-site", "no-cors", "image")), 403},
      {"a photo for the page", get("/seen/media/thumb/x", fetch("same-origin", "no-cors", "image")),
       200},
      {"a photo opened in a tab", get("/seen/media/thumb/x", fetch("none", "navigate", "document")),
       200},
      {"a photo without fetch metadata", get("/seen/media/thumb/x", ""), 200},
      {"a photo in another page's tab",
       get("/seen/media/thumb/x", fetch("same-site", "navigate", "document")), 403},
      {"the page from a link elsewhere", get("/", fetch("cross-site", "navigate", "document")),
       200},
      {"the page in another page's frame", get("/", fetch("same-site", "navigate", "iframe")), 403},
  };
  for (const Case& c : cases) {
    RawConnection conn(port);
    ASSERT_TRUE(conn.Send(c.request));
    std::string answer = conn.ReadHead();
    EXPECT_EQ(StatusOf(answer), c.status) << c.what;
    EXPECT_EQ(HeaderOf(answer, "Cross-Origin-Resource-Policy"), "same-origin") << c.what;
  }
}

TEST_F(HttpFrontendTest, EveryOtherRequestGoesToTheRequestHandler) {
  auto headers = Auth();
  // A POST without a body, other methods, and the bridge's paths used otherwise.
  auto post = Client().Post("/seen/media/thumb/x?y=1", headers, "", "");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, "POST /seen/media/thumb/x y=1");
  auto del = Client().Delete("/seen/a", headers);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->body, "DELETE /seen/a ");
  auto get_call = Client().Get("/bridge/call", headers);
  ASSERT_TRUE(get_call);
  EXPECT_EQ(get_call->status, 404);
  // The handler's policy shows that the 404 is its own and that GET on the bridge's path was
  // passed on, not answered by the server.
  EXPECT_EQ(get_call->get_header_value("Content-Security-Policy"), "default-src 'self'");
  EXPECT_EQ(get_call->get_header_value("X-Content-Type-Options"), "nosniff");
  // The path is percent-decoded; the query is left as it is.
  auto decoded = Client().Get("/seen/a%20b?q=%20", headers);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->body, "GET /seen/a b q=%20");
}

TEST_F(HttpFrontendTest, OneConnectionCarriesSeveralRequests) {
  RawConnection c(port);
  std::string auth = "Cookie: vellora_token=" + frontend->token() + "\r\n";
  // Pipelined: the second request is sent before the first is answered.
  ASSERT_TRUE(c.Send(Head("HEAD", "/", port) + auth + "\r\n" + Head("GET", "/seen/2", port) + auth +
                     "Connection: close\r\n\r\n"));
  // This returns promptly only because the second request asks for the connection to be closed.
  std::string all = c.ReadToEnd();
  ASSERT_EQ(StatusOf(all), 200) << all;
  // The search starts at 1 to skip the first answer's own status line.
  size_t second = all.find("HTTP/1.1 ", 1);
  ASSERT_NE(second, std::string::npos) << all;
  // HEAD: the length of the page, no body.
  EXPECT_EQ(HeaderOf(all, "Content-Length"), "17");
  // The handler fills in the page for HEAD too; the first answer must nevertheless stop at its
  // blank line, with the 17 bytes of the page announced but not sent.
  EXPECT_TRUE(all.substr(0, second).ends_with("\r\n\r\n"));
  EXPECT_TRUE(all.ends_with("\r\n\r\nGET /seen/2 ")) << all;
}

// A server with small limits, so that they are reached at once.
class HttpLimitsTest : public HttpFrontendTest {
 protected:
  // The base SetUp is not called, as it would already start a server with the default limits.
  // Limits not set here keep their defaults.
  void SetUp() override {
    HttpServer::Limits limits;
    limits.connections = 8;
    limits.header_time = 300ms;
    limits.body_bytes = 1000;
    limits.stream_backlog = 64 * 1024;
    Start(limits);
  }
};

TEST_F(HttpLimitsTest, HeadersMustArriveWithinTheirTimeInAll) {
  struct Case {
    std::string start, drip;
  } cases[] = {
      {Head("GET", "/", port), "X-Line: 1\r\n"},
      // Empty lines before a request line are allowed, but not for ever.
      {"", "\r\n"},
  };
  for (const Case& c : cases) {
    RawConnection conn(port);
    if (!c.start.empty()) {
      ASSERT_TRUE(conn.Send(c.start));
    }
    // A line well within any per-read timeout, again and again, until the
    // server gives up on the request as a whole.
    int lines = 0;
    while (!conn.Readable(50ms)) {
      // At 50 ms a round, 400 lines are about 20 seconds, far beyond the 300 ms allowed, so a slow
      // machine does not fail the test by itself.
      ASSERT_LT(lines, 400) << "the server kept waiting for the headers";
      if (!conn.Send(c.drip)) break;
      ++lines;
    }
    std::string answer = conn.ReadToEnd();
    EXPECT_EQ(StatusOf(answer), 408) << answer;
    EXPECT_EQ(HeaderOf(answer, "X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(HttpLimitsTest, ConnectionsWaitingLongestMakeRoomForNewOnes) {
  std::vector<std::unique_ptr<RawConnection>> idle;
  // Twenty silent connections against a limit of 8: new calls can succeed only if the server gives
  // up waiting ones instead of turning newcomers away.
  for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<RawConnection>(port));
  for (int i = 0; i < 3; ++i) {
    auto ok = Call(R"({"method":"Echo","args":[1]})", Origin());
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body, R"({"result":[1]})");
  }
}

TEST_F(HttpLimitsTest, BodiesOverTheLimitAnswer413) {
  // The JSON around the text takes 29 bytes, 26 before and 3 after, so this body is exactly 1000
  // bytes, the limit itself, and must pass. The next one has 1029.
  auto at_limit =
      Call(R"({"method":"Echo","args":[")" + std::string(1000 - 29, 'x') + "\"]}", Origin());
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->status, 200);
  auto over = Call(R"({"method":"Echo","args":[")" + std::string(1000, 'x') + "\"]}", Origin());
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->get_header_value("Content-Security-Policy"), "default-src 'none'");
}

TEST_F(HttpLimitsTest, AStreamThatIsNotReadIsClosedNotBuffered) {
  RawConnection stream(port);
  ASSERT_TRUE(stream.Send(Head("GET", "/bridge/events", port) +
                          "Cookie: vellora_token=" + frontend->token() + "\r\n\r\n"));
  ASSERT_EQ(StatusOf(stream.ReadHead()), 200);
  // Far more than the socket buffers hold, while the client reads nothing.
  const std::string data = "\"" + std::string(256 * 1024, 'x') + "\"";
  // One event of 256 KiB already exceeds the 64 KiB backlog. Emit has to return although nobody
  // reads, or this loop would hang.
  for (int i = 0; i < 128; ++i) frontend->Emit("import-error", data);
  // The server gave up on the stream: what is buffered arrives, then the end.
  std::string rest = stream.ReadToEnd();
  // Had everything been kept for the client, at least 128 times the data would arrive, about 32
  // MiB; less than that shows the stream was cut.
  EXPECT_LT(rest.size(), 128u * data.size());
  auto ok = Call(R"({"method":"Echo","args":[2]})", Origin());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, R"({"result":[2]})");
}

}  // namespace
}  // namespace vellora::shell
