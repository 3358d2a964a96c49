#include "internal/vision/pixels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace vellora::vision {
namespace {

typedef float v4sf __attribute__((vector_size(16)));

double Lanczos3(double x) {
  if (x == 0) return 1;
  if (x <= -3 || x >= 3) return 0;
  const double pi_x = M_PI * x;
  return 3 * std::sin(pi_x) * std::sin(pi_x / 3) / (pi_x * pi_x);
}

// Taps of one output position: the first source index and the normalised
// weights of a contiguous run (dropped zero weights inside a run stay 0).
struct Taps {
  std::vector<int> first, count, offset;
  std::vector<float> weights;
};

Taps Distribute(int n, int m) {
  Taps t;
  const double d = double(n) / m, s = std::max(d, 1.0), r = std::ceil(3 * s);
  for (int v = 0; v < m; ++v) {
    const double c = (v + 0.5) * d - 0.5;
    const int lo = std::max(int(std::ceil(c - r)), 0), hi = std::min(int(std::floor(c + r)), n - 1);
    std::vector<double> w;
    double sum = 0;
    int first = -1;
    for (int u = lo; u <= hi; ++u) {
      double k = Lanczos3((u - c) / s);
      if (k == 0 && first < 0) continue;
      if (first < 0) first = u;
      w.push_back(k);
      sum += k;
    }
    while (!w.empty() && w.back() == 0) w.pop_back();
    t.first.push_back(std::max(first, 0));
    t.count.push_back(int(w.size()));
    t.offset.push_back(int(t.weights.size()));
    for (double k : w) t.weights.push_back(float(k / sum));
  }
  return t;
}

uint8_t RoundClamp(float v) {
  return uint8_t(std::clamp(std::floor(v + 0.5f), 0.0f, 255.0f));
}

// Weighted samples (A, A·R, A·G, A·B) of one line of non-premultiplied
// RGBA bytes, `step` pixels apart.
void Weigh(const uint8_t* p, ptrdiff_t step, int n, v4sf* out) {
  for (int u = 0; u < n; ++u, p += step * 4) {
    const float a = p[3];
    out[u] = v4sf{a, a * p[0], a * p[1], a * p[2]};
  }
}

// Resamples one line of n weighted samples to m RGBA bytes, `dst_step`
// pixels apart.
void Resample(const Taps& taps, const v4sf* weighted, int m, uint8_t* out, size_t dst_step) {
  for (int v = 0; v < m; ++v) {
    const float* w = &taps.weights[size_t(taps.offset[size_t(v)])];
    const v4sf* x = &weighted[size_t(taps.first[size_t(v)])];
    const int k_end = taps.count[size_t(v)];
    // Four chains of partial sums keep the adders busy.
    v4sf s0 = {0, 0, 0, 0}, s1 = s0, s2 = s0, s3 = s0;
    int k = 0;
    for (; k + 4 <= k_end; k += 4) {
      s0 += w[k] * x[k];
      s1 += w[k + 1] * x[k + 1];
      s2 += w[k + 2] * x[k + 2];
      s3 += w[k + 3] * x[k + 3];
    }
    for (; k < k_end; ++k) s0 += w[k] * x[k];
    const v4sf s = (s0 + s1) + (s2 + s3);
    uint8_t* q = out + size_t(v) * dst_step * 4;
    const float a = s[0];
    if (a == 0) {
      q[0] = q[1] = q[2] = q[3] = 0;
      continue;
    }
    q[0] = RoundClamp(s[1] / a);
    q[1] = RoundClamp(s[2] / a);
    q[2] = RoundClamp(s[3] / a);
    q[3] = RoundClamp(a);
  }
}

}  // namespace

std::vector<float> Pixels(const media::OrientedImage& image, const Descriptor& model) {
  const int P = model.pixels, w = image.Width(), h = image.Height();
  const media::Image& base = image.underlying();

  // The upright rows, read straight from the decoded buffer: consecutive
  // upright pixels of a row are a fixed step apart in it.
  std::vector<uint8_t> unpremultiplied;
  const uint8_t* rows = base.rgba.data();
  if (base.premultiplied) {
    unpremultiplied = base.rgba;
    for (size_t i = 0; i < unpremultiplied.size(); i += 4) {
      uint8_t* q = &unpremultiplied[i];
      if (q[3] == 255) continue;
      for (int c = 0; c < 3; ++c) q[c] = q[3] ? uint8_t(std::min(255, q[c] * 255 / q[3])) : 0;
    }
    rows = unpremultiplied.data();
  }
  auto row_start = [&](int y) {
    const uint8_t* p0 = image.At(0, y);
    return rows + (p0 - base.rgba.data());
  };
  const ptrdiff_t step = w > 1 ? (image.At(1, 0) - image.At(0, 0)) / 4 : 0;

  // Horizontal pass (or a plain copy when the width is already P).
  std::vector<uint8_t> rgba(size_t(P) * h * 4);
  if (w != P) {
    const Taps taps = Distribute(w, P);
    std::vector<v4sf> weighted(static_cast<size_t>(w));
    for (int y = 0; y < h; ++y) {
      Weigh(row_start(y), step, w, weighted.data());
      Resample(taps, weighted.data(), P, &rgba[size_t(y) * P * 4], 1);
    }
  } else {
    for (int y = 0; y < h; ++y) {
      const uint8_t* p = row_start(y);
      for (int x = 0; x < w; ++x, p += step * 4) {
        std::copy(p, p + 4, &rgba[(size_t(y) * P + x) * 4]);
      }
    }
  }
  // Vertical pass over the columns.
  if (h != P) {
    std::vector<uint8_t> next(size_t(P) * P * 4);
    const Taps taps = Distribute(h, P);
    std::vector<v4sf> weighted(static_cast<size_t>(h));
    for (int x = 0; x < P; ++x) {
      Weigh(&rgba[size_t(x) * 4], P, h, weighted.data());
      Resample(taps, weighted.data(), P, &next[size_t(x) * 4], size_t(P));
    }
    rgba.swap(next);
  }

  float scale, offset[3];
  if (model.id == "siglip2") {
    scale = std::bit_cast<float>(0x3C008081u);
    offset[0] = offset[1] = offset[2] = -1.0f;
  } else {
    scale = std::bit_cast<float>(0x3C6F3BE2u);
    offset[0] = std::bit_cast<float>(0xBFE568DCu);
    offset[1] = std::bit_cast<float>(0xBFE044B8u);
    offset[2] = std::bit_cast<float>(0xBFBD77D7u);
  }
  const size_t plane = size_t(P) * P;
  std::vector<float> out(3 * plane);
  for (size_t i = 0; i < plane; ++i) {
    const uint32_t a = rgba[i * 4 + 3];
    for (int c = 0; c < 3; ++c) {
      const uint32_t premultiplied_byte = ((257u * rgba[i * 4 + c]) * (257u * a) / 65535u) >> 8;
      out[size_t(c) * plane + i] = float(premultiplied_byte) * scale + offset[c];
    }
  }
  return out;
}

}  // namespace vellora::vision
