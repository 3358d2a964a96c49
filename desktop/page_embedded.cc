// The page tree compiled into the program (see cmake/embed_tree.cmake).
#include "desktop/page.h"

namespace vellora::desktop {

std::map<std::string, std::string_view, std::less<>> EmbeddedPageFiles();

Result<const PageFiles*> PageFiles::Embedded() {
  static const PageFiles files(EmbeddedPageFiles());
  if (files.Find("index.html") == nullptr) return Fail("the embedded page has no index.html");
  return &files;
}

}  // namespace vellora::desktop
