/*
 * Installs, checks and downloads model packs: ZIP archives whose signed manifest lists the size
 * and SHA-256 of the other files. Download fetches an archive to a temporary file. Install checks
 * the signature and the list of entries, unpacks into a temporary folder while hashing, and
 * renames the folder to the pack's id once it is complete. ValidateDirectory makes similar checks
 * on an installed folder, and can skip hashing files whose status matches a record from an earlier
 * check. Both go through manifest, which verifies the signature before the JSON is parsed.
 */
#include "internal/vision/pack.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/base/json_value.h"
#include "internal/base/text.h"
#include "internal/media/digest.h"
#include "internal/media/reader.h"
#include "internal/vision/confined_dir.h"
#include "internal/vision/copy.h"

#ifndef VELLORA_PACK_PUBLIC_KEY
#define VELLORA_PACK_PUBLIC_KEY ""
#endif
#ifndef VELLORA_RUNTIME_DIR
#define VELLORA_RUNTIME_DIR ""
#endif

namespace vellora::vision {
namespace {

constexpr int64_t kMaxPackBytes = int64_t(8) << 30;
constexpr size_t kMaxListed = 24;
// Up to 24 listed files plus manifest.json and manifest.sig make 26 entries in an archive.
constexpr int64_t kMaxZipEntries = 26;
constexpr char kBadSignature[] = "model pack has no valid Vellora signature";
constexpr char kChecksum[] = "model checksum or size does not match";

// The names a manifest may list. manifest.json and manifest.sig are not among them, which is why
// the counts further down add two to the number of listed files.
constexpr std::string_view kMembers[] = {
    "image.onnx", "text.onnx",       "image.onnx.data", "text.onnx.data", "vocab.json",
    "merges.txt", "tokenizer.model", "provenance.json", "LICENSE.txt",    "NOTICE.txt"};

// ---- the signature

bool VerifyEd25519(std::string_view message, std::string_view signature,
                   std::string_view public_key) {
  // Surrounding white space is dropped first, so key and signature may end in a newline. An
  // Ed25519 public key has 32 bytes and a signature 64, which is 44 and 88 characters in padded
  // base64.
  auto key = DecodeBase64(TrimSpace(public_key));
  auto sig = DecodeBase64(TrimSpace(signature));
  if (!key || !sig || key->size() != 32 || sig->size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key->data()), 32),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!pkey || !md) return false;
  if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()),
                          sig->size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// ---- the manifest document

Status CheckKeys(const JsonValue& object, std::initializer_list<std::string_view> known) {
  // Unknown fields are errors, so a misspelt "sha256" is named instead of being taken for a
  // missing one.
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool ok = false;
    for (std::string_view k : known) ok = ok || it.key() == k;
    if (!ok) return Fail("json: unknown field " + Quote(it.key()));
  }
  return Ok();
}

