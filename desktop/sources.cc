/*
 * Turns the page's source, import and job commands into dialogs, catalog reads and background
 * jobs. Picked or dropped paths become catalog roots in importPaths; these roots, like those of a
 * rescan or a resumed job, go to startImport, which saves them as the job's target so that Resume
 * can rebuild the import from the record. Errors found before StartJob go straight back to the
 * caller, while later ones end the job. Changes that must not overlap a job, such as forgetting a
 * source, go through IdleChange instead.
 */
#include "desktop/sources.h"

#include <algorithm>

#include "desktop/records.h"
#include "internal/base/json_value.h"
#include "internal/base/string_set.h"
#include "internal/catalog/embeddings.h"
#include "internal/library/import.h"
#include "internal/library/indexing.h"
#include "internal/library/sidecars.h"
#include "internal/media/decode.h"
#include "internal/media/decode_raw.h"
#include "internal/media/digest.h"
#include "internal/media/ingest.h"
#include "internal/media/original.h"
#include "internal/media/preview.h"

namespace vellora::desktop {
namespace {

// The sources in the page's form (WriteRoot), as a job target.
Result<JsonValue> RootsJson(const std::vector<catalog::Root>& roots) {
  // Goes through text because the writer yields a string while a job target is a JsonValue.
  // resumeImport reads the same shape back with bridge::FromJson, so the two must stay in step.
  JsonWriter w;
  bridge::ToJson(w, roots);
  auto text = std::move(w).Finish();
  if (!text) return Fail(text.error());
  return ParseJson(*text);
}

}  // namespace

SourceCommands::SourceCommands(Service& service) : service_(service) {
  // The handler captures this, so the object must stay alive and at the same address for as long
  // as the service can call it. Resume finds it through the job's kind.
  service_.AddResumable(job_kind::kImport, [this](const Context& ctx, const catalog::Job& job) {
    return resumeImport(ctx, job);
  });
}

void SourceCommands::Register(bridge::Commands& commands) {
  // Callers look commands up by these strings, so renaming a method does not change its command,
  // and the compiler does not notice a changed string.
  commands.Add("ChooseFolder", this, &SourceCommands::ChooseFolder);
  commands.Add("ChooseFiles", this, &SourceCommands::ChooseFiles);
  commands.Add("Rescan", this, &SourceCommands::Rescan);
  commands.Add("Resume", this, &SourceCommands::Resume);
  commands.Add("Cancel", this, &SourceCommands::Cancel);
  commands.Add("Jobs", this, &SourceCommands::Jobs);
  commands.Add("Sources", this, &SourceCommands::Sources);
  commands.Add("ForgetSource", this, &SourceCommands::ForgetSource);
  commands.Add("Relink", this, &SourceCommands::Relink);
  commands.Add("LocateOriginal", this, &SourceCommands::LocateOriginal);
  commands.Add("Browse", this, &SourceCommands::Browse);
  commands.Add("IncludeRaw", this, &SourceCommands::IncludeRaw);
  commands.Add("SetIncludeRaw", this, &SourceCommands::SetIncludeRaw);
}

Result<std::optional<catalog::Job>> SourceCommands::ChooseFolder(const Context& ctx) {
  auto path = service_.PickFolder(ctx, "Choose a photo folder");
  if (!path) return Fail(path.error());
  // An empty path means the dialog was cancelled. That is success without a value, which the
  // caller can tell apart from an error and from a started job.
  if (path->empty()) return std::nullopt;
  return Optional(importPaths(ctx, {*path}));
}

Result<std::optional<catalog::Job>> SourceCommands::ChooseFiles(const Context& ctx) {
  // Read before the dialog opens, so an unreadable setting fails before the user has picked
  // anything.
  auto include_raw = IncludeRaw(ctx);
  if (!include_raw) return Fail(include_raw.error());
  shell::Dialog dialog = Service::PhotoDialog("Choose photos", true);
  if (*include_raw) {
    for (std::string_view extension : media::kRawExtensions) {
      // Extends the dialog's first filter, so PhotoDialog must return at least one. The extensions
      // carry their dot: ".dng" becomes "*.dng".
      dialog.filters.front().patterns.push_back("*" + std::string(extension));
    }
  }
  auto chosen = service_.Pick(ctx, dialog);
  if (!chosen) return Fail(chosen.error());
  if (chosen->empty()) return std::nullopt;
  return Optional(importPaths(ctx, *chosen));
}

Result<catalog::Job> SourceCommands::importPaths(const Context& ctx,
                                                 const std::vector<std::string>& paths) {
  // The limit itself still passes: 5,000 paths are examined, 5,001 are refused before a single one
  // is looked at.
  if (paths.size() > kPickLimit) return Fail("select a folder to import more than 5,000 files");
  // Read here as well as in ChooseFiles, because drops and folder picks arrive without passing
  // through that method.
  auto include_raw = IncludeRaw(ctx);
  if (!include_raw) return Fail(include_raw.error());
  std::vector<catalog::Root> sources;
  for (const auto& path : paths) {
    if (auto s = ctx.Err(); !s) return Fail(s.error());
    // Unrecognized paths are left out silently. A pick of a text file and a photo imports the
    // photo; the call fails only when nothing at all remains.
    if (auto root = catalog::RecognizePath(path, *include_raw)) {
      sources.push_back(std::move(*root));
    }
  }
  if (sources.empty()) return Fail("no folders or supported photos were selected");
  return startImport(std::move(sources), true);
}

Result<catalog::Job> SourceCommands::startImport(std::vector<catalog::Root> sources,
                                                 bool register_sources) {
  // Must come before StartJob, because the callback's capture moves the roots away.
  auto target = RootsJson(sources);
  if (!target) return Fail(target.error());
  // The callback owns the roots, since the job can outlive this call, and it is mutable because
  // registration replaces them in place.
  return service_.StartJob(
      job_kind::kImport, *target,
      [this, sources = std::move(sources), register_sources](
          const Context& ctx, catalog::Store& db, catalog::Job& job,
          const library::Progress& progress) mutable -> Status {
        // Registering inside the job means that a refused StartJob leaves no new sources behind.
        // The stored root then replaces the picked one, so the import below works with the
        // catalog's own record.
        if (register_sources) {
          for (auto& root : sources) {
            auto stored = catalog::AddRoot(db, root);
            if (!stored) return Fail(stored.error());
            root = std::move(*stored);
          }
        }
        // The snapshot taken here keeps its encoder open for the whole
        // import; pack changes are jobs themselves, so it stays the active one.
        auto model = service_.Model();
        // Borrowed from the snapshot above and valid only while that is held. Null means no model,
        // which skips the indexing setup below.
        vision::Encoder* encoder = model ? &model->encoder() : nullptr;
        library::ImportOptions options;
        options.read = service_.env.import_read;
        std::vector<std::string> skipped;  // examples left out of the rules
        // Read inside the job, so rescans and resumed imports follow the switch as it stands when
        // they run, not as it stood when the source was added.
        auto include_raw = catalog::IncludeRaw(db, ctx);
        if (!include_raw) return Fail(include_raw.error());
        options.discover.include_raw = *include_raw;
        if (encoder) {
          job.detail = "Encoding category descriptions";
          progress();
          auto rules = service_.reviews.Rules(ctx, db, *encoder);
          if (!rules) return Fail(rules.error());
          skipped = (*rules)->skipped;
          // Keeps its own copy of the rules handle but borrows the store, the encoder and the
          // vectors, so the observer must not be used after this job callback returns.
          options.observer = [&db, encoder, rules = *rules, &vectors = service_.reviews.vectors()](
                                 const Context& photo_ctx, const catalog::Photo& photo) {
            return library::Analyze(photo_ctx, db, *encoder, rules->rules, photo, &vectors);
          };
          // Unchanged photos that already have their embedding keep the
          // rescan's fast path; the index job refiles them against new rules.
          auto embedded = catalog::EmbeddedPhotos(db, encoder->Space());
          if (!embedded) return Fail(embedded.error());
          // The IDs are a snapshot taken before the import; photos embedded while it runs do not
          // join the set.
          options.observed = [ids = StringSet(*embedded)](std::string_view id) {
            return ids.contains(id);
          };
        }
        // With automatic tagging on, the observer also tags each photo; the
        // tagger lives until the import returns. Without a model and without
        // tagging the import only inventories.
        std::optional<library::ImportTagging> tagging;
        // Has to follow the indexing setup, because the factory is handed the observer made there,
        // which is empty when there is no model.
        if (service_.import_tagging) {
          auto made = service_.import_tagging(ctx, encoder, options.observer);
          if (!made) return Fail(made.error());
          tagging = std::move(*made);
          if (tagging->tagger) {
            // An unchanged photo stays on the fast path only when neither
            // the indexing nor the tagger has anything to add to it.
            options.observer = tagging->observer;
            // The earlier check is moved into the new one and may be empty when no model is
            // active, hence the test. An embedded but untagged photo gives true && false, so it
            // leaves the fast path and is observed again.
            options.observed = [indexed = std::move(options.observed),
                                tagged = tagging->tagged](std::string_view id) {
              return (!indexed || indexed(id)) && tagged(id);
            };
          }
        }
        // Takes the options once both observers are settled, and before Import uses them.
        if (auto s = library::AddKeywordReading(ctx, db, options); !s) return s;
        Status imported = library::Import(ctx, db, job, progress, sources, options);
        // Runs after a successful import; a failed one returns its own error without the note.
        if (imported) library::NoteSkippedExamples(job, skipped);
        return imported;
      });
}

Result<catalog::Job> SourceCommands::Rescan(const Context& ctx, const std::string& source_id) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  auto roots = catalog::Roots(**db, ctx);
  if (!roots) return Fail(roots.error());
  // An empty ID stands for all sources. Stored roots need no registration, hence the false in both
  // calls below.
  if (source_id.empty()) {
    if (roots->empty()) return Fail("add a source first");
    return startImport(std::move(*roots), false);
  }
  auto it = std::find_if(roots->begin(), roots->end(),
                         [&](const catalog::Root& r) { return r.id == source_id; });
  if (it == roots->end()) return Fail("source was removed");
  return startImport({*it}, false);
}

