#include "internal/vision/pixels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include <immintrin.h>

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
  std::vector<float> wide;  // each weight four times, for vector products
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
  t.wide.reserve(t.weights.size() * 4);
  for (float k : t.weights) t.wide.insert(t.wide.end(), {k, k, k, k});
  return t;
}

[[gnu::always_inline]] inline uint8_t RoundClamp(float v) {
  return uint8_t(std::clamp(std::floor(v + 0.5f), 0.0f, 255.0f));
}

// Weighted samples (A·R, A·G, A·B, A) of one line of non-premultiplied
// RGBA bytes, `step` pixels apart.
void Weigh(const uint8_t* p, ptrdiff_t step, int n, v4sf* out) {
  const __m128i zero = _mm_setzero_si128();
  for (int u = 0; u < n; ++u, p += step * 4) {
    int32_t word;
    std::memcpy(&word, p, 4);
    const __m128i bytes = _mm_cvtsi32_si128(word);
    const __m128 f = _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero));
    const __m128 product = _mm_mul_ps(f, _mm_shuffle_ps(f, f, _MM_SHUFFLE(3, 3, 3, 3)));
    // (A·R, A·G, A·B, A·A) with the last lane replaced by A.
    const __m128 high = _mm_shuffle_ps(product, f, _MM_SHUFFLE(3, 3, 2, 2));
    out[u] = v4sf(_mm_shuffle_ps(product, high, _MM_SHUFFLE(2, 0, 1, 0)));
  }
}

// Writes weighted sums (A·R, A·G, A·B, A) as a non-premultiplied RGBA pixel;
// where the alpha is exactly 0 the pixel is (0, 0, 0, 0).
[[gnu::always_inline]] inline void StorePixel(const v4sf& s, uint8_t* q) {
  const float a = s[3];
  if (a == 0) {
    q[0] = q[1] = q[2] = q[3] = 0;
    return;
  }
  q[0] = RoundClamp(s[0] / a);
  q[1] = RoundClamp(s[1] / a);
  q[2] = RoundClamp(s[2] / a);
  q[3] = RoundClamp(a);
}

// Resamples one line of n weighted samples to m RGBA bytes, `dst_step`
// pixels apart.
void Resample(const Taps& taps, const v4sf* weighted, int m, uint8_t* out, size_t dst_step) {
  for (int v = 0; v < m; ++v) {
    const float* w = &taps.weights[size_t(taps.offset[size_t(v)])];
    const v4sf* x = &weighted[size_t(taps.first[size_t(v)])];
    const int k_end = taps.count[size_t(v)];
    // Eight chains of partial sums keep the adders busy; tap k goes to
    // chain k mod 8, the rest to chain 0.
    v4sf c0 = {}, c1 = {}, c2 = {}, c3 = {}, c4 = {}, c5 = {}, c6 = {}, c7 = {};
    int k = 0;
    for (; k + 8 <= k_end; k += 8) {
      c0 += w[k] * x[k], c1 += w[k + 1] * x[k + 1], c2 += w[k + 2] * x[k + 2];
      c3 += w[k + 3] * x[k + 3], c4 += w[k + 4] * x[k + 4], c5 += w[k + 5] * x[k + 5];
      c6 += w[k + 6] * x[k + 6], c7 += w[k + 7] * x[k + 7];
    }
    for (; k < k_end; ++k) c0 += w[k] * x[k];
    const v4sf s = ((c0 + c1) + (c2 + c3)) + ((c4 + c5) + (c6 + c7));
    StorePixel(s, out + size_t(v) * dst_step * 4);
  }
}

// The same sums as Resample, two taps per instruction: each half of an
// 8-wide accumulator is one chain of Resample, added up in the same order,
// so the results are the same to the bit. No fused multiply-add is used.
__attribute__((target("avx2"))) void ResampleAvx2(const Taps& taps, const v4sf* weighted, int m,
                                                  uint8_t* out, size_t dst_step) {
  for (int v = 0; v < m; ++v) {
    const float* w = &taps.wide[size_t(taps.offset[size_t(v)]) * 4];
    const float* x = reinterpret_cast<const float*>(&weighted[size_t(taps.first[size_t(v)])]);
    const int k_end = taps.count[size_t(v)];
    __m256 c01 = _mm256_setzero_ps(), c23 = c01, c45 = c01, c67 = c01;
    int k = 0;
    for (; k + 8 <= k_end; k += 8) {
      const float* wk = w + 4 * k;
      const float* xk = x + 4 * k;
      c01 = _mm256_add_ps(c01, _mm256_mul_ps(_mm256_loadu_ps(wk), _mm256_loadu_ps(xk)));
      c23 = _mm256_add_ps(c23, _mm256_mul_ps(_mm256_loadu_ps(wk + 8), _mm256_loadu_ps(xk + 8)));
      c45 = _mm256_add_ps(c45, _mm256_mul_ps(_mm256_loadu_ps(wk + 16), _mm256_loadu_ps(xk + 16)));
      c67 = _mm256_add_ps(c67, _mm256_mul_ps(_mm256_loadu_ps(wk + 24), _mm256_loadu_ps(xk + 24)));
    }
    __m128 c0 = _mm256_castps256_ps128(c01);
    for (; k < k_end; ++k) {
      c0 = _mm_add_ps(c0, _mm_mul_ps(_mm_loadu_ps(w + 4 * k), _mm_loadu_ps(x + 4 * k)));
    }
    const __m128 left =
        _mm_add_ps(_mm_add_ps(c0, _mm256_extractf128_ps(c01, 1)),
                   _mm_add_ps(_mm256_castps256_ps128(c23), _mm256_extractf128_ps(c23, 1)));
    const __m128 right =
        _mm_add_ps(_mm_add_ps(_mm256_castps256_ps128(c45), _mm256_extractf128_ps(c45, 1)),
                   _mm_add_ps(_mm256_castps256_ps128(c67), _mm256_extractf128_ps(c67, 1)));
    v4sf s = v4sf(_mm_add_ps(left, right));
    StorePixel(s, out + size_t(v) * dst_step * 4);
  }
}