// Turns the JSON into a Manifest and checks its form only. Missing fields keep the defaults of
// Manifest; whether the values make a usable pack is decided by packIdentity.
Result<Manifest> DecodeManifest(std::string_view text) {
  if (NestedTooDeeply(text)) return Fail("json: " + std::string(kJsonTooDeep));
  JsonValue doc;
  try {
    doc = JsonValue::parse(text);
  } catch (const JsonValue::parse_error& e) {
    // Extra text after the document is told apart only by the wording of the parser's message, so
    // this search depends on that wording.
    if (std::string_view(e.what()).find("expected end of input") != std::string_view::npos) {
      return Fail("invalid manifest document");
    }
    return Fail(std::string("json: ") + e.what());
  } catch (const JsonValue::out_of_range& e) {
    // A number too large for a double ("1e999").
    return Fail(std::string("json: ") + e.what());
  }
  if (!doc.is_object()) return Fail("json: manifest is not an object");
  if (auto s = CheckKeys(doc, {"schema", "model", "files"}); !s) return Fail(s.error());
  Manifest m;
  if (auto it = doc.find("schema"); it != doc.end()) {
    if (!it->is_number_integer()) return Fail("json: schema is not an integer");
    m.schema = it->get<int64_t>();
  }
  if (auto it = doc.find("model"); it != doc.end()) {
    if (!it->is_string()) return Fail("json: model is not a string");
    m.model = it->get<std::string>();
  }
  // A null "files" counts as absent and leaves the map empty; for a known schema and model,
  // packIdentity then reports image.onnx as missing.
  if (auto it = doc.find("files"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("json: files is not an object");
    for (auto f = it->begin(); f != it->end(); ++f) {
      const JsonValue& file = f.value();
      // Each entry's faults name the member, as a manifest lists several.
      const std::string member = Quote(f.key());
      if (!file.is_object()) return Fail("json: file entry " + member + " is not an object");
      if (auto s = CheckKeys(file, {"bytes", "sha256"}); !s) return Fail(s.error());
      PackFile pf;
      if (auto b = file.find("bytes"); b != file.end()) {
        if (!b->is_number_integer()) {
          return Fail("json: bytes of " + member + " is not an integer");
        }
        pf.bytes = b->get<int64_t>();
      }
      if (auto d = file.find("sha256"); d != file.end()) {
        if (!d->is_string()) return Fail("json: sha256 of " + member + " is not a string");
        pf.sha256 = d->get<std::string>();
      }
      m.files[f.key()] = std::move(pf);
    }
  }
  return m;
}

Status packIdentity(const Manifest& m) {
  if (m.schema != 1 || !FindModel(m.model) || m.files.size() > kMaxListed) {
    return Fail("unsupported model pack schema or model");
  }
  int64_t total = 0;
  for (const auto& [name, file] : m.files) {
    bool allowed = false;
    for (std::string_view member : kMembers) allowed = allowed || name == member;
    // A size of zero or less adds nothing and is refused by the test below. The sum is tested
    // after each file: two files of 5 GiB would each fit alone, but the second brings the total to
    // 10 GiB and fails.
    total += file.bytes > 0 ? file.bytes : 0;
    if (!allowed || !validMemberName(name) || !media::IsDigestText(file.sha256) ||
        file.bytes <= 0 || total > kMaxPackBytes) {
      return Fail("invalid pack member " + Quote(name));
    }
  }
  // The first name missing in this order is the one reported. The two .data files are allowed by
  // kMembers but not demanded here.
  std::vector<std::string_view> required = {"image.onnx", "text.onnx"};
  if (m.model == "clip") {
    required.insert(required.end(), {"vocab.json", "merges.txt"});
  } else {
    required.push_back("tokenizer.model");
  }
  required.insert(required.end(), {"provenance.json", "LICENSE.txt", "NOTICE.txt"});
  for (std::string_view name : required) {
    if (!m.files.contains(std::string(name))) return Fail("pack missing " + std::string(name));
  }
  return Ok();
}

// ---- copies

// Streams at most size + 1 bytes from the source into the hash and (when
// `sink` is a descriptor) the file, then compares size and digest.
Status verifyCopy(const Context& ctx, int sink, media::ByteSource& source, const PackFile& file) {
  // The extra byte reveals a source that is too long: for an expected 100 bytes, a longer one
  // yields a count of 101 and fails without being read to its end.
  auto streamed = streamDigest(ctx, source, file.bytes + 1, sink);
  if (!streamed) return Fail(streamed.error());
  if (streamed->bytes != file.bytes || streamed->sha256 != LowerCase(file.sha256)) {
    return Fail(kChecksum);
  }
  return Ok();
}

// ---- ZIP archives

struct ZipArchive {
  zip_t* za = nullptr;
  ~ZipArchive() {
    if (za) zip_discard(za);
  }
};

std::string ZipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// A decompressing reader over one ZIP entry.
class ZipSource final : public media::ByteSource {
 public:
  explicit ZipSource(zip_file_t* file) : file_(file) {}
  ~ZipSource() override {
    if (file_) zip_fclose(file_);
  }
  Result<size_t> Read(void* buffer, size_t size) override {
    zip_int64_t n = zip_fread(file_, buffer, size);
    if (n < 0) return Fail(std::string(zip_error_strerror(zip_file_get_error(file_))));
    return size_t(n);
  }

 private:
  zip_file_t* file_;
};

Result<std::string> ReadZipDocument(zip_t* za, zip_int64_t index, size_t limit) {
  zip_file_t* raw = zip_fopen_index(za, zip_uint64_t(index), 0);
  if (!raw) return Fail(std::string(zip_error_strerror(zip_get_error(za))));
  ZipSource source(raw);
  return readLimit(source, limit);
}

// Removes a folder and everything in it when it goes out of scope, unless kept.
struct TemporaryFolder {
  std::string path;
  bool keep = false;
  ~TemporaryFolder() {
    if (path.empty() || keep) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

Status WriteNewFile(int dir_fd, const std::string& name, std::string_view bytes) {
  UniqueFd fd(
      ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Fail(Error::FromErrno("open", name, errno));
  if (auto s = WriteAll(fd.get(), bytes, name); !s) return s;
  // Closing is checked because some file systems report a failed write only then.
  return fd.Close(name);
}

}  // namespace

std::string_view PackPublicKey() { return VELLORA_PACK_PUBLIC_KEY; }

Result<Manifest> ParseManifest(std::string_view manifest_json) {
  return DecodeManifest(manifest_json);
}

bool ValidPublicKey(std::string_view public_key) {
  auto key = DecodeBase64(TrimSpace(public_key));
  return key && key->size() == 32;
}

// The name is used as a file name in the pack folder. Having no slash and starting with a letter
// or digit, it cannot lead out of that folder: "image.onnx" passes, while "../image.onnx" and
// ".install-abc" fail on the first character.
bool validMemberName(std::string_view name) {
  if (name.empty() || name.size() > 101) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

// Lists the preprocessing, the runtime, and the digests of the models and tokenizer files. Its
// hash becomes the pack's space, so packs that differ in LICENSE.txt or provenance.json alone have
// different ids but one space. The map sorts the keys, which keeps the text the same for the same
// content; a change to one of the fixed strings gives an unchanged pack a new space.
std::string identityDocument(const Manifest& m) {
  std::map<std::string, std::string> doc = {
      {"embedding", "raw-f32-v1"},
      {"engine", "ort-cpu-" + std::string(kRuntimeVersion)},
      {"model", m.model},
      {"pixels", "squared-lanczos3-premultiplied-srgb-v1"},
      {"tokens", "mac-fixtures-v1"},
  };
  for (const auto& [name, file] : m.files) {
    if (name.starts_with("image.onnx") || name.starts_with("text.onnx") || name == "vocab.json" ||
        name == "merges.txt" || name == "tokenizer.model") {
      doc[name] = file.sha256;
    }
  }
  JsonWriter w;
  w.BeginObject();
  for (const auto& [key, value] : doc) w.Key(key).String(value);
  w.EndObject();
  auto text = std::move(w).Finish();
  return text ? *text : std::string();
}

Result<Pack> manifest(std::string_view manifest_json, std::string_view signature,
                      std::string_view public_key) {
  // The signature covers the exact bytes of the manifest, so it is checked before the parser sees
  // them.
  if (!VerifyEd25519(manifest_json, signature, public_key)) return Fail(kBadSignature);
  auto m = DecodeManifest(manifest_json);
  if (!m) return Fail(m.error());
  if (auto s = packIdentity(*m); !s) return Fail(s.error());
  Pack pack;
  pack.descriptor = FindModel(m->model);
  // The id is the hash of the text itself, so even one more blank in the JSON makes another pack.
  // The manifest is moved last because the lines before still read it.
  pack.id = media::SHA(manifest_json);
  pack.space = media::SHA(identityDocument(*m));
  pack.manifest = std::move(*m);
  return pack;
}

namespace {

// One line of a pack's `verified` record: the member's name and status.
std::string memberStamp(const std::string& name, const struct stat& st) {
  // Writing to the file or replacing it shows in these values. The change time is included because
  // programs can set the modification time back, but not this one. The closing newline is part of
  // the stamp, as stampListed compares whole lines.
  return name + ' ' + std::to_string(st.st_size) + ' ' + std::to_string(st.st_dev) + ' ' +
         std::to_string(st.st_ino) + ' ' + std::to_string(st.st_mtim.tv_sec) + '.' +
         std::to_string(st.st_mtim.tv_nsec) + ' ' + std::to_string(st.st_ctim.tv_sec) + '.' +
         std::to_string(st.st_ctim.tv_nsec) + '\n';
}

// Whole lines are compared, newline included, so "pack ab" does not match a record's "pack abc",
// and a last line cut off before its newline matches no stamp.
bool stampListed(std::string_view record, std::string_view line) {
  for (size_t at = 0; at < record.size();) {
    size_t end = record.find('\n', at);
    end = end == std::string_view::npos ? record.size() : end + 1;
    if (record.substr(at, end - at) == line) return true;
    at = end;
  }
  return false;
}

}  // namespace

Result<Pack> ValidateDirectory(const Context& ctx, const std::string& dir,
                               std::string_view public_key, std::string_view verified) {
  auto root = ConfinedDir::Open(dir);
  if (!root) return Fail(root.error());
  auto manifest_json = root->ReadLimited("manifest.json", kManifestLimit);
  if (!manifest_json) return Fail(manifest_json.error());
  auto signature = root->ReadLimited("manifest.sig", kSignatureLimit);
  if (!signature) return Fail(signature.error());
  auto pack = manifest(*manifest_json, *signature, public_key);
  if (!pack) return Fail(pack.error());

  auto entries = root->List();
  // A count equal to the listed files plus the two manifest files, together with the look-up of
  // each name below, means that no listed file is missing: 8 listed files need exactly 10 entries.
  if (!entries || entries->size() != pack->manifest.files.size() + 2) {
    return Fail("unexpected files in model directory");
  }
  std::sort(entries->begin(), entries->end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const ConfinedDir::Entry& entry : *entries) {
    if (!entry.regular) return Fail("pack contains a non-regular member");
    if (entry.name == "manifest.json" || entry.name == "manifest.sig") continue;
    auto listed = pack->manifest.files.find(entry.name);
    if (listed == pack->manifest.files.end()) return Fail("unexpected model file");
    auto fd = root->OpenFile(entry.name);
    if (!fd) return Fail(fd.error().Wrap(entry.name));
    struct stat st;
    // The open descriptor is examined, not the name, so the stamp and the hash below concern the
    // same file. The stamp is taken before hashing: a write in the meantime leaves a stamp that no
    // longer fits the file.
    if (fstat(fd->get(), &st) != 0) return Fail(Error::FromErrno("stat", entry.name, errno));
    std::string stamp = memberStamp(entry.name, st);
    // Hashing is skipped only if the size is the signed one and the record holds both this pack's
    // id and this exact stamp; a record of another pack does not count.
    const bool unchanged = int64_t(st.st_size) == listed->second.bytes &&
                           stampListed(verified, "pack " + pack->id + '\n') &&
                           stampListed(verified, stamp);
    if (!unchanged) {
      media::FdSource source(fd->get());
      if (auto s = verifyCopy(ctx, -1, source, listed->second); !s) {
        return Fail(s.error().Wrap(entry.name));
      }
    } else if (auto s = ctx.Err(); !s) {
      // verifyCopy is given the context; files that skip it need this check of their own.
      return Fail(s.error());
    }
    pack->verified += stamp;
  }
  pack->verified = "pack " + pack->id + '\n' + pack->verified;
  pack->directory = dir;
  return pack;
}

Result<Pack> Install(const Context& ctx, const std::string& zip_path, const std::string& models_dir,
                     std::string_view public_key, std::string_view expected_model,
                     const TextProgress& progress) {
  if (auto s = ctx.Err(); !s) return Fail(s.error());
  ZipArchive zip;
  int code = 0;
  zip.za = zip_open(zip_path.c_str(), ZIP_RDONLY, &code);
  if (!zip.za) {
    // libzip's text ("Not a zip archive") does not say which file it read.
    const std::string name = BaseName(zip_path);
    if (code == ZIP_ER_NOZIP) return Fail(name + " is not a ZIP file (" + ZipErrorText(code) + ")");
    return Fail(Error(ZipErrorText(code)).Wrap(name));
  }
  zip_int64_t count = zip_get_num_entries(zip.za, 0);
  if (count > kMaxZipEntries) return Fail("unexpected number of model files");

  // Names, kinds and sizes from the central directory, before anything is read.
  std::map<std::string, std::pair<zip_int64_t, int64_t>> entries;  // name -> index, size
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.za, zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
        !(st.valid & ZIP_STAT_SIZE)) {
      return Fail("invalid model ZIP entry");
    }
    std::string name = st.name;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    bool regular = true;
    // Archives made on Unix keep the file mode in the upper 16 bits: 0xA1FF0000 gives 0xA1FF,
    // octal 120777, a symbolic link, which is refused. A mode without a type counts as a regular
    // file.
    if (zip_file_get_external_attributes(zip.za, zip_uint64_t(i), 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      mode_t mode = mode_t(attributes >> 16);
      regular = (mode & S_IFMT) == 0 || S_ISREG(mode);
    }
    // A repeated name would leave it unclear which entry is meant, and a size above INT64_MAX
    // would turn negative in the cast below.
    if (!validMemberName(name) || !regular || entries.contains(name) ||
        st.size > uint64_t(INT64_MAX)) {
      return Fail("invalid model ZIP entry");
    }
    entries[name] = {i, int64_t(st.size)};
  }

  auto document = [&](const std::string& name, size_t limit) -> Result<std::string> {
    auto it = entries.find(name);
    if (it == entries.end() || it->second.second > int64_t(limit)) {
      return Fail("missing or oversized " + name);
    }
    return ReadZipDocument(zip.za, it->second.first, limit);
  };
  auto manifest_json = document("manifest.json", kManifestLimit);
  if (!manifest_json) return Fail(manifest_json.error());
  auto signature = document("manifest.sig", kSignatureLimit);
  if (!signature) return Fail(signature.error());
  auto pack = manifest(*manifest_json, *signature, public_key);
  if (!pack) return Fail(pack.error());
  if (!expected_model.empty() && pack->manifest.model != expected_model) {
    return Fail("downloaded a different model");
  }
  const auto& files = pack->manifest.files;
  bool exact = entries.size() == files.size() + 2;
  for (const auto& [name, entry] : entries) {
    exact = exact && (files.contains(name) || name == "manifest.json" || name == "manifest.sig");
  }
  if (!exact) return Fail("unexpected files in model ZIP");

  if (auto s = MakeDirs(models_dir, 0700); !s) return Fail(s.error());
  // An install that was killed left its folder; it counts against the space.
  (void)ClearInstallLeftovers(models_dir);
  const std::string final_dir = JoinPath(models_dir, pack->id);
  struct stat existing;
  // The folder is named by the pack's id, so one that exists is taken to hold this pack; it is
  // validated and returned instead of being unpacked again.
  if (::lstat(final_dir.c_str(), &existing) == 0) {
    return ValidateDirectory(ctx, final_dir, public_key);
  } else if (errno != ENOENT) {
    return Fail(Error::FromErrno("lstat", final_dir, errno));
  }

  int64_t total = 0;
  for (const auto& [name, file] : files) total += file.bytes;
  auto available = freeBytes(models_dir);
  if (!available) return Fail(available.error());
  // Besides the files, kSpaceReserve must stay free: 1 GiB of files needs 1 GiB + 128 MiB = 1152
  // MiB.
  if (auto s = diskBudget(*available, total + kSpaceReserve); !s) return Fail(s.error());

  TemporaryFolder temporary;
  std::string pattern = JoinPath(models_dir, ".install-XXXXXX");
  if (!::mkdtemp(pattern.data())) return Fail(Error::FromErrno("mkdtemp", pattern, errno));
  // Set only once the folder exists; from here until the rename, an early return removes it.
  temporary.path = pattern;
  UniqueFd temp_fd(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!temp_fd.valid()) return Fail(Error::FromErrno("open", pattern, errno));
  std::string verified;

  for (const auto& [name, file] : files) {
    if (progress) progress("Verifying " + name);
    auto entry = entries.find(name);
    if (entry == entries.end() || entry->second.second != file.bytes) {
      return Fail("unexpected size of " + name);
    }
    UniqueFd out(::openat(temp_fd.get(), name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return Fail(Error::FromErrno("open", name, errno));
    zip_file_t* raw = zip_fopen_index(zip.za, zip_uint64_t(entry->second.first), 0);
    if (!raw) return Fail(Error(zip_error_strerror(zip_get_error(zip.za))).Wrap(name));
    ZipSource source(raw);
    if (auto s = verifyCopy(ctx, out.get(), source, file); !s) return Fail(s.error().Wrap(name));
    struct stat st;
    // The status is taken after the last write, so that it is the one ValidateDirectory finds
    // later.
    if (fstat(out.get(), &st) != 0) return Fail(Error::FromErrno("stat", name, errno));
    verified += memberStamp(name, st);
    if (auto s = out.Close(name); !s) return Fail(s.error());
  }
  if (auto s = WriteNewFile(temp_fd.get(), "manifest.json", *manifest_json); !s)
    return Fail(s.error());
  if (auto s = WriteNewFile(temp_fd.get(), "manifest.sig", *signature); !s) return Fail(s.error());
  // The pack appears under its final name complete or not at all. RENAME_NOREPLACE makes the call
  // fail if another process has put the same pack there meanwhile, and the temporary folder is
  // then removed.
  if (::renameat2(AT_FDCWD, temporary.path.c_str(), AT_FDCWD, final_dir.c_str(),
                  RENAME_NOREPLACE) != 0) {
    return Fail(Error::FromErrno("rename", final_dir, errno));
  }
  temporary.keep = true;
  // Renaming the folder leaves its files' status as it was when they were
  // written and checked.
  pack->verified = "pack " + pack->id + '\n' + verified;
  pack->directory = final_dir;
  return pack;
}

namespace {

// Removes the entries of the folder named as mkdtemp or mkostemps names
// them (the prefix, six characters, the suffix): folders or regular files.
Status ClearTemporaries(const std::string& dir, std::string_view prefix, std::string_view suffix,
                        bool folders) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return Ok();
    return Fail(Error::FromErrno("open", dir, ec.value()));
  }
  std::vector<Error> failures;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // mkdtemp and mkostemps fill in exactly six characters: ".install-" has 9, so only names of 15
    // are considered there. A finished pack folder has no such prefix and stays.
    if (name.size() != prefix.size() + 6 + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix)) {
      continue;
    }
    std::error_code kind;
    // is_directory and is_regular_file follow links, so links are ruled out first.
    if (it->is_symlink(kind) || (folders ? !it->is_directory(kind) : !it->is_regular_file(kind))) {
      continue;
    }
    std::error_code removed;
    std::filesystem::remove_all(it->path(), removed);  // never follows links inside
    if (removed) {
      // One failed removal does not stop the sweep; the errors are collected and joined at the
      // end.
      failures.push_back(Error::FromErrno("remove", it->path().string(), removed.value()));
    }
  }
  if (ec) failures.push_back(Error::FromErrno("read", dir, ec.value()));
  if (failures.empty()) return Ok();
  return Fail(Error::Join(failures));
}

}  // namespace

Status ClearInstallLeftovers(const std::string& models_dir) {
  return ClearTemporaries(models_dir, ".install-", "", true);
}

// Matches the names Download makes, 10 + 6 + 4 = 20 characters long. A partial file for resuming
// ends in ".part" and is kept.
Status ClearDownloadLeftovers(const std::string& models_dir) {
  return ClearTemporaries(models_dir, ".download-", ".zip", false);
}

Result<std::string> Download(const Context& ctx, const std::string& url, const std::string& dir,
                             const MibProgress& progress, const HttpsClient::Options& options) {
  auto parts = ParseUrl(url);
  if (!parts || parts->scheme != "https" || parts->host.empty() || !parts->user.empty()) {
    return Fail("this build has no HTTPS download for the selected model");
  }
  if (auto s = MakeDirs(dir, 0700); !s) return Fail(s.error());
  (void)ClearDownloadLeftovers(dir);  // a download that was killed left its file
  HttpsClient client(options);
  std::string pattern = JoinPath(dir, ".download-XXXXXX.zip");
  UniqueFd file;
  // announced stays -1 when the server gives no length; the check for a complete transfer is then
  // left out.
  int64_t announced = -1, received = 0;
  std::optional<std::chrono::steady_clock::time_point> last;
  auto on_response = [&](const HttpResponse& response) -> Status {
    if (const std::string* length = response.Header("content-length")) {
      announced = std::atoll(length->c_str());
    }
    if (response.status != 200 || announced > kMaxPackBytes) {
      return Fail("download unavailable (HTTP " + std::to_string(response.status) + ")");
    }
    // The 4 is the length of ".zip". The file is made only after a 200 response, so a refused
    // download leaves none behind.
    file = UniqueFd(::mkostemps(pattern.data(), 4, O_CLOEXEC));
    if (!file.valid()) return Fail(Error::FromErrno("create", pattern, errno));
    return Ok();
  };
  auto on_data = [&](std::string_view data) -> Status {
    if (received + int64_t(data.size()) > kMaxPackBytes) return Fail("download exceeds 8 GiB");
    if (auto s = WriteAll(file.get(), data, pattern); !s) return s;
    received += int64_t(data.size());
    auto at = std::chrono::steady_clock::now();
    // The first piece is reported at once and later ones at intervals of more than 250 ms.
    // Shifting by 20 gives whole MiB, so 5.9 MiB shows as 5; an unknown total is given as 0.
    if (progress && (!last || at - *last > std::chrono::milliseconds(250))) {
      last = at;
      progress(received >> 20, announced > 0 ? announced >> 20 : 0);
    }
    return Ok();
  };
  Status fetched = client.Get(ctx, url, {}, on_response, on_data);
  if (fetched && announced >= 0 && received != announced) fetched = Fail("unexpected EOF");
  if (fetched && file.valid() && ::fsync(file.get()) != 0) {
    fetched = Fail(Error::FromErrno("fsync", pattern, errno));
  }
  if (fetched && file.valid()) fetched = file.Close(pattern);
  if (!fetched) {
    // Once mkostemps has made the file, the pattern no longer contains XXXXXX, so a file whose
    // descriptor is already closed is removed as well.
    if (file.valid() || received > 0 || pattern.find("XXXXXX") == std::string::npos) {
      file.Reset();
      (void)RemoveFile(pattern);
    }
    return Fail(fetched.error());
  }
  return pattern;
}

std::string RuntimeDir() {
  std::string fixed = VELLORA_RUNTIME_DIR;
  if (!fixed.empty()) return fixed;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  // OpenEncoder refuses a library path built on this relative folder, as it wants an absolute one.
  // Otherwise the folder lies beside the program: /opt/app/bin/tool gives /opt/app/bin/runtime.
  if (ec) return "runtime";
  return (exe.parent_path() / "runtime").string();
}

std::string AuxPath(std::string_view model) {
  return JoinPath(RuntimeDir(), std::string(model) + ".onnx");
}

}  // namespace vellora::vision
