#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vellora::catalog {

// An example image of a category. `data` is never sent to the page.
struct Example {
  std::string id;
  std::string name;
  std::vector<unsigned char> data;
};

// A category: a portable name, a description matched against photos, and a
// distance limit per model family, in (0, 2].
struct Category {
  std::string id;
  std::string name;
  std::string query;
  double clip = 0;
  double siglip = 0;
  int64_t count = 0;  // photos assigned; filled by category listings only
  std::vector<Example> examples;
};

}  // namespace vellora::catalog
