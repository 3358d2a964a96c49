#pragma once

// What the seed writer and the fuzz targets must agree on: the key that
// signs the seed packs, and the photo files that the seed archive names,
// which the archive target lays out below its parent folder so that a
// restore finds some of them.
#include <filesystem>
#include <string>
#include <string_view>

namespace vellora::fuzz {

// 32 bytes: the Ed25519 private key of the seed packs.
inline constexpr std::string_view kPackSigningKey = "vellora fuzz seeds pack key 0001";

struct ArchivePhoto {
  std::string_view relative;
  std::string_view bytes;
};
inline constexpr ArchivePhoto kArchivePhotos[] = {
    {"a.jpg", "the first photo of the fuzzed library"},
    {"2024/b.jpg", "the second photo of the fuzzed library"},
};

// A new empty folder of this process below the temporary folder, removed
// with everything in it when the value goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes bytes to a new file at path, creating its folders.
void WriteFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vellora::fuzz
