#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vellora::media {

// The SHA-256 of the bytes as 64 lower-case hexadecimal digits: the one
// digest format for photos, model files, pack IDs and embedding spaces.
std::string SHA(std::string_view bytes);

// True when the text could be a digest written in either case: 64
// hexadecimal digits.
bool IsDigestText(std::string_view text);

// Sha256 digests data that arrives in pieces. One thread at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  // The digest in SHA's form; the hasher starts over afterwards.
  std::string Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vellora::media