Result<catalog::Job> SourceCommands::Resume(const Context& ctx, const std::string& job_id) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  auto job = catalog::GetJob(**db, job_id);
  if (!job) return Fail(job.error());
  // Must precede the state check, so that the check sees the record as Overlay leaves it and not
  // merely as it was stored.
  service_.Overlay(*job);
  if (job->state == catalog::kJobCompleted || job->state == catalog::kJobRunning) {
    return Fail("job is not resumable");
  }
  // Null when no handler was registered for this kind; such a job cannot be rebuilt from its
  // target alone.
  const ResumeJob* resume = service_.Resumer(job->kind);
  if (!resume) return Fail("start this operation again from its screen");
  return (*resume)(ctx, *job);
}

Result<catalog::Job> SourceCommands::resumeImport(const Context& ctx, const catalog::Job& job) {
  auto target = ParseJson(job.target);
  if (!target) return Fail(target.error());
  std::vector<catalog::Root> sources;
  if (auto s = bridge::FromJson(*target, sources); !s) return Fail(s.error());
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  auto roots = catalog::Roots(**db, ctx);
  if (!roots) return Fail(roots.error());
  // Prefers the stored root with the same ID, so a source relinked since the job was saved is
  // scanned at its present path. A root without a match keeps its saved form.
  for (auto& source : sources) {
    for (const auto& stored : *roots) {
      if (stored.id == source.id) source = stored;
    }
  }
  // Registers again, so a source forgotten in the meantime returns. The work runs as a new job
  // with its own ID, not under the old record.
  return startImport(std::move(sources), true);
}

