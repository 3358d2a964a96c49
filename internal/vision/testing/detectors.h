#pragma once

// Generated detector models for tests (tools/make_test_detectors.py): the
// real input and output names and shapes, with constant outputs that place
// known boxes.

#include <string>

#include "internal/base/error.h"

namespace vellora::vision::testing {

// Writes the model that the JSON specification describes (see the tool's
// usage) to path; returns the file's SHA-256, to pin it with.
Result<std::string> WriteTestDetector(const std::string& path, const std::string& spec);

}  // namespace vellora::vision::testing
