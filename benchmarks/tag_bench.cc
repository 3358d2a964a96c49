// Throughput of the OCR source beside Tesseract itself: camera-like photos
// are decoded once, then OCR'd by the tagger's OCR (preview, child process,
// parsing) and by running `tesseract stdin stdout -l eng --psm 11 tsv` on the
// same prepared preview JPEGs, with the same number of parallel runs.
//
// Usage: tag_bench [--photos N] [--threads N]

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/camera_like.h"
#include "internal/base/test_dir.h"
#include "internal/library/tagging.h"
#include "internal/media/decode.h"
#include "internal/media/preview.h"

using namespace vellora;

namespace {

double Seconds(const std::function<void(size_t)>& one, size_t count, int threads) {
  std::atomic<size_t> next{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i = next++; i < count; i = next++) one(i);
    });
  }
  for (auto& t : pool) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t photos = 100;
  int threads = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--photos")) photos = size_t(std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--threads")) threads = std::atoi(argv[i + 1]);
  }
  const std::string tesseract = library::OCRBinary();
  if (tesseract.empty()) {
    std::fprintf(stderr, "tesseract is not on PATH\n");
    return 1;
  }
  // A few distinct pictures, reused round-robin.
  const size_t distinct = std::min<size_t>(photos, 8);
  std::vector<media::Decoded> decoded;
  std::vector<std::string> previews;
  TestDir dir;
  for (size_t i = 0; i < distinct; ++i) {
    auto d = media::Decode(bench::CameraLikeJpeg(unsigned(i)), "photo.jpg",
                           {.preview_edge = media::kOcrEdge});
    if (!d) return 1;
    auto preview = media::Preview(d->image, media::kOcrEdge);
    if (!preview) return 1;
    std::string path = dir / ("p" + std::to_string(i) + ".jpg");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(preview->data(), 1, preview->size(), f);
    std::fclose(f);
    previews.push_back(path);
    decoded.push_back(std::move(*d));
  }
  double ours = Seconds(
      [&](size_t i) { (void)library::OCR(Context(), tesseract, decoded[i % distinct].image, 0.5); },
      photos, threads);
  double theirs = Seconds(
      [&](size_t i) {
        std::string command = "'" + tesseract + "' stdin stdout -l eng --psm 11 tsv < '" +
                              previews[i % distinct] + "' > /dev/null 2>&1";
        (void)std::system(command.c_str());
      },
      photos, threads);
  std::printf("photos %zu, parallel runs %d\n", photos, threads);
  std::printf("text source (preview + tesseract + parse): %.2f photos/s\n", double(photos) / ours);
  std::printf("tesseract alone on the prepared JPEGs:     %.2f photos/s\n",
              double(photos) / theirs);
  std::printf("ratio: %.1f %%\n", 100 * theirs / ours);
  return 0;
}
