/*
 * Reads a library archive, a JSON document, into an ArchiveContent without holding its whole text
 * in memory. ReadArchive joins three parts: Chunks fetches the bytes, ChunkIterator hands them to
 * the JSON parser, and the parser calls Decoder for each value as it arrives. Decoder keeps a
 * stack of the open records and lists, asks FieldSlot or ElementSlot what a value must be, and
 * stores it. Photos and album members go into PackedList blocks; UnpackPhoto reads back what
 * PackPhoto wrote, so the two must change together.
 */
#include "internal/catalog/archive_reader.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>

#include "internal/base/json_value.h"

namespace vellora::catalog {
namespace {

// Block sizes of a PackedList: small lists stay small, and doubling stops at 1 MiB so that a long
// list does not reserve far more than it fills.
constexpr size_t kFirstBlock = 256, kLargestBlock = size_t(1) << 20;
constexpr std::string_view kTooLarge = "unsupported library archive version or size";

// Writes n in groups of seven bits, lowest first, with the top bit set on each byte but the last.
// 300 becomes AC 02: 300 & 0x7F is 2C, plus 80 for "more follows", then 300 >> 7 is 2.
void PutLength(std::string& out, size_t n) {
  while (n >= 0x80) {
    out.push_back(char(uint8_t(n) | 0x80));
    n >>= 7;
  }
  out.push_back(char(n));
}

// The number of bytes PutLength writes for n: 1 up to 127, 2 up to 16383. PackedList::Add relies
// on the two agreeing.
size_t LengthSize(size_t n) {
  size_t bytes = 1;
  for (; n >= 0x80; n >>= 7) ++bytes;
  return bytes;
}

// Reverses PutLength and leaves at behind the length. There is no bounds check, so at must stand
// on a length that PutLength wrote.
size_t GetLength(std::string_view in, size_t& at) {
  size_t n = 0;
  for (int shift = 0;; shift += 7) {
    const uint8_t b = uint8_t(in[at++]);
    n |= size_t(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return n;
  }
}

// The result points into in and is valid only as long as those bytes are; at moves on to the next
// entry.
std::string_view GetText(std::string_view in, size_t& at) {
  const size_t n = GetLength(in, at);
  std::string_view text = in.substr(at, n);
  at += n;
  return text;
}

// The archive's bytes, a chunk at a time, up to the limit, the end or the
// first read failure (kept in `error`).
class Chunks {
 public:
  Chunks(media::Reader& reader, int64_t limit)
      : reader_(reader), remaining_(limit), buffer_(new char[kChunk]) {}

  // Also loads the next chunk when the current one is used up, so it must have returned false
  // before Current or Advance is called.
  bool AtEnd() { return pos_ == len_ && !Refill(); }
  char Current() const { return buffer_[pos_]; }
  void Advance() { ++pos_; }

  std::optional<Error> error;

 private:
  static constexpr size_t kChunk = size_t(1) << 16;

  bool Refill() {
    // Reaching the limit looks like the end of the input to the caller. After an error or the end,
    // pos_ still equals len_, so AtEnd stays true.
    if (error || remaining_ == 0) return false;
    auto n = reader_.Read(buffer_.get(), size_t(std::min<int64_t>(kChunk, remaining_)));
    if (!n) {
      error = n.error();
      return false;
    }
    if (*n == 0) {
      // Remembers the end, so that later calls do not read again.
      remaining_ = 0;
      return false;
    }
    pos_ = 0;
    len_ = *n;
    remaining_ -= int64_t(*n);
    return true;
  }

  media::Reader& reader_;
  int64_t remaining_;
  std::unique_ptr<char[]> buffer_;
  size_t pos_ = 0, len_ = 0;
};

// Chunks as the input iterator that the JSON parser reads; a default one is
// the end.
class ChunkIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  ChunkIterator() = default;
  explicit ChunkIterator(Chunks* chunks) : chunks_(chunks) {}
  char operator*() const { return chunks_->Current(); }
  ChunkIterator& operator++() {
    chunks_->Advance();
    return *this;
  }
  ChunkIterator operator++(int) {
    ChunkIterator before = *this;
    chunks_->Advance();
    return before;
  }
  // Compares only whether both sides have ended, which is what a loop against the end iterator
  // needs; two iterators in mid-input are equal wherever they stand. The comparison is also what
  // loads the next chunk, through AtEnd.
  bool operator==(const ChunkIterator& other) const { return Ended() == other.Ended(); }

 private:
  bool Ended() const { return chunks_ == nullptr || chunks_->AtEnd(); }
  Chunks* chunks_ = nullptr;
};

// Where the decoder is: a record (object) or a list (array) of the format.
enum class Kind : uint8_t {
  kTransfer,
  kCategories,
  kCategory,
  kExamples,
  kExample,
  kImages,
  kImage,
  kPhotos,
  kPhoto,
  kAlbums,
  kAlbum,
  kMembers,
  kHistory,
  kQuery,
};

// Tells lists, whose values are found by position, from records, whose values are found by key. A
// new list kind must be added here, or Expect would look up keys in it.
bool IsList(Kind kind) {
  switch (kind) {
    case Kind::kCategories:
    case Kind::kExamples:
    case Kind::kImages:
    case Kind::kPhotos:
    case Kind::kAlbums:
    case Kind::kMembers:
    case Kind::kHistory: return true;
    default: return false;
  }
}

// What a value at some place must be; kIgnored for keys the format does
// not know.
enum class Type : uint8_t { kIgnored, kInteger, kNumber, kString, kBool, kObject, kArray };

// The words used for the expected type in the message that Mismatch builds.
const char* TypeName(Type type) {
  switch (type) {
    case Type::kInteger: return "integer";
    case Type::kNumber: return "number";
    case Type::kString: return "string";
    case Type::kBool: return "boolean";
    case Type::kObject: return "object";
    case Type::kArray: return "array";
    case Type::kIgnored: break;
  }
  return "value";
}

enum class Field : uint8_t {
  kNone,
  kSchema,
  kId,
  kName,
  kQuery,
  kClip,
  kSiglip,
  kCount,
  kData,
  kRelative,
  kSha256,
  kCategory,
  kManual,
  kPhotoKit,
  kProcessed,
  kText,
  kAt,
  kElement,  // an element of a list
};

// The place of a value: its type, the field it fills, and for an object or
// array the kind it opens.
struct Slot {
  // The defaults describe a value to be skipped, so a lookup that finds nothing can return an
  // empty Slot. opens has a meaning only for kObject and kArray.
  Type type = Type::kIgnored;
  Field field = Field::kNone;
  Kind opens = Kind::kTransfer;
};

// Keys match exactly, letter case included. The same key can mean different things by record:
// "photos" opens the photo list in the transfer but the member list in an album.
Slot FieldSlot(Kind record, std::string_view key) {
  auto text = [](Field f) { return Slot{Type::kString, f}; };
  switch (record) {
    case Kind::kTransfer:
      if (key == "schema") return {Type::kInteger, Field::kSchema};
      if (key == "categories") return {Type::kArray, Field::kNone, Kind::kCategories};
      if (key == "photos") return {Type::kArray, Field::kNone, Kind::kPhotos};
      if (key == "albums") return {Type::kArray, Field::kNone, Kind::kAlbums};
      if (key == "history") return {Type::kArray, Field::kNone, Kind::kHistory};
      break;
    case Kind::kCategory:
      if (key == "id") return text(Field::kId);
      if (key == "name") return text(Field::kName);
      if (key == "query") return text(Field::kQuery);
      if (key == "clip") return {Type::kNumber, Field::kClip};
      if (key == "siglip") return {Type::kNumber, Field::kSiglip};
      if (key == "count") return {Type::kInteger, Field::kCount};
      if (key == "examples") return {Type::kArray, Field::kNone, Kind::kExamples};
      if (key == "images") return {Type::kArray, Field::kNone, Kind::kImages};
      break;
    case Kind::kExample:
      if (key == "id") return text(Field::kId);
      if (key == "name") return text(Field::kName);
      break;
    case Kind::kImage:
      if (key == "name") return text(Field::kName);
      if (key == "data") return text(Field::kData);
      break;
    case Kind::kPhoto:
      if (key == "id") return text(Field::kId);
      if (key == "name") return text(Field::kName);
      if (key == "relative") return text(Field::kRelative);
      if (key == "sha256") return text(Field::kSha256);
      if (key == "category") return text(Field::kCategory);
      if (key == "manual") return {Type::kBool, Field::kManual};
      if (key == "photoKit") return {Type::kBool, Field::kPhotoKit};
      if (key == "processed") return {Type::kInteger, Field::kProcessed};
      break;
    case Kind::kAlbum:
      if (key == "name") return text(Field::kName);
      if (key == "photos") return {Type::kArray, Field::kNone, Kind::kMembers};
      break;
    case Kind::kQuery:
      if (key == "id") return text(Field::kId);
      if (key == "text") return text(Field::kText);
      if (key == "at") return {Type::kInteger, Field::kAt};
      break;
    default: break;
  }
  return {};
}

Slot ElementSlot(Kind list) {
  switch (list) {
    case Kind::kCategories: return {Type::kObject, Field::kElement, Kind::kCategory};
    case Kind::kExamples: return {Type::kObject, Field::kElement, Kind::kExample};
    case Kind::kImages: return {Type::kObject, Field::kElement, Kind::kImage};
    case Kind::kPhotos: return {Type::kObject, Field::kElement, Kind::kPhoto};
    case Kind::kAlbums: return {Type::kObject, Field::kElement, Kind::kAlbum};
    // Members are plain strings, so this list opens no record for its elements.
    case Kind::kMembers: return {Type::kString, Field::kElement};
    case Kind::kHistory: return {Type::kObject, Field::kElement, Kind::kQuery};
    default: return {};
  }
}

// Layout: five texts, each behind its length, one byte of flags and eight bytes of processed,
// lowest first. A photo with ID "p1", empty other texts and manual set takes 3 + 4 + 1 + 8 = 16
// bytes. The ID must stay first, because PackedPhotoID reads only the first text.
void PackPhoto(const TransferPhoto& p, std::string& out) {
  out.clear();
  for (const std::string* text : {&p.id, &p.name, &p.relative, &p.sha256, &p.category}) {
    PutLength(out, text->size());
    out += *text;
  }
  out.push_back(char((p.manual ? 1 : 0) | (p.photo_kit ? 2 : 0)));
  const uint64_t processed = uint64_t(p.processed);
  for (int i = 0; i < 8; ++i) out.push_back(char(uint8_t(processed >> (8 * i))));
}

// Strings the decoder drops give their memory back when they are large, so
// that the parser's buffer does not keep the largest one for the whole read.
void Release(std::string& text) {
  // Swapping with an empty string frees the buffer, whereas clear() may keep its capacity.
  if (text.capacity() > (size_t(64) << 10)) std::string().swap(text);
}

// The SAX handler: fills an ArchiveContent as the values arrive. After the
// first value of a wrong type it only follows the syntax, so that a later
// syntax error still wins, as the whole document is decoded first.
class Decoder {
 public:
  explicit Decoder(ArchiveContent& out) : out_(out) {}

