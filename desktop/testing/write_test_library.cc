// Makes an indexed library for the tests that drive the programs beside the
// desktop one (the desktop search provider): the real service imports
// photos of one colour each, installs the colour test pack (the words "red",
// "lime" and "blue" land where pictures of those colours do), makes it
// active and indexes the library, then shuts down.
//
// Usage: vellora_test_library DATA_DIR PHOTOS_DIR NAME=RRGGBB...
// Prints {"key": BASE64, "photos": {NAME: ID, ...}} on standard output; the
// tools started with VELLORA_TEST_PACK_KEY=BASE64 trust the pack.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/library.h"
#include "desktop/test_environment.h"
#include "internal/base/json.h"
#include "internal/media/test_images.h"
#include "internal/vision/testing/colour_pack.h"

namespace {

using namespace vellora;

int Refuse(const std::string& what) {
  std::fprintf(stderr, "vellora_test_library: %s\n", what.c_str());
  return 1;
}

// Waits for the job the command started and says how it ended.
std::string Finished(desktop::Library& library, const Result<catalog::Job>& job) {
  if (!job) return job.error().message();
  auto done = library.runner()->Wait(job->id);
  if (!done) return done.error().message();
  return done->state == "completed" ? "" : done->state + ": " + done->detail;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Refuse("usage: vellora_test_library DATA_DIR PHOTOS_DIR NAME=RRGGBB...");
  const std::string data = argv[1], photos = argv[2];
  std::filesystem::create_directories(photos);
  std::vector<std::string> names;
  for (int i = 3; i < argc; ++i) {
    std::string spec = argv[i];
    size_t eq = spec.rfind('=');
    if (eq == std::string::npos || spec.size() - eq != 7) return Refuse("not NAME=RRGGBB: " + spec);
    unsigned long rgb = std::strtoul(spec.c_str() + eq + 1, nullptr, 16);
    std::vector<uint8_t> pixels;
    for (int p = 0; p < 32 * 24; ++p) {
      pixels.insert(pixels.end(),
                    {uint8_t(rgb >> 16), uint8_t((rgb >> 8) & 0xff), uint8_t(rgb & 0xff)});
    }
    names.push_back(spec.substr(0, eq));
    std::ofstream(std::filesystem::path(photos) / names.back(), std::ios::binary)
        << media::testing::EncodeJpeg(32, 24, pixels);
  }
  ::setenv("VELLORA_DATA_DIR", data.c_str(), 1);
  const std::string packs_dir = data + "-packs";
  vision::testing::KeyPair key;
  const std::string zip = vision::testing::WriteColourPack(packs_dir, key);

  desktop::FakeDialogs dialogs;
  desktop::RecordedEvents events;
  desktop::PackSettings packs;
  packs.public_key = key.public_key();
  packs.runtime_path = VELLORA_TEST_RUNTIME;
  desktop::Library library(
      desktop::Environment{.dialogs = &dialogs, .events = &events, .packs = std::move(packs)});
  if (auto s = library.ServiceStartup(Context()); !s) return Refuse(s.error().message());
  dialogs.answers.push_back(std::vector<std::string>{photos});
  std::string failed;
  auto imported = library.sources().ChooseFolder(Context());
  if (!imported)
    failed = imported.error().message();
  else if (!*imported)
    failed = "no folder was added";
  else
    failed = Finished(library, **imported);
  if (failed.empty()) {
    dialogs.answers.push_back(std::vector<std::string>{zip});
    auto job = library.models().ImportModel();
    if (!job)
      failed = job.error().message();
    else if (!*job)
      failed = "the pack was not installed";
    else
      failed = Finished(library, **job);
  }
  if (failed.empty()) failed = Finished(library, library.models().Reindex());
  JsonWriter w;
  w.BeginObject().Key("key").String(key.public_key()).Key("photos").BeginObject();
  for (const auto& name : names) {
    auto page = library.sources().Browse(Context(), {.name = name});
    if (!page || page->total != 1) {
      failed = "no photo " + name;
      break;
    }
    w.Key(name).String(page->photos.at(0).id);
  }
  w.EndObject().EndObject();
  (void)library.ServiceShutdown();
  std::filesystem::remove_all(packs_dir);
  if (!failed.empty()) return Refuse(failed);
  auto text = std::move(w).Finish();
  if (!text) return Refuse(text.error().message());
  std::printf("%s\n", text->c_str());
  return 0;
}
