#pragma once

// A loopback HTTPS server for tests, with a certificate made at start. Each
// connection carries one request; the handler decides the raw bytes of the
// answer, so tests can send wrong headers, stop early or send too much.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/test_dir.h"

namespace vellora::vision::testing {

struct Request {
  std::string method, path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string Header(const std::string& name) const;
};

// What the server writes back: `head` (status line and headers, without the
// empty line) and `body`. `send_body_bytes` cuts the body short; `close_early`
// closes the connection after that many body bytes. `delay_ms` waits before
// each 64 KiB piece of the body.
struct Response {
  std::string head;
  std::string body;
  size_t send_body_bytes = std::string::npos;
  int delay_ms = 0;
};

// "HTTP/1.1 <status> X" with Content-Length and the extra header lines.
Response Plain(int status, std::string body, const std::vector<std::string>& headers = {},
               bool with_length = true);

class HttpsServer {
 public:
  using Handler = std::function<Response(const Request&)>;
  explicit HttpsServer(Handler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  // The PEM file of the server's certificate, for the client's trust setting.
  const std::string& ca_file() const { return ca_file_; }
  std::vector<Request> requests() const;

 private:
  void Serve();
  void Answer(int fd);

  Handler handler_;
  TestDir dir_;
  std::string ca_file_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
};

}  // namespace vellora::vision::testing