  std::optional<Error> failure;     // ends the reading at once
  std::optional<Error> type_error;  // the first value of a wrong type
  bool syntax_error = false;

  bool null() {
    // null is accepted for every type. It empties a list, adds a blank record or an empty string
    // as a list element, and leaves any other field as it was.
    if (Skipping()) return true;
    Slot slot = Expect();
    if (slot.type == Type::kArray) {
      Reset(slot.opens);
    } else if (slot.type == Type::kObject && slot.field == Field::kElement) {
      if (!Open(slot.opens)) return false;
      Close(slot.opens);
    } else if (slot.type == Type::kString && slot.field == Field::kElement) {
      out_.albums.back().photos.Add("");
    }
    return true;
  }

  bool boolean(bool value) {
    if (Skipping()) return true;
    Slot slot = Expect();
    if (slot.type == Type::kIgnored) return true;
    if (slot.type != Type::kBool) return Mismatch("bool", slot);
    if (slot.field == Field::kManual) photo_.manual = value;
    if (slot.field == Field::kPhotoKit) photo_.photo_kit = value;
    return true;
  }

  bool number_integer(int64_t value) { return Integer(value); }

  bool number_unsigned(uint64_t value) {
    // A value above the int64 range still fits a number field as a double, but is a mismatch for
    // an integer field. 9223372036854775808 is the first such value.
    if (value > uint64_t(std::numeric_limits<int64_t>::max())) {
      if (Skipping()) return true;
      Slot slot = Expect();
      if (slot.type == Type::kNumber) return Number(double(value), slot);
      if (slot.type == Type::kIgnored) return true;
      return Mismatch("number " + std::to_string(value), slot);
    }
    return Integer(int64_t(value));
  }

