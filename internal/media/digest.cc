/*
 * Computes SHA-256 digests with OpenSSL and returns them as lower-case hexadecimal, either in one
 * call or piece by piece. The incremental hasher keeps its context in State, so that OpenSSL stays
 * out of the header. The constructor and Finish both leave the context initialised, ready for the
 * next Update.
 */
#include "internal/media/digest.h"

#include <openssl/evp.h>

namespace vellora::media {
namespace {

std::string Hex(const unsigned char* digest, unsigned size) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned i = 0; i < size; ++i) {
    // High half first: 0xAF becomes "af".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace

std::string SHA(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return Hex(digest, size);
}

bool IsDigestText(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}

// Defined here because destroying the unique_ptr needs the complete State.
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) {
  EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}

std::string Sha256::Finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_DigestFinal_ex(state_->ctx, digest, &size);
  // A finalised context takes no more data until it is initialised again.
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
  return Hex(digest, size);
}

}  // namespace vellora::media
