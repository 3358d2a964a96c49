#include "desktop/shell/http_frontend.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <chrono>
#include <cstdio>
#include <strings.h>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/uuid.h"

namespace vellora::shell {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCookie = "vellora_token";
// The policy of the server's own answers (refusals, bridge answers, events).
constexpr std::string_view kOwnPolicy = "default-src 'none'";
// How often an outstanding call or an event stream checks that the browser
// is still there.
constexpr auto kHeartbeat = 200ms;
constexpr auto kEventKeepAlive = 10s;
// Bridge calls may wait on a dialog for a long time; each holds a thread.
constexpr size_t kThreads = 64;

bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string CookieValue(const httplib::Request& req) {
  const std::string text = req.get_header_value("Cookie");
  std::string_view header = text;
  while (!header.empty()) {
    size_t end = header.find(';');
    std::string_view part = header.substr(0, end);
    while (part.starts_with(' ')) part.remove_prefix(1);
    if (part.starts_with(kCookie) && part.size() > kCookie.size() && part[kCookie.size()] == '=') {
      return std::string(part.substr(kCookie.size() + 1));
    }
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  return "";
}

void Refuse(httplib::Response& res, std::string_view why) {
  res.status = 403;
  res.set_header("Content-Security-Policy", std::string(kOwnPolicy));
  res.set_content(std::string(why), "text/plain; charset=utf-8");
}

std::string BridgeAnswer(const Result<std::string>& result) {
  if (result) return "{\"result\":" + *result + "}";
  std::string out = "{\"error\":";
  AppendJsonString(out, result.error().message());
  out += "}";
  return out;
}

}  // namespace

struct HttpFrontend::Subscriber {
  std::deque<std::string> queue;  // encoded SSE frames, guarded by HttpFrontend::mu_
};

HttpFrontend::HttpFrontend(Application app, Options options)
    : app_(std::move(app)), options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  unsigned char bytes[16];
  (void)RandomBytes(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    token_ += kHex[b >> 4];
    token_ += kHex[b & 15];
  }
}

HttpFrontend::~HttpFrontend() { Stop(); }

void HttpFrontend::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  // httplib ignores stop() until its loop runs: wait for it to start.
  while (listening_.load() && !server_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->stop();
}

void HttpFrontend::Emit(std::string_view name, std::string data_json) {
  std::string frame = "event: " + std::string(name) + "\ndata: " + data_json + "\n\n";
  {
    std::lock_guard lock(mu_);
    for (auto& s : subscribers_) s->queue.push_back(frame);
  }
  changed_.notify_all();
}