  bool number_float(double value, const std::string& text) {
    if (Skipping()) return true;
    Slot slot = Expect();
    if (slot.type == Type::kNumber) return Number(value, slot);
    if (slot.type == Type::kIgnored) return true;
    // An integer field names the offending text, as in "number 1.5". The parser also delivers 1e3
    // as a float, so that is refused for an integer field too.
    return Mismatch(slot.type == Type::kInteger ? "number " + text : "number", slot);
  }

  bool string(std::string& value) {
    if (Skipping()) {
      Release(value);
      return true;
    }
    Slot slot = Expect();
    if (slot.type == Type::kIgnored) {
      Release(value);
      return true;
    }
    if (slot.type != Type::kString) return Mismatch("string", slot);
    Text(slot.field, value);
    Release(value);
    return true;
  }

  bool binary(std::vector<uint8_t>&) { return true; }  // not in JSON text

  bool start_object(size_t) { return Start(Type::kObject); }
  bool start_array(size_t) { return Start(Type::kArray); }

  bool key(std::string& key) {
    if (Skipping()) {
      Release(key);
      return true;
    }
    // Kept until the value arrives: Expect looks the slot up by it and Path puts it into error
    // messages.
    frames_.back().key = std::move(key);
    return true;
  }

  bool end_object() { return End(); }
  bool end_array() { return End(); }

  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) {
    // false stops the parser; ReadArchive turns the flag into its "invalid JSON" error.
    syntax_error = true;
    return false;
  }

