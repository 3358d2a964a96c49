// Benchmark: the catalog's category, gallery and statistics reads over a
// large library, the console tool's `stats --json` as a whole process beside
// the sqlite3 shell counting the photos, and the rate at which run items are
// completed (each with its photo, thumbnail, link, embedding and
// assignment), one a transaction and in groups.
//
//   catalog_bench [--photos N] [--items N] [--in FOLDER] [--thumb-bytes N] [--keep]
//
// The catalog goes into a new folder under FOLDER (/tmp unless given; a
// tmpfs such as /dev/shm takes the disk out of the writer's figures).
//
// The writer's rate is read on two cores (taskset -c 0,1 catalog_bench), as
// on the smallest machine a run is expected to keep up on. Most of what is
// left of an item's time is the log's flush to disk at each checkpoint, so
// the rate depends on the disk and on what else writes to it.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "benchmarks/bench_support.h"
#include "internal/base/files.h"
#include "internal/base/uuid.h"
#include "internal/catalog/categories.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/runs.h"
#include "internal/catalog/statistics.h"
#include "internal/catalog/store.h"

using namespace vellora;
using namespace vellora::catalog;
using Clock = std::chrono::steady_clock;

using bench::Check;

namespace {

// The median of several timings of fn, in milliseconds.
template <typename Fn>
double MedianMs(Fn fn, int runs = 7) {
  std::vector<double> ms;
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

template <typename Fn>
double BestMs(Fn fn, int runs = 5) {
  double fastest = 1e30;
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    fn();
    fastest =
        std::min(fastest, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return fastest;
}

Status Ran(const Result<int64_t>& done) {
  if (!done) return Fail(done.error());
  return Ok();
}

}  // namespace

int main(int argc, char** argv) {
  int photos = 100000, items = 5000, thumb_bytes = 12000;
  bool keep = false;
  std::string parent = "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--photos" && i + 1 < argc) photos = std::atoi(argv[++i]);
    if (a == "--items" && i + 1 < argc) items = std::atoi(argv[++i]);
    if (a == "--in" && i + 1 < argc) parent = argv[++i];
    if (a == "--thumb-bytes" && i + 1 < argc) thumb_bytes = std::atoi(argv[++i]);
    if (a == "--keep") keep = true;
  }
  std::string dir = parent + "/vellora-catalog-bench-XXXXXX";
  if (!mkdtemp(dir.data())) return 1;
  auto store = Open(dir);
  Check(store ? Ok() : Status(Fail(store.error())), "open");
  auto categories = Categories(*store, Context());
  Check(categories ? Ok() : Status(Fail(categories.error())), "categories");

  // The library: every photo in a source, nine in ten categorized with a
  // distance, two in three with a thumbnail, one in five tagged; ten
  // examples per category.
  {
    auto tx = store->Begin();
    Check(tx ? Ok() : Status(Fail(tx.error())), "begin");
    Check(tx->Script(
              "INSERT INTO roots (id, path, path_key, individual) VALUES ('r', '/p', '/p', 0)"),
          "root");
    for (const Category& c : *categories) {
      for (int i = 0; i < 10; ++i) {
        Check(
            Ran(tx->Run("INSERT INTO examples (id, category_id, name, data) VALUES (?, ?, 'e.jpg', "
                        "zeroblob(20000))",
                        {NewUUID(), c.id})),
            "example");
      }
    }
    for (int i = 0; i < photos; ++i) {
      std::string id = NewUUID(), path = "/p/" + std::to_string(i) + ".jpg";
      std::optional<std::string> category;
      std::optional<double> distance;
      if (i % 10) {
        category = (*categories)[size_t(i) % categories->size()].id;
        distance = 1.1 + double(i % 400) / 1000;
      }
      Check(Ran(tx->Run(
                "INSERT INTO photos (id, path, path_key, name, size, modified, digest, status, "
                "problem, "
                "metadata, processed, category_id, distance) VALUES (?, ?, ?, ?, 1000, 1, 'd', "
                "'ready', '', "
                "'{}', ?, ?, ?)",
                {id, path, path, std::to_string(i) + ".jpg", int64_t(i), category, distance})),
            "photo");
      Check(Ran(tx->Run("INSERT INTO root_photos VALUES ('r', ?, ?, 's', 1)", {id, path})), "link");
      if (i % 3) (void)tx->Run("INSERT INTO thumbs VALUES (?, zeroblob(?))", {id, thumb_bytes});
      if (i % 5 == 0) {
        (void)tx->Run(
            "INSERT INTO tags (photo_id, source, name, confidence, text, box) VALUES (?, 'scene', "
            "?, 0.5, '', '')",
            {id, i % 10 ? "sky" : "sea"});
      }
    }
    Check(tx->Commit(), "commit");
  }
  std::printf("%d photos in %zu categories with 10 examples each\n", photos, categories->size());
  std::printf("  Categories:              %.1f ms\n",
              BestMs([&] { (void)Categories(*store, Context()); }));
  for (const char* sort : {"name", "count", "threshold"}) {
    std::printf("  CategoryGallery %-9s %.1f ms\n", sort, BestMs([&] {
                  (void)GetCategoryGallery(*store, "", sort, "clip", {}, false, Context());
                }));
  }
  std::printf("  CategoryGallery tag sky  %.1f ms\n", BestMs([&] {
                (void)GetCategoryGallery(*store, "", "count", "clip", {"sky"}, false, Context());
              }));
  std::printf("  Stats:                   %.1f ms\n",
              BestMs([&] { (void)Stats(*store, Context()); }));

