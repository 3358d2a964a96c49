#include "desktop/records.h"

namespace vellora::catalog {

using bridge::ExpectRecord;
using bridge::Field;

Status FromJson(const JsonValue& json, Filter& out) {
  if (auto s = ExpectRecord(json); !s || json.is_null()) return s;
  std::optional<std::vector<std::string>> tags;
  for (auto s : {Field(json, "category", out.category), Field(json, "album", out.album),
                 Field(json, "name", out.name), Field(json, "tags", tags), Field(json, "allTags", out.all_tags),
                 Field(json, "sort", out.sort), Field(json, "offset", out.offset), Field(json, "limit", out.limit),
                 Field(json, "runId", out.run_id), Field(json, "outcome", out.outcome),
                 Field(json, "runCategory", out.run_category)}) {
    if (!s) return s;
  }
  out.tags = tags.value_or(std::vector<std::string>{});
  return Ok();
}

Status FromJson(const JsonValue& json, Root& out) {
  if (auto s = ExpectRecord(json); !s || json.is_null()) return s;
  for (auto s : {Field(json, "id", out.id), Field(json, "path", out.path), Field(json, "individual", out.individual)}) {
    if (!s) return s;
  }
  return Ok();
}

}  // namespace vellora::catalog