 private:
  struct Frame {
    Kind kind;
    size_t index = 0;  // lists: elements begun so far
    std::string key;   // records: the key of the value being read
  };

  // While this holds, the handlers must not call Expect or touch frames_, because skipped values
  // have no frame of their own. A type error lasts to the end of the read; ignored_ falls back to
  // 0 when the unknown value closes.
  bool Skipping() const { return type_error.has_value() || ignored_ > 0; }

  // The slot of the value that arrives now; an element of a list counts.
  Slot Expect() {
    // Call this exactly once for each value that is not skipped, since a second call would count a
    // list element twice. With no frame open the value is the document itself, which must be an
    // object.
    if (frames_.empty()) return {Type::kObject, Field::kNone, Kind::kTransfer};
    Frame& frame = frames_.back();
    if (IsList(frame.kind)) {
      ++frame.index;
      return ElementSlot(frame.kind);
    }
    return FieldSlot(frame.kind, frame.key);
  }

  // "Transfer.photos[3].manual": where the value that arrives now goes.
  std::string Path() const {
    std::string path = "Transfer";
    for (const Frame& frame : frames_) {
      // Expect has already counted the current element, hence the - 1: the fourth photo has index
      // 4 and is shown as [3].
      if (IsList(frame.kind)) {
        path += "[" + std::to_string(frame.index - 1) + "]";
      } else {
        path += "." + frame.key;
      }
    }
    return path;
  }

  bool Mismatch(const std::string& what, const Slot& slot) {
    // Only the first mismatch is kept, because every handler checks Skipping before it gets here.
    // Returning true lets the parser go on looking for syntax errors.
    type_error = Error("json: cannot unmarshal " + what + " into " + Path() + " of type " +
                       TypeName(slot.type));
    return true;
  }

  bool TooLarge() {
    failure = Error(std::string(kTooLarge));
    return false;
  }

  bool Start(Type type) {
    // Counted before the skipping test, so the depth limit also holds inside ignored values and
    // after a type error.
    if (++depth_ > kJsonDepthLimit) {
      failure = Error(std::string(kJsonTooDeep));
      return false;
    }
    if (Skipping()) {
      if (ignored_ > 0) ++ignored_;
      return true;
    }
    Slot slot = Expect();
    if (slot.type == Type::kIgnored) {
      // From here ignored_ counts the open levels of the unknown value. For {"x": [[1]]} it goes
      // 1, 2, 1, 0, and decoding resumes after the last bracket.
      ignored_ = 1;
      return true;
    }
    if (slot.type != type) return Mismatch(type == Type::kObject ? "object" : "array", slot);
    if (type == Type::kArray) {
      Reset(slot.opens);
    } else if (!Open(slot.opens)) {
      return false;
    }
    // Pushed only after the list was reset or the record opened, so each frame stands for
    // something its values can be stored in.
    frames_.push_back({.kind = slot.opens, .index = 0, .key = {}});
    return true;
  }

  bool End() {
    --depth_;
    // A value of the wrong type pushed no frame at its start, so popping here would remove the
    // frame of an outer value.
    if (type_error) return true;
    if (ignored_ > 0) {
      --ignored_;
      return true;
    }
    Kind kind = frames_.back().kind;
    frames_.pop_back();
    if (!IsList(kind)) Close(kind);
    return true;
  }

