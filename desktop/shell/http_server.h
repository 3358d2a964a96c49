#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/shell/dispatch.h"
#include "desktop/shell/http_request.h"
#include "desktop/shell/shell.h"
#include "internal/base/files.h"

namespace vellora::shell {

// HttpServer is the small HTTP/1.1 server of browser mode, on 127.0.0.1.
// One thread (the one calling Serve) owns every socket and reads and writes
// them without blocking, so a client that is slow to send or to read holds
// a connection slot, never a thread, and every stage of a request has an
// overall time limit rather than one per read. Only requests whose headers
// are complete and that the admit handler accepts run on threads of their
// own (a Dispatcher); event streams stay on the server's thread.
//
// Every answer, the server's own errors included, passes through the seal
// handler just before it is written.
//
// Listen, then Serve on one thread; Stop and Publish from any thread.
class HttpServer {
 public:
  struct Limits {
    // Open connections; at the limit a new one evicts the connection that
    // has waited longest for its request, if any does.
    size_t connections = 512;
    // Open event streams; a new one beyond it ends the oldest.
    size_t streams = 128;
    size_t request_line = 8 * 1024;   // longer: 414
    size_t header_bytes = 32 * 1024;  // request line and headers; more: 431
    size_t header_count = 100;        // more: 431
    // The largest body; a larger one is answered 413 without being read.
    // Bridge calls carry arguments such as paths and texts, far below this.
    size_t body_bytes = 8 << 20;
    // Undelivered event data per stream; a stream that falls further
    // behind is closed (the page's EventSource reconnects).
    size_t stream_backlog = 1 << 20;
    // From the first byte of a request to its last header line: 408 after.
    std::chrono::milliseconds header_time{10'000};
    // From the end of the headers to the last byte of the body: 408 after.
    std::chrono::milliseconds body_time{60'000};
    // A connection that waits for a request sending nothing is closed after.
    std::chrono::milliseconds idle_time{30'000};
    // An answer or stream that the client does not read on is dropped after.
    std::chrono::milliseconds write_stall{30'000};
    // How often an idle event stream gets a comment line.
    std::chrono::milliseconds stream_keep_alive{10'000};
  };

  // What becomes of a request whose headers are complete.
  enum class Route {
    kAnswer,  // the response admit filled is the answer; the body is not read
    kWork,    // read the body, then run work on a thread of its own
    kStream,  // the response holds the stream's headers; Publish feeds it
  };

  struct Handlers {
    // On the server's thread, before the body is read: must not block.
    std::function<Route(const HttpRequest&, Response&)> admit;
    // On a thread of its own, with the response admit began. ctx ends when
    // the client closes the connection or the server stops.
    std::function<void(const Context&, const HttpRequest&, Response&)> work;
    // The answer when work throws; what describes the failure.
    std::function<void(const HttpRequest&, std::string_view what, Response&)> recover;
    // Applied to every answer and stream head just before it is written.
    std::function<void(Response&)> seal;
  };

  HttpServer(Limits limits, Handlers handlers);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1:port (0: any free port) and returns the port.
  Result<int> Listen(int port);
  // Serves until Stop; then cancels the work in flight, waits for it and
  // closes every connection.
  void Serve();
  // Makes Serve return (also when called before Serve starts).
  void Stop();
  bool stopping();
  // Sends data to every open event stream.
  void Publish(std::string data);

  struct Connection;

 private:
  struct Finished {
    uint64_t connection;
    Response response;
  };
  void Wake();

  Limits limits_;
  Handlers handlers_;
  UniqueFd listener_;
  UniqueFd wake_;  // eventfd: completions, publications or a stop are waiting
  Dispatcher workers_;

  std::mutex mu_;  // guards the three below
  bool stop_ = false;
  std::vector<Finished> finished_;
  std::vector<std::string> published_;

  friend class ServerLoop;
};

}  // namespace vellora::shell
