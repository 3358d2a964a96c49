/*
 * Carries out the page's category commands on the photo catalog. Register binds the methods by
 * name, and the bridge then decodes the page's arguments and calls them. Queries open the catalog
 * through the service and read it with the call's context, while changes run as a lambda inside
 * service_.IdleChange, which hands them the store. Commands that need a file ask for it with a
 * dialog and read it before they enter the idle change. Assignments by hand share one undo record
 * in the service: assignPhoto sets it after a successful write and undoPhotoAssignment uses it up.
 */
#include "desktop/categories.h"

#include "desktop/files.h"
#include "desktop/records.h"
#include "internal/catalog/embeddings.h"
#include "internal/media/decode.h"
#include "internal/media/original.h"

namespace vellora::desktop {
namespace {

// A definitions file's refusal as the user reads it: the file's name first.
Error DefinitionsRefusal(std::string_view file, const Error& cause) {
  // A cancellation says nothing about the file, so it goes back as it is, without the name.
  if (cause.IsCancelled()) return cause;
  // The tests below compare the reader's exact wording, so a change to its messages has to be
  // matched here; otherwise the text falls through to the plain Wrap at the end.
  const std::string& text = cause.message();
  // The YAML reader's shortest texts say little on their own.
  if (text == "EOF") return Error(std::string(file) + ": the file is empty (EOF)");
  if (text.starts_with("yaml: line ") && text.ends_with(": bad file")) {
    return Error(std::string(file) + ": lists or mappings nest too deeply (" + text + ")");
  }
  return cause.Wrap(file);
}

// Given both when no undo is recorded and when the recorded one belongs to another photo.
constexpr char kNoUndo[] = "that assignment can no longer be undone here";

}  // namespace

// The strings are looked up when the page calls, so renaming one breaks its callers at run time
// and not at compile time. The parameter order of each method is the order of the page's
// arguments, with the leading context left out: Assign takes exactly two, the photo id and the
// category id.
void CategoryCommands::Register(bridge::Commands& commands) {
  commands.Add("Categories", this, &CategoryCommands::Categories);
  commands.Add("SaveCategory", this, &CategoryCommands::SaveCategory);
  commands.Add("DeleteCategory", this, &CategoryCommands::DeleteCategory);
  commands.Add("ResetCategories", this, &CategoryCommands::ResetCategories);
  commands.Add("ReorderCategories", this, &CategoryCommands::ReorderCategories);
  commands.Add("AddExample", this, &CategoryCommands::AddExample);
  commands.Add("RemoveExample", this, &CategoryCommands::RemoveExample);
  commands.Add("ImportCategories", this, &CategoryCommands::ImportCategories);
  commands.Add("ExportCategories", this, &CategoryCommands::ExportCategories);
  commands.Add("Suggestions", this, &CategoryCommands::Suggestions);
  commands.Add("Assign", this, &CategoryCommands::Assign);
  commands.Add("Undo", this, &CategoryCommands::Undo);
  commands.Add("Triage", this, &CategoryCommands::Triage);
  commands.Add("AssignUncategorized", this, &CategoryCommands::AssignUncategorized);
  commands.Add("UndoTriageAssignment", this, &CategoryCommands::UndoTriageAssignment);
  commands.Add("CategoryGallery", this, &CategoryCommands::CategoryGallery);
  commands.Add("TagFacets", this, &CategoryCommands::TagFacets);
}

// ---- category editing ----

Result<std::vector<catalog::Category>> CategoryCommands::Categories(const Context& ctx) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  return catalog::Categories(**db, ctx);
}

// IdleChange reports only a Status, so the stored id leaves the lambda through a captured local,
// which is read only once the change has succeeded.
Result<std::string> CategoryCommands::SaveCategory(const Context& ctx,
                                                   const catalog::Category& category) {
  std::string id;
  auto saved = service_.IdleChange(ctx, [&](catalog::Store& db) -> Status {
    auto stored = catalog::SaveCategory(db, category);
    if (!stored) return Fail(stored.error());
    id = std::move(*stored);
    return Ok();
  });
  if (!saved) return Fail(saved.error());
  return id;
}

Status CategoryCommands::DeleteCategory(const Context& ctx, const std::string& category_id) {
  return service_.IdleChange(
      ctx, [&](catalog::Store& db) { return catalog::DeleteCategory(db, category_id); });
}

Status CategoryCommands::ResetCategories(const Context& ctx) {
  return service_.IdleChange(ctx, [&](catalog::Store& db) { return catalog::ResetCategories(db); });
}

Status CategoryCommands::ReorderCategories(const Context& ctx,
                                           const std::vector<std::string>& ids) {
  return service_.IdleChange(ctx, [&](catalog::Store& db) { return catalog::Reorder(db, ids); });
}