  bool Integer(int64_t value) {
    if (Skipping()) return true;
    Slot slot = Expect();
    // A number field takes whole numbers as well: "clip": 1 arrives here and is stored as 1.0.
    if (slot.type == Type::kNumber) return Number(double(value), slot);
    if (slot.type == Type::kIgnored) return true;
    if (slot.type != Type::kInteger) return Mismatch("number", slot);
    switch (slot.field) {
      case Field::kSchema: out_.schema = value; break;
      case Field::kProcessed: photo_.processed = value; break;
      case Field::kAt: out_.history.back().at = value; break;
      default: break;  // a category's count is not read back
    }
    return true;
  }

  bool Number(double value, const Slot& slot) {
    if (slot.field == Field::kClip) out_.categories.back().clip = value;
    if (slot.field == Field::kSiglip) out_.categories.back().siglip = value;
    return true;
  }

  void Text(Field field, std::string& value) {
    // The field alone is not enough: kName occurs in categories, examples, images, photos and
    // albums, so the open record decides where the text goes.
    const Kind record = frames_.back().kind;
    auto take = [&](std::string& into) { into = std::move(value); };
    switch (record) {
      case Kind::kCategory: {
        ArchiveCategory& c = out_.categories.back();
        if (field == Field::kId) take(c.id);
        if (field == Field::kName) take(c.name);
        if (field == Field::kQuery) take(c.query);
        break;
      }
      case Kind::kImage: {
        // An image beyond the limit was not added to the list, so back() would be the last kept
        // image and would be overwritten.
        if (!image_kept_) break;
        ArchiveImage& image = out_.categories.back().images.back();
        if (field == Field::kName) take(image.name);
        if (field == Field::kData) {
          // Only the mark is kept for a text that is too long. The swap also drops data that an
          // earlier "data" key of the same image may have stored.
          image.oversized = value.size() > kMaxImageText;
          if (image.oversized) {
            std::string().swap(image.data);
          } else {
            take(image.data);
          }
        }
        break;
      }
      case Kind::kPhoto:
        if (field == Field::kId) take(photo_.id);
        if (field == Field::kName) take(photo_.name);
        if (field == Field::kRelative) take(photo_.relative);
        if (field == Field::kSha256) take(photo_.sha256);
        if (field == Field::kCategory) take(photo_.category);
        break;
      case Kind::kAlbum:
        if (field == Field::kName) take(out_.albums.back().name);
        break;
      // Add copies the bytes, so value can be released afterwards.
      case Kind::kMembers: out_.albums.back().photos.Add(value); break;
      case Kind::kQuery:
        if (field == Field::kId) take(out_.history.back().id);
        if (field == Field::kText) take(out_.history.back().text);
        break;
      default: break;  // an example's fields are not read back
    }
  }

  // A list starts again: a repeated key, or null, replaces what came before.
  void Reset(Kind list) {
    // With "photos" given twice, only the second list remains. The image count is cleared with the
    // images, as it also counts those that were not kept.
    switch (list) {
      case Kind::kCategories: out_.categories.clear(); break;
      case Kind::kPhotos: out_.photos.Clear(); break;
      case Kind::kAlbums: out_.albums.clear(); break;
      case Kind::kHistory: out_.history.clear(); break;
      case Kind::kImages:
        out_.categories.back().images.clear();
        out_.categories.back().image_count = 0;
        break;
      case Kind::kMembers: out_.albums.back().photos.Clear(); break;
      default: break;
    }
  }

  // A record starts: as an element of its list, within the archive's limits.
  bool Open(Kind record) {
    switch (record) {
      case Kind::kCategory:
        // Tested before adding, so a list may hold exactly its maximum and the next element ends
        // the reading. The other lists with a limit work in the same way.
        if (int64_t(out_.categories.size()) >= kMaxArchiveCategories) return TooLarge();
        out_.categories.emplace_back();
        break;
      case Kind::kImage: {
        ArchiveCategory& c = out_.categories.back();
        // Images over the limit are counted but not stored and, unlike the other limits, do not
        // fail the archive. A category with 12 images and a limit of 10 ends with image_count 12
        // and 10 images.
        ++c.image_count;
        image_kept_ = c.images.size() < kMaxArchiveImages;
        if (image_kept_) c.images.emplace_back();
        break;
      }
      case Kind::kPhoto:
        if (int64_t(out_.photos.size()) >= kMaxArchivePhotos) return TooLarge();
        // A photo is gathered here and not in the list, since it can be packed only once all its
        // fields are known.
        photo_ = {};
        break;
      case Kind::kAlbum:
        if (int64_t(out_.albums.size()) >= kMaxArchiveAlbums) return TooLarge();
        out_.albums.emplace_back();
        break;
      case Kind::kQuery:
        if (int64_t(out_.history.size()) >= kMaxArchiveSearches) return TooLarge();
        out_.history.emplace_back();
        break;
      default: break;
    }
    return true;
  }

