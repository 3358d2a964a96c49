#include "internal/base/subprocess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/test_dir.h"

namespace vellora {
namespace {

using ::testing::HasSubstr;

Command Shell(const std::string& script, std::string_view input = "", size_t limit = 1 << 20) {
  return {.program = "/bin/sh", .args = {"-c", script}, .input = input, .output_limit = limit};
}

// Waits until the process has ended (exited or killed), however long that
// takes; a process that never ends leaves the test to its time limit.
void AwaitEnd(int pidfd) {
  pollfd fd{pidfd, POLLIN, 0};
  while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
  }
}

TEST(SubprocessTest, HowTheProgramEnds) {
  const std::string big_input(8 << 20, 'x');
  struct Case {
    Command command;
    std::string output;
    bool overflowed;
    int exit_code;
    int signal;
    std::string check;  // "" for success
  } cases[] = {
      {Shell("echo hi"), "hi\n", false, 0, 0, ""},
      {Shell("cat", "fed in"), "fed in", false, 0, 0, ""},
      {Shell("exit 3"), "", false, 3, 0, "exit status 3"},
      {Shell("kill -9 $$"), "", false, -1, 9, "killed by signal 9"},
      // Exactly the limit is kept; one byte more is an overflow, and a
      // program that never stops writing is ended by it.
      {Shell("head -c 1000 /dev/zero", "", 1000), std::string(1000, '\0'), false, 0, 0, ""},
      {Shell("head -c 1001 /dev/zero", "", 1000), "", true, 0, 0, "output too big"},
      {{.program = "yes", .output_limit = 4096}, "", true, 0, 0, "output too big"},
      // A program that reads only part of its input still succeeds.
      {Shell("head -c 1 > /dev/null; echo read one", big_input), "read one\n", false, 0, 0, ""},
      {Shell("exec 0<&-; echo closed", big_input), "closed\n", false, 0, 0, ""},
      // A helper left behind holding the output open does not hold the run.
      {Shell("sleep 1000 & echo left"), "left\n", false, 0, 0, ""},
      // Arguments reach the program as they are: no shell expands them.
      {{.program = "printf", .args = {"%s|", "a b", "*", "$HOME", ""}},
       "a b|*|$HOME||",
       false,
       0,
       0,
       ""},
      {{.program = "/bin/sh",
        .args = {"-c", "echo \"$VELLORA_SUBPROCESS_TEST\""},
        .environment = {"VELLORA_SUBPROCESS_TEST=set here"}},
       "set here\n",
       false,
       0,
       0,
       ""},
  };
  for (const Case& c : cases) {
    std::string name =
        c.command.program + " " + (c.command.args.empty() ? std::string() : c.command.args.back());
    auto run = RunProgram(Context(), c.command);
    ASSERT_TRUE(run) << name << ": " << run.error().message();
    if (!c.overflowed) {
      EXPECT_EQ(run->output, c.output) << name;
    }
    EXPECT_LE(run->output.size(), c.command.output_limit) << name;
    EXPECT_EQ(run->overflowed, c.overflowed) << name;
    if (!c.overflowed) {  // an overflowing program may exit before it is killed
      EXPECT_EQ(run->exit_code, c.exit_code) << name;
      EXPECT_EQ(run->signal, c.signal) << name;
    }
    EXPECT_EQ(run->succeeded(), c.check.empty()) << name;
    Status check = run->Check();
    EXPECT_EQ(check ? "" : check.error().message(), c.check) << name;
  }
}

TEST(SubprocessTest, AProgramThatCannotStartFails) {
  TestDir dir;
  auto missing = RunProgram(Context(), {.program = dir / "no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "start " + (dir / "no-such-program") + ": no such file or directory");
  auto unlisted = RunProgram(Context(), {.program = "vellora-no-such-program-on-path"});
  ASSERT_FALSE(unlisted);
  EXPECT_THAT(unlisted.error().message(), HasSubstr("start vellora-no-such-program-on-path: "));
}

TEST(SubprocessTest, AnEndedContextStartsNothing) {
  TestDir dir;
  CancelScope scope;
  scope.Cancel();
  auto run = RunProgram(scope.context(), {.program = "touch", .args = {dir / "started"}});
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().Is(ErrorKind::kCancelled));
  struct stat st {};
  EXPECT_NE(::stat((dir / "started").c_str(), &st), 0);
}

TEST(SubprocessTest, TheDeadlineKillsAProgramThatNeverEnds) {
  CancelScope timed = CancelScope::WithTimeout(Context(), std::chrono::milliseconds(20));
  auto run = RunProgram(timed.context(), {.program = "sleep", .args = {"1000"}});
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().Is(ErrorKind::kDeadline));
}

TEST(SubprocessTest, CancellationKillsTheWholeProcessGroup) {
  TestDir dir;
  std::string fifo = dir / "started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The shell starts a helper, says both IDs once it is running, and waits.
  Command command = Shell("sleep 1000 & echo $$ $! > '" + fifo + "'; wait");
  CancelScope scope;
  pid_t shell = 0, helper = 0;
  UniqueFd helper_fd;
  std::thread canceller([&] {
    std::ifstream started(fifo);  // opens once the shell writes
    started >> shell >> helper;
    helper_fd = UniqueFd(int(::syscall(SYS_pidfd_open, helper, 0)));
    scope.Cancel();
  });
  auto run = RunProgram(scope.context(), command);
  canceller.join();
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().Is(ErrorKind::kCancelled));
  ASSERT_GT(shell, 0);
  EXPECT_EQ(::kill(shell, 0), -1);  // killed and reaped
  ASSERT_TRUE(helper_fd.valid());
  AwaitEnd(helper_fd.get());  // the helper was killed with it
}

}  // namespace
}  // namespace vellora
