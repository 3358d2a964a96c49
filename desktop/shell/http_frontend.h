#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/shell/shell.h"

namespace httplib {
class Server;
}

namespace vellora::shell {

// HttpFrontend serves the page and the bridge over HTTP on 127.0.0.1 for a
// browser tab (browser mode). Every request needs the launch's token, as
// the query parameter "token" or the HttpOnly cookie set by the first
// request; requests for another Host and bridge calls from another Origin
// are refused with 403.
//
// The bridge: POST /bridge/call with {"method": NAME, "args": [...]} answers
// 200 with {"result": VALUE} or {"error": "message"}; aborting the request
// cancels the call. GET /bridge/events streams the events as Server-Sent
// Events. Emit may be called from any thread; Run and Stop from any thread,
// Run once.
class HttpFrontend : public Frontend {
 public:
  struct Options {
    int port = 0;  // 0: any free port
    // Where the "Vellora is serving ..." line goes.
    std::function<void(const std::string& line)> announce;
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
  struct Subscriber;
  void Install();

  Application app_;
  Options options_;
  std::string token_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::atomic<bool> listening_{false};

  std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
};

}  // namespace vellora::shell
