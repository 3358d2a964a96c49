/*
 * Lets file reads wait on three descriptors at once: the pipe that carries the commands, an
 * eventfd made for the one call, which cancellation writes, and an eventfd shared by the readers,
 * which is readable while the gate is open. Pass tries the pipe first, then the open flag, then
 * the context, and polls only when none of them settles the read.
 */
#include "desktop/shell/read_gate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vellora::shell {

Result<std::unique_ptr<ReadGate>> ReadGate::Open(const std::string& fifo_path) {
  struct stat st {};
  if (::stat(fifo_path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
    return Fail("the read gate " + fifo_path + " is not a named pipe");
  }
  // Opened for writing as well, so that the pipe never reads as ended
  // between the writers' bytes.
  UniqueFd fifo(::open(fifo_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fifo.valid()) {
    return Fail("cannot open the read gate " + fifo_path + ": " + std::strerror(errno));
  }
  UniqueFd opened(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!opened.valid()) return Fail(std::string("eventfd: ") + std::strerror(errno));
  return std::make_unique<ReadGate>(std::move(fifo), std::move(opened));
}

Status ReadGate::Pass(const Context& ctx) {
  UniqueFd ended(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!ended.valid()) return Fail(std::string("eventfd: ") + std::strerror(errno));
  // The callback holds the bare descriptor number, so ended is declared before hook and destroyed
  // after it.
  CancelHook hook = ctx.OnCancel([fd = ended.get()] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  for (;;) {
    // Several readers may wake for one byte: the one that reads it acts on it.
    char byte = 0;
    if (::read(fifo_.get(), &byte, 1) == 1) {
      uint64_t count = 1;
      // exchange reports the change of state, so in "oo" only the first byte writes the eventfd.
      if (byte == 'o' && !open_.exchange(true)) (void)!::write(opened_.get(), &count, sizeof count);
      if (byte == 'c' && open_.exchange(false)) (void)!::read(opened_.get(), &count, sizeof count);
      if (byte == '.' || byte == 'o') return {};
      // A "c" or an unknown byte, such as a newline, lets nobody through; the next byte is tried.
      continue;
    }
    if (errno != EAGAIN && errno != EINTR) {
      return Fail(std::string("read gate: ") + std::strerror(errno));
    }
    // Looked at only after the pipe gave no byte: with "oc" queued, the first read passes on "o",
    // and the second takes "c" and then waits.
    if (open_) return {};
    if (auto s = ctx.Err(); !s) return s;
    pollfd waits[3] = {
        {fifo_.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}, {opened_.get(), POLLIN, 0}};
    if (::poll(waits, 3, -1) < 0 && errno != EINTR) {
      return Fail(std::string("read gate: ") + std::strerror(errno));
    }
  }
}

}  // namespace vellora::shell
