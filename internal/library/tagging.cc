/*
 * Derives tags from the pictures themselves: scene labels from an image encoder, animals and faces
 * from detectors, and text from an external OCR program. NewTagger keeps the sources that are
 * available, and Revisions names each of them with a revision made from the options. Tag compares
 * that with the revision stored for the photo, runs only the sources that differ and replaces
 * their tags. TagPhotos does this for the whole catalog as a job, while ImportTagger wraps it as
 * an observer that tags photos as they are imported.
 */
#include "internal/library/tagging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/json_value.h"
#include "internal/base/string_set.h"
#include "internal/base/subprocess.h"
#include "internal/base/text.h"
#include "internal/catalog/photos.h"
#include "internal/library/import.h"
#include "internal/library/model_input.h"
#include "internal/media/decode.h"
#include "internal/media/digest.h"
#include "internal/media/preview.h"

namespace vellora::library {
namespace {

// 2 MiB of program output. Beyond it the OCR run counts as failed, rather than yielding part of a
// text.
constexpr size_t kOutputLimit = 2 << 20;
// Bytes of recognised text after which parseOCR stops. The check comes before each row, so the
// last word may carry the text past it.
constexpr size_t kTextLimit = 16000;
constexpr char kThresholdMessage[] = "tag thresholds must be between 0.05 and 1";

bool ValidThreshold(double v) { return v >= 0.05 && v <= 1; }  // false for NaN

// Splits at tabs into at most `most` fields; the last one keeps any further tabs. "a\tb\tc" with
// most = 2 gives "a" and "b\tc". An empty line gives one empty field. The views point into the
// line and live only as long as it does.
std::vector<std::string_view> SplitFields(std::string_view line, size_t most) {
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < most) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) break;
    fields.push_back(line.substr(0, tab));
    line.remove_prefix(tab + 1);
  }
  fields.push_back(line);
  return fields;
}

// Accepts the text only if it is a finite number to its last character: "96.5" passes, "96x",
// "inf" and "" do not. The copy is there because strtod needs a terminating zero, which a view
// does not promise. On failure `value` may have been overwritten.
bool ParseNumber(std::string_view text, double& value) {
  std::string copy(text);
  if (copy.empty()) return false;
  char* end = nullptr;
  value = std::strtod(copy.c_str(), &end);
  return end == copy.c_str() + copy.size() && std::isfinite(value);
}

}  // namespace

Status TagOptions::Validate() const {
  for (double v : {classification, animal, face, text}) {
    if (!ValidThreshold(v)) return Fail(kThresholdMessage);
  }
  if (max_labels < 1 || max_labels > 30) return Fail("choose 1 to 30 scene labels");
  return Ok();
}

// The form that ParseTagOptions reads, and also what TagRevision hashes: a change to a key, the
// order or a value, "auto" included, gives a new revision and makes stored tags out of date.
Result<std::string> TagOptions::Json() const {
  JsonWriter w;
  w.BeginObject()
      .Key("classification")
      .Number(classification)
      .Key("animal")
      .Number(animal)
      .Key("face")
      .Number(face)
      .Key("text")
      .Number(text)
      .Key("maxLabels")
      .Int(max_labels)
      .Key("auto")
      .Bool(auto_tag)
      .EndObject();
  return std::move(w).Finish();
}

