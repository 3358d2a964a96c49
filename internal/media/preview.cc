#include "internal/media/preview.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/media/jpeg_errors.h"

namespace vellora::media {
namespace {

constexpr float kBackground[3] = {34, 35, 40};
constexpr int kQuality = 84;

// Four floats handled together (red, green, blue, alpha of one pixel).
typedef float Channels __attribute__((vector_size(16)));

Channels Load(const float* p) {
  Channels v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void Store(float* p, Channels v) { std::memcpy(p, &v, sizeof v); }

double CatmullRom(double t) {
  t = std::fabs(t);
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  if (t < 2) return ((-0.5 * t + 2.5) * t - 4) * t + 2;
  return 0;
}

// For each destination index, the source indices and normalised weights of
// a kernel of support 2, widened by the scale when shrinking.
struct Distribution {
  std::vector<int> first;   // first source index per destination index
  std::vector<int> count;   // number of weights per destination index
  std::vector<int> offset;  // where its weights start
  std::vector<float> weights;
};

Distribution Distribute(int dst, int src) {
  Distribution d;
  d.first.resize(size_t(dst));
  d.count.resize(size_t(dst));
  d.offset.resize(size_t(dst));
  const double scale = double(src) / dst;
  double half = 2, arg_scale = 1;
  if (scale > 1) half *= scale, arg_scale = 1 / scale;
  for (int x = 0; x < dst; ++x) {
    double center = (x + 0.5) * scale - 0.5;
    int i = std::max(0, int(std::floor(center - half)));
    int j = std::min(src, int(std::ceil(center + half)));
    if (j < i) j = i;
    d.offset[size_t(x)] = int(d.weights.size());
    double sum = 0;
    int first = -1, n = 0;
    for (int k = i; k < j; ++k) {
      double w = CatmullRom((k - center) * arg_scale);
      if (w == 0) continue;
      if (first < 0) first = k;
      // Keep the run contiguous: zero weights inside it stay as zeros.
      while (first + n < k) {
        d.weights.push_back(0);
        ++n;
      }
      d.weights.push_back(float(w));
      sum += w;
      ++n;
    }
    if (first < 0 || sum == 0) {
      // No weight reaches a source pixel: take the nearest one.
      first = std::clamp(int(std::lround(center)), 0, src - 1);
      d.weights.resize(size_t(d.offset[size_t(x)]));
      d.weights.push_back(1);
      n = 1;
      sum = 1;
    }
    for (int k = 0; k < n; ++k) d.weights[size_t(d.offset[size_t(x)] + k)] /= float(sum);
    d.first[size_t(x)] = first;
    d.count[size_t(x)] = n;
  }
  return d;
}

}  // namespace

void PreviewSize(int width, int height, int edge, int& out_width, int& out_height) {
  int longer = std::max(width, height);
  if (edge < longer) {
    out_width = std::max(1, int(int64_t(width) * edge / longer));
    out_height = std::max(1, int(int64_t(height) * edge / longer));
  } else {
    out_width = width;
    out_height = height;
  }
}

std::vector<uint8_t> ScaleOntoBackground(const OrientedImage& image, int width, int height) {
  const int sw = image.Width(), sh = image.Height();
  const Distribution dx = Distribute(width, sw);
  const Distribution dy = Distribute(height, sh);

  // The horizontal pass of a source row, kept in a ring of as many rows as
  // the vertical kernel spans, so only those rows are held (not a copy of
  // the whole image at the new width). A pixel's four channels are one
  // vector: the same products and sums per channel, in the same order, as
  // four scalar accumulators would make.
  const size_t stride = size_t(width) * 4;
  const int slots = std::max(1, *std::max_element(dy.count.begin(), dy.count.end()));
  std::vector<float> row(size_t(sw) * 4);
  std::vector<float> ring(size_t(slots) * stride);
  std::vector<int> held(size_t(slots), -1);  // the source row in each slot
  auto horizontal = [&](int y) -> const float* {
    float* out = &ring[size_t(y % slots) * stride];
    if (held[size_t(y % slots)] == y) return out;
    held[size_t(y % slots)] = y;
    image.UprightRow(y, row.data());
    for (int x = 0; x < width; ++x) {
      const float* w = &dx.weights[size_t(dx.offset[size_t(x)])];
      const float* p = &row[size_t(dx.first[size_t(x)]) * 4];
      Channels sum = {0, 0, 0, 0};
      for (int k = 0; k < dx.count[size_t(x)]; ++k, p += 4) sum += w[k] * Load(p);
      Store(out + size_t(x) * 4, sum);
    }
    return out;
  };

  // Vertical pass, clamped, then source-over onto the background.
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  std::vector<float> acc(stride);
  for (int y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = &dy.weights[size_t(dy.offset[size_t(y)])];
    for (int k = 0; k < dy.count[size_t(y)]; ++k) {
      const float* src = horizontal(dy.first[size_t(y)] + k);
      const float wk = w[k];
      float* a = acc.data();
      for (size_t i = 0; i < stride; i += 4) Store(a + i, Load(a + i) + wk * Load(src + i));
    }
    uint8_t* out = &rgb[size_t(y) * width * 3];
    for (int x = 0; x < width; ++x, out += 3) {
      const float* p = &acc[size_t(x) * 4];
      float a = std::clamp(p[3], 0.0f, 255.0f);
      float keep = 1 - a / 255;
      for (int c = 0; c < 3; ++c) {
        float v = std::clamp(p[c], 0.0f, a) + kBackground[c] * keep;
        out[c] = uint8_t(std::clamp(v + 0.5f, 0.0f, 255.0f));
      }
    }
  }
  return rgb;
}

Result<std::string> EncodePreviewJpeg(const std::vector<uint8_t>& rgb, int width, int height) {
  jpeg_compress_struct cinfo;
  JpegErrors err;
  cinfo.err = err.Install();
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return Fail(std::string("jpeg: ") + err.message);
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = JDIMENSION(width);
  cinfo.image_height = JDIMENSION(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);  // YCbCr with 2×2 luma sampling: 4:2:0, baseline Huffman
  jpeg_set_quality(&cinfo, kQuality, TRUE);
  cinfo.write_JFIF_header = FALSE;
  cinfo.write_Adobe_marker = FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&rgb[size_t(cinfo.next_scanline) * width * 3]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);
  return out;
}

Result<std::string> Preview(const OrientedImage& image, int edge, int full_width, int full_height) {
  if (image.Width() < 1 || image.Height() < 1) return Fail("image: empty");
  if (edge < 1) return Fail("preview edge must be positive");
  int w = full_width > 0 ? full_width : image.Width();
  int h = full_height > 0 ? full_height : image.Height();
  int tw, th;
  PreviewSize(w, h, edge, tw, th);
  return EncodePreviewJpeg(ScaleOntoBackground(image, tw, th), tw, th);
}

Result<std::string> Preview(const Decoded& decoded, int edge) {
  return Preview(decoded.image, edge, int(decoded.metadata.width), int(decoded.metadata.height));
}

}  // namespace vellora::media
