#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/catalog/history.h"
#include "internal/catalog/transfer.h"
#include "internal/media/reader.h"

// The reader of library archives: decodes the JSON document as it streams
// in, checking each value's type and the archive's limits on the way, into
// a compact form that a restore then walks. Nothing of the document is held
// beyond the values a restore uses, so memory stays near the archive's
// size whatever its shape. Functions here may be called from any thread;
// one ArchiveContent belongs to one thread at a time.
namespace vellora::catalog {

// An archive holds at most this many of each.
inline constexpr int64_t kMaxArchivePhotos = 250000, kMaxArchiveCategories = 500,
                         kMaxArchiveAlbums = 10000, kMaxArchiveSearches = 20;
// A category may have at most this many example images.
inline constexpr size_t kMaxArchiveImages = 10;
// The Base64 text of an example image of at most 16 MiB.
inline constexpr size_t kMaxImageText = ((size_t(16) << 20) / 3 + 1) * 4;

// PackedList keeps byte strings end to end in blocks: an entry costs its
// bytes and a length, and growing never moves what is stored.
class PackedList {
 public:
  void Add(std::string_view entry);
  void Clear();
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // Calls fn(std::string_view) for each entry in order; stops at and
  // returns the first failure.
  template <typename Fn>
  Status ForEach(Fn fn) const {
    for (const std::string& block : blocks_) {
      for (size_t at = 0; at < block.size();) {
        std::string_view entry = Next(block, at);
        if (auto s = fn(entry); !s) return s;
      }
    }
    return Ok();
  }

 private:
  static std::string_view Next(const std::string& block, size_t& at);
  std::vector<std::string> blocks_;
  size_t count_ = 0;
};

// An example image as the archive gives it: a file name and Base64 text.
struct ArchiveImage {
  std::string name = {};
  std::string data = {};   // empty when oversized
  bool oversized = false;  // the text is longer than kMaxImageText
};

struct ArchiveCategory {
  std::string id = {}, name = {}, query = {};
  double clip = 0, siglip = 0;
  std::vector<ArchiveImage> images = {};  // the first kMaxArchiveImages
  size_t image_count = 0;                 // every image listed
};

struct ArchiveAlbum {
  std::string name = {};
  PackedList photos = {};  // photo IDs, as listed
};

// A decoded archive. Keys that the format does not know are skipped; a
// repeated key counts as its last occurrence.
struct ArchiveContent {
  int64_t schema = 0;
  std::vector<ArchiveCategory> categories;
  PackedList photos;  // each entry read with UnpackPhoto
  std::vector<ArchiveAlbum> albums;
  std::vector<Query> history;
};

// Decodes one archive document from at most kArchiveLimit bytes of the
// reader. A read failure or cancellation is returned as it is; a document
// that is not JSON fails with "invalid JSON" (or kJsonTooDeep); a value of
// the wrong type with the decoder's "json: cannot unmarshal ..." naming
// where it is; more content after the document with "invalid library
// archive". More photos, categories, albums or searches than an archive
// may hold stop the reading at once with "unsupported library archive
// version or size".
Result<ArchiveContent> ReadArchive(media::Reader& reader);

// A photo entry of ArchiveContent::photos.
TransferPhoto UnpackPhoto(std::string_view packed);
// The ID of a photo entry, without unpacking the rest; a view into it.
std::string_view PackedPhotoID(std::string_view packed);

}  // namespace vellora::catalog
