/*
 * Starts a program with posix_spawnp and serves it from a single poll loop that feeds its input,
 * collects its output, notices its exit and listens for cancellation. The loop ends once the
 * program has exited and its output is at its end, or as soon as the output passes the limit.
 * Child and UniqueFd own the process and the descriptors, so an early return also kills the group,
 * reaps the child and closes the pipes.
 */
#include "internal/base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/base/files.h"

extern char** environ;

namespace vellora {
namespace {

// The attributes and file actions of one posix_spawn call, released on
// every path out.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attributes_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawnattr_t* attributes() { return &attributes_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
};

// A started child: killed (with its group) and reaped when dropped unless
// Wait reaped it first.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) {
      KillGroup();
      (void)Wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Kills every process of the child's group. Safe until Wait: the child's
  // ID, and so its group's, stays taken while it is not reaped.
  void KillGroup() const { ::kill(-pid_, SIGKILL); }
  // Reaps the child and returns its wait status.
  int Wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Tells the destructor that nothing is left to kill or reap; the ID may now belong to another
    // process.
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

// The pointers borrow from texts, which must stay alive and unchanged while they are used. The
// closing null is the end mark that argv and envp require.
std::vector<char*> Pointers(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string& t : texts) pointers.push_back(const_cast<char*>(t.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

Status Finished::Check() const {
  // Comes before the signal, since a program stopped for overflowing usually also shows SIGKILL.
  if (overflowed) return Fail("output too big");
  if (signal != 0) return Fail("killed by signal " + std::to_string(signal));
  if (exit_code != 0) return Fail("exit status " + std::to_string(exit_code));
  return Ok();
}

Result<Finished> RunProgram(const Context& ctx, const Command& command) {
  if (auto s = ctx.Err(); !s) return Fail(s.error());
  // Standard input is a socket, so that writing to a child that stopped
  // reading fails with EPIPE instead of raising SIGPIPE (MSG_NOSIGNAL).
  int in[2], out[2], wake[2];
  // Close-on-exec keeps these ends out of other programs started meanwhile; the copies that dup2
  // puts on 0 and 1 do not carry the flag.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
    return Fail(Error::FromErrno("socketpair", "", errno));
  UniqueFd in_child(in[0]), in_parent(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", "", errno));
  UniqueFd out_parent(out[0]), out_child(out[1]);
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(Error::FromErrno("pipe", "", errno));
  UniqueFd wake_read(wake[0]), wake_write(wake[1]);

  SpawnSetup setup;
  posix_spawnattr_setflags(setup.attributes(), POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child's own ID, which KillGroup relies on when it
  // negates pid_.
  posix_spawnattr_setpgroup(setup.attributes(), 0);
  posix_spawn_file_actions_adddup2(setup.actions(), in_child.get(), 0);
  posix_spawn_file_actions_adddup2(setup.actions(), out_child.get(), 1);
  if (!command.keep_stderr)
    posix_spawn_file_actions_addopen(setup.actions(), 2, "/dev/null", O_WRONLY, 0);

  std::vector<std::string> argv_texts = {command.program};
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv = Pointers(argv_texts);
  std::vector<std::string> env_texts = command.environment;
  if (!env_texts.empty()) {
    for (char** e = environ; *e; ++e) env_texts.emplace_back(*e);
  }
  std::vector<char*> env = Pointers(env_texts);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, command.program.c_str(), setup.actions(), setup.attributes(),
                             argv.data(), command.environment.empty() ? environ : env.data());
  // posix_spawnp returns the error number instead of setting errno.
  if (spawned != 0) return Fail(Error::FromErrno("start", command.program, spawned));
  Child child(pid);
  // The parent must drop its copies of the child's ends, or reading the output would not reach its
  // end while this process held the write side open.
  in_child.Reset();
  out_child.Reset();
  // Turns the child's exit into a descriptor that poll can wait on beside the pipes.
  UniqueFd process(int(::syscall(SYS_pidfd_open, pid, 0)));
  if (!process.valid()) return Fail(Error::FromErrno("pidfd_open", command.program, errno));
  ::fcntl(in_parent.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(out_parent.get(), F_SETFL, O_NONBLOCK);

  int wake_fd = wake_write.get();
  // The hook interrupts a poll that has no timeout by making the wake pipe readable. It is
  // declared after the pipe's descriptors, so an early return destroys it before they close.
  CancelHook hook = ctx.OnCancel([wake_fd] { (void)!::write(wake_fd, "x", 1); });

  Finished finished;
  const std::string_view input = command.input;
  size_t written = 0;
  bool exited = false;
  // With nothing to send, closing now lets a program that reads its input see the end at once.
  if (input.empty()) in_parent.Reset();
  while (!(exited && !out_parent.valid())) {
    pollfd fds[4];
    nfds_t n = 0;
    fds[n++] = {wake_read.get(), POLLIN, 0};
    // Entries shift as descriptors drop out, so each position is recorded per round; -1 means not
    // polled.
    int out_at = -1, in_at = -1, process_at = -1;
    if (out_parent.valid()) {
      out_at = int(n);
      fds[n++] = {out_parent.get(), POLLIN, 0};
    }
    if (in_parent.valid()) {
      in_at = int(n);
      fds[n++] = {in_parent.get(), POLLOUT, 0};
    }
    if (!exited) {
      process_at = int(n);
      fds[n++] = {process.get(), POLLIN, 0};
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("poll", command.program, errno));
    }
    // Checked first, so cancellation wins over output or an exit reported in the same round.
    if (fds[0].revents) return Fail(ctx.Err().error());  // the child dies with `child`
    if (in_at >= 0 && fds[in_at].revents) {
      ssize_t w =
          ::send(in_parent.get(), input.data() + written, input.size() - written, MSG_NOSIGNAL);
      if (w > 0) written += size_t(w);
      // A hard error such as EPIPE only ends the feeding; the program's own exit decides the
      // result.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
        in_parent.Reset();
    }
    if (out_at >= 0 && fds[out_at].revents) {
      char buffer[65536];
      ssize_t r = ::read(out_parent.get(), buffer, sizeof buffer);
      if (r > 0) {
        // The chunk that would pass the limit is dropped whole: with a limit of 4096, 4000 bytes
        // held and 200 read, output stays at 4000.
        if (finished.output.size() + size_t(r) > command.output_limit) {
          finished.overflowed = true;
          break;
        }
        finished.output.append(buffer, size_t(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        out_parent.Reset();
      }
    }
    if (process_at >= 0 && fds[process_at].revents) {
      exited = true;
      // What the program wrote is still in the pipe: read on until its end,
      // which its leftover helpers must not hold open.
      child.KillGroup();
      in_parent.Reset();
    }
  }
  hook.Withdraw();
  // After an overflow the program may still be running, and Wait would block on it. The kill must
  // precede Wait, which frees the ID; a child that already exited keeps its own status.
  child.KillGroup();
  const int status = child.Wait();
  // Just one of the two fields is set, so the other keeps its default: exit_code -1 or signal 0.
  if (WIFSIGNALED(status)) {
    finished.signal = WTERMSIG(status);
  } else if (WIFEXITED(status)) {
    finished.exit_code = WEXITSTATUS(status);
  }
  return finished;
}

}  // namespace vellora
