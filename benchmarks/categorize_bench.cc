// Benchmark of categorisation runs:
//
//   categorize_bench runs RUNTIME_LIBRARY MODEL_TOOL [FILES] [SLOW_STEPS]
//       a run over FILES camera-like 12-megapixel JPEGs (default 192) with 1, 2, 4
//       and 8 preparation workers, each beside bare session runs of the same
//       image model on a prepared tensor in the same process, and the peak RSS
//       of 8-worker runs over FILES and 4 × FILES files. The image model
//       multiplies 512 × 512 matrices SLOW_STEPS times (default 16, about the
//       cost of a ViT-B/32); with `--pack ZIP --key BASE64` it is the image
//       model of that real pack instead.
//   categorize_bench preview [FILES]
//       PreviewRun of FILES files (default 100,000) in folders of 1,000, beside
//       a bare lstat walk of the same tree.
//
// Each run is a child process of its own, so its peak RSS is its own.
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "benchmarks/bare_session.h"
#include "benchmarks/camera_like.h"
#include "benchmarks/real_pack.h"
#include "internal/base/files.h"
#include "internal/base/test_dir.h"
#include "internal/base/uuid.h"
#include "internal/catalog/categories.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/runs.h"
#include "internal/catalog/store.h"
#include "internal/library/categorize.h"
#include "internal/library/review.h"
#include "internal/media/image.h"
#include "internal/vision/encoder.h"
#include "internal/vision/onnx_runtime.h"
#include "internal/vision/pixels.h"
#include "internal/vision/testing/pack_builder.h"
#include "internal/vision/testing/tokenizers.h"

namespace fs = std::filesystem;
using namespace vellora;
using Steady = std::chrono::steady_clock;

// The benchmark times categorisation by starting its own program again for each measured run. The
// parent builds or installs a model pack, writes the photos, and spawns a hidden "child" mode once
// per worker count. The child fills a new catalog, plans and creates the run, times it between two
// bare measurements and prints one line of three numbers. The parent reads that line from a
// temporary file and takes the peak memory from the kernel's account of the exited child. The
// preview mode needs no child and compares its two timings in one process.
extern char** environ;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: categorize_bench runs RUNTIME_LIBRARY MODEL_TOOL [FILES] [SLOW_STEPS]\n"
               "                        [--pack ZIP --key BASE64]\n"
               "       categorize_bench preview [FILES]\n");
  // Status 2 sets a wrong command line apart from a failed run, which ends with 1.
  return 2;
}

double Seconds(Steady::time_point since) {
  return std::chrono::duration<double>(Steady::now() - since).count();
}

// Images per second of bare session runs of the model on one prepared
// tensor, with the encoder's thread setting.
double BareImagesPerSecond(const OrtApi* api, const std::string& model, std::vector<float> pixels,
                           int side, int dimension, int runs) {
  // The runtime uses the pixel buffer in place, so the vector must outlive the session; as a
  // parameter it does. Sizes are in bytes, hence four per float.
  bench::BareSession session(api, model, "pixels", pixels.data(), pixels.size() * 4,
                             {1, 3, side, side}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, dimension);
  session.Run();  // the first run sets up the session's buffers
  auto start = Steady::now();
  for (int i = 0; i < runs; ++i) session.Run();
  return runs / Seconds(start);
}

