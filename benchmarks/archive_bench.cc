// Benchmark: restoring a library archive of many photos into a fresh
// catalog (the work of ImportLibrary once its dialogs are answered): the
// archive's photos are not found under the chosen folder, so each is entered
// as unavailable, with its category, its link to the folder's source and
// its album memberships, all in one transaction.
//
// With --catalog the restore goes into a copy of that catalog folder (such
// as million_bench's generated library) instead of a fresh one: the same
// archive into a large library, whose indexes are far beyond the page cache.
//
//   archive_bench [--photos N] [--catalog DIR] [--keep]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "internal/base/uuid.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/store.h"
#include "internal/catalog/transfer.h"
#include "internal/library/archive.h"

using namespace vellora;
using namespace vellora::catalog;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int photos = 100000;
  bool keep = false;
  std::string catalog;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--photos" && i + 1 < argc) photos = std::atoi(argv[++i]);
    if (a == "--catalog" && i + 1 < argc) catalog = argv[++i];
    if (a == "--keep") keep = true;
  }
  char folder[] = "/tmp/vellora-archive-bench-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const std::string dir = folder, parent = dir + "/photos";
  std::filesystem::create_directories(parent);

  // Twelve categories, nine in ten photos in one of them, one in twenty in
  // one of five albums, and a full search history.
  Transfer transfer;
  for (int c = 0; c < 12; ++c) {
    transfer.categories.push_back({.id = NewUUID(),
                                   .name = "Category " + std::to_string(c),
                                   .query = "a photo of things number " + std::to_string(c),
                                   .clip = 1.3,
                                   .siglip = 1.369,
                                   .count = 0,
                                   .examples = {}});
  }
  for (int a = 0; a < 5; ++a)
    transfer.albums.push_back({.name = "Album " + std::to_string(a), .photos = {}});
  for (int i = 0; i < photos; ++i) {
    TransferPhoto p{
        .id = NewUUID(),
        .name = "IMG_" + std::to_string(i) + ".jpg",
        .relative = "2024/" + std::to_string(i % 365) + "/IMG_" + std::to_string(i) + ".jpg",
        .sha256 = std::string(64, "0123456789abcdef"[i % 16]),
        .category = i % 10 ? transfer.categories[size_t(i) % 12].id : "",
        .manual = i % 7 == 0,
        .processed = 1700000000000 + i};
    if (i % 20 == 0) transfer.albums[size_t(i / 20) % 5].photos.push_back(p.id);
    transfer.photos.push_back(std::move(p));
  }
  for (int q = 0; q < 20; ++q) {
    transfer.history.push_back(
        {.id = NewUUID(), .text = "search " + std::to_string(q), .at = 1700000000000 + q});
  }
  JsonWriter w;
  WriteTransfer(w, transfer);
  auto archive = std::move(w).Finish();
  if (!archive) return 1;

  if (!catalog.empty()) {
    std::error_code failed;
    std::filesystem::copy(catalog, dir + "/data", std::filesystem::copy_options::recursive, failed);
    if (failed) {
      std::fprintf(stderr, "copying %s: %s\n", catalog.c_str(), failed.message().c_str());
      return 1;
    }
  }
  auto store = Open(dir + "/data");
  auto root = RecognizePath(parent);
  if (!store || !root) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  auto start = Clock::now();
  auto result = library::RestoreArchive(Context(), *store, *archive, *root);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "restore: %s\n", result.error().message().c_str());
    if (!keep) std::filesystem::remove_all(dir);
    return 1;
  }
  std::printf("Restore of %d photos (%.1f MB archive)%s: %.3f s (%lld restored, %lld missing)\n",
              photos, double(archive->size()) / 1e6,
              catalog.empty() ? "" : (" into a copy of " + catalog).c_str(), seconds,
              static_cast<long long>(result->photos), static_cast<long long>(result->missing));
  if (!keep) std::filesystem::remove_all(dir);
  return 0;
}
