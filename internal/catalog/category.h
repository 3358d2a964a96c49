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

// One card of the category gallery: the category, its assigned photos, how
// many of them pass the gallery's tag filter, the limit of the active
// family, and the photo shown on the card (empty when none has a
// thumbnail) with that card's newest match's time.
struct CategoryCover {
  std::string id;
  std::string name;
  std::string query;
  int64_t count = 0;
  int64_t matches = 0;
  double cutoff = 0;
  std::string cover;
  int64_t cover_at = 0;
};

struct CategoryGallery {
  std::vector<CategoryCover> cards;
  int64_t total_categories = 0;
  int64_t total_photos = 0;     // photos with any category
  int64_t matching_photos = 0;  // sum of the cards' matches
};

}  // namespace vellora::catalog