  void Close(Kind record) {
    // Other records are filled in place in out_, so only a photo has work left at its end.
    if (record != Kind::kPhoto) return;
    PackPhoto(photo_, packed_);
    out_.photos.Add(packed_);
    photo_ = {};
  }

  ArchiveContent& out_;
  // Holds only values being decoded, outermost first. Skipped ones are counted in depth_ but have
  // no frame.
  std::vector<Frame> frames_;
  size_t depth_ = 0;
  size_t ignored_ = 0;       // nesting inside a value of an unknown key
  TransferPhoto photo_;      // the photo being read
  std::string packed_;       // its packed form, reused
  bool image_kept_ = false;  // the image being read is among the first ten
};

}  // namespace

void PackedList::Add(std::string_view entry) {
  // An entry never spans two blocks, so Next can return it as one view. The room is reserved in
  // advance, so appending never reallocates a block and copies its contents.
  const size_t need = LengthSize(entry.size()) + entry.size();
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < need) {
    const size_t next =
        blocks_.empty() ? kFirstBlock : std::min(blocks_.back().capacity() * 2, kLargestBlock);
    std::string block;
    // An entry larger than the next step gets a block of its own size: a first entry of 300 bytes
    // needs 302 with its length, so 302 are reserved and not 256.
    block.reserve(std::max(next, need));
    blocks_.push_back(std::move(block));
  }
  PutLength(blocks_.back(), entry.size());
  blocks_.back().append(entry);
  ++count_;
}

void PackedList::Clear() {
  blocks_.clear();
  count_ = 0;
}

// Start with at = 0 and call again while at is less than the block's size. The view points into
// the block.
std::string_view PackedList::Next(const std::string& block, size_t& at) {
  return GetText(block, at);
}

// Gets the ID without building a TransferPhoto. The view points into packed.
std::string_view PackedPhotoID(std::string_view packed) {
  size_t at = 0;
  return GetText(packed, at);
}

// packed must be a whole entry from PackPhoto; the fields are read in the order in which it wrote
// them.
TransferPhoto UnpackPhoto(std::string_view packed) {
  TransferPhoto p;
  size_t at = 0;
  for (std::string* text : {&p.id, &p.name, &p.relative, &p.sha256, &p.category}) {
    *text = std::string(GetText(packed, at));
  }
  const uint8_t flags = uint8_t(packed[at++]);
  p.manual = (flags & 1) != 0;
  p.photo_kit = (flags & 2) != 0;
  uint64_t processed = 0;
  // The inner cast to uint8_t prevents sign extension: a byte of FF held in a negative char would
  // otherwise set all the higher bits too.
  for (int i = 0; i < 8; ++i) processed |= uint64_t(uint8_t(packed[at++])) << (8 * i);
  p.processed = int64_t(processed);
  return p;
}

Result<ArchiveContent> ReadArchive(media::Reader& reader) {
  ArchiveContent content;
  Chunks chunks(reader, kArchiveLimit);
  Decoder decoder(content);
  const bool parsed =
      JsonValue::sax_parse(ChunkIterator(&chunks), ChunkIterator(), &decoder,
                           nlohmann::detail::input_format_t::json, /*strict=*/false);
  // The order of these checks decides which error is reported. A failed read or a broken limit
  // also makes the parse fail, so both come before "invalid JSON", and a type error counts only if
  // the syntax was right.
  if (chunks.error) return Fail(*chunks.error);
  if (decoder.failure) return Fail(*decoder.failure);
  if (!parsed || decoder.syntax_error) return Fail("invalid JSON");
  if (decoder.type_error) return Fail(*decoder.type_error);
  // The parser is not strict and stops after the first value, so the rest is read here. JSON white
  // space may follow; anything else is refused.
  for (; !chunks.AtEnd(); chunks.Advance()) {
    const char c = chunks.Current();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return Fail("invalid library archive");
  }
  // A read error in the trailing part also ends the loop, and without this check it would pass for
  // the end of the archive.
  if (chunks.error) return Fail(*chunks.error);
  return content;
}

}  // namespace vellora::catalog
