#include "desktop/shell/single_instance.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vellora::shell {
namespace {

// A message is the JSON list of the arguments, at most this long.
constexpr size_t kMessageLimit = 1 << 20;

socklen_t Address(const std::string& id, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Abstract name: a leading NUL, no trailing one counted in the length.
  size_t n = std::min(id.size(), sizeof addr.sun_path - 1);
  std::memcpy(addr.sun_path + 1, id.data(), n);
  return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + n);
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace

Result<std::optional<std::unique_ptr<SingleInstance>>> SingleInstance::Claim(
    const std::string& id, const std::vector<std::string>& args, std::string* answer) {
  sockaddr_un addr;
  socklen_t len = Address(id, addr);
  // Two attempts: a listener that vanishes between our bind and connect
  // leaves the name free for the second.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) return Fail(Error::FromErrno("socket", "", errno));
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      if (::listen(listener.get(), 8) != 0) return Fail(Error::FromErrno("listen", id, errno));
      return std::make_unique<SingleInstance>(std::move(listener));
    }
    if (errno != EADDRINUSE) return Fail(Error::FromErrno("bind", id, errno));
    UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!peer.valid()) return Fail(Error::FromErrno("socket", "", errno));
    if (::connect(peer.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) continue;
    JsonValue list = JsonValue::array();
    for (const auto& a : args) list.push_back(a);
    auto message = EncodeJson(list);
    if (!message) return std::unexpected(message.error());
    if (!SendAll(peer.get(), *message)) return Fail("could not reach the running program");
    ::shutdown(peer.get(), SHUT_WR);
    // The running program answers once it has taken the arguments, so this
    // launch ends only after that; a program too busy to answer soon has
    // them all the same. The answer is an acknowledgement byte, then what
    // the program tells later launches.
    timeval patience{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string reply;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(peer.get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || reply.size() > kMessageLimit) break;
      reply.append(buf, size_t(n));
    }
    if (answer) *answer = reply.empty() ? std::string() : reply.substr(1);
    return std::nullopt;
  }
  return Fail("could not reach the running program");
}

SingleInstance::~SingleInstance() {
  if (wake_.valid()) {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
}

void SingleInstance::Tell(std::string text) {
  std::lock_guard lock(told_mu_);
  told_ = std::move(text);
}

void SingleInstance::Listen(SecondInstanceHandler handler) {
  wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  thread_ = std::thread([this, handler = std::move(handler)] { Serve(handler); });
}

void SingleInstance::Serve(SecondInstanceHandler handler) {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer.valid()) continue;
    // Abstract names have no file permissions: only the same user may hand over.
    ucred cred{};
    socklen_t cred_len = sizeof cred;
    if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0 ||
        cred.uid != ::getuid()) {
      continue;
    }
    timeval timeout{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string message;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(peer.get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      message.append(buf, size_t(n));
      if (message.size() > kMessageLimit) break;
    }
    auto list = ParseJson(message);
    std::vector<std::string> args;
    if (list && list->is_array()) {
      for (const auto& a : *list) {
        if (a.is_string()) args.push_back(a.get<std::string>());
      }
    }
    try {
      handler(std::move(args));
    } catch (...) {
      // This thread is an edge: a failing handler must not end the program.
    }
    std::string reply = "k";
    {
      std::lock_guard lock(told_mu_);
      reply += told_;
    }
    SendAll(peer.get(), reply);
  }
}

}  // namespace vellora::shell
