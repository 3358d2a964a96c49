#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/catalog/job.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/store.h"
#include "internal/catalog/tags.h"
#include "internal/library/import.h"
#include "internal/library/runner.h"
#include "internal/media/image.h"
#include "internal/vision/detector.h"
#include "internal/vision/encoder.h"
#include "internal/vision/rank.h"

// Tagging: automatic tags per photo from up to four sources (scene labels
// from the active encoder, animal and face detectors, text recognised by
// the external Tesseract program), each stored with a revision of the
// settings that made it, so that a source runs again only when its
// revision changed.
namespace vellora::library {

// The tag sources, in the order they run.
inline constexpr std::string_view kClassificationSource = "classification";
inline constexpr std::string_view kAnimalSource = "animal";
inline constexpr std::string_view kFaceSource = "face";
inline constexpr std::string_view kTextSource = "text";

// The settings key of the tag options.
inline constexpr std::string_view kTagOptionsKey = "tags";

// The scene labels of the classification source, in order; each is
// compared as "a photo of " + label.
inline constexpr std::array<std::string_view, 32> kSceneLabels = {
    "mountains", "beach",        "sunset",   "forest",     "snow",     "lake",  "ocean",
    "desert",    "city skyline", "street",   "building",   "interior", "crowd", "cats",
    "dogs",      "flowers",      "trees",    "bicycle",    "car",      "food",  "water",
    "portrait",  "baby",         "concert",  "screenshot", "document", "sign",  "music instrument",
    "art",       "sports",       "airplane", "train"};

// The user's tag settings (JSON keys classification, animal, face, text,
// maxLabels, auto): the four sources' smallest scores, the most scene labels
// per photo and whether imports tag new photos.
struct TagOptions {
  double classification = 0.25;
  double animal = 0.5;
  double face = 0.5;
  double text = 0.5;
  int64_t max_labels = 10;
  bool auto_tag = false;

  // "tag thresholds must be between 0.05 and 1" (thresholds first), then
  // "choose 1 to 30 scene labels".
  Status Validate() const;
  // Compact JSON with all six keys in the order above.
  Result<std::string> Json() const;
};

// The options stored as JSON laid over the defaults: keys present replace
// them, absent keys keep them; "" gives the defaults.
Result<TagOptions> ParseTagOptions(std::string_view json);
// The stored options (settings key "tags") over the defaults.
Result<TagOptions> LoadTagOptions(catalog::Store& store, const Context& ctx);

// The tagger revision: the digest of "tag-v1" and the options' JSON.
Result<std::string> TagRevision(const TagOptions& options);

// The Tesseract program on the executable search path, or "" when there is
// none (or the build fixes no absolute path and the search finds none).
std::string OCRBinary();

// How the OCR program is run: the time limit of one run.
struct OCRLimits {
  std::chrono::milliseconds timeout{20000};
};

// Where the tagger finds its providers besides the encoder: the runtime
// library, the detector files with their pins and the OCR program with the
// limits of its runs.
struct TagProviders {
  std::string runtime_path = {};
  std::string face_model = {};
  std::string animal_model = {};
  vision::DetectorPins pins = {};
  std::string ocr = {};
  OCRLimits ocr_limits = {};

  // The build's for the runtime library at runtime_path (vision::RuntimePath()
  // in the program): the detector files beside it (where vision::AuxPath
  // puts them), the build's pins and the OCR program on the search path.
  static TagProviders Built(std::string runtime_path);
};

// Runs the OCR program on a preview of the image (longest edge 2000) and
// gives at most one "text detected" tag with the words whose confidence
// lies within [threshold, 1]; "OCR failed: ..." when the program cannot
// start, fails, runs too long or writes more than 2 MiB. Cancellation kills it.
Result<std::vector<catalog::Tag>> OCR(const Context& ctx, const std::string& program,
                                      const media::OrientedImage& image, double threshold,
                                      const OCRLimits& limits = {});
// The tag of Tesseract's TSV word table; empty when no word is usable.
std::vector<catalog::Tag> parseOCR(std::string_view tsv, double threshold);

// Tagger tags one photo at a time with every available source. It owns its
// detectors; the store and the encoder belong to the caller and must outlive
// it. One Tag call at a time (callers on several threads lock around it).
class Tagger {
 public:
  ~Tagger();
  Tagger(const Tagger&) = delete;
  Tagger& operator=(const Tagger&) = delete;

