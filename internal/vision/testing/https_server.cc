/*
 * Serves scripted HTTPS answers on a loopback port from one background thread. The constructor
 * makes the certificate, saves it as PEM for clients, binds the port and starts the thread last;
 * Serve then takes connections one at a time, and Answer parses the request, logs it, calls the
 * handler and sends its bytes. The log is shared with the test under mu_. The handler runs on the
 * server thread, so state it shares with the test needs its own locking.
 */
#include "internal/vision/testing/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>

#include "internal/base/text.h"

namespace vellora::vision::testing {
namespace {

void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is both issuer and subject, because it signs itself.
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A self-signed certificate for 127.0.0.1 and localhost.
void MakeCertificate(EVP_PKEY** key_out, X509** cert_out) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago, which tolerates small clock differences, until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  AddExtension(cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  // Url uses the address, so the IP entry is what a client checks the host against.
  AddExtension(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  // Signing comes last because the signature covers every field set above.
  X509_sign(cert, key, EVP_sha256());
  *key_out = key;
  *cert_out = cert;
}

// SSL_write takes an int length, so data goes out in pieces of at most 1 MiB. On false, part of it
// may already have been sent.
bool WriteAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    int n = SSL_write(ssl, data.data(), int(std::min<size_t>(data.size(), 1 << 20)));
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace

// The name must be given in lower case, as Answer stores it. A missing header and an empty one
// look the same.
std::string Request::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// The length stated is that of the whole body, even if send_body_bytes later cuts it, so a client
// can notice the missing part. The head has no closing empty line; Answer adds it.
Response Plain(int status, std::string body, const std::vector<std::string>& headers,
               bool with_length) {
  Response r;
  r.head = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close";
  if (with_length) r.head += "\r\nContent-Length: " + std::to_string(body.size());
  for (const std::string& h : headers) r.head += "\r\n" + h;
  r.body = std::move(body);
  return r;
}

HttpsServer::HttpsServer(Handler handler) : handler_(std::move(handler)) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  MakeCertificate(&key, &cert);
  ca_file_ = dir_ / "server.pem";
  if (FILE* f = std::fopen(ca_file_.c_str(), "w")) {
    PEM_write_X509(f, cert);
    std::fclose(f);
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context holds its own references to both.
  X509_free(cert);
  EVP_PKEY_free(key);
  ctx_ = ctx;

  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back.
  addr.sin_port = 0;
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread(&HttpsServer::Serve, this);
}

HttpsServer::~HttpsServer() {
  // Set before the shutdown, so that the thread leaves its loop once it wakes. The join must
  // precede closing the listener and freeing the context, since the thread uses both.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string HttpsServer::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<Request> HttpsServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpsServer::Serve() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The timeout bounds how long an idle thread takes to notice stopping_.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Answer(fd);
    ::close(fd);
  }
}

void HttpsServer::Answer(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  // A client that refuses the certificate ends here, so it is neither logged nor shown to the
  // handler.
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) break;
    head.append(buffer, size_t(n));
  }
  Request request;
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  // The first and last spaces bound the path: in "GET /a HTTP/1.1" they are at 3 and 6, which
  // gives the two characters "/a".
  size_t a = first.find(' '), b = first.rfind(' ');
  if (a != std::string::npos && b > a) {
    request.method = first.substr(0, a);
    request.path = first.substr(a + 1, b - a - 1);
  }
  for (size_t at = line_end + 2; at < head.size();) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    std::string line = head.substr(at, end - at);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      // A repeated header keeps its last value.
      request.headers[LowerCase(line.substr(0, colon))] =
          std::string(TrimSpace(line.substr(colon + 1)));
    }
    at = end + 2;
  }
  {
    // Logged before the handler runs, so a client that has its answer can rely on the request
    // being in requests().
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }
  Response response = handler_(request);
  bool ok = WriteAll(ssl, response.head + "\r\n\r\n");
  std::string_view body(response.body);
  body = body.substr(0, std::min(body.size(), response.send_body_bytes));
  while (ok && !body.empty() && !stopping_) {
    if (response.delay_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(response.delay_ms));
    }
    // A body of 200000 bytes goes out as three pieces of 65536 and one of 3392, each after its own
    // delay.
    size_t n = std::min<size_t>(body.size(), 65536);
    ok = WriteAll(ssl, body.substr(0, n));
    body.remove_prefix(n);
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
}

}  // namespace vellora::vision::testing