// The status is discarded, so the caller cannot tell whether a job was actually cancelled.
void SourceCommands::Cancel() { (void)service_.CancelJob(""); }

Result<std::vector<catalog::Job>> SourceCommands::Jobs(const Context& ctx) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  auto jobs = catalog::Jobs(**db, 20, "");
  if (!jobs) return Fail(jobs.error());
  // The same step as in Resume, so the list and the resume check judge a job by the same state.
  service_.Overlay(*jobs);
  return jobs;
}

Result<std::vector<catalog::Root>> SourceCommands::Sources(const Context& ctx) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  return catalog::Roots(**db, ctx);
}

Status SourceCommands::ForgetSource(const Context& ctx, const std::string& source_id) {
  // IdleChange refuses while a job is running, so a source cannot disappear in the middle of its
  // own import.
  return service_.IdleChange(
      ctx, [&](catalog::Store& db) { return catalog::ForgetRoot(db, source_id); });
}

Result<std::optional<catalog::Job>> SourceCommands::Relink(const Context& ctx,
                                                           const std::string& source_id) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  auto roots = catalog::Roots(**db, ctx);
  if (!roots) return Fail(roots.error());
  auto it = std::find_if(roots->begin(), roots->end(),
                         [&](const catalog::Root& r) { return r.id == source_id; });
  // An unknown source ends here, before a dialog opens, and looks to the caller just like a
  // cancelled dialog.
  if (it == roots->end()) return std::nullopt;
  std::string path;
  if (it->individual) {
    auto chosen = service_.Pick(ctx, Service::PhotoDialog("Locate the original", false));
    if (!chosen) return Fail(chosen.error());
    if (chosen->empty()) return std::nullopt;
    path = chosen->front();
  } else {
    auto chosen = service_.PickFolder(ctx, "Locate the photo folder");
    if (!chosen) return Fail(chosen.error());
    if (chosen->empty()) return std::nullopt;
    path = *chosen;
  }
  // The ID and the path are captured by value because the job runs on after this call returns. It
  // works on the store it is given, not on the one opened above.
  return Optional(service_.StartJob(
      job_kind::kRelink, JsonValue(source_id),
      [source_id, path](const Context& job_ctx, catalog::Store& store, catalog::Job& record,
                        const library::Progress& progress) -> Status {
        // Set and published before the hashing starts, so the page has something to show during
        // the slow part.
        record.detail = "Checking original file hashes";
        progress();
        if (auto s = library::Relink(job_ctx, store, source_id, path); !s) return s;
        record.detail = "Source relinked";
        return Ok();
      }));
}

