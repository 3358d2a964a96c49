#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/vision/download.h"
#include "internal/vision/https.h"
#include "internal/vision/models.h"

namespace vellora::vision {

inline constexpr size_t kManifestLimit = 49152;
inline constexpr size_t kSignatureLimit = 512;

// One listed member of a pack: its size and SHA-256 as written.
struct PackFile {
  int64_t bytes = 0;
  std::string sha256;
};

// The signed content list of a pack (manifest.json).
struct Manifest {
  int64_t schema = 0;
  std::string model;
  std::map<std::string, PackFile> files;  // by member name, in byte order
};

// An opened, verified model pack. `id` (the digest of manifest.json) names
// its folder; `space` (the digest of its identity document) says which
// packs make interchangeable embeddings.
struct Pack {
  Manifest manifest;
  const Descriptor* descriptor = nullptr;
  std::string directory;
  std::string id;
  std::string space;
  // What ValidateDirectory saw of every member it checked (see there); empty
  // for a pack opened otherwise.
  std::string verified;
};

// The pack-signing public key this build trusts (base64, a build setting).
std::string_view PackPublicKey();
// Whether the base64 text is an Ed25519 public key (32 bytes).
bool ValidPublicKey(std::string_view public_key);

// Verifies the signature and opens the manifest (Directory left empty).
Result<Pack> manifest(std::string_view manifest_json, std::string_view signature,
                      std::string_view public_key);

// Reads a manifest without verifying anything but its form (for listings;
// opening a pack verifies it).
Result<Manifest> ParseManifest(std::string_view manifest_json);

// The identity document of a manifest: compact JSON, keys in byte order.
std::string identityDocument(const Manifest& manifest);

// Checks an installed pack completely and opens it. Changes nothing.
//
// The opened pack's `verified` records each member's size, device, inode and
// modification and change times as its digest was checked. Given such a
// record from an earlier validation of the same folder, a member whose
// status is unchanged is trusted without being read again: any write to a
// file, and any rename onto its name, changes its change time or inode,
// which only the kernel sets. The signature, the listing and every member's
// size are checked each time.
Result<Pack> ValidateDirectory(const Context& ctx, const std::string& dir,
                               std::string_view public_key, std::string_view verified = {});

// Installs a pack ZIP into the models folder (as a folder named by its ID)
// and opens it; an already installed pack is validated and returned.
// `expected_model` (when not empty) must be the pack's model. A failure
// leaves nothing behind in the models folder.
using TextProgress = std::function<void(const std::string&)>;
Result<Pack> Install(const Context& ctx, const std::string& zip_path, const std::string& models_dir,
                     std::string_view public_key, std::string_view expected_model,
                     const TextProgress& progress);

// Remove what an install or a plain download cut short (the process was
// killed) left in the models folder: ".install-XXXXXX" folders, and
// ".download-XXXXXX.zip" files. Resumable downloads (".download-<sha>.part")
// stay. Call them only while no install or download runs; Install and
// Download do before they write. A missing folder is no error.
Status ClearInstallLeftovers(const std::string& models_dir);
Status ClearDownloadLeftovers(const std::string& models_dir);

// Downloads an archive without release data into a new temporary
// ".download-*.zip" in dir; progress is in whole MiB (total 0 when unknown).
using MibProgress = std::function<void(int64_t received_mib, int64_t total_mib)>;
Result<std::string> Download(const Context& ctx, const std::string& url, const std::string& dir,
                             const MibProgress& progress,
                             const HttpsClient::Options& client = DownloadClientOptions());

// Where an auxiliary (detector) model lies: beside the runtime library.
std::string AuxPath(std::string_view model);
// The folder of the ONNX Runtime library: a path fixed at build time, else
// "runtime" beside the program.
std::string RuntimeDir();

// True when the name may be a pack member's name.
bool validMemberName(std::string_view name);

}  // namespace vellora::vision
