#pragma once

// Small images made in memory for the media tests.

#include <png.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vellora::media::testing {

// An RGBA PNG of the given pixels.
inline std::string EncodePng(int width, int height, const std::vector<uint8_t>& rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(width);
  image.height = png_uint_32(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr);
  out.resize(size);
  return out;
}

// A JPEG of the given RGB pixels.
inline std::string EncodeJpeg(int width, int height, const std::vector<uint8_t>& rgb,
                              int quality = 90) {
  tjhandle h = tjInitCompress();
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  tjCompress2(h, rgb.data(), width, 0, height, TJPF_RGB, &buffer, &size, TJSAMP_444, quality, 0);
  std::string out(reinterpret_cast<char*>(buffer), size);
  tjFree(buffer);
  tjDestroy(h);
  return out;
}

// Decodes a JPEG to RGB; width and height are filled in.
inline std::vector<uint8_t> DecodeJpegRgb(const std::string& jpeg, int& width, int& height) {
  tjhandle h = tjInitDecompress();
  int sub = 0, cs = 0;
  tjDecompressHeader3(h, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &width,
                      &height, &sub, &cs);
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  tjDecompress2(h, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), rgb.data(),
                width, 0, height, TJPF_RGB, 0);
  tjDestroy(h);
  return rgb;
}

// The project's shared folder of real photos, or "" when it is not there.
inline std::string CorpusDir() {
  const char* source = std::getenv("VELLORA_SOURCE_DIR");
  std::string dir = std::string(source ? source : ".") + "/../shared/corpus";
  return std::filesystem::is_directory(dir) ? dir : std::string();
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace vellora::media::testing
