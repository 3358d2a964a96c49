#include "desktop/records.h"

namespace vellora::catalog {

void ToJson(JsonWriter& w, const Tag& tag) {
  w.BeginObject().Key("name").String(tag.name).Key("source").String(tag.source);
  w.Key("confidence").Number(tag.confidence);
  if (!tag.text.empty()) w.Key("text").String(tag.text);
  if (!tag.box.empty()) {
    w.Key("box").BeginArray();
    for (double v : tag.box) w.Number(v);
    w.EndArray();
  }
  w.EndObject();
}

Status FromJson(const JsonValue& json, Filter& out) {
  std::optional<std::vector<std::string>> tags;
  auto s = bridge::RecordReader(json)
               .Optional("category", out.category)
               .Optional("album", out.album)
               .Optional("name", out.name)
               .Optional("tags", tags)
               .Optional("allTags", out.all_tags)
               .Optional("sort", out.sort)
               .Optional("offset", out.offset)
               .Optional("limit", out.limit)
               .Optional("runId", out.run_id)
               .Optional("outcome", out.outcome)
               .Optional("runCategory", out.run_category)
               .Finish();
  if (!s) return s;
  out.tags = tags.value_or(std::vector<std::string>{});
  return Ok();
}

Status FromJson(const JsonValue& json, Root& out) {
  bool available = false;
  return bridge::RecordReader(json)
      .Required("id", out.id)
      .Required("path", out.path)
      .Required("individual", out.individual)
      .Optional("available", available)
      .Finish();
}

}  // namespace vellora::catalog

namespace vellora::desktop {

void ToJson(JsonWriter& w, const PhotoDetail& detail) {
  w.BeginObject().Key("photo");
  catalog::ToJson(w, detail.photo);
  w.Key("tags");
  bridge::ToJson(w, detail.tags);
  w.Key("suggestions").Null().EndObject();
}

}  // namespace vellora::desktop