Status CategoryCommands::AddExample(const Context& ctx, const std::string& category_id) {
  // Opened only to fail before a dialog is shown; the store that is written to comes from
  // IdleChange further down.
  if (auto db = service_.Catalog(ctx); !db) return Fail(db.error());
  auto chosen = service_.Pick(ctx, Service::PhotoDialog("Choose an example image", false));
  if (!chosen) return Fail(chosen.error());
  // An empty choice is a cancelled dialog, which counts as success and changes nothing.
  if (chosen->empty()) return Ok();
  // Only a path recognised as an individual item goes on; a text file, for instance, is refused
  // here, before it is read.
  auto root = catalog::RecognizePath(chosen->front());
  if (!root || !root->individual) return Fail("choose an image");
  // The dialog's choice is named in every refusal: "image: unknown format"
  // alone does not say which file it was.
  const std::string name = BaseName(root->path);
  // Reading and decoding come before the idle change, so that the change itself only has to store
  // the bytes.
  auto bytes = media::Read(ctx, root->path, nullptr);
  if (!bytes) return Fail(bytes.error());
  // The limit is inclusive: 16 << 20 is 16777216 bytes, so a file of that size passes and one byte
  // more is refused. Checking before Decode means an oversized file is reported by its size,
  // whatever it contains.
  if (int64_t(bytes->size()) > kExampleLimit) {
    return Fail(Error("example image exceeds 16 MiB").Wrap(name));
  }
  // Decoding only proves that the image can be read. The decoded result is dropped, and the
  // original bytes are what gets stored.
  if (auto decoded = media::Decode(*bytes, root->path); !decoded) {
    return Fail(decoded.error().IsCancelled() ? decoded.error() : decoded.error().Wrap(name));
  }
  return service_.IdleChange(ctx, [&](catalog::Store& db) {
    return catalog::AddExample(db, category_id, BaseName(root->path), *bytes);
  });
}

Status CategoryCommands::RemoveExample(const Context& ctx, const std::string& example_id) {
  return service_.IdleChange(
      ctx, [&](catalog::Store& db) { return catalog::RemoveExample(db, example_id); });
}

// Returns how many categories were imported, or 0 when the dialog is cancelled.
Result<int64_t> CategoryCommands::ImportCategories(const Context& ctx, bool siglip) {
  if (auto db = service_.Catalog(ctx); !db) return Fail(db.error());
  auto chosen =
      service_.Pick(ctx, {.kind = shell::Dialog::Kind::kOpenFile,
                          .title = "Import categories",
                          .filters = {{.name = "YAML", .patterns = {"*.yaml", "*.yml"}}}});
  if (!chosen) return Fail(chosen.error());
  if (chosen->empty()) return 0;
  // The size is limited before any parsing, so an oversized file never reaches the YAML reader.
  auto bytes = smallFile(chosen->front(), kDefinitionsLimit);
  if (!bytes) return Fail(bytes.error());
  int64_t imported = 0;
  auto done = service_.IdleChange(ctx, [&](catalog::Store& db) -> Status {
    auto count = catalog::ImportCategories(db, *bytes, siglip);
    // Only errors of the import itself get the file's name; an error from IdleChange passes
    // through unchanged below.
    if (!count) return Fail(DefinitionsRefusal(BaseName(chosen->front()), count.error()));
    imported = *count;
    return Ok();
  });
  if (!done) return Fail(done.error());
  return imported;
}

// Exporting only reads the catalog, so it needs no idle change. The YAML is built after the
// dialog, so a cancelled one costs no work.
Status CategoryCommands::ExportCategories(const Context& ctx, bool siglip) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  auto chosen = service_.Pick(ctx, {.kind = shell::Dialog::Kind::kSave,
                                    .title = "Export categories",
                                    .file_name = "categories.yaml",
                                    .create_folders = true});
  if (!chosen) return Fail(chosen.error());
  if (chosen->empty()) return Ok();
  auto yaml = catalog::ExportCategories(**db, siglip, ctx);
  if (!yaml) return Fail(yaml.error());
  // An existing file is not overwritten: the command fails with "file exists" and the file keeps
  // its content.
  return writeNew(chosen->front(), *yaml);
}

// ---- suggestions and assignment ----

Result<std::vector<vision::Match>> CategoryCommands::Suggestions(const Context& ctx,
                                                                 const std::string& photo_id) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  auto model = service_.Model();
  // Having no model is a normal state and not an error, so the page gets an empty list.
  if (!model) return std::vector<vision::Match>{};
  // This refers into the model, so the local handle has to stay in scope until the ranking is
  // done.
  vision::Encoder& encoder = model->encoder();
  // The lookup is by photo and by the encoder's space, so a vector made in another space does not
  // count. Every failure of the lookup is reported with this one message.
  auto stored = catalog::GetEmbedding(**db, photo_id, encoder.Space());
  if (!stored) return Fail("index this photo with the active model first");
  auto vector = vision::DecodeEmbedding(*stored, size_t(encoder.descriptor().dimension));
  if (!vector) return Fail(vector.error());
  auto unit = vision::Unit(*vector);
  if (!unit) return Fail(unit.error());
  // The rules come from the same reviews object that serves Triage.
  auto rules = service_.reviews.Rules(ctx, **db, encoder);
  if (!rules) return Fail(rules.error());
  auto ranked = vision::Rank(*unit, (*rules)->rules);
  // The nearest come first, so cutting the tail keeps the best three; with two categories both are
  // returned.
  if (ranked.size() > 3) ranked.resize(3);
  return ranked;
}

