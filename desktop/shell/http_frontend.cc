#include "desktop/shell/http_frontend.h"

#include <openssl/crypto.h>

#include "internal/base/json.h"
#include "internal/base/uuid.h"

namespace vellora::shell {
namespace {

constexpr std::string_view kCookie = "vellora_token";
// The policy of the server's own answers (refusals, bridge answers, events,
// errors); the page's answers carry the request handler's.
constexpr std::string_view kOwnPolicy = "default-src 'none'";
constexpr std::string_view kBadCall = "a call needs a method name and a list of arguments";

// The sizes are compared first because CRYPTO_memcmp needs equal lengths; its time does not depend
// on where the bytes differ.
bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// For "a=1; vellora_token=ab" the second part loses its leading blank and yields "ab". The first
// match wins, and a missing cookie gives an empty string, which the size comparison in SameSecret
// refuses.
std::string CookieValue(const HttpRequest& req) {
  const std::string* text = req.Header("Cookie");
  std::string_view header = text ? std::string_view(*text) : std::string_view();
  while (!header.empty()) {
    size_t end = header.find(';');
    std::string_view part = header.substr(0, end);
    while (part.starts_with(' ')) part.remove_prefix(1);
    // The check for "=" keeps a longer name, such as "vellora_token2", from matching.
    if (part.starts_with(kCookie) && part.size() > kCookie.size() && part[kCookie.size()] == '=') {
      return std::string(part.substr(kCookie.size() + 1));
    }
    // Without this break npos + 1 would wrap to 0, nothing would be removed and the loop would not
    // end.
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  return "";
}

void Refuse(Response& res, std::string_view why) {
  res.status = 403;
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.body = std::string(why);
}

bool IsBridgeCall(const HttpRequest& req) {
  return req.method == "POST" && req.path == "/bridge/call";
}

// Whether a browser sent the request for a page of another origin. The
// token cookie does not stop that: every port of 127.0.0.1 is one site to
// SameSite, so another local web page's requests carry it too. Browsers
// name the requesting site in Sec-Fetch-Site; clients that send none (older
// browsers, scripts) are judged by the token, Host and Origin alone.
bool FromAnotherOrigin(const HttpRequest& req) {
  const std::string* site = req.Header("Sec-Fetch-Site");
  return site && *site != "same-origin" && *site != "none";
}

// Opening the page itself in a tab is allowed from anywhere (a link to the
// printed address); nothing else is, not even framing the page.
bool OpensThePage(const HttpRequest& req) {
  const std::string* mode = req.Header("Sec-Fetch-Mode");
  const std::string* dest = req.Header("Sec-Fetch-Dest");
  return req.method == "GET" && req.path == "/" && mode && *mode == "navigate" && dest &&
         *dest == "document";
}

// A result is already JSON text and is spliced in as it stands: [1] becomes {"result":[1]}. An
// error message is plain text and has to be escaped.
std::string BridgeAnswer(const Result<std::string>& result) {
  if (result) return "{\"result\":" + *result + "}";
  std::string out = "{\"error\":";
  AppendJsonString(out, result.error().message());
  out += "}";
  return out;
}

// A failed call is also answered 200; the caller tells the two apart by the key "result" or
// "error".
void AnswerCall(Response& res, const Result<std::string>& result) {
  res.status = 200;
  res.SetHeader("Content-Type", "application/json");
  res.body = BridgeAnswer(result);
}

// The one place every answer of browser mode passes before it is written.
void Seal(Response& res) {
  if (!res.Header("Content-Security-Policy")) res.SetHeader("Content-Security-Policy", kOwnPolicy);
  res.SetHeader("X-Content-Type-Options", "nosniff");
  if (!res.Header("Cache-Control")) res.SetHeader("Cache-Control", "no-store");
  // Nothing served here is for other origins to embed.
  if (!res.Header("Cross-Origin-Resource-Policy")) {
    res.SetHeader("Cross-Origin-Resource-Policy", "same-origin");
  }
  // The first address carries the token in its query.
  res.SetHeader("Referrer-Policy", "no-referrer");
  if (!res.body.empty() && !res.Header("Content-Type")) {
    res.SetHeader("Content-Type", "application/octet-stream");
  }
}

}  // namespace

Result<BridgeCall> ParseBridgeCall(std::string_view body) {
  auto parsed = ParseJson(body);
  if (!parsed) {
    // Depth is the one parse failure worth naming: the rest is garbage.
    bool deep = parsed.error().message() == kJsonTooDeep;
    return Fail(std::string(deep ? kJsonTooDeep : kBadCall));
  }
  std::string method;
  JsonValue args;
  bool has_args = false;
  if (parsed->is_object()) {
    // The arguments are moved out, never copied: a copy recurses per level.
    for (auto& [key, value] : parsed->items()) {
      if (key == "method" && value.is_string()) {
        method = value.get<std::string>();
      } else if (key == "args") {
        args.swap(value);
        has_args = true;
      }
    }
  }
  if (method.empty() || !has_args) {
    return Fail(std::string(kBadCall));
  }
  return BridgeCall{.method = std::move(method), .args = std::move(args)};
}

HttpFrontend::HttpFrontend(Application app, Options options)
    : app_(std::move(app)), options_(std::move(options)) {
  unsigned char bytes[16];
  (void)RandomBytes(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    // High half first: the byte 0xa7 becomes "a7", so 16 bytes give 32 characters.
    token_ += kHex[b >> 4];
    token_ += kHex[b & 15];
  }
  server_ = std::make_unique<HttpServer>(
      options_.limits,
      HttpServer::Handlers{
          .admit = [this](const HttpRequest& req, Response& res) { return Admit(req, res); },
          .work = [this](const Context& ctx, const HttpRequest& req,
                         Response& res) { Work(ctx, req, res); },
          .recover =
              [](const HttpRequest& req, std::string_view what, Response& res) {
                // An exception in a bridge call still reaches the caller as a JSON error; for
                // other requests this handler leaves the answer alone.
                if (IsBridgeCall(req)) AnswerCall(res, Fail(std::string(what)));
              },
          .seal = Seal,
      });
}

// The server's handlers hold this object's address, so the server is stopped and destroyed while
// app_ and token_ still exist.
HttpFrontend::~HttpFrontend() {
  Stop();
  server_.reset();
}

void HttpFrontend::Stop() { server_->Stop(); }

// The blank line ends the event. data_json must be a single line, since a line break in it would
// end the data field early.
void HttpFrontend::Emit(std::string_view name, std::string data_json) {
  server_->Publish("event: " + std::string(name) + "\ndata: " + data_json + "\n\n");
}

HttpServer::Route HttpFrontend::Admit(const HttpRequest& req, Response& res) {
  const std::string page_origin = "http://127.0.0.1:" + std::to_string(port_);
  // A repeated Host or Origin is refused outright: which copy a check reads
  // and which one a browser or proxy meant need not be the same.
  const std::string* host = req.SingleHeader("Host");
  if (!host || *host != "127.0.0.1:" + std::to_string(port_)) {
    Refuse(res, "forbidden host");
    return HttpServer::Route::kAnswer;
  }
  const std::string* origin = req.SingleHeader("Origin");
  if ((!origin && req.Header("Origin")) || (FromAnotherOrigin(req) && !OpensThePage(req))) {
    Refuse(res, "forbidden origin");
    return HttpServer::Route::kAnswer;
  }
  std::string query_token = req.Param("token");
  bool by_query = !query_token.empty() && SameSecret(query_token, token_);
  if (!by_query && !SameSecret(CookieValue(req), token_)) {
    Refuse(res, "forbidden");
    return HttpServer::Route::kAnswer;
  }
  if (by_query) {
    res.SetHeader("Set-Cookie",
                  std::string(kCookie) + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
  }
  if (IsBridgeCall(req)) {
    if (!origin || *origin != page_origin) {
      Refuse(res, "forbidden origin");
      return HttpServer::Route::kAnswer;
    }
    return HttpServer::Route::kWork;
  }
  if (req.method == "GET" && req.path == "/bridge/events") {
    // The page's own EventSource sends no Origin (a same-origin GET); a
    // foreign page's does.
    if (origin && *origin != page_origin) {
      Refuse(res, "forbidden origin");
      return HttpServer::Route::kAnswer;
    }
    res.SetHeader("Content-Type", "text/event-stream");
    return HttpServer::Route::kStream;
  }
  return HttpServer::Route::kWork;
}

void HttpFrontend::Work(const Context& ctx, const HttpRequest& req, Response& res) {
  if (!IsBridgeCall(req)) {
    Request request{.method = req.method, .path = req.path, .query = req.query};
    app_.handle_request(ctx, request, res);
    return;
  }
  auto call = ParseBridgeCall(req.body);
  if (!call) {
    AnswerCall(res, Fail(call.error()));
    return;
  }
  AnswerCall(res, app_.call(ctx, call->method, call->args));
}

Status HttpFrontend::Run() {
  // A failed startup returns at once, without listening or calling shutdown. After a successful
  // one shutdown runs even when listening fails.
  if (app_.startup) {
    if (auto s = app_.startup(); !s) return s;
  }
  Status result = Ok();
  auto port = server_->Listen(options_.port);
  if (!port) {
    result = Fail("cannot listen on 127.0.0.1" +
                  (options_.port ? ":" + std::to_string(options_.port) : std::string()));
  } else if (!server_->stopping()) {
    port_ = *port;
    if (options_.announce) {
      options_.announce("Vellora is serving http://127.0.0.1:" + std::to_string(port_) +
                        "/?token=" + token_);
    }
    server_->Serve();
  }
  if (app_.shutdown) {
    // The first failure is kept: a shutdown error does not replace a listen error.
    if (auto s = app_.shutdown(); !s && result) result = s;
  }
  return result;
}

}  // namespace vellora::shell
