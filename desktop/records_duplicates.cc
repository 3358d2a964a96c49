/*
 * Writes duplicate groups, the decisions on them, export previews and compared photos as JSON. A
 * group nests its decision, and a compared photo its record, through the catalog overloads.
 */
#include "desktop/records.h"

namespace vellora::catalog {

void ToJson(JsonWriter& w, const DuplicateDecision& decision) {
  w.BeginObject().Key("action").String(decision.action);
  // Without a keeper the key is missing rather than empty, so its presence alone tells the page
  // that one was chosen.
  if (!decision.keeper.empty()) w.Key("keeper").String(decision.keeper);
  w.EndObject();
}

}  // namespace vellora::catalog

namespace vellora::library {

void ToJson(JsonWriter& w, const DuplicateGroup& group) {
  w.BeginObject().Key("photos");
  bridge::ToJson(w, group.photos);
  w.Key("span").Number(group.span).Key("key").String(group.key);
  // The decision is dereferenced only inside this test; a group without one gets no review key.
  if (group.review) {
    w.Key("review");
    catalog::ToJson(w, *group.review);
  }
  w.EndObject();
}

void ToJson(JsonWriter& w, const ExportPreview& preview) {
  w.BeginObject().Key("destination").String(preview.destination).Key("total").Int(preview.total);
  w.Key("skipped")
      .Int(preview.skipped)
      .Key("bytes")
      .Int(preview.bytes)
      .Key("folders")
      .BeginObject();
  // Folder names become keys: 3 photos in "trips" give "trips":3.
  for (const auto& [folder, count] : preview.folders) w.Key(folder).Int(count);
  w.EndObject().EndObject();
}

}  // namespace vellora::library

namespace vellora::desktop {

void ToJson(JsonWriter& w, const ComparePhoto& side) {
  w.BeginObject().Key("photo");
  catalog::ToJson(w, side.photo);
  w.Key("folder").String(side.folder).EndObject();
}

}  // namespace vellora::desktop
