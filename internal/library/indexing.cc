/*
 * Turns photos and category descriptions into vectors of one encoder's space and compares them. A
 * photo's vector is read from the store or computed once and saved, then matched against the rules
 * to assign a category; the whole-library run does this photo by photo while a second thread
 * prepares pictures. Rules blend a category's description with its example images. Searches and
 * previews take a vector built the same way and measure its distance to the indexed photos.
 */
#include "internal/library/indexing.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "internal/base/channel.h"
#include "internal/base/text.h"
#include "internal/base/worker_pool.h"
#include "internal/catalog/categories.h"
#include "internal/catalog/embeddings.h"
#include "internal/catalog/runs.h"

namespace vellora::library {
namespace {

// The number is written out here, so a change to kDescriptionLimit needs a change to this text as
// well.
constexpr char kDescriptionMessage[] = "enter a description of at most 2048 bytes";

// Blank text fails, but the length is taken before trimming, so surrounding spaces count toward
// the limit. Text of exactly kDescriptionLimit bytes passes.
bool ValidDescription(std::string_view text) {
  return !TrimSpace(text).empty() && text.size() <= kDescriptionLimit;
}

// The photo's unit vector of the encoder's space: the stored one, or one
// computed from the original now and stored. `prepared` is the original
// read and decoded for the model ahead of time, when the caller did.
Result<vision::Vector> PhotoVector(const Context& ctx, catalog::Store& store,
                                   vision::Encoder& encoder, const catalog::Photo& photo,
                                   Result<ModelPicture>* prepared, VectorIndex* index,
                                   bool& store_failed) {
  const auto& descriptor = encoder.descriptor();
  auto stored = catalog::GetEmbedding(store, photo.id, encoder.Space());
  // Only a missing vector leads to computing one. Any other store error ends the call, and
  // store_failed tells analyze that the photo itself is not at fault.
  if (!stored && !stored.error().IsNotFound()) {
    store_failed = true;
    return Fail(stored.error());
  }
  vision::Vector vector;
  if (stored) {
    // A stored vector that does not decode leaves store_failed false, so analyze records the
    // failure against the photo.
    auto decoded = vision::DecodeEmbedding(*stored, size_t(descriptor.dimension));
    if (!decoded) return Fail(decoded.error());
    vector = std::move(*decoded);
  } else {
    // The decoded picture goes as soon as the model's input is made.
    auto input = [&]() -> Result<std::vector<float>> {
      // The prepared picture is moved out, so a caller can hand over the same one only once.
      Result<ModelPicture> picture =
          prepared ? std::move(*prepared) : OriginalForModel(ctx, photo, descriptor);
      if (!picture) return Fail(picture.error());
      return picture->Pixels();
    }();
    if (!input) return Fail(input.error());
    auto encoded = encoder.ImagePixels(ctx, *input);
    if (!encoded) return Fail(encoded.error());
    vector = std::move(*encoded);
    // The vector is saved as the encoder returned it. Scaling to unit length happens at the end,
    // for stored and new vectors alike.
    const std::string bytes = vision::EncodeEmbedding(vector);
    if (auto s = index ? index->Put(ctx, store, photo.id, encoder.Space(), bytes)
                       : catalog::PutEmbedding(store, photo.id, encoder.Space(), bytes);
        !s) {
      store_failed = true;
      return Fail(s.error());
    }
  }
  return vision::Unit(vector);
}

// Gets the photo's vector, records whether that worked, and assigns the winning rule's category
// unless the photo was sorted by hand.
Status analyze(const Context& ctx, catalog::Store& store, vision::Encoder& encoder,
               const std::vector<vision::Rule>& rules, const catalog::Photo& photo,
               Result<ModelPicture>* prepared, VectorIndex* index) {
  bool store_failed = false;
  auto vector = PhotoVector(ctx, store, encoder, photo, prepared, index, store_failed);
  if (!vector) {
    if (store_failed) return Fail(vector.error());
    // A cancelled run says nothing about the photo, so no failure is recorded for it.
    if (ctx.Done()) return ctx.Err();
    auto recorded =
        catalog::SetAnalysisFailure(store, photo.id, encoder.Space(), vector.error().message());
    if (!recorded) return Fail(Error::Join({vector.error(), recorded.error()}));
    return Fail(vector.error());
  }
  // This comes before the manual check, so a photo sorted by hand still gets its vector and its
  // failure entry updated while its category stays untouched.
  if (auto s = catalog::SetAnalysisFailure(store, photo.id, encoder.Space(), ""); !s) return s;
  if (photo.manual) return Ok();
  auto winner = vision::Winner(*vector, rules);
  // With no winner the assignment is still written, with category and distance left at their
  // defaults.
  catalog::Assignment assignment{.manual = false, .space = encoder.Space()};
  if (winner.found) {
    assignment.category = winner.match.id;
    assignment.distance = winner.match.distance;
  }
  return catalog::Assign(store, photo.id, assignment, true);
}

}  // namespace

// A ranking of the whole library sorts every row per query, so the
// distances go by their bits in a radix sort (each pass stable, passes
// where every key has the same digit skipped), and only runs of equal
// distances are sorted again by ID.
void sortByDistance(std::vector<std::pair<double, uint32_t>>& order,
                    const std::function<std::string_view(uint32_t row)>& id_of) {
  struct Keyed {
    uint64_t key;
    uint32_t row;
  };
  std::vector<Keyed> keyed(order.size()), spare(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    // The bits of a double, made to order as unsigned integers: negative
    // values flipped whole, others above them; -0 counts as 0.
    const double d = order[i].first == 0 ? 0.0 : order[i].first;
    const uint64_t bits = std::bit_cast<uint64_t>(d);
    // For example, 1.0 has the bits 0x3FF0000000000000 and gets the key 0xBFF0000000000000, while
    // -1.0 flips to 0x400FFFFFFFFFFFFF and so sorts before it. Positive infinity lands after every
    // finite value.
    keyed[i] = {bits >> 63 ? ~bits : bits | (uint64_t(1) << 63), order[i].second};
  }
  // Eleven bits give 2048 buckets and six passes over a 64-bit key, at shifts 0 to 55; the last
  // pass sees only the top 9 bits.
  constexpr int kDigitBits = 11;
  constexpr size_t kBuckets = size_t(1) << kDigitBits;
  std::array<size_t, kBuckets> counts;
  for (int shift = 0; shift < 64; shift += kDigitBits) {
    counts.fill(0);
    for (const Keyed& k : keyed) ++counts[(k.key >> shift) & (kBuckets - 1)];
    if (!keyed.empty() && counts[(keyed[0].key >> shift) & (kBuckets - 1)] == keyed.size())
      continue;
    size_t at = 0;
    // Turns counts into start positions: {2, 0, 3} becomes {0, 2, 2}.
    for (size_t& c : counts) at += std::exchange(c, at);
    // Walking front to back keeps keys with the same digit in their earlier order, which is what
    // preserves the work of the lower-digit passes.
    for (const Keyed& k : keyed) spare[counts[(k.key >> shift) & (kBuckets - 1)]++] = k;
    // After the swap keyed holds the newest order, so a skipped pass needs no copying.
    keyed.swap(spare);
  }
  // The distances back from their keys (a -0 comes back as 0, which
  // compares equal); then equal ones by ID.
  for (size_t i = 0; i < keyed.size(); ++i) {
    const uint64_t key = keyed[i].key;
    // A set top bit marks a key made from a non-negative value, so only that bit is removed; other
    // keys are flipped back whole.
    const uint64_t bits = key >> 63 ? key & ~(uint64_t(1) << 63) : ~key;
    order[i] = {std::bit_cast<double>(bits), keyed[i].row};
  }
  for (size_t begin = 0; begin < order.size();) {
    size_t end = begin + 1;
    while (end < order.size() && order[end].first == order[begin].first) ++end;
    // id_of is called only for runs of two or more, so distinct distances cost no ID lookups.
    if (end - begin > 1) {
      std::sort(order.begin() + ptrdiff_t(begin), order.begin() + ptrdiff_t(end),
                [&](const auto& a, const auto& b) { return id_of(a.second) < id_of(b.second); });
    }
    begin = end;
  }
}

// For a single photo: with no prepared picture, the original is read within the call if no vector
// is stored.
Status Analyze(const Context& ctx, catalog::Store& store, vision::Encoder& encoder,
               const std::vector<vision::Rule>& rules, const catalog::Photo& photo,
               VectorIndex* index) {
  return analyze(ctx, store, encoder, rules, photo, nullptr, index);
}

// A photo that fails is counted and the run goes on; job.detail keeps the last such failure. Only
// a failed selection or cancellation makes the run itself return an error.
Status Reindex(const Context& ctx, catalog::Store& store, vision::Encoder& encoder,
               const std::vector<vision::Rule>& rules, catalog::Job& job, const Progress& progress,
               VectorIndex* index) {
  auto photos = catalog::Selection(store, {});
  if (!photos) return Fail(photos.error());
  std::erase_if(*photos, [](const catalog::Photo& p) { return p.status != catalog::kPhotoReady; });
  job.total = int64_t(photos->size());
  progress();
  // The originals of the photos without a vector are read and decoded on a
  // thread of their own, one photo ahead, while the input is made and the
  // encoder runs here: one entry per photo, in order, empty where nothing
  // needs decoding.
  using Ahead = std::optional<Result<ModelPicture>>;
  Channel<Ahead> ahead(1);
  WorkerPool reader(
      1,
      [&](int) {
        // Both loops walk the same list in the same order, and entries carry no photo ID. Skipping
        // a photo here without sending an entry would pair later pictures with the wrong photos.
        for (const auto& photo : *photos) {
          if (ctx.Done()) break;
          Ahead original;
          auto stored = catalog::GetEmbedding(store, photo.id, encoder.Space());
          // Other lookup errors send an empty entry; analyze repeats the lookup and reports what
          // it finds.
          if (!stored && stored.error().IsNotFound())
            original.emplace(OriginalForModel(ctx, photo, encoder.descriptor()));
          if (!ahead.Send(std::move(original))) break;
        }
      },
      [&] { ahead.Close(); });
  Status stopped = Ok();
  for (const auto& photo : *photos) {
    if (stopped = ctx.Err(); !stopped) break;
    // Empty only when the reader stopped on cancellation: then the photo's
    // own read fails the same way.
    std::optional<Ahead> original = ahead.Receive();
    // Two layers are checked: no entry at all, and an entry without a picture. A failed read still
    // gives a non-null pointer, so its error reaches analyze. The pointer is good only for this
    // turn of the loop.
    Result<ModelPicture>* prepared = original && *original ? &**original : nullptr;
    auto analyzed = analyze(ctx, store, encoder, rules, photo, prepared, index);
    ++job.processed;
    if (!analyzed) {
      // Cancellation ends the run and is not counted as this photo's failure.
      if (ctx.Done()) {
        stopped = ctx.Err();
        break;
      }
      ++job.failed;
      job.detail = photo.name + ": " + analyzed.error().message();
    }
    progress();
  }
  ahead.Close();  // releases the reader when this side stopped early
  // The reader uses photos and ahead by reference, so it must end before they go. Closing the
  // channel first keeps it from being stuck in a send.
  reader.Wait();
  if (!stopped) return stopped;
  if (job.failed == 0) job.detail = "Semantic index is up to date";
  return Ok();
}

// Encodes the description and any example images, mixes them and scales the result to unit length.
// An unusable example fails the rule when skipped is null; otherwise it is noted there and left
// out.
Result<vision::Rule> Rule(const Context& ctx, catalog::Store& store, vision::Encoder& encoder,
                          const catalog::Category& category, std::vector<std::string>* skipped) {
  // Each category carries a limit per encoder; any encoder other than "siglip2" uses the clip one.
  double limit = encoder.descriptor().id == "siglip2" ? category.siglip : category.clip;
  if (!ValidDescription(category.query)) return Fail(kDescriptionMessage);
  auto text = encoder.Text(ctx, category.query);
  if (!text) return Fail(text.error());
  std::vector<vision::Vector> inputs{std::move(*text)};
  if (!category.id.empty()) {
    auto examples = catalog::Examples(store, category.id);
    if (!examples) return Fail(examples.error());
    for (const auto& example : *examples) {
      if (auto s = ctx.Err(); !s) return Fail(s.error());
      std::string_view bytes(reinterpret_cast<const char*>(example.data.data()),
                             example.data.size());
      auto input = ModelInput(bytes, example.name, encoder.descriptor());
      Result<vision::Vector> image =
          input ? encoder.ImagePixels(ctx, *input) : Result<vision::Vector>(Fail(input.error()));
      if (!image) {
        // Checked before skipping, since a cancelled encode would otherwise pass for a bad example
        // and yield a rule quietly missing images.
        if (ctx.Done()) return Fail(image.error());
        if (!skipped) return Fail(image.error().Wrap(example.name));
        skipped->push_back(example.name + " left out: " + image.error().message());
        continue;
      }
      inputs.push_back(std::move(*image));
    }
  }
  auto mixed = vision::Mix(inputs);
  if (!mixed) return Fail(mixed.error());
  auto unit = vision::Unit(*mixed);
  if (!unit) return Fail(unit.error());
  return vision::Rule{
      .id = category.id, .name = category.name, .vector = std::move(*unit), .limit = limit};
}

// A bad example is only noted, but a category whose rule cannot be built fails the whole load.
Result<RuleSet> LoadRules(const Context& ctx, catalog::Store& store, vision::Encoder& encoder) {
  auto categories = catalog::Categories(store, ctx);
  if (!categories) return Fail(categories.error());
  RuleSet set;
  for (const auto& category : *categories) {
    std::vector<std::string> skipped;
    auto rule = Rule(ctx, store, encoder, category, &skipped);
    if (!rule) return Fail(rule.error().Wrap(category.name));
    set.rules.push_back(std::move(*rule));
    for (const std::string& example : skipped) {
      // Reads like "Beach: example a.jpg left out: " followed by the error.
      set.skipped.push_back(category.name + ": example " + example);
    }
  }
  return set;
}

// Belongs after Reindex, which would overwrite the notice with a later photo's failure.
void NoteSkippedExamples(catalog::Job& job, const std::vector<std::string>& skipped) {
  if (skipped.empty()) return;
  std::string notice;
  for (const std::string& text : skipped) notice += (notice.empty() ? "" : "; ") + text;
  // Earlier detail is kept only if it describes failures, so a success message is replaced. This
  // must read job.failed before the skipped examples are added to it.
  job.detail = job.failed > 0 && !job.detail.empty() ? job.detail + "; " + notice : notice;
  job.failed += int64_t(skipped.size());
}

// Text and reference picture are each optional and are mixed when both are given. The result is
// not scaled here; Rank does that.
Result<vision::Vector> Query(const Context& ctx, vision::Encoder& encoder, std::string_view text,
                             const ModelPicture* reference, const Crop& crop) {
  std::vector<vision::Vector> inputs;
  std::string_view trimmed = TrimSpace(text);
  if (!trimmed.empty()) {
    // Unlike in ValidDescription, the limit applies to the trimmed text, which is also what gets
    // encoded.
    if (trimmed.size() > kDescriptionLimit) return Fail(kDescriptionMessage);
    auto vector = encoder.Text(ctx, trimmed);
    if (!vector) return Fail(vector.error());
    inputs.push_back(std::move(*vector));
  }
  if (reference) {
    auto input = reference->Pixels(crop);
    if (!input) return Fail(input.error());
    auto vector = encoder.ImagePixels(ctx, *input);
    if (!vector) return Fail(vector.error());
    inputs.push_back(std::move(*vector));
  }
  return vision::Mix(inputs);
}

Result<Ranking> Rank(const Context& ctx, catalog::Store& store, VectorIndex& index,
                     vision::Encoder& encoder, std::span<const float> vector,
                     const catalog::Filter& filter) {
  auto query = vision::Unit(vector);
  if (!query) return Fail(query.error());
  auto passing = catalog::EmbeddedPassing(store, encoder.Space(), filter, ctx);
  if (!passing) return Fail(passing.error());
  Ranking ranking;
  auto rank = [&](const VectorIndex::View& view) -> Status {
    // Rows are numbered with 32 bits in the sort.
    if (view.size() > std::numeric_limits<uint32_t>::max()) return Fail("too many photos to rank");
    std::vector<double> distances = Ranking::Buffer(view.padded());
    view.Distances(*query, distances);
    if (auto s = ctx.Err(); !s) return s;
    // With a filter, only a problem in a passing photo's vector fails the ranking; without one, a
    // problem in any row does.
    if (*passing) {
      // Only the passing photos are ranked; one embedded since the index's
      // snapshot is not.
      std::vector<uint8_t> passes(view.size(), 0);
      for (const auto& id : **passing) {
        if (auto row = view.Find(id)) {
          if (auto problem = view.problem(*row); !problem.empty())
            return Fail(std::string(problem));
          passes[*row] = 1;
        }
      }
      for (size_t row = 0; row < view.size(); ++row) {
        // Rows outside the filter keep their place, so that distances still line up with
        // view.Ids(), and are marked by an infinite distance.
        if (!passes[row]) distances[row] = std::numeric_limits<double>::infinity();
      }
    } else if (auto row = view.FirstProblem()) {
      return Fail(std::string(view.problem(*row)));
    }
    ranking = Ranking(std::move(distances), view.Ids());
    return Ok();
  };
  Status read =
      index.Read(ctx, store, encoder.Space(), size_t(encoder.descriptor().dimension), rank);
  if (!read) return Fail(read.error());
  return ranking;
}

Result<Histogram> MatchPreview(const Context& ctx, catalog::Store& store, VectorIndex& index,
                               vision::Encoder& encoder, const catalog::Category& category) {
  // No skipped list is passed, so an unusable example fails the preview instead of being left out.
  auto rule = Rule(ctx, store, encoder, category);
  if (!rule) return Fail(rule.error());
  auto ranked = Rank(ctx, store, index, encoder, rule->vector, {});
  if (!ranked) return Fail(ranked.error());
  Histogram histogram;
  ranked->ForEachDistance([&](double distance) {
    // Bins are 0.05 wide: a distance of 0.37 gives 7.4 and falls in bin 7. Distances past the end
    // go in the last bin.
    size_t bin = std::min<size_t>(size_t(std::floor(distance * 20)), histogram.bins.size() - 1);
    ++histogram.bins[bin];
    // A distance equal to the limit is not included.
    if (distance < rule->limit) ++histogram.included;
  });
  histogram.total = int64_t(ranked->size());
  return histogram;
}

}  // namespace vellora::library