void HttpFrontend::Install() {
  httplib::Server& server = *server_;
  // httplib takes ownership of the queue it is given.
  server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };

  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::string host = "127.0.0.1:" + std::to_string(port_);
    if (req.get_header_value("Host") != host) {
      Refuse(res, "forbidden host");
      return httplib::Server::HandlerResponse::Handled;
    }
    std::string query_token = req.get_param_value("token");
    bool by_query = !query_token.empty() && SameSecret(query_token, token_);
    if (!by_query && !SameSecret(CookieValue(req), token_)) {
      Refuse(res, "forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (by_query) {
      res.set_header("Set-Cookie", std::string(kCookie) + "=" + token_ +
                                       "; Path=/; HttpOnly; SameSite=Strict");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    Request request{.method = req.method, .path = req.path, .query = ""};
    Response response;
    CancelScope scope;
    app_.handle_request(scope.context(), request, response);
    res.status = response.status;
    std::string type = "application/octet-stream";
    for (const auto& [k, v] : response.headers) {
      if (strcasecmp(k.c_str(), "Content-Type") == 0) {
        type = v;
      } else {
        res.set_header(k, v);
      }
    }
    res.set_content(std::move(response.body), type);
  };

  server.Post("/bridge/call", [this](const httplib::Request& req, httplib::Response& res) {
    std::string origin = req.get_header_value("Origin");
    if (origin != "http://127.0.0.1:" + std::to_string(port_)) {
      Refuse(res, "forbidden origin");
      return;
    }
    res.set_header("Content-Security-Policy", std::string(kOwnPolicy));
    res.set_header("Cache-Control", "no-store");
    auto body = ParseJson(req.body);
    std::string method;
    const JsonValue* args = nullptr;
    if (body && body->is_object()) {
      auto m = body->find("method");
      auto a = body->find("args");
      if (m != body->end() && m->is_string()) method = m->get<std::string>();
      if (a != body->end()) args = &*a;
    }
    if (method.empty() || args == nullptr) {
      res.set_content(BridgeAnswer(Fail("a call needs a method name and a list of arguments")),
                      "application/json");
      return;
    }
    // The call runs on a thread of its own while this one watches the
    // connection: a browser that aborts the request cancels the call.
    struct Call {
      CancelScope scope;
      std::mutex mu;
      std::condition_variable done_cv;
      std::optional<Result<std::string>> result;
      std::thread thread;
    };
    auto call = std::make_shared<Call>();
    call->thread = std::thread([this, call, method, args = JsonValue(*args)] {
      auto result = app_.call(call->scope.context(), method, args);
      std::lock_guard lock(call->mu);
      call->result = std::move(result);
      call->done_cv.notify_all();
    });
    res.set_chunked_content_provider(
        "application/json",
        [this, call](size_t, httplib::DataSink& sink) {
          std::unique_lock lock(call->mu);
          while (!call->result) {
            if (call->done_cv.wait_for(lock, kHeartbeat, [&] { return call->result.has_value(); })) {
              break;
            }
            lock.unlock();
            // JSON allows leading white space; writing it finds a closed
            // connection sooner than waiting for the result would.
            bool alive = sink.is_writable() && sink.write(" ", 1);
            bool stopping = false;
            {
              std::lock_guard g(mu_);
              stopping = stopping_;
            }
            lock.lock();
            if (!alive || stopping) {
              call->scope.Cancel();
              call->done_cv.wait(lock, [&] { return call->result.has_value(); });
              return false;
            }
          }
          std::string answer = BridgeAnswer(*call->result);
          lock.unlock();
          sink.write(answer.data(), answer.size());
          sink.done();
          return true;
        },
        [call](bool) {
          call->scope.Cancel();
          if (call->thread.joinable()) call->thread.join();
        });
  });

  server.Get("/bridge/events", [this](const httplib::Request&, httplib::Response& res) {
    auto subscriber = std::make_shared<Subscriber>();
    {
      std::lock_guard lock(mu_);
      subscribers_.push_back(subscriber);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Security-Policy", std::string(kOwnPolicy));
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, subscriber](size_t, httplib::DataSink& sink) {
          std::unique_lock lock(mu_);
          if (!changed_.wait_for(lock, kEventKeepAlive,
                                 [&] { return stopping_ || !subscriber->queue.empty(); })) {
            lock.unlock();
            return sink.write(": keep-alive\n\n", 14);
          }
          if (stopping_) return false;
          std::deque<std::string> frames = std::move(subscriber->queue);
          subscriber->queue.clear();
          lock.unlock();
          for (const auto& f : frames) {
            if (!sink.write(f.data(), f.size())) return false;
          }
          return true;
        },
        [this, subscriber](bool) {
          std::lock_guard lock(mu_);
          std::erase(subscribers_, subscriber);
        });
  });

  // httplib takes the first matching route: the page's own paths come last.
  server.Get(R"(/.*)", serve);
  server.Post(R"(/.*)", serve);

  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404 && res.body.empty()) {
      res.set_header("Content-Security-Policy", std::string(kOwnPolicy));
      res.set_content("404 page not found", "text/plain; charset=utf-8");
    }
  });
}

Status HttpFrontend::Run() {
  if (app_.startup) {
    if (auto s = app_.startup(); !s) return s;
  }
  Install();
  port_ = options_.port == 0 ? server_->bind_to_any_port("127.0.0.1")
                             : (server_->bind_to_port("127.0.0.1", options_.port) ? options_.port : -1);
  Status result = Ok();
  if (port_ <= 0) {
    result = Fail("cannot listen on 127.0.0.1" +
                  (options_.port ? ":" + std::to_string(options_.port) : std::string()));
  } else {
    // Stop() waits while listening_ is set and the loop has not started,
    // so a stop that arrives before the loop is never lost.
    listening_.store(true);
    bool stopped_early;
    {
      std::lock_guard lock(mu_);
      stopped_early = stopping_;
    }
    if (!stopped_early) {
      if (options_.announce) {
        options_.announce("Vellora is serving http://127.0.0.1:" + std::to_string(port_) +
                          "/?token=" + token_);
      }
      server_->listen_after_bind();
    }
    listening_.store(false);
  }
  if (app_.shutdown) {
    if (auto s = app_.shutdown(); !s && result) result = s;
  }
  return result;
}

}  // namespace vellora::shell
