#include "desktop/shell/http_frontend.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace vellora::shell {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A browser-mode server over a fake service, on a free port.
class HttpFrontendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application app;
    app.handle_request = [](const Context&, const Request& req, Response& res) {
      res.SetHeader("Content-Security-Policy", "default-src 'self'");
      if (req.path == "/") {
        res.SetHeader("Content-Type", "text/html");
        res.body = "<html>page</html>";
      } else {
        res.NotFound();
      }
    };
    app.call = [this](const Context& ctx, std::string_view method,
                      const JsonValue& args) -> Result<std::string> {
      if (method == "Echo") return EncodeJson(args);
      if (method == "Block") {
        blocked.set_value();
        // Waits until the call is cancelled.
        while (!ctx.Done()) std::this_thread::sleep_for(5ms);
        cancelled = true;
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
    frontend = std::make_unique<HttpFrontend>(
        std::move(app), HttpFrontend::Options{.port = 0, .announce = [&](const std::string& l) {
                                                announced.set_value(l);
                                              }});
    runner = std::thread([this] { run_status = frontend->Run(); });
    announcement = line.get();
    port = frontend->port();
  }
  void TearDown() override {
    frontend->Stop();
    runner.join();
    EXPECT_TRUE(run_status);
    EXPECT_TRUE(stopped);
  }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(5, 0);
    return c;
  }
  httplib::Headers Auth() { return {{"Cookie", "vellora_token=" + frontend->token()}}; }
  std::string Origin() { return "http://127.0.0.1:" + std::to_string(port); }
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
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 403);

  auto wrong = Client().Get("/?token=" + std::string(32, '0'));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);

  auto first = Client().Get("/?token=" + frontend->token());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "<html>page</html>");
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
  EXPECT_EQ(JsonValue::parse(ok->body), JsonValue::parse(R"({"result":[1,"a",null]})"));

  auto failed = Call(R"({"method":"Nope","args":[]})", Origin());
  ASSERT_TRUE(failed);
  EXPECT_EQ(JsonValue::parse(failed->body), JsonValue::parse(R"({"error":"unknown command Nope"})"));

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
  std::string request = "POST /bridge/call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nOrigin: " + Origin() + "\r\nCookie: vellora_token=" + frontend->token() +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  blocked.get_future().wait();
  ::close(fd);
  for (int i = 0; i < 400 && !cancelled; ++i) std::this_thread::sleep_for(10ms);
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
      if (!done && received.find("categorize-pick") != std::string::npos) {
        done = true;
        got.set_value();
        return false;
      }
      return true;
    });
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
  reader.join();
  EXPECT_THAT(received, HasSubstr("event: import-error\ndata: \"select a folder to import more "
                                  "than 5,000 files\"\n\n"));
  EXPECT_THAT(received, HasSubstr("event: categorize-pick\ndata: {\"id\":\"x\""));
}

}  // namespace
}  // namespace vellora::shell