// The child: one run over PHOTOS with WORKERS preparation workers in a fresh
// catalog, then bare session runs; prints "items seconds bare_rate".
int Child(const std::string& runtime, const std::string& pack_dir, const std::string& public_key,
          const std::string& photos, int workers, int files) {
  auto pack = vision::ValidateDirectory(Context(), pack_dir, public_key);
  // The comma operator drops what fprintf returns and makes 1 the exit status; the same form is
  // used for errors throughout.
  if (!pack) return std::fprintf(stderr, "%s\n", pack.error().message().c_str()), 1;
  auto encoder = vision::OpenEncoder(Context(), runtime, *pack);
  if (!encoder) return std::fprintf(stderr, "%s\n", encoder.error().message().c_str()), 1;
  // Declared before the store, so the store is destroyed first, while its folder object still
  // exists.
  TestDir data;
  auto store = catalog::Open(data.path());
  if (!store) return std::fprintf(stderr, "%s\n", store.error().message().c_str()), 1;
  auto defaults = catalog::Categories(*store, Context());
  if (!defaults) return 1;
  // With the default categories deleted, the three colours below are the only rules. Their
  // queries, such as "a red photo", use just the words GeneratedPack puts in its vocabulary.
  for (const auto& c : *defaults) (void)catalog::DeleteCategory(*store, c.id);
  for (const char* colour : {"red", "lime", "blue"}) {
    catalog::Category category;
    category.name = colour;
    category.query = std::string("a ") + colour + " photo";
    category.clip = category.siglip = 1.0;
    if (!catalog::SaveCategory(*store, category)) return 1;
  }
  auto root = catalog::RecognizePath(photos);
  if (!root) return std::fprintf(stderr, "%s\n", root.error().message().c_str()), 1;
  // The revision is read after the categories are saved, so it reflects them. The rule count is
  // written by hand and has to follow the list of colours above.
  catalog::RunSpec spec{.id = NewUUID(),
                        .space = (*encoder)->Space(),
                        .model = "bench",
                        .revision = catalog::GetReviewVersion(*store).value().rules,
                        .rule_count = 3,
                        .workers = workers,
                        .roots = {{*root, true}}};
  auto plan = library::PreviewRun(Context(), *store, {}, spec);
  if (!plan) return std::fprintf(stderr, "%s\n", plan.error().message().c_str()), 1;
  // The run is created from the spec and items the preview returned, not from the spec passed to
  // it.
  auto job = catalog::CreateRun(*store, plan->spec, plan->items);
  if (!job) return std::fprintf(stderr, "%s\n", job.error().message().c_str()), 1;
  // Bare runs before and after the run: the machine's load may change.
  auto api = vision::ort::Initialize(runtime);
  if (!api) return 1;
  const auto& descriptor = (*encoder)->descriptor();
  media::Image image = media::Image::Blank(descriptor.pixels, descriptor.pixels);
  // A repeating byte pattern stands in for a photo: byte 37 gets 259, which wraps to 3. The
  // picture already has the model's side length.
  for (size_t i = 0; i < image.rgba.size(); ++i) image.rgba[i] = uint8_t(i * 7);
  std::vector<float> pixels = vision::Pixels(media::OrientedImage(image, 1), descriptor);
  // Each call runs the model files / 2 times, held between 4 and 24: 192 files give 24 runs, 6
  // files give 4. The pixels are copied for each call, before its clock starts.
  auto bare_rate = [&] {
    return BareImagesPerSecond(*api, pack->directory + "/image.onnx", pixels,
                               int(descriptor.pixels), int(descriptor.dimension),
                               std::clamp(files / 2, 4, 24));
  };
  const double bare_before = bare_rate();
  library::ReviewCache reviews;
  // The rules are encoded once per change; a run finds them ready.
  if (!reviews.Rules(Context(), *store, **encoder)) return 1;
  // The clock starts once the encoder, the job and the rules are ready, so opening, previewing and
  // encoding the rules stay out of the rate.
  auto start = Steady::now();
  Status s = library::RunCategorize(Context(), *store, reviews, encoder->get(), *job, [] {});
  double seconds = Seconds(start);
  if (!s) return std::fprintf(stderr, "%s\n", s.error().message().c_str()), 1;
  // One failed item spoils the measurement, because the rate would then count work that was not
  // completed.
  if (job->failed != 0)
    return std::fprintf(stderr, "%lld items failed\n", (long long)job->failed), 1;

  // The mean of both measurements: 40 images/s before and 44 after give 42.
  const double bare = (bare_before + bare_rate()) / 2;
  // Spawn parses this line from the start of standard output, so nothing may be printed there
  // before it. Errors go to stderr, which the child shares with the parent.
  std::printf("%lld %.4f %.4f\n", (long long)job->processed, seconds, bare);
  // A failed close makes the exit status 1, and the parent then discards the figures already
  // printed.
  return store->Close() ? 0 : 1;
}

// The first three fields come from the child's printed line, in that order; the peak comes from
// wait4, in KiB on Linux.
struct ChildResult {
  long long items = 0;
  double seconds = 0;
  double bare = 0;
  long peak_kb = 0;
};

