#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/vision/https.h"

namespace vellora::vision {

inline constexpr int64_t kMaxDownloadBytes = int64_t(8) << 30;  // 8 GiB
inline constexpr int64_t kSpaceReserve = int64_t(128) << 20;    // 128 MiB

// Received and total bytes of a transfer.
using ByteProgress = std::function<void(int64_t received, int64_t total)>;

struct DownloadProgress;

// One release of a pack archive: its file name, digest, size and the space
// its installed pack needs. Downloads resume from a partial file named
// ".download-<sha256>.part" in the target folder.
struct DownloadSpec {
  std::string filename;
  std::string sha256;
  int64_t bytes = 0;
  int64_t installed_bytes = 0;

  bool Valid() const;
  // Valid(), and a plain https URL without user information or
  // fragment whose last path element is exactly the file name.
  bool Matches(const std::string& url) const;
  std::string PartialPath(const std::string& dir) const;
  Result<DownloadProgress> Progress(const std::string& dir) const;
  // Fetches what is missing of the partial file and verifies it; returns
  // its path. The caller removes the file after installing it.
  Result<std::string> Download(const Context& ctx, const std::string& url, const std::string& dir,
                               const ByteProgress& progress,
                               const HttpsClient::Options& client = DownloadClientOptions()) const;
};

// The state of one download, as the page shows it.
struct DownloadProgress {
  DownloadSpec spec;
  int64_t received = 0;
  int64_t required = 0;
  uint64_t available = 0;

  void Write(JsonWriter& w) const;
};

// Space available to this user on the folder's volume.
Result<uint64_t> freeBytes(const std::string& dir);
// "not enough space for this model: ..." unless available >= required.
Status diskBudget(uint64_t available, int64_t required);

}  // namespace vellora::vision