Status CategoryCommands::assignPhoto(const Context& ctx, catalog::Store& db,
                                     const std::string& photo_id, const std::string& category_id,
                                     bool uncategorized_only) {
  // Read before the write, because the photo's present category, manual flag, distance and space
  // are what the undo has to restore.
  auto photo = catalog::GetPhoto(db, photo_id, ctx);
  if (!photo) return Fail(photo.error());
  // The page may show an outdated queue, so the category is checked again here, in the same idle
  // change as the write it guards.
  if (uncategorized_only && !photo->category.empty()) {
    return Fail("this photo already has a category; refresh the review");
  }
  if (auto s = catalog::Assign(db, photo_id, {.category = category_id, .manual = true}, false); !s)
    return s;
  // Recorded only after the write succeeded, so a failed assignment leaves the earlier undo
  // usable. A new record replaces the old one: after filing p and then q, only q can be undone.
  service_.SetUndo(Service::UndoAssignment{.photo_id = photo_id,
                                           .prior = {.category = photo->category,
                                                     .manual = photo->manual,
                                                     .distance = photo->distance,
                                                     .space = photo->space}});
  return Ok();
}

Status CategoryCommands::undoPhotoAssignment(catalog::Store& db, const std::string& photo_id) {
  // Only idle changes read and write the undo, so it cannot change meanwhile.
  auto undo = service_.Undo();
  // An empty photo_id accepts whichever photo is recorded; any other id must match it. With q
  // recorded, asking for p fails and leaves q's record in place.
  if (!undo || (!photo_id.empty() && undo->photo_id != photo_id)) return Fail(kNoUndo);
  // The whole earlier assignment is written back, including its manual flag, so a photo that had
  // been filed automatically counts as automatic again.
  if (auto s = catalog::Assign(db, undo->photo_id, undo->prior, false); !s) return s;
  // Cleared only after the restore succeeded, so a failed undo can be tried again, while a second
  // undo after a success is refused.
  service_.SetUndo(std::nullopt);
  return Ok();
}

Status CategoryCommands::Assign(const Context& ctx, const std::string& photo_id,
                                const std::string& category_id) {
  // Passing false lets the user's choice replace a category the photo already has.
  return service_.IdleChange(
      ctx, [&](catalog::Store& db) { return assignPhoto(ctx, db, photo_id, category_id, false); });
}

Status CategoryCommands::Undo(const Context& ctx) {
  return service_.IdleChange(ctx, [&](catalog::Store& db) { return undoPhotoAssignment(db, ""); });
}

Status CategoryCommands::AssignUncategorized(const Context& ctx, const std::string& photo_id,
                                             const std::string& category_id) {
  // Refused before an idle change is requested and before the photo is looked up.
  if (category_id.empty()) return Fail("choose a category");
  return service_.IdleChange(
      ctx, [&](catalog::Store& db) { return assignPhoto(ctx, db, photo_id, category_id, true); });
}

// Names the photo, so that undoing on one card of the queue cannot revert a later assignment of a
// different photo.
Status CategoryCommands::UndoTriageAssignment(const Context& ctx, const std::string& photo_id) {
  if (!catalog::ValidID(photo_id)) return Fail("invalid photo");
  return service_.IdleChange(ctx,
                             [&](catalog::Store& db) { return undoPhotoAssignment(db, photo_id); });
}

// ---- review queue and gallery ----

Result<library::TriagePage> CategoryCommands::Triage(const Context& ctx,
                                                     const catalog::Filter& filter,
                                                     const std::string& state,
                                                     const std::string& focus) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  // Taken once for this call: while a job is running, Triage is told not to score.
  bool scoring = !service_.JobRunning();
  auto model = service_.Model();
  // Without a model the queue is still served, with a null encoder.
  return service_.reviews.Triage(ctx, **db, model ? &model->encoder() : nullptr, filter, state,
                                 focus, scoring);
}

Result<catalog::CategoryGallery> CategoryCommands::CategoryGallery(
    const Context& ctx, const std::string& search, const std::string& sort,
    const std::optional<std::vector<std::string>>& tags, bool all_tags) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  auto model = service_.Model();
  // Stays empty when no model is active, and the gallery is still queried.
  std::string family = model ? model->pack().manifest.model : "";
  // The page may send null for the tags; an absent list is treated like an empty one here.
  return catalog::GetCategoryGallery(**db, search, sort, family,
                                     tags.value_or(std::vector<std::string>{}), all_tags, ctx);
}

Result<std::vector<catalog::TagFacet>> CategoryCommands::TagFacets(const Context& ctx,
                                                                   const catalog::Filter& filter,
                                                                   bool categorized_only,
                                                                   const std::string& search) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  return catalog::TagFacets(**db, filter, categorized_only, search, ctx);
}

}  // namespace vellora::desktop
