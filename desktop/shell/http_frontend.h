#pragma once

#include <memory>
#include <string>

#include "desktop/shell/http_server.h"
#include "desktop/shell/shell.h"
#include "internal/base/json_value.h"

namespace vellora::shell {

// The body of a bridge call: {"method": NAME, "args": [...]}.
struct BridgeCall {
  std::string method;
  JsonValue args;
};
// Reads a bridge call's body; fails with the message the page is answered.
Result<BridgeCall> ParseBridgeCall(std::string_view body);

// HttpFrontend serves the page and the bridge over HTTP on 127.0.0.1 for a
// browser tab (browser mode). Every request needs the launch's token, as
// the query parameter "token" or the HttpOnly cookie set by the first
// request. Refused with 403, before their body is read: requests for
// another Host, requests with a repeated Host or Origin, bridge calls
// without the page's Origin, event streams with another Origin, and
// requests a browser made for a page of another origin (Sec-Fetch-Site
// other than "same-origin" or "none"), except for opening the page itself
// in a tab.
//
// The bridge: POST /bridge/call with {"method": NAME, "args": [...]} answers
// 200 with {"result": VALUE} or {"error": "message"}; closing the connection
// cancels the call. GET /bridge/events streams the events as Server-Sent
// Events. Every other request goes to the application's request handler.
// Every answer carries a Content-Security-Policy (the handler's, or
// "default-src 'none'" for the server's own), nosniff and, unless the
// handler chose otherwise, no-store and Cross-Origin-Resource-Policy
// same-origin. The limits of HttpServer::Limits hold;
// a body over 8 MiB is answered 413.
//
// Emit may be called from any thread; Run and Stop from any thread, Run once.
class HttpFrontend : public Frontend {
 public:
  struct Options {
    int port = 0;  // 0: any free port
    // Where the "Vellora is serving ..." line goes.
    std::function<void(const std::string& line)> announce;
    HttpServer::Limits limits = {};
  };
  HttpFrontend(Application app, Options options);
  ~HttpFrontend() override;

  // Calls the startup hook, starts serving, announces the address and
  // blocks until Stop; then calls the shutdown hook.
  Status Run() override;
  void Stop();
  void Emit(std::string_view name, std::string data_json) override;

  // Valid once Run has announced the address.
  int port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  HttpServer::Route Admit(const HttpRequest& req, Response& res);
  void Work(const Context& ctx, const HttpRequest& req, Response& res);

  Application app_;
  Options options_;
  std::string token_;
  int port_ = 0;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace vellora::shell
