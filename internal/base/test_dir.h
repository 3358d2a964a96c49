#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace vellora {

// A fresh folder under /tmp for one test, removed with everything in it.
class TestDir {
 public:
  TestDir() {
    char tmpl[] = "/tmp/vellora-test-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TestDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace vellora
