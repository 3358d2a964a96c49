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
  InitializeToolkit();
  try {
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.data()),
                                           static_cast<long>(bytes.size()));
    if (!image.get()) return {};
    image->readMetadata();
    return image->xmpPacket();
  } catch (const std::exception&) {
    // A format Exiv2 does not know, or a damaged file: the decoders report
    // what is wrong with the photo; its keywords are simply absent.
    return {};
  }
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