// Weigh for a row of adjacent pixels, two at a time.
__attribute__((target("avx2"))) void WeighRowAvx2(const uint8_t* p, int n, v4sf* out) {
  int u = 0;
  for (; u + 2 <= n; u += 2, p += 8) {
    int64_t pair;
    std::memcpy(&pair, p, 8);
    const __m256 f = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(pair)));
    const __m256 product = _mm256_mul_ps(f, _mm256_permute_ps(f, _MM_SHUFFLE(3, 3, 3, 3)));
    _mm256_storeu_ps(reinterpret_cast<float*>(&out[u]), _mm256_blend_ps(product, f, 0x88));
  }
  if (u < n) Weigh(p, 1, 1, &out[u]);
}

using ResampleFn = void (*)(const Taps&, const v4sf*, int, uint8_t*, size_t);
ResampleFn ChooseResample() {
  static const ResampleFn chosen = __builtin_cpu_supports("avx2") ? &ResampleAvx2 : &Resample;
  return chosen;
}

}  // namespace

std::unique_ptr<uint8_t[]> ResizeSquare(const media::OrientedImage& image, int side) {
  const int P = side, w = image.Width(), h = image.Height();
  const media::Image& base = image.underlying();
  const ResampleFn resample = ChooseResample();
  static const bool avx2 = __builtin_cpu_supports("avx2");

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

  // Horizontal pass (or a plain copy when the width is already P). Rows go
  // in batches, read pixel by pixel across the batch: for a turned picture
  // the batch's pixels then lie side by side in the decoded buffer.
  // Every byte is written by the passes below, so none is cleared first.
  auto rgba = std::make_unique_for_overwrite<uint8_t[]>(size_t(P) * h * 4);
  if (w != P) {
    constexpr int kMaxBatch = 8;
    // Upright rows of a turned picture are columns of the buffer.
    const int batch = image.code() >= 5 ? kMaxBatch : 1;
    const Taps taps = Distribute(w, P);
    std::vector<v4sf> weighted(static_cast<size_t>(w) * size_t(batch));
    for (int y0 = 0; y0 < h; y0 += batch) {
      const int rows_here = std::min(batch, h - y0);
      const uint8_t* starts[kMaxBatch];
      for (int b = 0; b < rows_here; ++b) starts[b] = row_start(y0 + b);
      if (rows_here == 1 && step == 1 && avx2) {
        WeighRowAvx2(starts[0], w, weighted.data());
      } else if (rows_here == 1) {
        Weigh(starts[0], step, w, weighted.data());
      } else {
        for (int u = 0; u < w; ++u) {
          for (int b = 0; b < rows_here; ++b) {
            Weigh(starts[b] + ptrdiff_t(u) * step * 4, 0, 1, &weighted[size_t(b) * w + size_t(u)]);
          }
        }
      }
      for (int b = 0; b < rows_here; ++b) {
        resample(taps, &weighted[size_t(b) * w], P, &rgba[size_t(y0 + b) * P * 4], 1);
      }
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
    auto next = std::make_unique_for_overwrite<uint8_t[]>(size_t(P) * P * 4);
    const Taps taps = Distribute(h, P);
    std::vector<v4sf> weighted(static_cast<size_t>(h));
    for (int x = 0; x < P; ++x) {
      Weigh(&rgba[size_t(x) * 4], P, h, weighted.data());
      resample(taps, weighted.data(), P, &next[size_t(x) * 4], size_t(P));
    }
    rgba.swap(next);
  }
  return rgba;
}

std::vector<float> Pixels(const media::OrientedImage& image, const Descriptor& model) {
  const int P = model.pixels;
  const std::unique_ptr<uint8_t[]> rgba = ResizeSquare(image, P);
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
