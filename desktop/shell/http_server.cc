/*
 * Serves HTTP/1.1 on the loopback interface from one thread that polls its sockets, while admitted
 * requests run on workers. Bytes read from a connection drive its state: the head is parsed and
 * put to the admit handler, which answers directly, opens an event stream or sends the request on
 * to a worker once its body is complete. Workers and publishers do not touch connections; they
 * queue results under mu_ and wake the loop through an eventfd. Listen has to succeed before
 * Serve, which runs until Stop.
 */
#include "desktop/shell/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

namespace vellora::shell {
namespace {

using Clock = std::chrono::steady_clock;

// At most this much is read from one connection per turn of the loop, so
// one fast sender cannot starve the others.
constexpr size_t kReadPerTurn = 256 * 1024;
// A connection answered early (a refused or oversized request) is read and
// discarded for a moment before it closes: closing with unread data would
// reset it, and the client could lose the answer.
constexpr auto kDrainTime = std::chrono::seconds(2);
// 16 MiB. Together with kDrainTime this bounds what a client can make the server read after its
// answer.
constexpr size_t kDrainBytes = 16 << 20;
// Requests running at once; beyond that the server answers 503.
constexpr size_t kWorkLimit = 256;
// How long the listener is left out of the poll after accept ran out of descriptors or memory.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

HeadLimits HeadLimitsOf(const HttpServer::Limits& limits) {
  return {.request_line = limits.request_line,
          .header_bytes = limits.header_bytes,
          .header_count = limits.header_count};
}

// A status missing from the list still gets a phrase, "Status", so the status line keeps its three
// parts.
std::string_view Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

// The server's own answer to a request it will not pass on.
Response OwnAnswer(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  // The body repeats the status for a reader who sees just the page, as in "413 request body too
  // large".
  r.body = std::to_string(status) + " " + std::string(text);
  return r;
}

// Header values never carry a line break onto the wire.
void AppendHeaderText(std::string& out, std::string_view text) {
  // Dropping both characters keeps a value from starting a header line of its own: "a\r\nX: b"
  // goes out as "aX: b".
  for (char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
}

// Whole answers state their length up front; event streams have no known length and go out in
// chunks.
enum class Framing { kLength, kChunked };

std::string Serialize(const Response& r, bool head_only, bool close, Framing framing) {
  std::string out =
      "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(Reason(r.status)) + "\r\n";
  for (const auto& [name, value] : r.headers) {
    // Framing and connection headers set by a handler are dropped, because the ones written below
    // must agree with how the bytes are really sent. Two differing lengths would leave the client
    // unsure where the answer ends.
    if (SameHeaderName(name, "Content-Length") || SameHeaderName(name, "Transfer-Encoding") ||
        SameHeaderName(name, "Connection")) {
      continue;
    }
    AppendHeaderText(out, name);
    out += ": ";
    AppendHeaderText(out, value);
    out += "\r\n";
  }
  if (framing == Framing::kChunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else {
    // Also written for a HEAD request, where it tells the size of the body that is left out.
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head_only && framing == Framing::kLength) out += r.body;
  return out;
}

// Writes one chunk: the size in hex, a line end, the data, a line end. The digits are taken from
// the lowest up and inserted at the front, so 300 bytes give c, then 2c, then 12c. For empty data
// the loop still runs once and writes "0", which in chunked framing marks the end of the body.
void AppendChunk(std::string& out, std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string size;
  for (size_t n = data.size(); n > 0 || size.empty(); n >>= 4)
    size.insert(size.begin(), kHex[n & 15]);
  out += size;
  out += "\r\n";
  out += data;
  out += "\r\n";
}

}  // namespace

// One client and the stage its current request has reached. Owned by conns_ and destroyed by
// Close, so a reference to it is dead after any call that may close it, such as Answer, Flush or
// Advance.
struct HttpServer::Connection {
  enum class State {
    kRequest,    // waiting for the request line and headers
    kBody,       // reading the body of an admitted request
    kWorking,    // the request runs on a worker; only a hang-up is watched
    kWriting,    // writing the answer
    kDraining,   // answered early: discarding what the client still sends
    kStreaming,  // an event stream
  };
  // Stands for the connection wherever a pointer could outlive it, as in a worker's result. Unlike
  // a descriptor number, it is not handed out again.
  uint64_t id = 0;
  UniqueFd fd;
  State state = State::kRequest;
  // Bytes received but not yet consumed; after a request is taken out, the start of the next one
  // may remain.
  std::string in;
  std::string out;
  // How much of out the socket has taken; out.size() - sent is what still waits.
  size_t sent = 0;
  bool close_after = false;
  bool head_only = false;       // a HEAD request: the answer has no body
  bool head_started = false;    // a byte of the current request has arrived
  Clock::time_point since;      // waiting for the current request since
  Clock::time_point deadline;   // of the current stage
  Clock::time_point last_sent;  // streams: for the keep-alive comments
  size_t drained = 0;
  // Both are held here while the body is read; StartWork then moves them to the worker.
  std::unique_ptr<HttpRequest> request;
  std::unique_ptr<Response> response;
  // Kept after the request has gone to the worker, because Finish needs keep_alive.
  RequestFraming head;
  // Shared with the worker, so the scope outlives a connection that closes during the call.
  std::shared_ptr<CancelScope> scope;
};

// The loop of Serve: owns the connections; only its thread touches them.
class ServerLoop {
 public:
  using Connection = HttpServer::Connection;
  using State = Connection::State;
  explicit ServerLoop(HttpServer& server) : s_(server), limits_(server.limits_) {}
  // Cancels the work still running; the server waits for it.
  ~ServerLoop() {
    for (auto& [id, c] : conns_) {
      if (c->state == State::kWorking) c->scope->Cancel();
    }
  }

  void Run();

 private:
  void Accept();
  void Close(uint64_t id);
  void OnReadable(Connection& c);
  void Advance(Connection& c);
  void Admit(Connection& c, size_t head_size);
  void StartWork(Connection& c);
  void Answer(Connection& c, Response response, bool close);
  void Flush(Connection& c);
  void Drain(Connection& c);
  void Publish(const std::string& data);
  void Expire(Connection& c, Clock::time_point now);
  void Finish(uint64_t id, Response response);
  Clock::time_point Deadline(const Connection& c) const;

  HttpServer& s_;
  const HttpServer::Limits& limits_;
  // Held by pointer, so a Connection keeps its address when the map grows.
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> conns_;
  uint64_t next_id_ = 1;
  // Connections in kWorking: StartWork adds one, and either Finish or Close takes it off again.
  size_t working_ = 0;
  Clock::time_point accept_paused_until_;
};

// The one place that removes a connection. A running call is cancelled and uncounted here; when
// its result arrives later, Finish finds no entry and leaves working_ alone. An unknown id is
// ignored.
void ServerLoop::Close(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Connection& c = *it->second;
  if (c.state == State::kWorking) {
    c.scope->Cancel();
    --working_;
  }
  conns_.erase(it);
}

void ServerLoop::Accept() {
  // Takes connections until accept fails, normally because the queue is empty.
  for (;;) {
    UniqueFd fd(::accept4(s_.listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) {
      // Out of descriptors: the waiting connection stays queued, so the
      // listener would poll ready at once; look again in a moment.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        accept_paused_until_ = Clock::now() + kAcceptPause;
      }
      return;
    }
    if (conns_.size() >= limits_.connections) {
      // Full: make room by dropping the connection that has waited longest
      // for its request; a well-behaved client sends one at once.
      Connection* oldest = nullptr;
      for (auto& [id, c] : conns_) {
        if (c->state == State::kRequest && (!oldest || c->since < oldest->since)) oldest = c.get();
      }
      if (!oldest) continue;  // fd closes: every slot is doing real work
      Close(oldest->id);
    }
    // Sends small writes such as single events at once instead of holding them back to be merged.
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Connection>();
    c->id = next_id_++;
    c->fd = std::move(fd);
    c->since = Clock::now();
    // The idle limit holds until the first byte arrives; OnReadable then switches to header_time.
    c->deadline = c->since + limits_.idle_time;
    conns_.emplace(c->id, std::move(c));
  }
}

// Reads until the socket is empty, the turn's share is used up or the stage has enough. End of
// input counts as a hang-up and closes the connection. The connection may be gone when this
// returns.
void ServerLoop::OnReadable(Connection& c) {
  char buffer[16 * 1024];
  size_t total = 0;
  while (total < kReadPerTurn) {
    ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      Close(c.id);
      return;
    }
    total += size_t(n);
    if (c.state == State::kDraining) {
      // Discarded bytes are counted but not stored, so draining costs no memory however much
      // arrives.
      c.drained += size_t(n);
      if (c.drained > kDrainBytes) {
        Close(c.id);
        return;
      }
      continue;
    }
    if (c.state == State::kRequest && !c.head_started) {
      // Once per request, however it trickles in (empty lines included).
      c.head_started = true;
      c.deadline = Clock::now() + limits_.header_time;
    }
    c.in.append(buffer, size_t(n));
    // Stop reading once the stage has what it needs; the rest waits.
    if (c.state == State::kRequest && c.in.size() > limits_.header_bytes) break;
    if (c.state == State::kBody && c.in.size() >= c.head.content_length) break;
  }
  if (c.state != State::kDraining) Advance(c);
}

// Takes the connection as far as the buffered bytes allow. Besides OnReadable, Admit calls it for
// a body that came along with the head, and Flush for the next request once an answer is out.
void ServerLoop::Advance(Connection& c) {
  if (c.state == State::kRequest) {
    // Empty lines before a request are allowed and ignored.
    size_t skip = 0;
    while (skip < c.in.size() && (c.in[skip] == '\r' || c.in[skip] == '\n')) ++skip;
    // Must come before the search for the end of the head, which would otherwise take leading
    // empty lines for a complete, empty request.
    if (skip > 0) c.in.erase(0, skip);
    if (c.in.empty()) return;
    size_t end = RequestHeadEnd(c.in);
    if (int refusal = HeadSizeRefusal(c.in, end, HeadLimitsOf(limits_)); refusal != 0) {
      // Closing is required here: where the refused request ends is unknown, so what follows it
      // cannot be read as the next one.
      Answer(c, OwnAnswer(refusal, RefusalText(refusal)), true);
      return;
    }
    if (end == std::string::npos) return;
    Admit(c, end);
    return;
  }
  if (c.state == State::kBody && c.in.size() >= c.head.content_length) {
    // Takes exactly the declared length. With a Content-Length of 10 and 14 bytes buffered, 4 stay
    // behind as the start of the next request. A length of 0 is met at once, so a request without
    // a body goes straight to work.
    c.request->body = c.in.substr(0, c.head.content_length);
    c.in.erase(0, c.head.content_length);
    StartWork(c);
  }
}

// Decides what becomes of a complete head. The admit handler sees the request before its body is
// read; requests it answers or turns into streams leave in the switch, and the rest must pass the
// size and load checks before they wait for their body.
void ServerLoop::Admit(Connection& c, size_t head_size) {
  auto request = std::make_unique<HttpRequest>();
  RequestFraming head;
  int status = ParseRequestHead(std::string_view(c.in).substr(0, head_size), HeadLimitsOf(limits_),
                                *request, head);
  // The parser was given a view into this buffer, so the head may be erased only after parsing.
  c.in.erase(0, head_size);
  if (status != 0) {
    Answer(c, OwnAnswer(status, RefusalText(status)), true);
    return;
  }
  c.head = head;
  auto response = std::make_unique<Response>();
  HttpServer::Route route = s_.handlers_.admit(*request, *response);
  // Set before any of the answers below, so that they too leave out the body for HEAD.
  c.head_only = request->method == "HEAD";
  bool unread_body = head.content_length > 0;
  switch (route) {
    case HttpServer::Route::kAnswer: {
      // A refused client gets no second try on the same connection.
      bool close = !head.keep_alive || unread_body || response->status >= 400;
      Answer(c, std::move(*response), close);
      return;
    }
    case HttpServer::Route::kStream: {
      // At the limit the stream open longest makes way for the new one. This connection is not
      // streaming yet, so it cannot pick itself.
      size_t streams = 0;
      Connection* oldest = nullptr;
      for (auto& [id, other] : conns_) {
        if (other->state != State::kStreaming) continue;
        ++streams;
        if (!oldest || other->since < oldest->since) oldest = other.get();
      }
      if (streams >= limits_.streams && oldest) Close(oldest->id);
      // Streams do not pass through Answer, so their headers are sealed here.
      if (s_.handlers_.seal) s_.handlers_.seal(*response);
      c.out = Serialize(*response, false, true, Framing::kChunked);
      c.sent = 0;
      // A stream takes no further requests; whatever else the client sent is dropped.
      c.in.clear();
      c.state = State::kStreaming;
      c.since = c.last_sent = Clock::now();
      c.deadline = c.since + limits_.write_stall;
      Flush(c);
      return;
    }
    case HttpServer::Route::kWork: break;
  }
  // Judged by the declared length, so an oversized body is refused before it is buffered.
  if (head.content_length > limits_.body_bytes) {
    Answer(c, OwnAnswer(413, "request body too large"), true);
    return;
  }
  if (working_ >= kWorkLimit) {
    Answer(c, OwnAnswer(503, "too many requests at once"), true);
    return;
  }
  c.request = std::move(request);
  c.response = std::move(response);
  c.state = State::kBody;
  c.deadline = Clock::now() + limits_.body_time;
  // Skipped when the whole body is already here. The interim answer bypasses c.out, which is empty
  // at this point, so it cannot land in the middle of another answer.
  if (head.expect_continue && c.in.size() < head.content_length) {
    // Best effort: a client that does not get it sends the body anyway.
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    (void)!::send(c.fd.get(), kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  Advance(c);
}

// Hands the request to a worker. The callables capture the server, the id and shared pointers, but
// not the loop or the connection, since both may be gone before the call ends.
void ServerLoop::StartWork(Connection& c) {
  c.state = State::kWorking;
  ++working_;
  c.scope = std::make_shared<CancelScope>();
  std::shared_ptr<HttpRequest> request(std::move(c.request));
  std::shared_ptr<Response> response(std::move(c.response));
  HttpServer& server = s_;
  uint64_t id = c.id;
  auto scope = c.scope;
  server.workers_.Run(
      [&server, id, scope, request, response] {
        server.handlers_.work(scope->context(), *request, *response);
        std::lock_guard lock(server.mu_);
        // Queued before the wake-up, so the loop finds the result when it looks.
        server.finished_.push_back({id, std::move(*response)});
        server.Wake();
      },
      [&server, id, request](std::string_view what) {
        // A failed call still has to produce a result, or its connection would stay in kWorking
        // until the client leaves.
        Response answer = OwnAnswer(500, "internal server error");
        if (server.handlers_.recover) server.handlers_.recover(*request, what, answer);
        std::lock_guard lock(server.mu_);
        server.finished_.push_back({id, std::move(answer)});
        server.Wake();
      });
}

// Runs on the loop's thread for a result that a worker queued.
void ServerLoop::Finish(uint64_t id, Response response) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;  // the client left; the answer goes nowhere
  Connection& c = *it->second;
  --working_;
  c.scope.reset();
  Answer(c, std::move(response), !c.head.keep_alive);
}

// Seals and serializes the answer, then tries to send it right away. If it all fits into the
// socket, the connection may already be draining, closed or on its next request when this returns.
void ServerLoop::Answer(Connection& c, Response response, bool close) {
  if (s_.handlers_.seal) s_.handlers_.seal(response);
  c.request.reset();
  c.response.reset();
  c.out = Serialize(response, c.head_only, close, Framing::kLength);
  // Cleared once used; otherwise a refusal of the next request on this connection would lose its
  // body.
  c.head_only = false;
  c.sent = 0;
  c.close_after = close;
  c.state = State::kWriting;
  c.deadline = Clock::now() + limits_.write_stall;
  Flush(c);
}

// Sends what the socket will take and returns when it is full; the loop calls again on POLLOUT.
// Once everything is out, a stream stays as it is, while a finished answer leads to draining or to
// the next request.
void ServerLoop::Flush(Connection& c) {
  while (c.sent < c.out.size()) {
    ssize_t n = ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A stream that never quite catches up must not keep what it has read.
      if (c.sent > 64 * 1024) {
        c.out.erase(0, c.sent);
        c.sent = 0;
      }
      return;
    }
    if (n <= 0) {
      Close(c.id);
      return;
    }
    c.sent += size_t(n);
    // Renewed with each bit of progress, so the limit is on standing still, not on the length of
    // the whole transfer.
    c.deadline = Clock::now() + limits_.write_stall;
    c.last_sent = Clock::now();
  }
  c.out.clear();
  c.sent = 0;
  if (c.state == State::kStreaming) return;
  if (c.state != State::kWriting) return;
  if (c.close_after) {
    Drain(c);
    return;
  }
  c.state = State::kRequest;
  c.since = Clock::now();
  // Bytes left over already belong to the next request, so it starts under header_time instead of
  // the idle limit.
  c.head_started = !c.in.empty();
  c.deadline = c.since + (c.head_started ? limits_.header_time : limits_.idle_time);
  // A pipelined request may be waiting already.
  Advance(c);
}

// Shuts down the sending side alone: the client sees the end of the answer while the server can
// still read. OnReadable discards input until the client closes, kDrainBytes is exceeded or the
// deadline passes.
void ServerLoop::Drain(Connection& c) {
  ::shutdown(c.fd.get(), SHUT_WR);
  c.state = State::kDraining;
  c.in.clear();
  c.deadline = Clock::now() + kDrainTime;
}

void ServerLoop::Publish(const std::string& data) {
  // The ids are collected first because Close and Flush may erase from conns_, which must not
  // happen while it is being walked.
  std::vector<uint64_t> streams;
  for (auto& [id, c] : conns_) {
    if (c->state == State::kStreaming) streams.push_back(id);
  }
  for (uint64_t id : streams) {
    Connection& c = *conns_.at(id);
    // A client too slow for the events is dropped rather than buffered without bound. With a
    // backlog limit of 1000 and 900 bytes unsent, an event of 200 bytes closes the stream.
    if (c.out.size() - c.sent + data.size() > limits_.stream_backlog) {
      Close(id);
      continue;
    }
    // The stall clock starts only when nothing was pending. Restarting it for each event would let
    // a stuck client live on for as long as events keep coming.
    if (c.sent == c.out.size()) c.deadline = Clock::now() + limits_.write_stall;
    AppendChunk(c.out, data);
    Flush(c);
  }
}

// A working request has no time limit here. For a stream that has caught up, the time returned is
// when the next keep-alive is due, not when it fails.
Clock::time_point ServerLoop::Deadline(const Connection& c) const {
  if (c.state == State::kWorking) return Clock::time_point::max();
  if (c.state == State::kStreaming && c.sent == c.out.size()) {
    return c.last_sent + limits_.stream_keep_alive;
  }
  return c.deadline;
}

void ServerLoop::Expire(Connection& c, Clock::time_point now) {
  if (now < Deadline(c)) return;
  switch (c.state) {
    case State::kRequest:
      // Nothing was asked, so there is nothing to answer; a request that has begun gets a 408
      // instead.
      if (!c.head_started) {
        Close(c.id);  // idle
      } else {
        Answer(c, OwnAnswer(408, "request headers took too long"), true);
      }
      return;
    case State::kBody: Answer(c, OwnAnswer(408, "request body took too long"), true); return;
    case State::kStreaming:
      if (c.sent == c.out.size()) {
        // In an event stream a line starting with a colon is a comment, which clients ignore. It
        // keeps the connection from looking dead.
        AppendChunk(c.out, ": keep-alive\n\n");
        // The old deadline may be long past; it would apply again as soon as this chunk could not
        // be sent in full.
        c.deadline = now + limits_.write_stall;
        Flush(c);
        return;
      }
      // Bytes are waiting and none went out for the length of write_stall.
      Close(c.id);
      return;
    case State::kWriting:
    case State::kDraining: Close(c.id); return;
    case State::kWorking: return;
  }
}

// Each turn polls, collects results and events from other threads, serves the ready connections,
// accepts new ones and last handles expired deadlines. In fds the eventfd comes first and the
// listener second, so ids[i] belongs to fds[i + 2].
void ServerLoop::Run() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  for (;;) {
    fds.clear();
    ids.clear();
    fds.push_back({s_.wake_.get(), POLLIN, 0});
    Clock::time_point next = Clock::time_point::max();
    bool paused = Clock::now() < accept_paused_until_;
    if (paused) next = accept_paused_until_;
    // poll skips a negative descriptor, so the pause leaves the positions in fds unchanged.
    fds.push_back({paused ? -1 : s_.listener_.get(), POLLIN, 0});
    for (auto& [id, c] : conns_) {
      short events = 0;
      switch (c->state) {
        case State::kRequest:
        case State::kBody:
        case State::kDraining: events = POLLIN | POLLRDHUP; break;
        // Input is not asked for: a pipelined request would make poll return at once, over and
        // over, until the call ends.
        case State::kWorking: events = POLLRDHUP; break;
        case State::kWriting: events = POLLOUT; break;
        case State::kStreaming:
          // A socket with nothing to send is nearly always writable, so asking for POLLOUT without
          // need would spin the loop.
          events = short(POLLRDHUP | (c->sent < c->out.size() ? POLLOUT : 0));
          break;
      }
      fds.push_back({c->fd.get(), events, 0});
      ids.push_back(id);
      next = std::min(next, Deadline(*c));
    }
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and a busy loop
      // until the deadline. A deadline already past is clamped to 0.
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      timeout = int(std::clamp<long long>(wait, 0, 60'000));
    }
    int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) return;

    if (fds[0].revents & POLLIN) {
      // Resets the counter, however many wake-ups it holds. This comes before the queues are
      // taken, so anything queued later wakes the next poll.
      uint64_t count;
      (void)!::read(s_.wake_.get(), &count, sizeof count);
    }
    std::vector<HttpServer::Finished> finished;
    std::vector<std::string> published;
    {
      std::lock_guard lock(s_.mu_);
      if (s_.stop_) return;
      // Swapped out so that the work below runs without the lock and does not hold up workers and
      // publishers.
      finished.swap(s_.finished_);
      published.swap(s_.published_);
    }
    for (auto& f : finished) Finish(f.connection, std::move(f.response));
    for (const auto& p : published) Publish(p);

    for (size_t i = 0; i < ids.size(); ++i) {
      short revents = fds[i + 2].revents;
      if (revents == 0) continue;
      auto it = conns_.find(ids[i]);
      if (it == conns_.end()) continue;  // closed earlier in this turn
      Connection& c = *it->second;
      if (revents & (POLLERR | POLLNVAL)) {
        Close(c.id);
        continue;
      }
      // Goes by the state as it is now, which a result handled earlier in this turn may have
      // changed since the poll.
      switch (c.state) {
        case State::kRequest:
        case State::kBody:
        case State::kDraining:
          if (revents & (POLLIN | POLLHUP | POLLRDHUP)) OnReadable(c);
          break;
        case State::kWorking:
        case State::kStreaming:
          // The client hung up: a running call is cancelled.
          if (revents & (POLLHUP | POLLRDHUP)) {
            Close(c.id);
          } else if (revents & POLLOUT) {
            Flush(c);
          }
          break;
        case State::kWriting:
          // A client that has merely finished sending can still read its answer, so only a full
          // hang-up closes here.
          if (revents & POLLHUP) {
            Close(c.id);
          } else if (revents & POLLOUT) {
            Flush(c);
          }
          break;
      }
    }
    // After the reads above, so a connection whose request has just arrived is less likely to be
    // dropped as still waiting.
    if (fds[1].revents & POLLIN) Accept();

    Clock::time_point now = Clock::now();
    // Collected first, since Expire may erase from the map.
    std::vector<uint64_t> due;
    for (auto& [id, c] : conns_) {
      if (Deadline(*c) <= now) due.push_back(id);
    }
    for (uint64_t id : due) {
      if (auto it = conns_.find(id); it != conns_.end()) Expire(*it->second, now);
    }
  }
}

HttpServer::HttpServer(Limits limits, Handlers handlers)
    : limits_(limits),
      handlers_(std::move(handlers)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The workers' callables refer to this object, so it has to outlast them. Stop only signals, so a
// Serve on another thread must have returned before destruction.
HttpServer::~HttpServer() {
  Stop();
  workers_.Wait();
}

Result<int> HttpServer::Listen(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(Error::FromErrno("socket", "", errno));
  // Lets a restarted server bind its port while old connections on it are still timing out.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return Fail(Error::FromErrno("listen", "127.0.0.1:" + std::to_string(port), errno));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(Error::FromErrno("getsockname", "", errno));
  }
  listener_ = std::move(fd);
  return int(ntohs(addr.sin_port));
}

void HttpServer::Serve() {
  {
    // The inner block matters: the loop's destructor cancels the running calls, and waiting for
    // the workers before that could take as long as the calls do.
    ServerLoop loop(*this);
    loop.Run();
  }
  // The loop cancelled the work in flight; its answers go nowhere.
  workers_.Wait();
  std::lock_guard lock(mu_);
  finished_.clear();
}

// May be called from another thread, and before Serve: the eventfd keeps the wake-up, so the first
// poll returns at once.
void HttpServer::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  Wake();
}

bool HttpServer::stopping() {
  std::lock_guard lock(mu_);
  return stop_;
}

// Queues data for the streams open when the loop gets to it; later ones do not see it. The text is
// sent as it stands, so it must already be in event stream form.
void HttpServer::Publish(std::string data) {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    published_.push_back(std::move(data));
  }
  Wake();
}

// Adds one to the eventfd's counter, which makes the loop's poll return. The result can be
// ignored: a counter too full to add to is readable already.
void HttpServer::Wake() {
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

}  // namespace vellora::shell
