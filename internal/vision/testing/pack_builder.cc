/*
 * Makes model packs for tests, correctly signed or deliberately altered. PackBuilder starts with
 * placeholder members that a test can replace or remove, Manifest lists their sizes and hashes,
 * and Entries adds that manifest with its signature from a KeyPair. WriteZip stores the entries
 * with libzip, including directories and symbolic links, and PatchStatedSize can afterwards change
 * a size that the finished archive states.
 */
#include "internal/vision/testing/pack_builder.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <sstream>

#include "internal/media/digest.h"

namespace vellora::vision::testing {
namespace {

// Base64 takes 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a NUL, hence the +
// 1. A 32-byte key gets 4 * 11 + 1 = 45 bytes, cut to 44 by the resize.
std::string Base64(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, int(size));
  out.resize(size_t(n));
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view data) { return media::SHA(data); }

KeyPair::KeyPair() : KeyPair(Owned{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")}) {}

KeyPair::KeyPair(std::string_view private_key)
    : KeyPair(Owned{EVP_PKEY_new_raw_private_key(
          EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(private_key.data()),
          private_key.size())}) {}

// Both public constructors end here. The object takes over the key, which the destructor frees,
// and keeps the public half as Base64.
KeyPair::KeyPair(Owned key) : key_(key.key) {
  unsigned char raw[32];
  size_t len = sizeof raw;
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), raw, &len);
  public_key_ = Base64(raw, len);
}

KeyPair::~KeyPair() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string KeyPair::Sign(std::string_view message) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 hashes the message itself, so no digest is named and the message is signed in one
  // call.
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_));
  unsigned char sig[64];
  size_t len = sizeof sig;
  EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                 message.size());
  EVP_MD_CTX_free(md);
  return Base64(sig, len);
}

PackBuilder::PackBuilder(std::string model) : model_(std::move(model)) {
  members_["image.onnx"] = "image model of " + model_;
  members_["text.onnx"] = "text model of " + model_;
  if (model_ == "siglip2") {
    members_["tokenizer.model"] = "sentencepiece";
  } else {
    members_["vocab.json"] = "{\"a\":0}";
    members_["merges.txt"] = "#version: 0.2\n";
  }
  members_["provenance.json"] = "{\"source\":\"tests\"}";
  members_["LICENSE.txt"] = "licence text";
  members_["NOTICE.txt"] = "notice text";
}

PackBuilder& PackBuilder::Member(const std::string& name, std::string data) {
  members_[name] = std::move(data);
  return *this;
}

PackBuilder& PackBuilder::Remove(const std::string& name) {
  members_.erase(name);
  return *this;
}

// Names and `extra` are inserted without escaping, so they must already be valid JSON text.
// `extra` is one or more whole members without a trailing comma, such as "a":1.
std::string PackBuilder::Manifest(const std::string& extra) const {
  std::string files;
  for (const auto& [name, data] : members_) {
    if (!files.empty()) files += ",";
    files += "\"" + name + "\":{\"bytes\":" + std::to_string(data.size()) + ",\"sha256\":\"" +
             Sha256Hex(data) + "\"}";
  }
  return "{\"schema\":1,\"model\":\"" + model_ + "\"," + (extra.empty() ? "" : extra + ",") +
         "\"files\":{" + files + "}}";
}

std::vector<ZipEntry> PackBuilder::Entries(const KeyPair& key, bool deflate) const {
  std::vector<ZipEntry> entries;
  for (const auto& [name, data] : members_) entries.push_back({name, data, deflate});
  // The signature covers these exact bytes, so the same string is both stored and signed. The two
  // manifest files are not listed in the manifest itself.
  std::string manifest = Manifest();
  entries.push_back({"manifest.json", manifest, deflate});
  entries.push_back({"manifest.sig", key.Sign(manifest), deflate});
  return entries;
}

void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const ZipEntry& e : entries) {
    zip_int64_t index;
    if (e.directory) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
      // A directory has no data to compress, so the steps below are skipped.
      continue;
    }
    // libzip reads the buffer when the archive is closed; it keeps no copy.
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    // With ZIP_FL_OVERWRITE a later entry replaces an earlier one of the same name.
    index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    zip_set_file_compression(za, zip_uint64_t(index), e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    if (e.symlink) {
      // For Unix the file mode sits in the upper 16 bits of the attributes; the entry's data is
      // then the link's target.
      zip_file_set_external_attributes(za, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                       zip_uint32_t(S_IFLNK | 0777) << 16);
    }
  }
  zip_close(za);
}

// Changes the uncompressed size in the central directory alone; the local header and the data stay
// as they were.
void PatchStatedSize(const std::string& path, const std::string& name, uint32_t size) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    bytes = s.str();
  }
  const std::string signature("PK\x01\x02", 4);
  for (size_t at = bytes.find(signature); at != std::string::npos;
       at = bytes.find(signature, at + 4)) {
    // In a central directory record the name's length is at offset 28, the name at 46 and the
    // uncompressed size at 24, with numbers in little-endian order.
    size_t name_length = uint8_t(bytes[at + 28]) | uint8_t(bytes[at + 29]) << 8;
    if (bytes.compare(at + 46, name_length, name) != 0) continue;
    // Lowest byte first: 0x01020304 is written as 04 03 02 01.
    for (int k = 0; k < 4; ++k) bytes[at + 24 + k] = char(size >> (8 * k));
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace vellora::vision::testing