// Runs this program as a child and reads its answer and its peak RSS.
bool Spawn(const std::vector<std::string>& args, ChildResult& result) {
  // A file takes the answer, so the parent can simply wait for the exit without draining a pipe.
  // The UUID keeps names of concurrent benchmarks apart.
  std::string out = fs::temp_directory_path() / ("categorize-bench-" + NewUUID());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  // posix_spawn wants mutable pointers but does not change the strings; they point into args,
  // which outlives the call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The /proc link starts this same executable wherever it lies, so the first argument is only a
  // label.
  int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  struct rusage usage {};
  // wait4 reports the usage of this one child. RUSAGE_CHILDREN would give the largest peak of all
  // children so far and hide the differences between runs.
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fs::remove(out);
    return false;
  }
  std::ifstream in(out);
  in >> result.items >> result.seconds >> result.bare;
  fs::remove(out);
  result.peak_kb = usage.ru_maxrss;
  // False when any of the three numbers is missing or malformed.
  return bool(in);
}

// Writes `distinct` camera-like JPEGs, then hard links to them up to `files`.
void MakePhotos(const fs::path& dir, int distinct, int files) {
  fs::create_directories(dir);
  // Ascending order matters, since a link's target must already exist. With 24 distinct pictures,
  // photo-30 links to photo-6, and each link is still a path of its own.
  for (int i = 0; i < files; ++i) {
    fs::path path = dir / ("photo-" + std::to_string(i) + ".jpg");
    if (i < distinct)
      std::ofstream(path, std::ios::binary) << bench::CameraLikeJpeg(unsigned(i));
    else
      fs::create_hard_link(dir / ("photo-" + std::to_string(i % distinct) + ".jpg"), path);
  }
}

// The generated pack: a slow CLIP image model and the colour text model.
Result<vision::Pack> GeneratedPack(const TestDir& dir, const std::string& tool, int steps) {
  const std::vector<std::string> words = {"red", "lime", "blue", "a", "photo"};
  auto clip = vision::testing::MakeClipFiles(words);
  // The colour ids are passed in the order red, lime, blue. The "</w>" ending marks a whole word
  // in CLIP's vocabulary, and at() throws if a word has no token.
  std::string command =
      "/usr/bin/python3 " + tool + " --out '" + dir / "models" + "' --family clip --slow-steps " +
      std::to_string(steps) + " --colour-ids " + std::to_string(clip.ids.at("red</w>")) + "," +
      std::to_string(clip.ids.at("lime</w>")) + "," + std::to_string(clip.ids.at("blue</w>"));
  if (std::system(command.c_str()) != 0) return Fail("the model tool failed");
  vision::testing::KeyPair key;
  vision::testing::PackBuilder builder("clip");
  // Child opens the image model for its bare runs by this member name, image.onnx, in the
  // installed folder.
  builder.Member("image.onnx", ReadFileForTest(dir / "models/clip_slow.onnx"))
      .Member("text.onnx", ReadFileForTest(dir / "models/clip_text.onnx"))
      .Member("vocab.json", clip.vocab_json)
      .Member("merges.txt", clip.merges_txt);
  vision::testing::WriteZip(dir / "pack.zip", builder.Entries(key));
  auto pack = vision::Install(Context(), dir / "pack.zip", dir / "installed", key.public_key(), "",
                              nullptr);
  // The key pair ends with this function, so its public half is left in a file. Runs reads it back
  // and hands it to each child, which validates the pack again.
  if (pack) std::ofstream(dir / "key") << key.public_key();
  return pack;
}

int Runs(const std::string& runtime, const std::string& tool, int files, int steps,
         const bench::PackOption& real) {
  TestDir dir;
  auto pack =
      real.given() ? bench::InstallPack(real, dir / "installed") : GeneratedPack(dir, tool, steps);
  if (!pack) return std::fprintf(stderr, "%s\n", pack.error().message().c_str()), 1;
  const std::string public_key = real.given() ? real.key : ReadFileForTest(dir / "key");

  // At most 24 pictures are encoded per folder; the remaining names are links.
  const int distinct = std::min(files, 24);
  std::printf("writing %d camera-like photos (%d distinct)...\n", files * 4, distinct);
  // Writing the photos takes a while, so the message is pushed out first even when the output is a
  // pipe.
  std::fflush(stdout);
  MakePhotos(dir / "photos", distinct, files);
  MakePhotos(dir / "more", distinct, files * 4);

  const std::string self = "categorize_bench";
  std::printf("%-8s %8s %10s %12s %12s %8s %10s\n", "workers", "items", "seconds", "items/s",
              "bare img/s", "of bare", "peak RSS");
  for (int workers : {1, 2, 4, 8}) {
    ChildResult r;
    if (!Spawn({self, "child", runtime, pack->directory, public_key, dir / "photos",
                std::to_string(workers), std::to_string(files)},
               r))
      return std::fprintf(stderr, "the run with %d workers failed\n", workers), 1;
    double rate = r.items / r.seconds;
    // As an example, 192 items in 8 s are 24 items/s, which beside a bare rate of 30 is 80%.
    std::printf("%-8d %8lld %10.2f %12.2f %12.2f %7.1f%% %7ld MB\n", workers, r.items, r.seconds,
                rate, r.bare, 100 * rate / r.bare, r.peak_kb / 1024);
    std::fflush(stdout);
  }
  ChildResult more;
  // Four times the files with the same 8 workers: set against the row above, the peak shows
  // whether memory grows with the length of the run.
  if (!Spawn({self, "child", runtime, pack->directory, public_key, dir / "more", "8",
              std::to_string(files * 4)},
             more))
    return std::fprintf(stderr, "the larger run failed\n"), 1;
  double rate = more.items / more.seconds;
  std::printf("%-8d %8lld %10.2f %12.2f %12.2f %7.1f%% %7ld MB\n", 8, more.items, more.seconds,
              rate, more.bare, 100 * rate / more.bare, more.peak_kb / 1024);
  return 0;
}

