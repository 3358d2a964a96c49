#pragma once

// Camera-like test pictures for the benchmarks.

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vellora::bench {

// A 4000 × 3000 picture with smooth light, texture and edges, so that its
// JPEG has the entropy of a camera photo (about 3-5 MB at quality 92).
inline std::string CameraLikeJpeg(unsigned seed) {
  const int w = 4000, h = 3000;
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0, 9);
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      float base = 90 + 60 * std::sin(x * 0.003f + seed) * std::cos(y * 0.004f);
      float texture = 25 * std::sin(x * 0.11f + y * 0.07f) * std::sin(y * 0.05f);
      float edge = ((x / 250 + y / 180 + seed) % 3 == 0) ? 40 : 0;
      for (int c = 0; c < 3; ++c) {
        float v = base + texture + edge + c * 18 + noise(rng);
        rgb[(size_t(y) * w + x) * 3 + c] = uint8_t(std::clamp(v, 0.0f, 255.0f));
      }
    }
  }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 92, 0);
  std::string jpeg(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

}  // namespace vellora::bench
