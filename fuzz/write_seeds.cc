// Writes the seed inputs of the fuzz targets that do not read photos, one
// folder per target below the given folder, made the way the program makes
// or receives them: requests as a browser sends them, bridge calls with the
// golden argument records, the embedded category YAML and an export of it,
// an archive of a small catalog with an example photo from the corpus,
// signed small pack ZIPs, the tokenizer files of the tokenizer tests, and
// XMP sidecars as other programs and this one write them, and two DNG files.
//
//   write_seeds OUT_DIR SOURCE_DIR (the repository, for its golden records and corpus)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fixtures.h"
#include "internal/base/json.h"
#include "internal/base/uuid.h"
#include "internal/catalog/albums.h"
#include "internal/catalog/categories.h"
#include "internal/catalog/definitions.h"
#include "internal/catalog/history.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/transfer.h"
#include "internal/media/digest.h"
#include "internal/media/testing/dng_writer.h"
#include "internal/media/xmp.h"
#include "internal/vision/testing/pack_builder.h"
#include "internal/vision/testing/tokenizers.h"

namespace {

namespace fs = std::filesystem;
using namespace vellora;

// A file that cannot be opened gives an empty string, not an error, so a caller that needs the
// content must test for empty, as BridgeCalls does.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Being [[noreturn]] lets the Must overloads and BridgeCalls carry on after a failed check without
// a return of their own.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "write_seeds: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a result or ends the program with "what: message". It takes the result by value so that
// the content can be moved out to the caller instead of copied.
template <typename T>
T Must(Result<T> result, const std::string& what) {
  if (!result) Die(what + ": " + result.error().message());
  return std::move(*result);
}
// Status is Result<void>, with no value to move out, so it gets this overload, which is preferred
// over the template when both fit.
void Must(const Status& status, const std::string& what) {
  if (!status) Die(what + ": " + status.error().message());
}

// Assembles each request from shared header pieces that end in their own line break. A request
// that ends with one of them, like the script request in thumb_then_script, therefore adds just
// one more "\r\n" for the blank line that closes its head.
void HttpHeads(const fs::path& out) {
  const std::string host = "Host: 127.0.0.1:41234\r\n";
  const std::string browser =
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36\r\nAccept-Language: en-GB,en;q=0.9\r\n"
      "Accept-Encoding: gzip, deflate, br\r\nConnection: keep-alive\r\n";
  // The same token as in the query of open_page, here in the form the later requests carry it.
  const std::string cookie = "Cookie: vellora_token=0123456789abcdef0123456789abcdef\r\n";
  const std::string call = R"({"method":"Jobs","args":[]})";
  fuzz::WriteFile(out / "open_page",
                  "GET /?token=0123456789abcdef0123456789abcdef HTTP/1.1\r\n" + host + browser +
                      "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: "
                      "document\r\nUpgrade-Insecure-Requests: 1\r\nAccept: text/html\r\n\r\n");
  // Two requests back to back in one input: the second starts right after the blank line of the
  // first, so a reader has to stop at the exact end of the first head.
  fuzz::WriteFile(out / "thumb_then_script",
                  "GET /media/thumb/0b6f3c1e-8a52-4d3e-9f10-2c7a5e4b9d01 HTTP/1.1\r\n" + host +
                      browser + cookie +
                      "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: no-cors\r\n"
                      "Sec-Fetch-Dest: image\r\nAccept: image/avif,image/webp,*/*\r\n\r\n"
                      "GET /assets/index.js HTTP/1.1\r\n" +
                      host + cookie + "\r\n");
  // Content-Length is computed from the body, 27 for this call, so the head stays consistent with
  // what follows it if the call is edited.
  fuzz::WriteFile(out / "bridge_call",
                  "POST /bridge/call HTTP/1.1\r\n" + host + browser + cookie +
                      "Origin: http://127.0.0.1:41234\r\nContent-Type: application/json\r\n"
                      "Content-Length: " +
                      std::to_string(call.size()) + "\r\nExpect: 100-continue\r\n\r\n" + call);
  // Line endings are mixed on purpose of coverage: the request line and the last headers end in a
  // bare "\n", while host and cookie keep their "\r\n".
  fuzz::WriteFile(out / "events", "GET /bridge/events HTTP/1.1\n" + host + cookie +
                                      "Accept: text/event-stream\nCache-Control: no-cache\n\n");
  // Covers what the other requests lack: HEAD, HTTP/1.0, and a query holding both a percent escape
  // and a plus sign.
  fuzz::WriteFile(out / "reference_query",
                  "HEAD /media/reference/00000000-0000-0000-0000-000000000000?v=3&x=a%20b+c "
                  "HTTP/1.0\r\n" +
                      host + "Connection: close\r\n\r\n");
}

// Wraps each golden record as the single argument of a call, then adds handwritten calls for other
// argument shapes: strings, booleans, nulls, numbers and nested lists.
void BridgeCalls(const fs::path& out, const fs::path& contract) {
  // The golden records, each as the argument of a command that takes it.
  const std::pair<const char*, const char*> kCalls[] = {
      {"Browse", "filter.json"},
      {"SearchAlbum", "filter.json"},
      {"SaveCategory", "category.json"},
      {"Search", "search_query.json"},
      {"SaveTagOptions", "tag_options.json"},
  };
  for (const auto& [method, file] : kCalls) {
    std::string record = ReadFile(contract / file);
    // ReadFile reports a missing file as empty. Without this check the seed would become a call
    // with "args":[], still valid JSON but without its record.
    if (record.empty()) Die("no golden record " + (contract / file).string());
    // The method is part of the name because filter.json serves two methods: Browse_filter.json
    // and SearchAlbum_filter.json would otherwise overwrite each other.
    fuzz::WriteFile(out / (std::string(method) + "_" + file),
                    std::string(R"({"method":")") + method + R"(","args":[)" + record + "]}");
  }
  const char* kOthers[] = {
      R"({"method":"Jobs","args":[]})",
      R"({"method":"Assign","args":["0b6f3c1e-8a52-4d3e-9f10-2c7a5e4b9d01","",true]})",
      R"({"method":"ReorderCategories","args":[["0b6f3c1e-8a52-4d3e-9f10-2c7a5e4b9d01"]]})",
      R"({"method":"PhotoMap","args":[{"category":"","album":"","tags":null}]})",
      R"({"method":"Relink","args":["0b6f3c1e-8a52-4d3e-9f10-2c7a5e4b9d01",null]})",
      R"({"method":"SearchPage","args":[60,60]})",
      R"({"method":"SaveAlbum","args":["Trip",["a","b"]]})",
      R"({"method":"Terrain","args":[{"category":"","album":"","name":"IMG"},1.5]})",
  };
  // Names follow the position in the list, call_0 to call_7, so inserting a call in the middle
  // renames the seeds after it.
  int n = 0;
  for (const char* call : kOthers) fuzz::WriteFile(out / ("call_" + std::to_string(n++)), call);
}

// Each seed is one leading byte, 0 for the clip names and 1 for the siglip one, followed by the
// YAML. The store must still hold its categories when this runs, since one seed is an export of
// them.
void CategoryYaml(const fs::path& out, catalog::Store& store) {
  std::string embedded(catalog::defaultDefinitions());
  // The zero byte needs the count constructor: a "\0" literal joined to a string counts as an
  // empty C string and would add nothing. The "\x01" below has no such problem.
  fuzz::WriteFile(out / "default_clip", std::string(1, '\0') + embedded);
  fuzz::WriteFile(out / "default_siglip", "\x01" + embedded);
  fuzz::WriteFile(
      out / "export_clip",
      std::string(1, '\0') + Must(catalog::ExportCategories(store, false, Context()), "export"));
  // Exercises YAML's sharing syntax: an anchor, an alias that repeats the whole entry, and a merge
  // key that takes over its fields but replaces the name.
  fuzz::WriteFile(out / "anchors",
                  std::string(1, '\0') +
                      "- &car {name: cars, query: a photo of a car, maxDistance: 0.8}\n"
                      "- *car\n"
                      "- {<<: *car, name: trucks}\n");
}

// Fills a scratch catalog step by step, as later steps need the ids of earlier ones: source,
// photo, category, example, assignment, album. It then archives the catalog twice, in full and
// reduced, with the category export taken in between.
void LibraryArchive(const fs::path& out, const fs::path& scratch, const fs::path& corpus) {
  auto store = Must(catalog::Open((scratch / "catalog").string()), "catalog");
  fs::path parent = scratch / "photos";
  std::vector<std::string> ids;
  for (const auto& file : fuzz::kArchivePhotos) {
    fs::path path = parent / file.relative;
    fuzz::WriteFile(path, file.bytes);
    // The source is the photo's own folder, so the relative path saved below is just the file
    // name. The link uses the id in the returned root, not the one generated here.
    auto root = Must(catalog::AddRoot(store, {.id = NewUUID(),
                                              .path = path.parent_path().string(),
                                              .individual = false,
                                              .available = true}),
                     "source");
    // Size and digest come from the same bytes that were just written, so the record agrees with
    // the file on disk.
    catalog::Photo photo{.id = NewUUID(),
                         .path = path.string(),
                         .name = path.filename().string(),
                         .size = int64_t(file.bytes.size()),
                         .modified = 1,
                         .digest = media::SHA(file.bytes),
                         .status = "ready"};
    Must(catalog::SavePhoto(store, photo,
                            {.root_id = root.id, .photo_id = photo.id, .relative = photo.name}, ""),
         "photo");
    ids.push_back(photo.id);
  }
  catalog::Category beach;
  beach.name = "beach";
  beach.query = "a sandy beach";
  beach.clip = beach.siglip = 0.5;
  std::string category = Must(catalog::SaveCategory(store, beach), "category");
  std::string example = ReadFile(corpus / "exif-samples/jpg/Fujifilm_FinePix_E500.jpg");
  Must(catalog::AddExample(store, category, "shore.jpg", example), "example");
  // Takes the first photo, so kArchivePhotos must not be empty.
  Must(catalog::Assign(store, ids[0], {.category = category, .manual = true}, false), "assign");
  Must(catalog::AddToAlbum(store, "Trip", ids), "album");
  Must(catalog::Remember(store, "sunset over the sea"), "history");
  // Captures the store by reference and builds the transfer anew on each call, so the second
  // archive reflects the deletions made after the first.
  auto write = [&](const std::string& name) {
    auto transfer = Must(catalog::BuildTransfer(store, parent.string(), Context()), "archive");
    JsonWriter w;
    catalog::WriteTransfer(w, transfer);
    fuzz::WriteFile(out / name, Must(std::move(w).Finish(), "archive text"));
  };
  write("library.json");
  // Has to come before the deletions below, or the export would lose the other categories. The
  // seeds go to a sibling of this function's folder.
  CategoryYaml(out.parent_path() / "category_yaml", store);
  // A small one too, its structure within reach of the mutations: only the
  // category with the example is left.
  for (const auto& c : Must(catalog::Categories(store, Context()), "categories")) {
    if (c.id != category) Must(catalog::DeleteCategory(store, c.id), "delete");
  }
  write("small_library.json");
}

// Writes each pack in two forms from the same entries: manifest, NUL and signature as one text,
// and the complete ZIP. The signing key is the one pack_zip_fuzzer takes its public key from, so
// the two must stay the same.
void Packs(const fs::path& manifests, const fs::path& zips) {
  const vision::testing::KeyPair key(fuzz::kPackSigningKey);
  for (std::string model : {"clip", "siglip2"}) {
    vision::testing::PackBuilder pack(model);
    auto entries = pack.Entries(key, model == "clip");
    std::string manifest, signature;
    for (const auto& entry : entries) {
      if (entry.name == "manifest.json") manifest = entry.data;
      if (entry.name == "manifest.sig") signature = entry.data;
    }
    // The manifest target splits at the first NUL, so the manifest itself must not contain one.
    fuzz::WriteFile(manifests / model, manifest + std::string(1, '\0') + signature);
    fs::create_directories(zips);
    vision::testing::WriteZip((zips / (model + ".zip")).string(), entries);
  }
}

// Both tokenizers are made from the same words. The SentencePiece model is a seed as it stands,
// while the two CLIP files share one input, vocabulary first, with a NUL between them.
void Tokenizers(const fs::path& sentencepiece, const fs::path& clip) {
  const std::vector<std::string> words = {"red", "car", "dog", "beach", "sunset"};
  fuzz::WriteFile(sentencepiece / "tokenizer.model",
                  vision::testing::MakeSentencePiece(words, {"<image>"}).model);
  auto files = vision::testing::MakeClipFiles(words);
  fuzz::WriteFile(clip / "vocab_merges",
                  files.vocab_json + std::string(1, '\0') + files.merges_txt);
}

}  // namespace

// The corpus's sidecars of another program, one merged as the program
// writes it, and the photos of the corpus that carry an XMP packet.
void XmpSidecars(const fs::path& out, const fs::path& corpus) {
  // Neither copy_file nor ofstream creates missing folders, so this comes first.
  fs::create_directories(out);
  for (const char* name :
       {"xmp/exiftool-XMP.xmp", "xmp/exiftool-XMP4.xmp", "exif-samples/jpg/xmp/BlueSquare.jpg",
        "exif-samples/jpg/xmp/no_exif.jpg"}) {
    // Only the file name is kept, so names in the list must differ even across folders.
    // Overwriting lets the program run again into the same output, where copy_file would otherwise
    // fail.
    fs::copy_file(corpus / name, out / fs::path(name).filename(),
                  fs::copy_options::overwrite_existing);
  }
  // Merges in memory from the corpus text, leaving the corpus file untouched. The empty previous
  // list means there are no keywords from an earlier merge to replace.
  auto merged =
      Must(media::MergeSidecar(
               ReadFile(corpus / "xmp/exiftool-XMP4.xmp"),
               {.subjects = {"Beach"}, .hierarchical = {"Vellora|Category|Beach"}, .previous = {}}),
           "merge a sidecar");
  std::ofstream(out / "merged.xmp", std::ios::binary) << merged.packet;
}

// Two small DNGs that decode in full: one whose picture is its sensor data,
// one with an embedded JPEG preview.
void RawFiles(const fs::path& out, const fs::path& corpus) {
  media::testing::DngPicture p{.width = 48, .height = 32, .rgb = {}, .orientation = 6};
  // Three bytes per pixel: 48 * 32 * 3 = 4608.
  p.rgb.resize(size_t(p.width) * p.height * 3);
  // The cast wraps at 256, so index 19 gives 247 and index 20 gives 260 - 256 = 4: a varied
  // picture that is the same on every run.
  for (size_t i = 0; i < p.rgb.size(); ++i) p.rgb[i] = uint8_t(i * 13);
  // raw_fuzzer takes the first byte modulo 4 as an index into its edges: 2 asks for
  // kThumbnailEdge, and the 1 in front of the other file asks for 64.
  fuzz::WriteFile(out / "sensor.dng", std::string(1, '\2') + media::testing::WriteDng(p));
  // The same picture is reused with a preview added, so sensor.dng has to be written before these
  // fields are set.
  p.preview_jpeg = ReadFile(corpus / "exif-samples/jpg/Fujifilm_FinePix_E500.jpg");
  p.preview_width = 100;
  p.preview_height = 75;
  fuzz::WriteFile(out / "preview.dng", std::string(1, '\1') + media::testing::WriteDng(p));
}

// Each call fills the folder named after its target, and LibraryArchive also fills category_yaml.
// The first failed check ends the run with status 1, leaving the seeds already written in place.
int main(int argc, char** argv) {
  if (argc != 3) Die("usage: write_seeds OUT_DIR SOURCE_DIR");
  fs::path out = argv[1], source = argv[2], corpus = source / "tests/corpus";
  fuzz::ScratchDir scratch;
  HttpHeads(out / "http_head");
  BridgeCalls(out / "bridge", source / "desktop/contract");
  LibraryArchive(out / "library_archive", scratch.path(), corpus);
  Packs(out / "pack_manifest", out / "pack_zip");
  Tokenizers(out / "sentencepiece", out / "clip_vocab");
  XmpSidecars(out / "xmp", corpus);
  RawFiles(out / "raw", corpus);
  return 0;
}
