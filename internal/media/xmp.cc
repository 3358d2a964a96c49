#include "internal/media/xmp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exiv2/exiv2.hpp>
#include <mutex>
#include <set>

#include "internal/base/files.h"
#include "internal/media/decoders.h"
#include "internal/media/original.h"

namespace vellora::media {
namespace {

constexpr char kSubjectKey[] = "Xmp.dc.subject";
constexpr char kHierarchicalKey[] = "Xmp.lr.hierarchicalSubject";
constexpr char kNotXmp[] = "not an XMP packet";
// A sidecar is a file of its own: no padding for in-place edits, which
// only a packet inside a photo needs.
constexpr uint16_t kSidecarFormat =
    Exiv2::XmpParser::useCompactFormat | Exiv2::XmpParser::readOnlyPacket;

// The toolkit keeps global state (its namespace registry among it): it is
// set up once, and its own lock makes every later call safe from any thread.
void LockToolkit(void* data, bool lock) {
  auto* mu = static_cast<std::mutex*>(data);
  if (lock) {
    mu->lock();
  } else {
    mu->unlock();
  }
}

void InitializeToolkit() {
  static std::once_flag once;
  static std::mutex toolkit_mu;
  std::call_once(once, [] {
    // Its warnings would go to stderr; failures come back as results.
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize(LockToolkit, &toolkit_mu);
  });
}

// Decodes a packet; "" is an empty packet.
Result<Exiv2::XmpData> Decode(std::string_view packet) {
  InitializeToolkit();
  Exiv2::XmpData data;
  if (packet.empty()) return data;
  // The toolkit accepts text without any XMP in it as an empty packet; a
  // sidecar that says nothing of XMP is not one.
  if (packet.find("http://ns.adobe.com/xap/1.0/") == std::string_view::npos &&
      packet.find("xmpmeta") == std::string_view::npos &&
      packet.find("http://www.w3.org/1999/02/22-rdf-syntax-ns#") == std::string_view::npos) {
    return Fail(kNotXmp);
  }
  try {
    if (Exiv2::XmpParser::decode(data, std::string(packet)) != 0) return Fail(kNotXmp);
  } catch (const std::exception&) {
    return Fail(kNotXmp);
  }
  return data;
}

std::vector<std::string> Values(const Exiv2::XmpData& data, const char* key) {
  std::vector<std::string> values;
  auto it = data.findKey(Exiv2::XmpKey(key));
  if (it == data.end()) return values;
  const long count = it->count();
  for (long i = 0; i < count; ++i) {
    std::string value = it->toString(i);
    if (!value.empty()) values.push_back(std::move(value));
  }
  return values;
}

// Replaces the bag under key with values; no values remove it.
void SetBag(Exiv2::XmpData& data, const char* key, const std::vector<std::string>& values) {
  Exiv2::XmpKey xmp_key(key);
  for (auto it = data.findKey(xmp_key); it != data.end(); it = data.findKey(xmp_key)) {
    data.erase(it);
  }
  if (values.empty()) return;
  auto bag = Exiv2::Value::create(Exiv2::xmpBag);
  for (const auto& value : values) bag->read(value);
  data.add(xmp_key, bag.get());
}

bool Contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string Stem(std::string_view name) {
  auto dot = name.rfind('.');
  return std::string(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
}

// The packet finders below walk only the containers' own framing, with every
// length checked against what is left, and hand the packet to the toolkit;
// a frame that does not add up ends the search with no packet.

uint32_t BigEndian(std::string_view b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | uint8_t(b[at + size_t(i)]);
  return v;
}

uint32_t LittleEndian(std::string_view b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | uint8_t(b[at + size_t(i)]);
  return v;
}

// JPEG: the APP1 segment that starts with the XMP namespace, before the scan.
std::string JpegXmp(std::string_view b) {
  static constexpr std::string_view kSignature("http://ns.adobe.com/xap/1.0/\0", 29);
  size_t at = 2;
  while (at + 4 <= b.size()) {
    if (uint8_t(b[at]) != 0xff) return {};
    const uint8_t marker = uint8_t(b[at + 1]);
    if (marker == 0xff) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xda || marker == 0xd9) return {};  // the scan, or the end
    const size_t length = BigEndian(b, at + 2, 2);
    if (length < 2 || at + 2 + length > b.size()) return {};
    std::string_view body = b.substr(at + 4, length - 2);
    if (marker == 0xe1 && body.starts_with(kSignature)) {
      return std::string(body.substr(kSignature.size()));
    }
    at += 2 + length;
  }
  return {};
}

// PNG: an uncompressed iTXt chunk of the keyword "XML:com.adobe.xmp".
std::string PngXmp(std::string_view b) {
  static constexpr std::string_view kKeyword("XML:com.adobe.xmp\0", 18);
  size_t at = 8;
  while (at + 12 <= b.size()) {
    const size_t length = BigEndian(b, at, 4);
    if (length > b.size() - at - 12) return {};
    std::string_view type = b.substr(at + 4, 4);
    std::string_view data = b.substr(at + 8, length);
    if (type == "IEND") return {};
    if (type == "iTXt" && data.starts_with(kKeyword) && data.size() >= kKeyword.size() + 2 &&
        data[kKeyword.size()] == 0) {
      // Compression flag and method, then a language tag and a translated
      // keyword, each ended by a zero byte.
      size_t rest = kKeyword.size() + 2;
      for (int field = 0; field < 2; ++field) {
        size_t end = data.find('\0', rest);
        if (end == std::string_view::npos) return {};
        rest = end + 1;
      }
      return std::string(data.substr(rest));
    }
    at += 12 + length;
  }
  return {};
}

// WebP: the RIFF chunk "XMP ".
std::string WebpXmp(std::string_view b) {
  size_t at = 12;
  while (at + 8 <= b.size()) {
    const size_t length = LittleEndian(b, at + 4, 4);
    if (length > b.size() - at - 8) return {};
    if (b.substr(at, 4) == "XMP ") return std::string(b.substr(at + 8, length));
    at += 8 + length + (length & 1);
  }
  return {};
}

// TIFF: tag 700 of the first image file directory.
std::string TiffXmp(std::string_view b) {
  if (b.size() < 8) return {};
  const bool little = b[0] == 'I';
  auto read = [&](size_t at, int n) {
    return little ? LittleEndian(b, at, n) : BigEndian(b, at, n);
  };
  const size_t ifd = read(4, 4);
  if (ifd > b.size() - 2) return {};
  const size_t entries = read(ifd, 2);
  if (entries > (b.size() - ifd - 2) / 12) return {};
  for (size_t i = 0; i < entries; ++i) {
    const size_t entry = ifd + 2 + 12 * i;
    if (read(entry, 2) != 700) continue;
    const uint32_t type = read(entry + 2, 2);
    if (type != 1 && type != 7) return {};  // BYTE or UNDEFINED
    const size_t count = read(entry + 4, 4);
    if (count <= 4) return std::string(b.substr(entry + 8, count));
    const size_t offset = read(entry + 8, 4);
    if (offset > b.size() || count > b.size() - offset) return {};
    return std::string(b.substr(offset, count));
  }
  return {};
}

}  // namespace

Result<XmpKeywords> ParseXmpKeywords(std::string_view packet) {
  auto data = Decode(packet);
  if (!data) return Fail(data.error());
  try {
    return XmpKeywords{.subjects = Values(*data, kSubjectKey),
                       .hierarchical = Values(*data, kHierarchicalKey)};
  } catch (const std::exception&) {
    return Fail(kNotXmp);
  }
}

std::string EmbeddedXmp(std::string_view bytes) {
  if (bytes.starts_with("\xff\xd8")) return JpegXmp(bytes);
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return PngXmp(bytes);
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
    return WebpXmp(bytes);
  }
  if (bytes.starts_with("II*\0") || bytes.starts_with("MM\0*")) return TiffXmp(bytes);
  if (bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp") return decoders::HeifXmp(bytes);
  return {};
}

Result<MergedSidecar> MergeSidecar(std::string_view existing, const KeywordUpdate& update) {
  auto data = Decode(existing);
  if (!data) return Fail(data.error());
  try {
    const std::vector<std::string> old_subjects = Values(*data, kSubjectKey);
    const std::vector<std::string> old_hierarchical = Values(*data, kHierarchicalKey);
    std::vector<std::string> subjects;
    for (const auto& s : old_subjects) {
      if (!Contains(update.previous, s) && !Contains(subjects, s)) subjects.push_back(s);
    }
    std::vector<std::string> hierarchical;
    for (const auto& h : old_hierarchical) {
      if (h.starts_with(kKeywordRoot) || Contains(update.previous, h)) continue;
      if (!Contains(hierarchical, h)) hierarchical.push_back(h);
    }
    MergedSidecar merged;
    // A keyword another program already wrote stays that program's: the
    // program adds and later takes away only what it brought itself.
    for (const auto& s : update.subjects) {
      if (Contains(subjects, s)) continue;
      subjects.push_back(s);
      merged.owned.push_back(s);
    }
    for (const auto& h : update.hierarchical) {
      if (Contains(hierarchical, h)) continue;
      hierarchical.push_back(h);
      merged.owned.push_back(h);
    }
    SetBag(*data, kSubjectKey, subjects);
    SetBag(*data, kHierarchicalKey, hierarchical);
    std::string packet;
    if (Exiv2::XmpParser::encode(packet, *data, kSidecarFormat) != 0) {
      return Fail("sidecar could not be encoded");
    }
    merged.packet = std::move(packet);
    return merged;
  } catch (const std::exception&) {
    return Fail(kNotXmp);
  }
}

std::string SidecarPath(std::string_view photo_path,
                        const std::function<bool(const std::string&)>& exists) {
  const auto slash = photo_path.rfind('/');
  const std::string dir(photo_path.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
  const std::string name(photo_path.substr(dir.size()));
  const std::string stem = Stem(name);
  const std::string full = dir + name + ".xmp";
  const std::string short_form = dir + stem + ".xmp";
  if (exists(short_form)) return short_form;
  if (exists(full)) return full;
  for (std::string_view ext :
       {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".tif", ".tiff", ".webp", ".heic", ".heif",
        ".JPG", ".JPEG", ".PNG", ".GIF", ".BMP", ".TIF", ".TIFF", ".WEBP", ".HEIC", ".HEIF"}) {
    std::string sibling = stem + std::string(ext);
    if (sibling != name && exists(dir + sibling)) return full;
  }
  return short_form;
}

std::string SidecarPath(std::string_view photo_path) {
  return SidecarPath(photo_path, [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  });
}

Result<std::string> ReadSidecar(const Context& ctx, const std::string& path) {
  if (auto s = ctx.Err(); !s) return Fail(s.error());
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Fail(Error::NotFound(path + ": no sidecar"));
    return Fail(Error::FromErrno("open", path, errno));
  }
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return Fail(Error::FromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(path + ": sidecar is not a file");
  if (st.st_size > kSidecarLimit) return Fail(path + ": sidecar is larger than 4 MiB");
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::read(file.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("read", path, errno));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  text.resize(done);
  return text;
}

Status WriteSidecar(const Context& ctx, const std::string& path, std::string_view packet) {
  if (auto s = ctx.Err(); !s) return s;
  struct stat st {};
  mode_t mode = 0600;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Fail(path + ": sidecar is not a file");
    // A sidecar made read-only stays as it is, though its folder would let
    // a rename replace it.
    if (::access(path.c_str(), W_OK) != 0) return Fail(Error::FromErrno("write", path, errno));
    mode = st.st_mode & 07777;  // another program's sidecar keeps its permissions
  }
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string temporary = dir + "." + BaseName(path) + ".vellora-XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("create", path, errno));
  UniqueFd file(fd);
  // Until the rename publishes it, the temporary file goes again on failure.
  struct Remove {
    const std::string& path;
    bool armed = true;
    ~Remove() {
      if (armed) ::unlink(path.c_str());
    }
  } remove{temporary};
  if (auto s = WriteAll(file.get(), packet, path); !s) return s;
  if (::fchmod(file.get(), mode) != 0) return Fail(Error::FromErrno("chmod", path, errno));
  if (::fsync(file.get()) != 0) return Fail(Error::FromErrno("flush", path, errno));
  if (auto s = file.Close(path); !s) return s;
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return Fail(Error::FromErrno("rename", path, errno));
  }
  remove.armed = false;
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid() || ::fsync(folder.get()) != 0) {
    return Fail(Error::FromErrno("flush", dir, errno));
  }
  return Ok();
}

}  // namespace vellora::media
