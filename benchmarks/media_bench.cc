// Benchmark: digest + decode + 288-pixel preview per photo, in photos per
// second, against vipsthumbnail (plus sha256sum) on the same files with the
// same parallelism. Makes camera-like 12-megapixel JPEGs, and also runs on
// a folder of real photos when one is given.
//
//   media_bench [--files N] [--threads P] [--folder DIR] [--full-decode] [--stages]
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/camera_like.h"
#include "internal/base/processors.h"
#include "internal/base/test_dir.h"
#include "internal/media/decode.h"
#include "internal/media/digest.h"
#include "internal/media/original.h"
#include "internal/media/preview.h"

namespace fs = std::filesystem;
using namespace vellora;
using Clock = std::chrono::steady_clock;

namespace {

// Times the library's read, digest, decode and preview work on a set of JPEGs and sets it against
// command-line tools run on the same files. Compare drives both sides: RunOurs spreads the files
// over threads inside this process, and RunVips hands the same list to xargs with the same number
// of parallel jobs. Both return wall-clock seconds, from which Compare derives rates and a ratio.
// Stages is separate and splits the time of one thread by step. Generated files are measured
// first, then those of a given folder.
double RunOurs(const std::vector<std::string>& files, int threads, bool full_decode,
               int& failures) {
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      // Each fetch-and-increment hands out an index once, so no file is processed twice and faster
      // threads take more. With 24 files and 8 threads, the values 24 to 31 are what end the
      // threads.
      for (size_t i; (i = next++) < files.size();) {
        auto bytes = media::Read(Context(), files[i]);
        if (!bytes) {
          ++failed;
          continue;
        }
        std::string digest = media::SHA(*bytes);
        media::DecodeOptions options;
        if (!full_decode) options = {.preview_edge = media::kThumbnailEdge, .only_preview = true};
        auto decoded = media::Decode(*bytes, files[i], options);
        // The order matters: Preview dereferences decoded, so the failed-decode test must come
        // first. A photo adds at most one to the failures.
        if (!decoded || !media::Preview(*decoded, media::kThumbnailEdge) || digest.empty()) {
          ++failed;
        }
      }
    });
  }
  // The threads hold references to next, failed and the caller's arguments, so they must end
  // before this function returns, and before failed is read as the final count.
  for (auto& t : pool) t.join();
  failures = failed;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Where one photo's time goes, on one thread: milliseconds per photo of
// each stage, each file taken in `rounds` times.
void Stages(const std::vector<std::string>& files, bool full_decode, int rounds) {
  double read = 0, digest = 0, decode = 0, scale = 0, encode = 0;
  // Returns the time since the mark and moves the mark to now, so successive calls split the time
  // without gaps: marks at 0, 2 and 5 ms give 2 for read and 3 for digest.
  auto since = [](Clock::time_point& at) {
    auto now = Clock::now();
    double ms = std::chrono::duration<double, std::milli>(now - at).count();
    at = now;
    return ms;
  };
  for (int round = 0; round < rounds; ++round) {
    for (const auto& file : files) {
      auto at = Clock::now();
      auto bytes = media::Read(Context(), file);
      read += since(at);
      if (!bytes) continue;
      std::string sha = media::SHA(*bytes);
      digest += since(at);
      media::DecodeOptions options;
      if (!full_decode) options = {.preview_edge = media::kThumbnailEdge, .only_preview = true};
      auto decoded = media::Decode(*bytes, file, options);
      decode += since(at);
      if (!decoded) continue;
      int w = 0, h = 0;
      // RunOurs makes one Preview call, while the steps are called one by one here to time them
      // apart. Working out the size falls under scale.
      media::PreviewSize(int(decoded->metadata.width), int(decoded->metadata.height),
                         media::kThumbnailEdge, w, h);
      auto rgb = media::ScaleOntoBackground(decoded->image, w, h);
      scale += since(at);
      (void)media::EncodePreviewJpeg(rgb, w, h);
      encode += since(at);
    }
  }
  // Counts attempts: 24 files in 3 rounds give 72. A file that fails stays in the count and adds
  // the time of the stages it reached.
  const double n = double(files.size()) * rounds;
  std::printf(
      "  ms per photo, one thread: read %.2f, digest %.2f, decode %.2f, scale %.2f, "
      "encode %.2f\n",
      read / n, digest / n, decode / n, scale / n, encode / n);
}

