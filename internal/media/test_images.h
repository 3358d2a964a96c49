#pragma once

// Small images made in memory for the media tests.

// jpeglib.h needs stdio.h before it.
#include <stdio.h>

#include <jpeglib.h>
#include <png.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/test_dir.h"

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

// A JPEG through libjpeg itself, for what TurboJPEG's API does not set:
// `components` channels (1 grey, 3 RGB, 4 CMYK), configure(cinfo) after
// jpeg_set_defaults (quality, progression, a scan script), and fill(y, row)
// for each row's samples.
template <typename Configure, typename Fill>
std::string LibjpegEncode(int width, int height, int components, Configure configure, Fill fill) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = JDIMENSION(width), cinfo.image_height = JDIMENSION(height);
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  configure(cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(size_t(width) * size_t(components));
  while (cinfo.next_scanline < cinfo.image_height) {
    fill(int(cinfo.next_scanline), row);
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);
  return out;
}

// A progressive colour JPEG whose script refines every coefficient of
// every component bit by bit: over two thousand scans.
inline std::string ManyScanJpeg(int width, int height) {
  std::vector<jpeg_scan_info> script;
  auto scan = [&](int comps, int c0, int ss, int se, int ah, int al) {
    jpeg_scan_info s{};
    s.comps_in_scan = comps;
    for (int i = 0; i < comps; ++i) s.component_index[i] = c0 + i;
    s.Ss = ss, s.Se = se, s.Ah = ah, s.Al = al;
    script.push_back(s);
  };
  scan(3, 0, 0, 0, 0, 10);
  for (int ah = 10; ah >= 1; --ah) scan(3, 0, 0, 0, ah, ah - 1);
  for (int c = 0; c < 3; ++c) {
    for (int k = 1; k <= 63; ++k) {
      scan(1, c, k, k, 0, 10);
      for (int ah = 10; ah >= 1; --ah) scan(1, c, k, k, ah, ah - 1);
    }
  }
  return LibjpegEncode(
      width, height, 3,
      [&](jpeg_compress_struct& cinfo) {
        cinfo.scan_info = script.data();
        cinfo.num_scans = int(script.size());
      },
      [](int y, std::vector<uint8_t>& row) {
        for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i * 37 + size_t(y) * 11);
      });
}

#ifndef VELLORA_CORPUS_DIR
#error "VELLORA_CORPUS_DIR names the photo corpus (tests/corpus); the build defines it for tests"
#endif

// Why a test that needs the photo corpus fails (it never skips): the corpus
// is part of the repository.
inline constexpr const char* kMissingCorpus =
    "the photo corpus " VELLORA_CORPUS_DIR " is missing; the repository carries it as tests/corpus";

// The repository's folder of real photos, or "" when it is missing.
inline std::string CorpusDir() {
  std::string dir = VELLORA_CORPUS_DIR;
  return std::filesystem::is_directory(dir) ? dir : std::string();
}

}  // namespace vellora::media::testing
