/*
 * Has the Python tool write a detector model to the given path, then reads the file back and
 * returns its hash, so that the hash describes the bytes on disk.
 */
#include "internal/vision/testing/detectors.h"

#include "internal/base/test_dir.h"
#include "internal/media/digest.h"
#include "internal/vision/testing/run_tool.h"

namespace vellora::vision::testing {

Result<std::string> WriteTestDetector(const std::string& path, const std::string& spec) {
  if (auto made = RunPythonTool(VELLORA_TEST_DETECTOR_TOOL, {"--spec", spec, "--out", path}); !made)
    return Fail(made.error().Wrap("could not generate the test detector"));
  std::string bytes = ReadFileForTest(path);
  if (bytes.empty()) return Fail("the test detector was not written");
  return media::SHA(bytes);
}

}  // namespace vellora::vision::testing