  // Runs each available source whose stored revision differs from its
  // current one (every source when forced); the original is read at most
  // once, and not at all when every source is up to date. The
  // failures of all failed sources are returned, one per line.
  Status Tag(const Context& ctx, bool force, const catalog::Photo& photo);
  // Releases both detectors.
  void Close();

  // Which sources this tagger can run.
  bool HasClassification() const { return encoder_ != nullptr; }
  bool HasAnimal() const { return animal_ != nullptr; }
  bool HasFace() const { return face_ != nullptr; }
  bool HasText() const { return !ocr_.empty(); }
  const std::string& revision() const { return rev_; }
  // Each source this tagger runs with the revision it records: a photo
  // stored with all of them gets nothing new from Tag unless forced.
  std::vector<std::pair<std::string_view, std::string>> Revisions() const;

 private:
  friend Result<std::unique_ptr<Tagger>> NewTagger(const Context& ctx, catalog::Store& store,
                                                   vision::Encoder* encoder,
                                                   const TagOptions& options,
                                                   const TagProviders& providers);
  Tagger(catalog::Store& store, vision::Encoder* encoder, TagOptions options);

  // The scene labels of the model's input (ModelInput) of the photo.
  Result<std::vector<catalog::Tag>> Classify(const Context& ctx, const std::vector<float>& input);
  Result<std::vector<catalog::Tag>> Detect(const Context& ctx, vision::Detector& detector,
                                           const media::OrientedImage& image, double threshold,
                                           bool faces);

  vision::Encoder* encoder_;
  TagOptions opts_;
  std::string rev_;
  std::vector<vision::Rule> rules_;
  std::unique_ptr<vision::Detector> face_;
  std::unique_ptr<vision::Detector> animal_;
  std::string ocr_;
  OCRLimits ocr_limits_;
  catalog::Store& db_;
};

// A tagger with every available provider: "install a tag provider or select
// a semantic model first" when there is none at all.
Result<std::unique_ptr<Tagger>> NewTagger(const Context& ctx, catalog::Store& store,
                                          vision::Encoder* encoder, const TagOptions& options,
                                          const TagProviders& providers);

// The work of a "tags" job after its tagger is made: every ready photo in
// ID order, a failed photo counted and named in the detail, "Tags updated"
// when none failed.
Status TagPhotos(const Context& ctx, catalog::Store& store, Tagger& tagger, bool force,
                 catalog::Job& job, const Progress& progress);

// Tagging during an import: when the stored options switch automatic
// tagging on, the tagger and an observer that runs `indexing` first (when
// given; its error skips tagging) and then tags the photo, re-tagging off,
// under a lock of this import's own. Otherwise (also when the options cannot
// be read) no tagger and `indexing` as the observer. Keep it until the
// import returns.
struct ImportTagging {
  std::unique_ptr<Tagger> tagger;
  std::unique_ptr<std::mutex> lock;
  ImportObserver observer;
  // With a tagger: whether it has nothing to add to a catalogued photo, as
  // the catalog stood when it was made. An unchanged photo the indexing
  // and the tagger both have nothing to add to keeps the rescan's fast path.
  ObservedPhoto tagged;
};
Result<ImportTagging> ImportTagger(const Context& ctx, catalog::Store& store,
                                   vision::Encoder* encoder, const TagProviders& providers,
                                   ImportObserver indexing);

}  // namespace vellora::library
