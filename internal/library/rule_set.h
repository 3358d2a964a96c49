#pragma once

#include <string>
#include <vector>

#include "internal/vision/rank.h"

namespace vellora::library {

// The rules of every category, with the example images left out of them.
struct RuleSet {
  std::vector<vision::Rule> rules;
  // One notice per example left out, naming its category, file and
  // problem: "Beach: example shore.jpg left out: image: unknown format".
  std::vector<std::string> skipped;
};

}  // namespace vellora::library
