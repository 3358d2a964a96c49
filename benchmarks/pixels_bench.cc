// Benchmark: Pixels of a 12-megapixel image to 224 (CLIP) and 384 (SigLIP 2)
// on one core, in milliseconds.
#include <chrono>
#include <cstdio>

#include "internal/vision/pixels.h"

using namespace vellora;
using Clock = std::chrono::steady_clock;

int main() {
  media::Image image = media::Image::Blank(4000, 3000);
  // Keeps bits 24 to 31 of the product as a repeatable scattered pattern: i = 1 gives 0x9E, or
  // 158.
  for (size_t i = 0; i < image.rgba.size(); ++i) image.rgba[i] = uint8_t(i * 2654435761u >> 24);
  // Every fourth byte is alpha, set to opaque.
  for (size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = 255;
  // EXIF orientation 1 is upright; 6 is a quarter turn, which swaps rows and columns.
  for (int code : {1, 6}) {
    media::OrientedImage view(image, code);
    for (const char* id : {"clip", "siglip2"}) {
      const vision::Descriptor& model = *vision::FindModel(id);
      double best = 1e30;
      for (int run = 0; run < 5; ++run) {
        auto start = Clock::now();
        auto out = vision::Pixels(view, model);
        // Other load only adds time, so the fastest run counts.
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
        if (out.empty()) return 1;
      }
      std::printf("12 MP (orientation %d) to %d: %.1f ms\n", code, model.pixels, best * 1e3);
    }
  }
  return 0;
}
