/*
 * Turns photo metadata into the compact JSON kept with a photo and back again. The writer leaves
 * out unset values, and the parser reads a missing key as unset, so a written record reads back
 * with the same gaps. The key strings are spelled out separately in both directions, so a renamed
 * or added key has to change in both functions.
 */
#include "internal/media/metadata.h"

#include "internal/base/json.h"
#include "internal/base/json_value.h"

namespace vellora::media {

std::string MetadataJson(const Metadata& m) {
  JsonWriter w;
  w.BeginObject().Key("width").Int(m.width).Key("height").Int(m.height);
  if (m.orientation != 0) w.Key("orientation").Int(m.orientation);
  // An empty string stands for an absent field, which is also what the parser yields for a missing
  // key.
  auto text = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) w.Key(key).String(value);
  };
  // Tests presence, not value: a latitude of 0 on the equator is written as 0, while an unset one
  // gets no key.
  auto number = [&](std::string_view key, const std::optional<double>& value) {
    if (value) w.Key(key).Number(*value);
  };
  text("make", m.make);
  text("camera", m.camera);
  text("lens", m.lens);
  text("captured", m.captured);
  text("offset", m.offset);
  number("iso", m.iso);
  number("aperture", m.aperture);
  number("exposure", m.exposure);
  number("focalLength", m.focal_length);
  number("focalLength35", m.focal_length35);
  if (m.flash) w.Key("flash").Bool(*m.flash);
  if (m.white_balance) w.Key("whiteBalance").Int(*m.white_balance);
  number("latitude", m.latitude);
  number("longitude", m.longitude);
  number("altitude", m.altitude);
  w.EndObject();
  // Every number here is finite (EXIF reading drops the rest), so this cannot fail.
  auto out = std::move(w).Finish();
  return out ? *out : std::string("{}");
}

Result<Metadata> ParseMetadata(std::string_view json) {
  auto parsed = ParseJson(json);
  if (!parsed) return Fail(parsed.error());
  // Only a top-level object is accepted; an array or a bare number is an error, unlike a badly
  // typed field further down.
  if (!parsed->is_object()) return Fail("metadata is not a JSON object");
  const JsonValue& v = *parsed;
  Metadata m;
  // These helpers treat a value of the wrong type like a missing key, so one odd field does not
  // cost the rest of the record.
  auto integer = [&](const char* key) -> std::optional<int64_t> {
    auto it = v.find(key);
    if (it == v.end() || !it->is_number()) return std::nullopt;
    return it->get<int64_t>();
  };
  auto number = [&](const char* key) -> std::optional<double> {
    auto it = v.find(key);
    if (it == v.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  auto text = [&](const char* key) -> std::string {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return {};
    return it->get<std::string>();
  };
  // Plain integers have no absent state, so 0 stands in; the writer omits an orientation of 0 for
  // the same reason.
  m.width = integer("width").value_or(0);
  m.height = integer("height").value_or(0);
  m.orientation = integer("orientation").value_or(0);
  m.make = text("make");
  m.camera = text("camera");
  m.lens = text("lens");
  m.captured = text("captured");
  m.offset = text("offset");
  m.iso = number("iso");
  m.aperture = number("aperture");
  m.exposure = number("exposure");
  m.focal_length = number("focalLength");
  m.focal_length35 = number("focalLength35");
  if (auto it = v.find("flash"); it != v.end() && it->is_boolean()) m.flash = it->get<bool>();
  m.white_balance = integer("whiteBalance");
  m.latitude = number("latitude");
  m.longitude = number("longitude");
  m.altitude = number("altitude");
  return m;
}

}  // namespace vellora::media
