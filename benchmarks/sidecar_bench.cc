// Benchmark of writing XMP sidecars against ExifTool writing the same
// keywords, in the same run on the same disk: first a sidecar for every
// photo (none there yet), then a change of every photo's category, which the
// program writes as its quick pass after a change and ExifTool as an edit
// of every sidecar (one ExifTool process for all files, its fastest way).
//
//   sidecar_bench DIR [--photos N]
//
// DIR holds N small JPEGs (copies of one of the corpus) and the catalog that imports them;
// each photo has a category and three tags.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "benchmarks/bench_support.h"
#include "internal/base/test_dir.h"
#include "internal/base/uuid.h"
#include "internal/catalog/categories.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/tags.h"
#include "internal/library/import.h"
#include "internal/library/sidecars.h"

namespace fs = std::filesystem;
using namespace vellora;
using Steady = std::chrono::steady_clock;

namespace {

std::string category(catalog::Store& store, const std::string& name) {
  catalog::Category c;
  c.name = name;
  c.query = "photos of " + name;
  c.clip = c.siglip = 1;
  return bench::Must(catalog::SaveCategory(store, c), "category");
}

// Gives every photo the category, as an assignment of the review would.
void assignAll(catalog::Store& store, const std::vector<catalog::Photo>& photos,
               const std::string& id) {
  for (const auto& p : photos) {
    bench::Check(catalog::Assign(store, p.id, {.category = id, .manual = true}, false), "assign");
  }
}

double timeWrite(catalog::Store& store, bool all, const char* label) {
  catalog::Job job{.id = NewUUID(), .kind = "sidecars"};
  auto start = Steady::now();
  bench::Check(library::WriteSidecars(Context(), store, job, [] {}, {.all = all}), "write");
  const double seconds = bench::SecondsSince(start);
  if (job.failed > 0) {
    std::fprintf(stderr, "%s\n", job.detail.c_str());
    std::exit(1);
  }
  std::printf("%-48s %.3f s\n", label, seconds);
  return seconds;
}

double timeCommand(const std::string& command, const char* label) {
  auto start = Steady::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  const double seconds = bench::SecondsSince(start);
  std::printf("%-48s %.3f s\n", label, seconds);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sidecar_bench DIR [--photos N]\n");
    return 2;
  }
  const fs::path dir = fs::absolute(argv[1]);
  int count = 1000;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--photos") count = std::max(1, std::atoi(argv[++i]));
  }
  const fs::path photos = dir / "photos", other = dir / "exiftool";
  fs::remove_all(dir);
  fs::create_directories(photos);
  fs::create_directories(other);
  const std::string jpeg = ReadFileForTest(VELLORA_CORPUS_DIR "/orientation/Landscape_1.jpg");
  if (jpeg.empty()) {
    std::fprintf(stderr, "the photo corpus is missing\n");
    return 1;
  }
  for (int i = 0; i < count; ++i) {
    std::ofstream(photos / ("photo-" + std::to_string(i) + ".jpg"), std::ios::binary) << jpeg;
    std::ofstream(other / ("photo-" + std::to_string(i) + ".jpg"), std::ios::binary) << jpeg;
  }
  auto store = bench::Must(catalog::Open((dir / "data").string()), "open");
  auto root = bench::Must(catalog::RecognizePath(fs::canonical(photos).string()), "source");
  auto stored = bench::Must(catalog::AddRoot(store, root), "source");
  catalog::Job imported{.id = NewUUID(), .kind = "import"};
  bench::Check(library::Import(Context(), store, imported, [] {}, {stored}), "import");
  auto all = bench::Must(catalog::Selection(store, {}), "photos");
  const std::string beach = category(store, "Beach"), forest = category(store, "Forest");
  assignAll(store, all, beach);
  for (const auto& p : all) {
    std::vector<catalog::Tag> tags;
    for (const char* name : {"sand", "sky", "people"}) {
      tags.push_back({.name = name, .source = "classification", .confidence = 0.5});
    }
    bench::Check(catalog::ReplaceTags(store, p.id, "classification", "r", tags, Context()), "tags");
  }
  std::printf("%d photos, a category and three tags each\n", count);

  const std::string files = bench::ShellQuoted(other.string()) + "/*.jpg";
  const std::string keywords =
      " -XMP-dc:Subject=Beach -XMP-dc:Subject=sand -XMP-dc:Subject=sky -XMP-dc:Subject=people"
      " '-XMP-lr:HierarchicalSubject=Vellora|Category|Beach'"
      " '-XMP-lr:HierarchicalSubject=Vellora|Tag|sand'"
      " '-XMP-lr:HierarchicalSubject=Vellora|Tag|sky'"
      " '-XMP-lr:HierarchicalSubject=Vellora|Tag|people'";
  const double ours_new = timeWrite(store, true, "Vellora, new sidecars:");
  const double theirs_new = timeCommand(
      "exiftool -q" + keywords + " -o " + bench::ShellQuoted(other.string()) + "/%f.xmp " + files,
      "exiftool, new sidecars (-o %f.xmp):");
  assignAll(store, all, forest);
  const double ours_change = timeWrite(store, false, "Vellora, category changed (after a change):");
  const double theirs_change = timeCommand(
      "exiftool -q -overwrite_original -XMP-dc:Subject-=Beach -XMP-dc:Subject+=Forest "
      "'-XMP-lr:HierarchicalSubject-=Vellora|Category|Beach' "
      "'-XMP-lr:HierarchicalSubject+=Vellora|Category|Forest' " +
          bench::ShellQuoted(other.string()) + "/*.xmp",
      "exiftool, category changed (edit of each):");
  const double ours_idle = timeWrite(store, false, "Vellora, nothing changed (after a change):");
  std::printf("ratios (exiftool / Vellora): new %.1f, changed %.1f; idle pass %.3f s\n",
              theirs_new / ours_new, theirs_change / ours_change, ours_idle);
  std::printf("peak resident set %ld MiB\n", bench::PeakRssMiB());
  return 0;
}