double RunVips(const std::vector<std::string>& files, int threads, const std::string& out) {
  std::string list = out + "/files.txt";
  {
    // The inner scope closes the stream, and so flushes the list, before the shell opens it.
    std::ofstream f(list);
    // The zero byte pairs with xargs -0, so spaces, quotes and newlines in a path do not split it.
    for (const auto& file : files) f << file << '\0';
  }
  // With -n 1 each photo gets its own sh, which sees the path as $0. Starting these processes is
  // part of the measured time.
  std::string command = "xargs -0 -P " + std::to_string(threads) +
                        " -n 1 sh -c 'vipsthumbnail -s 288 -o " + out +
                        "/%s-vips.jpg \"$0\" 2>/dev/null; sha256sum \"$0\" >/dev/null' < " + list;
  auto start = Clock::now();
  int rc = std::system(command.c_str());
  (void)rc;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void Compare(const char* label, const std::vector<std::string>& files, int threads,
             bool full_decode, const std::string& scratch) {
  if (files.empty()) return;
  int failures = 0;
  RunOurs(files, threads, full_decode, failures);  // warm the page cache
  // The second run overwrites failures, so the printed count belongs to the timed run alone.
  double ours = RunOurs(files, threads, full_decode, failures);
  double vips = RunVips(files, threads, scratch);
  double n = double(files.size());
  std::printf("%s: %zu photos, %d threads%s\n", label, files.size(), threads,
              full_decode ? ", full-size decoding" : "");
  std::printf("  vellora (digest+decode+metadata+preview): %.1f photos/s (%d failed)\n", n / ours,
              failures);
  std::printf("  vipsthumbnail -s 288 + sha256sum:         %.1f photos/s\n", n / vips);
  // Times are divided the other way round from rates: 2 s for ours and 6 s for vips prints 3.00x,
  // so above 1 means ours is faster.
  std::printf("  ratio: %.2fx\n", vips / ours);
}

}  // namespace

int main(int argc, char** argv) {
  int count = 24;
  int threads = int(UsableProcessors());
  bool full_decode = false, stages = false;
  std::string folder;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--files" && i + 1 < argc)
      count = std::atoi(argv[++i]);
    else if (a == "--threads" && i + 1 < argc)
      threads = std::atoi(argv[++i]);
    else if (a == "--folder" && i + 1 < argc)
      folder = argv[++i];
    else if (a == "--full-decode")
      full_decode = true;
    else if (a == "--stages")
      stages = true;
  }
  // Checked before any image is made, because RunVips does not look at its command's exit status.
  if (std::system("command -v vipsthumbnail >/dev/null") != 0) {
    std::fprintf(stderr, "vipsthumbnail not found (Debian package libvips-tools)\n");
    return 1;
  }
  TestDir scratch;
  std::vector<std::string> made;
  for (int i = 0; i < count; ++i) {
    std::string path = scratch / ("camera-" + std::to_string(i) + ".jpg");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // anything reads it.
    std::ofstream(path, std::ios::binary) << bench::CameraLikeJpeg(unsigned(i));
    made.push_back(path);
  }
  if (stages) Stages(made, full_decode, 3);
  Compare("camera-like 12 MP JPEGs", made, threads, full_decode, scratch.path());
  if (!folder.empty()) {
    std::vector<std::string> real;
    // The canonical path is absolute, so the listed paths start with a slash and the command-line
    // tools cannot take one for an option.
    for (const auto& e : fs::recursive_directory_iterator(fs::canonical(folder))) {
      if (e.is_regular_file() && media::Supported(e.path().string())) real.push_back(e.path());
    }
    Compare(folder.c_str(), real, threads, full_decode, scratch.path());
  }
  return 0;
}