// At namespace scope because nftw takes a plain function pointer without user data, so its
// callback cannot capture a counter.
long long walked = 0;

int Preview(int files) {
  TestDir dir;
  fs::path tree = dir / "tree";
  for (int i = 0; i < files; ++i) {
    fs::path folder = tree / std::to_string(i / 1000);
    // Every thousandth file opens a new folder: file 999 goes into folder 0, file 1000 into folder
    // 1. The files themselves are empty.
    if (i % 1000 == 0) fs::create_directories(folder);
    std::ofstream(folder / ("photo-" + std::to_string(i) + ".jpg"));
  }
  auto store = catalog::Open(dir / "data");
  if (!store) return std::fprintf(stderr, "%s\n", store.error().message().c_str()), 1;
  auto root = catalog::RecognizePath(tree);
  if (!root) return 1;
  double walk = 1e9, preview = 1e9;
  for (int round = 0; round < 3; ++round) {
    walked = 0;
    auto start = Steady::now();
    // The callback returns 0, as any other value would stop the walk. It counts folders too, so
    // 100,000 files give 100,101 entries: the files, 100 folders and the tree itself. FTW_PHYS
    // keeps it from following symbolic links, and 64 limits the directories held open.
    nftw(
        tree.c_str(), [](const char*, const struct stat*, int, FTW*) { return int(++walked < 0); },
        64, FTW_PHYS);
    // The best of three rounds is kept, in milliseconds, which leaves out rounds slowed by a cold
    // cache or other load.
    walk = std::min(walk, Seconds(start) * 1e3);

    catalog::RunSpec spec{.id = NewUUID(),
                          .space = "bench",
                          .model = "bench",
                          .workers = 1,
                          .roots = {{*root, true}}};
    start = Steady::now();
    auto plan = library::PreviewRun(Context(), *store, {}, spec);
    preview = std::min(preview, Seconds(start) * 1e3);
    if (!plan) return std::fprintf(stderr, "%s\n", plan.error().message().c_str()), 1;
    // A preview that missed files would look fast, so its total must match the number written.
    if (plan->preview.total != files)
      return std::fprintf(stderr, "previewed %lld files\n", (long long)plan->preview.total), 1;
  }
  std::printf("%d files: bare lstat walk %.1f ms (%lld entries), PreviewRun %.1f ms (%.2f x)\n",
              files, walk, walked, preview, preview / walk);
  return store->Close() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before the argc checks below, whose upper limits leave no room for the pack options.
  const bench::PackOption real = bench::TakePackOption(argc, argv);
  if (argc < 2) return Usage();
  std::string mode = argv[1];
  // Spawn's argument lists have exactly these eight entries, the program label included, so the
  // order here and in Runs must change together.
  if (mode == "child" && argc == 8)
    return Child(argv[2], argv[3], argv[4], argv[5], std::atoi(argv[6]), std::atoi(argv[7]));
  if (mode == "runs" && argc >= 4 && argc <= 6)
    return Runs(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 192,
                argc > 5 ? std::atoi(argv[5]) : 16, real);
  if (mode == "preview" && argc <= 3) return Preview(argc > 2 ? std::atoi(argv[2]) : 100000);
  return Usage();
}