// Blank input and missing keys give the defaults; a value of the wrong type fails the whole set.
// Ranges are not checked here but by Validate, which NewTagger calls first.
Result<TagOptions> ParseTagOptions(std::string_view json) {
  TagOptions options;
  if (TrimSpace(json).empty()) return options;
  auto parsed = ParseJson(json);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Fail("invalid tag options");
  // Each key is paired with the address of its field, so that the four thresholds share one type
  // check.
  for (auto [key, field] :
       {std::pair{"classification", &options.classification}, std::pair{"animal", &options.animal},
        std::pair{"face", &options.face}, std::pair{"text", &options.text}}) {
    if (!parsed->contains(key)) continue;
    const JsonValue& v = (*parsed)[key];
    if (!v.is_number()) return Fail("invalid tag options");
    *field = v.get<double>();
  }
  if (parsed->contains("maxLabels")) {
    const JsonValue& v = (*parsed)["maxLabels"];
    if (!v.is_number_integer()) return Fail("invalid tag options");
    options.max_labels = v.get<int64_t>();
  }
  if (parsed->contains("auto")) {
    const JsonValue& v = (*parsed)["auto"];
    if (!v.is_boolean()) return Fail("invalid tag options");
    options.auto_tag = v.get<bool>();
  }
  return options;
}

// A damaged stored value is an error here, unlike with the sidecar options, which fall back to
// their defaults.
Result<TagOptions> LoadTagOptions(catalog::Store& store, const Context& ctx) {
  auto stored = catalog::Get(store, ctx, kTagOptionsKey);
  if (!stored) return Fail(stored.error());
  return ParseTagOptions(*stored);
}

// The prefix is part of the hash, so changing it makes every stored tag revision differ and the
// photos due for tagging again, even with the same options.
Result<std::string> TagRevision(const TagOptions& options) {
  auto json = options.Json();
  if (!json) return Fail(json.error());
  return media::SHA("tag-v1" + *json);
}

