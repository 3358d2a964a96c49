/*
 * Performs a GET over HTTPS and follows redirects by hand, so that each target is checked against
 * the first URL before a request goes to it. Every hop gets new curl handles and an Exchange,
 * which the header and body callbacks share. Exchange::Start decides once per hop, at the first
 * body bytes or after the transfer, whether the response is a redirect or final, and only a final
 * one reaches the caller's callbacks. Those run on the thread that called Get, inside a loop that
 * cancellation can wake.
 */
#include "internal/vision/https.h"

#include <curl/curl.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "internal/base/text.h"

namespace vellora::vision {
namespace {

constexpr int kMaxRedirects = 4;
constexpr char kBadRedirect[] = "unexpected download redirect";

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // TLS writes to a peer that has gone away would raise SIGPIPE and end
    // the program; with CURLOPT_NOSIGNAL libcurl leaves that to us.
    std::signal(SIGPIPE, SIG_IGN);
  });
}

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Gives an empty string for a part that is absent as well as for an error. The text is allocated
// by libcurl, so it is copied and then released with curl_free.
std::string Part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || !value) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

// State of one exchange (one hop).
struct Exchange {
  const HttpsClient::OnResponse* on_response = nullptr;
  const HttpsClient::OnData* on_data = nullptr;
  HttpResponse response;
  bool started = false;  // the final response was handed to on_response
  bool redirect = false;
  // The first error from a caller's callback; Get returns it in preference to curl's own code.
  Status failure = Ok();

  // True means the body is wanted. False means a redirect or a failed callback, and callers read
  // redirect to tell which. A 302 with a Location is a redirect; a 304 without one is final.
  bool Start() {
    if (started || redirect) return !redirect;
    long s = response.status;
    if (s >= 300 && s < 400 && response.Header("location")) {
      redirect = true;
      return false;
    }
    started = true;
    failure = (*on_response)(response);
    return bool(failure);
  }
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  // A status line begins a new response, so headers of an interim one, such as 100 Continue, are
  // dropped. In "HTTP/1.1 200 OK" the number is read from after the first space up to the next.
  if (line.starts_with("HTTP/")) {
    ex->response.headers.clear();
    size_t space = line.find(' ');
    ex->response.status = space == std::string_view::npos ? 0 : std::atol(line.data() + space + 1);
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    // Lower case lets lookups ignore how the server spelled the name. Only the first colon splits,
    // so a URL in the value stays whole, and a repeated header keeps its last value.
    std::string name = LowerCase(TrimSpace(line.substr(0, colon)));
    ex->response.headers[name] = std::string(TrimSpace(line.substr(colon + 1)));
  }
  return size * count;
}

// Returning fewer bytes than were given makes libcurl abort the transfer; the reason is then in
// failure.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (!ex->started) {
    if (ex->redirect) return n;  // a redirect's body is dropped
    if (!ex->Start()) return ex->redirect ? n : 0;
  }
  if (!ex->failure) return 0;
  ex->failure = (*ex->on_data)(std::string_view(data, n));
  return ex->failure ? n : 0;
}

}  // namespace

const std::string* HttpResponse::Header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? nullptr : &it->second;
}

// Schemes unknown to libcurl still parse, leaving their refusal to the caller.
Result<UrlParts> ParseUrl(const std::string& url) {
  UrlHandle u(curl_url(), &curl_url_cleanup);
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return Fail("invalid URL");
  }
  UrlParts parts;
  parts.scheme = LowerCase(Part(u.get(), CURLUPART_SCHEME));
  parts.user = Part(u.get(), CURLUPART_USER) + Part(u.get(), CURLUPART_PASSWORD);
  parts.host = LowerCase(Part(u.get(), CURLUPART_HOST));
  parts.path = Part(u.get(), CURLUPART_PATH);
  parts.fragment = Part(u.get(), CURLUPART_FRAGMENT);
  std::string port = Part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  parts.port = port.empty() ? 0 : std::atoi(port.c_str());
  return parts;
}

