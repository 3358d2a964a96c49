/*
 * Serves the tag commands of the bridge and supplies tagging to imports. The catalog commands open
 * the catalog through the service, pass on its error if that fails, and leave the real work to the
 * library and catalog layers. What is shared is the provider record: commands, the import hook and
 * tagging jobs may need it from different threads, so it is read under a mutex and handed out as a
 * copy. Build the object first, as that installs the import hook, then call Register.
 */
#include "desktop/tags.h"

#include <mutex>

#include "desktop/records.h"

namespace vellora::desktop {

TagCommands::TagCommands(Service& service)
    : service_(service), providers_(library::TagProviders::Built(service.env.packs.runtime_path)) {
  // The hook captures `this`, so it may be called only while this object lives.
  service_.import_tagging = [this](const Context& ctx, vision::Encoder* encoder,
                                   library::ImportObserver indexing) {
    return ImportTagging(ctx, encoder, std::move(indexing));
  };
}

void TagCommands::Register(bridge::Commands& commands) {
  commands.Add("TagOptions", this, &TagCommands::TagOptions);
  commands.Add("SaveTagOptions", this, &TagCommands::SaveTagOptions);
  commands.Add("TagSupport", this, &TagCommands::TagSupport);
  commands.Add("DetectorPins", this, &TagCommands::DetectorPins);
  commands.Add("TagLibrary", this, &TagCommands::TagLibrary);
  commands.Add("TagSummary", this, &TagCommands::TagSummary);
  commands.Add("ClearTags", this, &TagCommands::ClearTags);
}

Result<library::TagOptions> TagCommands::TagOptions(const Context& ctx) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  return library::LoadTagOptions(**db, ctx);
}

Status TagCommands::SaveTagOptions(const Context& ctx, const library::TagOptions& options) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  // Checked before anything is written, so refused options leave the stored ones as they were.
  // With no catalog, that error is returned even when the options are bad too.
  if (auto s = options.Validate(); !s) return s;
  auto json = options.Json();
  if (!json) return Fail(json.error());
  return catalog::Set(**db, ctx, library::kTagOptionsKey, *json);
}

library::TagProviders TagCommands::currentProviders() {
  // The search runs before the lock is taken, so a slow lookup does not hold up other callers. The
  // copy is returned under the same lock that stored the result, so a caller gets the program it
  // found itself.
  std::string ocr = library::OCRBinary();
  std::lock_guard lock(providers_mu_);
  providers_.ocr = std::move(ocr);
  return providers_;
}

Result<TagProviderSupport> TagCommands::TagSupport(const Context& ctx) {
  if (auto s = ctx.Err(); !s) return Fail(s.error());
  const library::TagProviders providers = currentProviders();
  return TagProviderSupport{
      .classification = service_.Model() != nullptr,
      .animal =
          vision::CheckDetector(vision::kAnimalDetector, providers.animal_model, providers.pins)
              .has_value(),
      .face = vision::CheckDetector(vision::kFaceDetector, providers.face_model, providers.pins)
                  .has_value(),
      .text = !providers.ocr.empty()};
}

Result<PinnedDetectors> TagCommands::DetectorPins(const Context& ctx) {
  if (auto s = ctx.Err(); !s) return Fail(s.error());
  std::lock_guard lock(providers_mu_);
  return PinnedDetectors{.animal = !providers_.pins.animal.empty(),
                         .face = !providers_.pins.face.empty()};
}

Result<catalog::Job> TagCommands::TagLibrary(bool retag) {
  // The providers are captured when the command is called, but the options and the model are read
  // once the job body runs.
  return service_.StartJob(job_kind::kTags, JsonValue(retag),
                           [this, retag, providers = currentProviders()](
                               const Context& ctx, catalog::Store& db, catalog::Job& job,
                               const library::Progress& progress) -> Status {
                             job.detail = "Loading local tag providers";
                             progress();
                             auto options = library::LoadTagOptions(db, ctx);
                             if (!options) return Fail(options.error());
                             // The snapshot taken here keeps its encoder open until this job
                             // ends; pack changes are jobs themselves, so it stays the active one.
                             auto model = service_.Model();
                             // Null without an active model; the tagger is then made from the
                             // other providers, and the job fails if NewTagger refuses.
                             vision::Encoder* encoder = model ? &model->encoder() : nullptr;
                             auto tagger =
                                 library::NewTagger(ctx, db, encoder, *options, providers);
                             if (!tagger) return Fail(tagger.error());
                             return library::TagPhotos(ctx, db, **tagger, retag, job, progress);
                           });
}

Result<std::vector<catalog::TagSummary>> TagCommands::TagSummary(const Context& ctx) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  return catalog::TagSummaries(**db, ctx);
}

Status TagCommands::ClearTags(const Context& ctx) {
  // The callback holds `ctx` by reference, which relies on IdleChange running it before returning.
  // The job in TagLibrary outlives its call and so captures by value.
  return service_.IdleChange(ctx,
                             [&ctx](catalog::Store& db) { return catalog::ClearTags(db, ctx); });
}

Result<library::ImportTagging> TagCommands::ImportTagging(const Context& ctx,
                                                          vision::Encoder* encoder,
                                                          library::ImportObserver indexing) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  // The encoder is passed on as a bare pointer, so the import must keep its model snapshot for as
  // long as the tagging is used.
  return library::ImportTagger(ctx, **db, encoder, currentProviders(), std::move(indexing));
}

}  // namespace vellora::desktop
