#pragma once

// Running the Python generators of test models.

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/subprocess.h"

namespace vellora::vision::testing {

// Runs `tool` with /usr/bin/python3 and the arguments, to its end; its
// standard error goes to the test's output. Fails with the tool's name and
// how it ended.
inline Status RunPythonTool(const std::string& tool, std::vector<std::string> args) {
  args.insert(args.begin(), tool);
  auto run = RunProgram(
      Context(), {.program = "/usr/bin/python3", .args = std::move(args), .keep_stderr = true});
  if (!run) return Fail(run.error());
  if (auto ended = run->Check(); !ended) return Fail(ended.error().Wrap(tool));
  return Ok();
}

}  // namespace vellora::vision::testing
