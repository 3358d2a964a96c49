/*
 * Runs a Python tool through the shell to write a detector model, then hashes the file it left, so
 * the digest belongs to exactly those bytes.
 */
#include "internal/vision/testing/detectors.h"

#include <cstdlib>

#include "internal/base/test_dir.h"
#include "internal/media/digest.h"

namespace vellora::vision::testing {

Result<std::string> WriteTestDetector(const std::string& path, const std::string& spec) {
  // Both strings go inside single quotes in the shell command, where a quote would end the
  // argument early.
  if (spec.find('\'') != std::string::npos || path.find('\'') != std::string::npos) {
    return Fail("test detector specifications may not hold single quotes");
  }
  std::string command = std::string("/usr/bin/python3 ") + VELLORA_TEST_DETECTOR_TOOL +
                        " --spec '" + spec + "' --out '" + path + "'";
  if (std::system(command.c_str()) != 0)
    return Fail("could not generate the test detector: " + command);
  std::string bytes = ReadFileForTest(path);
  if (bytes.empty()) return Fail("the test detector was not written");
  return media::SHA(bytes);
}

}  // namespace vellora::vision::testing
