#pragma once

// Builds signed model pack archives for tests: members, a manifest, its
// signature with a key pair made here, and a ZIP with stored or deflated
// entries, plus the means to break any of them.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::vision::testing {

// An Ed25519 key pair; the public half in the build setting's base64 form.
class KeyPair {
 public:
  KeyPair();
  // The pair of a fixed 32-byte private key, for files that must stay
  // verifiable from one run to the next (fuzz seeds).
  explicit KeyPair(std::string_view private_key);
  ~KeyPair();
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
  const std::string& public_key() const { return public_key_; }
  // The base64 signature over the bytes.
  std::string Sign(std::string_view message) const;

 private:
  struct Owned {
    void* key;  // EVP_PKEY
  };
  explicit KeyPair(Owned key);
  void* key_;  // EVP_PKEY
  std::string public_key_;
};

struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = true;
  bool symlink = false;
  bool directory = false;
};

class PackBuilder {
 public:
  // A complete small pack of the model ("clip" or "siglip2").
  explicit PackBuilder(std::string model = "clip");

  PackBuilder& Member(const std::string& name, std::string data);
  PackBuilder& Remove(const std::string& name);
  const std::map<std::string, std::string>& members() const { return members_; }

  // The manifest listing every member; `extra` is inserted as raw JSON
  // members of the top object (such as "\"comment\":\"x\"").
  std::string Manifest(const std::string& extra = "") const;
  // Every ZIP entry of the pack: members, manifest.json and manifest.sig.
  std::vector<ZipEntry> Entries(const KeyPair& key, bool deflate = true) const;

 private:
  std::string model_;
  std::map<std::string, std::string> members_;
};

// Writes the entries as a ZIP archive.
void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries);

// Changes the uncompressed size that the central directory states for one
// entry of a written ZIP, so that it lies.
void PatchStatedSize(const std::string& path, const std::string& name, uint32_t size);

std::string Sha256Hex(std::string_view data);

}  // namespace vellora::vision::testing
