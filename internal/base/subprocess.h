#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"

namespace vellora {

// Running another program to its end, within limits: RunProgram starts it from an
// argument vector (never through a shell), feeds it its input, keeps a
// bounded amount of its standard output and reaps it. The program runs in a
// process group of its own, so that ending it also ends whatever it started.
// RunProgram may be called from any thread; each call owns its child.

// What to run and how much of it to take.
struct Command {
  // The program: a path, or a bare name looked up on the PATH.
  std::string program = {};
  // The arguments after the program's own name.
  std::vector<std::string> args = {};
  // Written to the program's standard input, which is then closed. A program
  // that stops reading early does not fail the run by that alone.
  std::string_view input = {};
  // The most bytes of standard output kept; the program is killed when it
  // writes more (Finished::overflowed).
  size_t output_limit = 1 << 20;
  // "NAME=value" entries put before the inherited environment, so that they
  // win over inherited ones of the same name.
  std::vector<std::string> environment = {};
  // Standard error is discarded unless this is set: then it is the caller's.
  bool keep_stderr = false;
};

// How a program that ran ended.
struct Finished {
  std::string output;       // its standard output, at most output_limit bytes
  bool overflowed = false;  // it wrote more than output_limit and was killed
  int exit_code = -1;       // its exit code, or -1 when a signal ended it
  int signal = 0;           // the signal that ended it, or 0

  bool succeeded() const { return !overflowed && exit_code == 0; }
  // Success when the program exited with 0; otherwise "output too big",
  // "exit status N" or "killed by signal N".
  Status Check() const;
};

// Runs the command's program until the program has exited and its standard output
// has been read to its end. Once the program exits, the rest of its process
// group is killed, so that a helper it left behind cannot hold the run open
// (nor outlive it). When ctx ends
// (cancelled, or its deadline passed) the process group is killed and ctx's
// error returned; a program that could not be started fails with
// "start PROGRAM: reason". A program's exit status is no failure of RunProgram: see
// Finished::Check.
Result<Finished> RunProgram(const Context& ctx, const Command& command);

}  // namespace vellora