Status SourceCommands::LocateOriginal(const Context& ctx, const std::string& photo_id) {
  // Opens the catalog just to fail before the dialog if it is unavailable; the change below
  // receives its own store.
  if (auto db = service_.Catalog(ctx); !db) return Fail(db.error());
  auto chosen = service_.Pick(
      ctx, Service::PhotoDialog("Choose the original photo or its exported copy", false));
  if (!chosen) return Fail(chosen.error());
  if (chosen->empty()) return Ok();
  auto root = catalog::RecognizePath(chosen->front());
  // RecognizePath accepts folders too, so a picked folder must be turned away here along with
  // unsupported files.
  if (!root || !root->individual) return Fail("select the original image");
  // Reading the photo, checking the file and attaching it form one idle change, so the digest
  // compared belongs to the record that is then updated.
  return service_.IdleChange(ctx, [&](catalog::Store& db) -> Status {
    auto photo = catalog::GetPhoto(db, photo_id, ctx);
    if (!photo) return Fail(photo.error());
    media::IngestedOriginal ingested;
    std::optional<std::string_view> expected;
    // The expectation is a view into photo->digest, so photo must stay alive and unchanged until
    // Ingest returns. It remains unset when the record has no digest to compare with.
    if (!photo->digest.empty()) expected = photo->digest;
    if (auto s = media::Ingest(ctx, root->path,
                               {.expected_digest = expected,
                                .mismatch = "the file does not match the original checksum"},
                               ingested);
        !s) {
      return s;
    }
    // Size, time, digest and metadata come from the same ingest, so the new record describes the
    // bytes that were just checked.
    catalog::Photo file{.size = ingested.info.size,
                        .modified = ingested.info.modified,
                        .digest = ingested.digest,
                        .metadata = ingested.metadata};
    return catalog::AttachReplacement(db, photo_id, root->path, file, ingested.thumbnail);
  });
}

Result<bool> SourceCommands::IncludeRaw(const Context& ctx) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  return catalog::IncludeRaw(**db, ctx);
}

// Stores the switch and nothing more. Photos already in the catalog are affected at the next
// import or rescan, whose job reads it.
Status SourceCommands::SetIncludeRaw(const Context& ctx, bool included) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  return catalog::SetIncludeRaw(**db, ctx, included);
}

Result<catalog::Page> SourceCommands::Browse(const Context& ctx, const catalog::Filter& filter) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  return catalog::PhotoPage(**db, filter, ctx);
}

}  // namespace vellora::desktop