// A build-time absolute path is taken as it is; otherwise the first match on PATH wins. An empty
// result means there is no text source, which is how HasText and Revisions leave it out.
std::string OCRBinary() {
  std::string fixed = VELLORA_OCR_PROGRAM;
  if (!fixed.empty() && fixed[0] == '/') return fixed;
  const char* path = std::getenv("PATH");
  if (!path) return "";
  std::string_view rest(path);
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Empty and relative PATH entries are passed over, so the result does not depend on the
    // current directory.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = JoinPath(dir, "tesseract");
      struct stat st;
      // Directories can carry the execute bit too, so the file type is checked as well. stat
      // follows symbolic links, so a link to the program counts.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

// The directory is cut out before runtime_path is moved from. "/opt/x/lib.so" gives "/opt/x/";
// with no slash, npos + 1 wraps to 0 and the directory is empty, which leaves bare file names.
TagProviders TagProviders::Built(std::string runtime_path) {
  // The detector files lie beside the runtime library.
  std::string dir = runtime_path.substr(0, runtime_path.find_last_of('/') + 1);
  TagProviders providers{.runtime_path = std::move(runtime_path),
                         .face_model = dir + std::string(vision::kFaceModel) + ".onnx",
                         .animal_model = dir + std::string(vision::kAnimalModel) + ".onnx",
                         .pins = vision::DetectorPins::Built(),
                         .ocr = OCRBinary()};
  return providers;
}

// Turns Tesseract's TSV into a single tag that holds the whole text, with the mean confidence of
// the words kept. Two words of one line at 90 and 80 percent, with a threshold of 0.5, give "Hello
// World" at 0.85.
std::vector<catalog::Tag> parseOCR(std::string_view tsv, double threshold) {
  std::string text, previous_key;
  double confidence_sum = 0;
  size_t words = 0;
  while (!tsv.empty() && text.size() <= kTextLimit) {
    size_t end = tsv.find('\n');
    std::string_view line = tsv.substr(0, end);
    // The last row may lack its line break; then the rest is consumed, which ends the loop.
    tsv.remove_prefix(end == std::string_view::npos ? tsv.size() : end + 1);
    auto fields = SplitFields(line, 12);
    // Level 5 rows are words. The header and the rows for pages, blocks, paragraphs and lines fall
    // out here.
    if (fields.size() != 12 || fields[0] != "5") continue;
    std::string_view word = TrimSpace(fields[11]);
    double percent = 0;
    if (word.empty() || !ParseNumber(fields[10], percent)) continue;
    const double confidence = percent / 100;
    // Tesseract gives -1 where it has no confidence; as -0.01 that lies below any valid threshold.
    if (confidence < threshold || confidence > 1) continue;
    // Page, block, paragraph and line number together identify a line of text, since the line
    // number alone starts again in each paragraph.
    std::string key = std::string(fields[1]) + "/" + std::string(fields[2]) + "/" +
                      std::string(fields[3]) + "/" + std::string(fields[4]);
    // Words of one line are joined by a space and a new line of text starts a new line. The
    // comparison is with the last word kept, so dropped words leave no gaps.
    if (words > 0) text += key == previous_key ? ' ' : '\n';
    text += word;
    previous_key = std::move(key);
    confidence_sum += confidence;
    ++words;
  }
  // No words means no tag, and the division below is never by zero.
  if (words == 0) return {};
  return {{.name = "text detected",
           .source = std::string(kTextSource),
           .confidence = confidence_sum / double(words),
           .text = std::move(text)}};
}

// Sends the picture as a JPEG to the program's standard input and reads TSV from its output, so no
// temporary file is needed. `program` must not be empty; Tag sees to that by way of Revisions.
Result<std::vector<catalog::Tag>> OCR(const Context& ctx, const std::string& program,
                                      const media::OrientedImage& image, double threshold,
                                      const OCRLimits& limits) {
  auto jpeg = media::Preview(image, media::kOcrEdge);
  if (!jpeg) return Fail(jpeg.error());
  // The time limit hangs below the caller's context, so whichever ends first stops the program.
  CancelScope bounded = CancelScope::WithTimeout(ctx, limits.timeout);
  auto run =
      RunProgram(bounded.context(), {.program = program,
                                     .args = {"stdin", "stdout", "-l", "eng", "--psm", "11", "tsv"},
                                     .input = *jpeg,
                                     .output_limit = kOutputLimit});
  if (!run) {
    // The caller's cancellation keeps its kind; our own time limit is a
    // plain failure of the program.
    if (!ctx.Done() && run.error().IsCancelled())
      return Fail("OCR failed: context deadline exceeded");
    return Fail(run.error().Wrap("OCR failed"));
  }
  // Checked before parsing, because output that was cut off would pass for a complete but shorter
  // text.
  if (run->overflowed) return Fail("OCR failed: OCR output too big");
  if (auto exited = run->Check(); !exited) return Fail(exited.error().Wrap("OCR failed"));
  return parseOCR(run->output, threshold);
}

Tagger::Tagger(catalog::Store& store, vision::Encoder* encoder, TagOptions options)
    : encoder_(encoder), opts_(options), db_(store) {}

Tagger::~Tagger() { Close(); }

// Closes the detectors only; the encoder belongs to the caller and has to outlive the tagger. The
// pointers stay set, so after an explicit Close the destructor closes the same detectors once
// more.
void Tagger::Close() {
  if (face_) face_->Close();
  if (animal_) animal_->Close();
}

// Does the costly preparation once, for all photos. A null encoder or a detector file that is not
// the pinned one just leaves that source out; an error while setting up a source that is there
// fails the whole call.
Result<std::unique_ptr<Tagger>> NewTagger(const Context& ctx, catalog::Store& store,
                                          vision::Encoder* encoder, const TagOptions& options,
                                          const TagProviders& providers) {
  if (auto s = options.Validate(); !s) return Fail(s.error());
  std::unique_ptr<Tagger> tagger(new Tagger(store, encoder, options));
  tagger->ocr_ = providers.ocr;
  tagger->ocr_limits_ = providers.ocr_limits;
  auto rev = TagRevision(options);
  if (!rev) return Fail(rev.error());
  tagger->rev_ = std::move(*rev);
  if (encoder) {
    // The labels are encoded as short captions and become the rules that Classify ranks pictures
    // against.
    for (std::string_view label : kSceneLabels) {
      auto vector = encoder->Text(ctx, "a photo of " + std::string(label));
      if (!vector) return Fail(vector.error());
      // Both sides are brought to unit length, since Classify's conversion from distance to
      // similarity holds only then.
      auto unit = vision::Unit(*vector);
      if (!unit) return Fail(unit.error());
      tagger->rules_.push_back(
          {.id = "", .name = std::string(label), .vector = std::move(*unit), .limit = 0});
    }
  }
  for (auto [kind, path, slot] :
       {std::tuple{vision::kAnimalDetector, &providers.animal_model, &tagger->animal_},
        std::tuple{vision::kFaceDetector, &providers.face_model, &tagger->face_}}) {
    if (!vision::CheckDetector(kind, *path, providers.pins))
      continue;  // absent or another file: no source
    // The file passed the check, so failing to open it is an error and not an absent source.
    auto detector = vision::OpenDetector(kind, *path, providers.runtime_path, providers.pins);
    if (!detector) return Fail(detector.error());
    *slot = std::move(*detector);
  }
  // With no source at all, tagging would succeed and do nothing; the user is told instead.
  if (!tagger->HasClassification() && !tagger->HasAnimal() && !tagger->HasFace() &&
      !tagger->HasText()) {
    return Fail("install a tag provider or select a semantic model first");
  }
  return tagger;
}

// Needs an encoder; Tag gets here only through Revisions, which lists this source only when there
// is one.
Result<std::vector<catalog::Tag>> Tagger::Classify(const Context& ctx,
                                                   const std::vector<float>& input) {
  auto vector = encoder_->ImagePixels(ctx, input);
  if (!vector) return Fail(vector.error());
  auto unit = vision::Unit(*vector);
  if (!unit) return Fail(unit.error());
  std::vector<catalog::Tag> tags;
  for (const vision::Match& m : vision::Rank(*unit, rules_)) {
    // For unit vectors the squared distance is 2 - 2cos, so this gives the cosine: a distance of 1
    // becomes 0.5, a distance of 0 becomes 1.
    const double similarity = 1 - m.distance * m.distance / 2;
    // Stopping at the first match below the threshold relies on Rank giving the nearest first.
    if (similarity < opts_.classification || int64_t(tags.size()) >= opts_.max_labels) break;
    tags.push_back(
        {.name = m.name, .source = std::string(kClassificationSource), .confidence = similarity});
  }
  return tags;
}

// One tag with a box for each detection and, for faces, one more without a box that counts them.
Result<std::vector<catalog::Tag>> Tagger::Detect(const Context& ctx, vision::Detector& detector,
                                                 const media::OrientedImage& image,
                                                 double threshold, bool faces) {
  // A cancellation comes with the detections; the source fails all the same.
  vision::DetectorRun found = detector.Run(ctx, image, threshold);
  if (!found.status) return Fail(found.status.error());
  std::vector<catalog::Tag> tags;
  double sum = 0;
  for (const vision::Detection& d : found.detections) {
    // Written as a negation so that a NaN size is dropped along with zero and negative ones.
    if (!(d.box[2] > 0 && d.box[3] > 0)) continue;
    tags.push_back({.name = d.name,
                    .source = std::string(faces ? kFaceSource : kAnimalSource),
                    .confidence = d.score,
                    .box = {d.box.begin(), d.box.end()}});
    sum += d.score;
  }
  if (faces && !tags.empty()) {
    // Counted before the summary tag joins the list. Scores of 0.9 and 0.7 give "has 2 faces" at
    // 0.8.
    const size_t n = tags.size();
    tags.push_back({.name = n == 1 ? "has face" : "has " + std::to_string(n) + " faces",
                    .source = std::string(kFaceSource),
                    .confidence = sum / double(n)});
  }
  return tags;
}

// Brings one photo up to date. Each source stands alone: one that fails leaves its stored tags and
// revision as they were, so a later pass tries it again, while the others still run.
Status Tagger::Tag(const Context& ctx, bool force, const catalog::Photo& photo) {
  if (auto s = ctx.Err(); !s) return s;
  // The original is read at most once. The scene labels take the model's
  // input, decoded as every other path decodes it for the model; the
  // detectors and the text share one decode at a scale still enough for
  // the text preview.
  std::optional<Result<std::string>> bytes;
  // Holds a failure as well as a picture, so an unreadable photo is not decoded again for every
  // source.
  std::optional<Result<media::Decoded>> decoded;
  auto original = [&]() -> const Result<std::string>& {
    if (!bytes) bytes.emplace(ReadOriginal(ctx, photo));
    return *bytes;
  };
  // The pointer leads into `decoded` and is valid until Tag returns.
  auto picture = [&]() -> Result<const media::OrientedImage*> {
    if (!decoded) {
      const Result<std::string>& read = original();
      if (read) {
        decoded.emplace(media::Decode(*read, photo.name, {.preview_edge = media::kOcrEdge}));
      } else {
        decoded.emplace(Fail(read.error()));
      }
    }
    if (!*decoded) return Fail(decoded->error());
    return &(*decoded)->image;
  };
  using Tags = Result<std::vector<catalog::Tag>>;
  auto detected = [&](auto&& produce) -> Tags {
    auto image = picture();
    if (!image) return Fail(image.error());
    return produce(**image);
  };
  std::vector<Error> errors;
  // Does the work only if the stored revision differs or `force` is set; as `produce` is called
  // after that check, a current photo is neither read nor decoded.
  auto run = [&](std::string_view source, const std::string& revision, auto&& produce) {
    auto stored = catalog::TagRevision(db_, photo.id, source, ctx);
    if (!stored) {
      errors.push_back(stored.error());
      return;
    }
    if (!force && *stored == revision) return;
    Tags tags = produce();
    if (!tags) {
      errors.push_back(tags.error());
      return;
    }
    // An empty list is stored too: the revision then records that the source ran and found
    // nothing, so it is not run again.
    if (auto s = catalog::ReplaceTags(db_, photo.id, source, revision, *tags, ctx); !s)
      errors.push_back(s.error());
  };
  // The last branch takes whatever is not matched before it as text, so a new source in Revisions
  // needs a branch of its own here.
  for (const auto& [source, revision] : Revisions()) {
    if (source == kClassificationSource) {
      run(source, revision, [&]() -> Tags {
        const Result<std::string>& read = original();
        if (!read) return Fail(read.error());
        auto input = ModelInput(*read, photo.name, encoder_->descriptor());
        if (!input) return Fail(input.error());
        return Classify(ctx, *input);
      });
    } else if (source == kAnimalSource) {
      run(source, revision, [&] {
        return detected([&](const media::OrientedImage& image) {
          return Detect(ctx, *animal_, image, opts_.animal, false);
        });
      });
    } else if (source == kFaceSource) {
      run(source, revision, [&] {
        return detected([&](const media::OrientedImage& image) {
          return Detect(ctx, *face_, image, opts_.face, true);
        });
      });
    } else {
      run(source, revision, [&] {
        return detected([&](const media::OrientedImage& image) {
          return OCR(ctx, ocr_, image, opts_.text, ocr_limits_);
        });
      });
    }
  }
  if (errors.empty()) return Ok();
  return Fail(Error::Join(errors));
}

// The one list of active sources, used by Tag to run them and by ImportTagger to find finished
// photos. The encoder's space is added for scene labels alone, so another model makes only those
// due again.
std::vector<std::pair<std::string_view, std::string>> Tagger::Revisions() const {
  std::vector<std::pair<std::string_view, std::string>> out;
  if (encoder_) out.emplace_back(kClassificationSource, rev_ + encoder_->Space());
  if (animal_) out.emplace_back(kAnimalSource, rev_);
  if (face_) out.emplace_back(kFaceSource, rev_);
  if (!ocr_.empty()) out.emplace_back(kTextSource, rev_);
  return out;
}

// Tags the catalog's ready photos one after the other. A photo that fails is counted and the job
// goes on; only cancellation or a failed selection ends it early.
Status TagPhotos(const Context& ctx, catalog::Store& store, Tagger& tagger, bool force,
                 catalog::Job& job, const Progress& progress) {
  auto photos = catalog::Selection(store, {});
  if (!photos) return Fail(photos.error());
  job.total = 0;
  // Counts just the photos the loop will not skip, so that processed can reach total.
  for (const auto& p : *photos) job.total += p.status == catalog::kPhotoReady ? 1 : 0;
  job.detail = "Analyzing photos";
  progress();
  for (const auto& photo : *photos) {
    if (auto s = ctx.Err(); !s) return s;
    if (photo.status != catalog::kPhotoReady) continue;
    auto tagged = tagger.Tag(ctx, force, photo);
    if (!tagged) {
      // The context is asked, not the error, because Tag joins the errors of several sources. A
      // cancelled photo thus counts neither as failed nor as processed.
      if (ctx.Done()) return ctx.Err();
      ++job.failed;
      job.detail = photo.name + ": " + tagged.error().message();
    }
    ++job.processed;
    progress();
  }
  // After failures the detail keeps the last one, so the user still sees a reason.
  if (job.failed == 0) job.detail = "Tags updated";
  return Ok();
}

// The result owns the tagger and the mutex, and its observer holds plain pointers to both, so it
// must be kept for as long as the observer may be called.
Result<ImportTagging> ImportTagger(const Context& ctx, catalog::Store& store,
                                   vision::Encoder* encoder, const TagProviders& providers,
                                   ImportObserver indexing) {
  ImportTagging tagging;
  auto options = LoadTagOptions(store, ctx);
  // Options that cannot be loaded count as automatic tagging off: the import goes on with the
  // indexing observer alone.
  if (!options || !options->auto_tag) {
    tagging.observer = std::move(indexing);
    return tagging;
  }
  auto tagger = NewTagger(ctx, store, encoder, *options, providers);
  if (!tagger) return Fail(tagger.error());
  tagging.tagger = std::move(*tagger);
  // On the heap, so that its address stays the same when the result is moved to the caller.
  tagging.lock = std::make_unique<std::mutex>();
  // The photos every source has tagged at its current revision: those
  // tagged by the first source, kept while each further one has too.
  std::vector<std::string> current;
  // The first list has to be taken whole; intersecting with the empty start would leave nothing.
  bool first = true;
  for (const auto& [source, revision] : tagging.tagger->Revisions()) {
    auto ids = catalog::TaggedPhotos(store, source, revision, ctx);
    if (!ids) return Fail(ids.error());
    if (first) {
      current = std::move(*ids);
      first = false;
      continue;
    }
    std::vector<std::string> both;
    // Needs both lists sorted the same way, which TaggedPhotos has to provide. {a, b, c} and {b,
    // c, d} leave {b, c}.
    std::set_intersection(current.begin(), current.end(), ids->begin(), ids->end(),
                          std::back_inserter(both));
    current = std::move(both);
  }
  tagging.tagged = [ids = StringSet(current)](std::string_view id) { return ids.contains(id); };
  tagging.observer = [indexing = std::move(indexing), tagger = tagging.tagger.get(),
                      lock = tagging.lock.get()](const Context& photo_ctx,
                                                 const catalog::Photo& photo) -> Status {
    // Indexing runs first and outside the lock; if it fails, the photo is not tagged in this pass.
    if (indexing) {
      if (auto s = indexing(photo_ctx, photo); !s) return s;
    }
    // One photo at a time goes through the tagger, even when the import calls the observer from
    // several threads.
    std::lock_guard hold(*lock);
    return tagger->Tag(photo_ctx, false, photo);
  };
  return tagging;
}

}  // namespace vellora::library
