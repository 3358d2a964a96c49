// Throughput of the OCR source beside Tesseract itself: camera-like photos
// are decoded once, then OCR'd by the tagger's OCR (preview, child process,
// parsing) and by Tesseract's own command line, `tesseract stdin stdout -l
// eng --psm 11 tsv`, started directly (no shell) on the same prepared
// preview JPEGs with its output read to the end, with the same number of
// parallel runs. The two alternate over several rounds, so that neither
// always runs on a warmer or quieter machine; every run must succeed.
// Tesseract's own threads are limited to one per run (OMP_THREAD_LIMIT=1,
// unless set already) so that the parallelism is the same and its threads
// do not spin against each other on a loaded machine.
//
// Usage: tag_bench [--photos N] [--threads N] [--rounds N]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

extern char** environ;

using namespace vellora;

namespace {

// Runs `one` for items 0 .. count-1 on `threads` threads; the seconds taken.
double Seconds(const std::function<bool(size_t)>& one, size_t count, int threads,
               std::atomic<size_t>& failures) {
  std::atomic<size_t> next{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i = next++; i < count; i = next++) {
        if (!one(i)) ++failures;
      }
    });
  }
  for (auto& t : pool) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Tesseract on a JPEG file as its standard input; true when it exits 0
// after printing its word table.
bool Tesseract(const std::string& program, const std::string& jpeg) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, jpeg.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {program.c_str(), "stdin", "stdout", "-l",   "eng",
                        "--psm",         "11",    "tsv",    nullptr};
  pid_t pid = 0;
  int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  if (spawned == 0) {
    char buffer[65536];
    for (ssize_t r; (r = ::read(out[0], buffer, sizeof buffer)) != 0;) {
      if (r > 0)
        output.append(buffer, size_t(r));
      else if (errno != EINTR)
        break;
    }
  }
  ::close(out[0]);
  if (spawned != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && output.starts_with("level\t");
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  size_t photos = 100;
  int threads = 2;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--photos")) photos = size_t(std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--threads")) threads = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
  }
  if (photos < 1 || threads < 1 || rounds < 1) {
    std::fprintf(stderr, "usage: %s [--photos N] [--threads N] [--rounds N]\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::setenv("OMP_THREAD_LIMIT", "1", 0);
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
  auto ours = [&](size_t i) {
    return library::OCR(Context(), tesseract, decoded[i % distinct].image, 0.5).has_value();
  };
  auto theirs = [&](size_t i) { return Tesseract(tesseract, previews[i % distinct]); };

  std::printf(
      "photos %zu (%zu distinct, previews of at most %d px), parallel runs %d, rounds %d, "
      "OMP_THREAD_LIMIT=%s\n",
      photos, distinct, media::kOcrEdge, threads, rounds, std::getenv("OMP_THREAD_LIMIT"));
  // One of each first: both must work, and the files are in the page cache.
  if (!ours(0) || !theirs(0)) {
    std::fprintf(stderr, "the first OCR runs failed\n");
    return 1;
  }
  // What the text source adds besides Tesseract: the preview JPEG, its
  // scaling and its encoding.
  {
    const auto& image = decoded[0].image;
    int w = 0, h = 0;
    media::PreviewSize(image.Width(), image.Height(), media::kOcrEdge, w, h);
    auto time = [&](const std::function<void()>& f) {
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < 4; ++i) f();
      return 250 * std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::vector<uint8_t> rgb;
    double scale = time([&] { rgb = media::ScaleOntoBackground(image, w, h); });
    double encode = time([&] { (void)media::EncodePreviewJpeg(rgb, w, h); });
    double whole = time([&] { (void)media::Preview(image, media::kOcrEdge); });
    std::printf(
        "preview of the %dx%d decoded image at %dx%d: %.1f ms (scaling %.1f, encoding %.1f)\n",
        image.Width(), image.Height(), w, h, whole, scale, encode);
  }
  std::vector<double> our_times, their_times;
  std::atomic<size_t> our_failures{0}, their_failures{0};
  for (int r = 0; r < rounds; ++r) {
    double a = 0, b = 0;
    if (r % 2 == 0) {
      a = Seconds(ours, photos, threads, our_failures);
      b = Seconds(theirs, photos, threads, their_failures);
    } else {
      b = Seconds(theirs, photos, threads, their_failures);
      a = Seconds(ours, photos, threads, our_failures);
    }
    our_times.push_back(a);
    their_times.push_back(b);
    std::printf("round %d: text source %.2f photos/s, tesseract alone %.2f photos/s (%.1f %%)\n",
                r + 1, double(photos) / a, double(photos) / b, 100 * b / a);
  }
  if (our_failures || their_failures) {
    std::fprintf(stderr, "failed runs: text source %zu, tesseract %zu\n", our_failures.load(),
                 their_failures.load());
    return 1;
  }
  const double ours_s = Median(our_times), theirs_s = Median(their_times);
  std::printf("text source (preview + tesseract + parse): %.2f photos/s (median of rounds)\n",
              double(photos) / ours_s);
  std::printf("tesseract alone on the prepared JPEGs:     %.2f photos/s (median of rounds)\n",
              double(photos) / theirs_s);
  std::printf("ratio: %.1f %%\n", 100 * theirs_s / ours_s);
  return 0;
}
