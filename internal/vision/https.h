#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"

namespace vellora::vision {

// The status and headers of an HTTP response; header names in lower case.
struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;
  const std::string* Header(std::string_view name) const;
};

// Parts of an absolute URL, as the download rules need them.
struct UrlParts {
  std::string scheme, user, host, path, fragment;
  int port = 0;  // the explicit or the scheme's default port
};
// Parses an absolute URL; fails on anything else.
Result<UrlParts> ParseUrl(const std::string& url);

// HttpsClient fetches over HTTPS with libcurl. Every request follows at most
// 4 redirects, each checked before it is taken: https, no user information,
// exactly the original host and port; otherwise "unexpected download
// redirect". Cancellation interrupts a transfer at once. A client may be
// used from several threads; each Get is independent.
class HttpsClient {
 public:
  struct Options {
    // The overall limit of one request, redirects included; zero for none.
    std::chrono::milliseconds timeout{0};
    // Certificates to trust besides the system's (for tests: the loopback
    // server's own certificate). Verification is never switched off.
    std::string ca_file;
  };

  HttpsClient() = default;
  explicit HttpsClient(Options options) : options_(std::move(options)) {}

  // Called once with the final response, before any of its body.
  using OnResponse = std::function<Status(const HttpResponse&)>;
  // Called with each piece of the final response's body.
  using OnData = std::function<Status(std::string_view)>;

  // GET with the extra request headers ("Name: value"). The first failure of
  // a callback ends the transfer and is returned.
  Status Get(const Context& ctx, const std::string& url, const std::vector<std::string>& headers,
             const OnResponse& on_response, const OnData& on_data) const;

  const Options& options() const { return options_; }

 private:
  Options options_;
};

// The settings every model download uses: 90 minutes, plus the extra
// certificates named by VELLORA_TEST_CA_FILE (set only by tests).
HttpsClient::Options DownloadClientOptions();

}  // namespace vellora::vision