  // Browse: a page of 60 in each order, over the library and in one
  // category, at the start, the middle and the end; the first page after
  // a photo changed makes the order again.
  const std::string category = (*categories)[1].id;
  for (std::string sort : {"recent", "name", "distance"}) {
    for (const std::string& in : {std::string(), category}) {
      int64_t total =
          PhotoPage(*store, {.category = in, .sort = sort, .limit = 60}, Context())->total;
      std::printf("  Browse %-8s %-8s", sort.c_str(), in.empty() ? "all" : "category");
      for (int64_t offset : {int64_t(0), total / 2, std::max<int64_t>(total - 60, 0)}) {
        std::printf("  @%-7lld %.2f ms", (long long)offset, MedianMs([&] {
                      auto page = PhotoPage(
                          *store, {.category = in, .sort = sort, .offset = offset, .limit = 60},
                          Context());
                      if (!page || page->photos.empty()) std::fprintf(stderr, "browse failed\n");
                    }));
      }
      std::printf("\n");
    }
    int64_t renamed = 0;
    for (const std::string& in : {std::string(), category}) {
      std::printf("  Browse %-8s %-8s after a change %.1f ms\n", sort.c_str(),
                  in.empty() ? "all" : "category",
                  MedianMs(
                      [&] {
                        {
                          auto lease = store->Acquire();
                          (void)lease->Run("UPDATE photos SET name = ? WHERE rowid = 1",
                                           {"renamed-" + std::to_string(++renamed) + ".jpg"});
                        }
                        (void)PhotoPage(*store, {.category = in, .sort = sort, .limit = 60},
                                        Context());
                      },
                      5));
    }
  }

  double tool = BestMs([&] {
    if (!bench::RunProgram({VELLORACTL_PATH, "stats", "--json"}, dir))
      std::fprintf(stderr, "velloractl failed\n");
  });
  double shell = BestMs([&] {
    if (!bench::RunProgram({"sqlite3", dir + "/library.sqlite3", "select count(*) from photos"},
                           dir)) {
      std::fprintf(stderr, "sqlite3 failed (is the sqlite3 shell installed?)\n");
    }
  });
  std::printf("  velloractl stats --json: %.1f ms (sqlite3 count: %.1f ms, ratio %.1f)\n", tool,
              shell, tool / shell);

  auto version = GetReviewVersion(*store);
  Check(version ? Ok() : Status(Fail(version.error())), "version");
  // The same new photos recorded one item a transaction and in the groups
  // a run's writer commits.
  std::string thumb(12000, 't'), embedding(768 * 4, 'e');
  for (size_t group : {size_t(1), size_t(64), size_t(256)}) {
    RunSpec spec{.id = NewUUID(),
                 .space = "s",
                 .model = "m",
                 .revision = version->rules,
                 .rule_count = 35,
                 .workers = 2,
                 .roots = {{.root = {.id = "r", .path = "/p"}, .picked = false}}};
    std::vector<RunItem> queue;
    for (int i = 0; i < items; ++i) {
      queue.push_back({.seq = 0,
                       .path = "/p/new-" + std::to_string(group) + "-" + std::to_string(i) + ".jpg",
                       .root_ids = {"r"}});
    }
    auto job = CreateRun(*store, spec, queue);
    Check(job ? Ok() : Status(Fail(job.error())), "create run");
    std::vector<CompletedItem> done;
    auto start = Clock::now();
    for (int i = 0; i < items; ++i) {
      RunResult r;
      r.photo = {.id = NewUUID(),
                 .path = queue[size_t(i)].path,
                 .name = BaseName(queue[size_t(i)].path),
                 .size = 5,
                 .modified = 1,
                 .digest = "d",
                 .status = "ready"};
      r.roots = {{"r", r.photo.name}};
      r.rewrite = true;
      r.thumb = thumb;
      r.embedding = embedding;
      r.state = std::string(kItemCategorized);
      r.assignment = {.category = (*categories)[size_t(i) % categories->size()].id,
                      .distance = 1.2,
                      .space = "s"};
      done.push_back({.seq = i + 1, .result = std::move(r)});
      if (done.size() == group || i + 1 == items) {
        Check(CompleteRunItems(*store, spec, done), "complete");
        done.clear();
      }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("  CompleteRunItem x%-3zu     %.0f items/s (%d new photos)\n", group,
                items / seconds, items);
  }
  (void)store->Close();
  if (!keep) std::filesystem::remove_all(dir);
  return 0;
}