Status HttpsClient::Get(const Context& parent, const std::string& url,
                        const std::vector<std::string>& headers, const OnResponse& on_response,
                        const OnData& on_data) const {
  GlobalInit();
  // Made once, before the loop, so that all hops draw on the same time limit.
  CancelScope scope = options_.timeout.count() > 0
                          ? CancelScope::WithTimeout(parent, options_.timeout)
                          : CancelScope(parent);
  const Context& ctx = scope.context();
  auto origin = ParseUrl(url);
  if (!origin) return Fail(origin.error());

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(nullptr,
                                                                          &curl_slist_free_all);
  for (const std::string& h : headers) {
    header_list.reset(curl_slist_append(header_list.release(), h.c_str()));
  }

  std::string current = url;
  for (int hop = 0;; ++hop) {
    if (auto s = ctx.Err(); !s) return s;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                                &curl_multi_cleanup);
    if (!easy || !multi) return Fail("cannot start the HTTPS client");
    Exchange ex;
    ex.on_response = &on_response;
    ex.on_data = &on_data;
    char error[CURL_ERROR_SIZE] = {0};
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, current.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects must come back to the loop below, where the target is checked.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 60L);
    if (!options_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_multi_add_handle(multi.get(), e);

    CURLcode code = CURLE_OK;
    {
      // The hook uses the multi handle, so this block ends it before that handle is cleaned up.
      CURLM* m = multi.get();
      CancelHook wake = ctx.OnCancel([m] { curl_multi_wakeup(m); });
      int running = 1;
      while (true) {
        if (curl_multi_perform(m, &running) != CURLM_OK) break;
        if (running == 0 || ctx.Done()) break;
        // Waits at most a second; curl_multi_wakeup, which other threads may call, ends the wait
        // early.
        curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) code = msg->data.result;
      }
      // An unfinished transfer leaves no completion message, so code would otherwise still say
      // CURLE_OK.
      if (running != 0) code = CURLE_ABORTED_BY_CALLBACK;
    }
    curl_multi_remove_handle(multi.get(), e);

    // Cancellation and callback errors also make the transfer fail, so they are reported before
    // curl's code is looked at.
    if (auto s = ctx.Err(); !s) return s;
    if (!ex.failure) return ex.failure;
    // A body that ends before its stated length.
    if (code == CURLE_PARTIAL_FILE) return Fail("unexpected EOF");
    if (code != CURLE_OK && code != CURLE_WRITE_ERROR) {
      return Fail(error[0] ? std::string(error) : std::string(curl_easy_strerror(code)));
    }
    if (!ex.redirect) {
      // A response without a body still reaches on_response.
      if (!ex.started && !ex.Start()) {
        if (!ex.failure) return ex.failure;
      }
      if (!ex.redirect) return Ok();
    }
    // Hops count from 0: a redirect at hop 3 is followed as the fourth, and one at hop 4 fails.
    if (hop == kMaxRedirects) return Fail(kBadRedirect);
    // Resolve the location against the current URL, then check it.
    UrlHandle next(curl_url(), &curl_url_cleanup);
    curl_url_set(next.get(), CURLUPART_URL, current.c_str(), 0);
    if (curl_url_set(next.get(), CURLUPART_URL, ex.response.Header("location")->c_str(),
                     CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
      return Fail(kBadRedirect);
    }
    std::string resolved = Part(next.get(), CURLUPART_URL);
    auto target = ParseUrl(resolved);
    if (!target || target->scheme != "https" || !target->user.empty() ||
        target->host != origin->host || target->port != origin->port) {
      return Fail(kBadRedirect);
    }
    current = resolved;
  }
}

HttpsClient::Options DownloadClientOptions() {
  HttpsClient::Options options;
  options.timeout = std::chrono::minutes(90);
  // An empty variable counts as unset.
  if (const char* ca = std::getenv("VELLORA_TEST_CA_FILE"); ca && *ca) options.ca_file = ca;
  return options;
}

}  // namespace vellora::vision
