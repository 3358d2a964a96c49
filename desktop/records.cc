/*
 * Turns the records of the catalog, the library and the desktop service into JSON for the page,
 * and reads the page's arguments back into records. A writer appends to the JsonWriter strictly in
 * sequence, a key and then its value, and a nested record is written by its own ToJson right after
 * its key. A reader passes its fields to a RecordReader and takes the verdict from Finish. No
 * state is kept between calls. The key strings are the contract with the page, so renaming one
 * changes both sides.
 */
#include "desktop/records.h"

namespace vellora::catalog {

void ToJson(JsonWriter& w, const Tag& tag) {
  w.BeginObject().Key("name").String(tag.name).Key("source").String(tag.source);
  w.Key("confidence").Number(tag.confidence);
  // Text and box are left out when empty, so the page sees a missing key here and not "" or an
  // empty list.
  if (!tag.text.empty()) w.Key("text").String(tag.text);
  if (!tag.box.empty()) {
    w.Key("box").BeginArray();
    for (double v : tag.box) w.Number(v);
    w.EndArray();
  }
  w.EndObject();
}

void ToJson(JsonWriter& w, const TransferResult& result) {
  w.BeginObject()
      .Key("photos")
      .Int(result.photos)
      .Key("missing")
      .Int(result.missing)
      .Key("unresolved");
  // No photo missing: the list is absent (null), not empty.
  w.Strings(result.unresolved.empty() ? nullptr : &result.unresolved);
  w.EndObject();
}

Status FromJson(const JsonValue& json, Filter& out) {
  // Read into an optional so that null and a missing key can be told from a list. Both end as an
  // empty list in the filter.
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
  // On failure the tags are left as they were, but other fields of the output may already be
  // written, so a caller must not use the filter after an error.
  if (!s) return s;
  out.tags = tags.value_or(std::vector<std::string>{});
  return Ok();
}

// The counterpart of FromJson above. The keys must stay the same in both, or a filter kept with a
// job would not read back as it was. Tags are written as a list even when there are none.
JsonValue FilterJson(const Filter& f) {
  return JsonValue{{"category", f.category},
                   {"album", f.album},
                   {"name", f.name},
                   {"tags", f.tags},
                   {"allTags", f.all_tags},
                   {"sort", f.sort},
                   {"offset", f.offset},
                   {"limit", f.limit},
                   {"runId", f.run_id},
                   {"outcome", f.outcome},
                   {"runCategory", f.run_category}};
}

namespace {

// A field the page may send but that is not read.
struct Ignored {};
// Succeeds whatever the value is, so a field read into this type cannot fail the record through
// its contents.
Status FromJson(const JsonValue&, Ignored&) { return Ok(); }

}  // namespace

Status FromJson(const JsonValue& json, Category& out) {
  // These two are named to the reader so that the page can send back a category in the form it
  // received. Their values are dropped and the output's own count and examples stay untouched.
  Ignored count, examples;
  return bridge::RecordReader(json)
      .Required("id", out.id)
      .Required("name", out.name)
      .Required("query", out.query)
      .Required("clip", out.clip)
      .Required("siglip", out.siglip)
      .Optional("count", count)
      .Optional("examples", examples)
      .Finish();
}

Status FromJson(const JsonValue& json, Root& out) {
  // Read into a local and dropped: the page's word on availability never reaches the record.
  bool available = false;
  return bridge::RecordReader(json)
      .Required("id", out.id)
      .Required("path", out.path)
      .Required("individual", out.individual)
      .Optional("available", available)
      .Finish();
}

}  // namespace vellora::catalog

namespace vellora::library {

void ToJson(JsonWriter& w, const Scene& scene) {
  w.BeginObject().Key("points").BeginArray();
  for (const auto& p : scene.points) {
    w.BeginObject().Key("id").String(p.id).Key("label").String(p.label).Key("group").String(
        p.group);
    // Always three numbers, in the order x, y, z; the page tells them apart by position alone.
    w.Key("xyz").BeginArray().Number(p.xyz[0]).Number(p.xyz[1]).Number(p.xyz[2]).EndArray();
    w.Key("weight").Number(p.weight).EndObject();
  }
  w.EndArray().Key("edges").BeginArray();
  for (const auto& e : scene.edges) {
    w.BeginObject().Key("a").Int(e.a).Key("b").Int(e.b).Key("weight").Int(e.weight).EndObject();
  }
  w.EndArray().EndObject();
}

void ToJson(JsonWriter& w, const Terrain& t) {
  w.BeginObject().Key("width").Int(t.width).Key("height").Int(t.height).Key("samples").Int(
      t.samples);
  // The chain ends on an open key, and the next call must supply its value. Anything written
  // between the two would end up as the value of "bins". The same pairing is used for "heights"
  // and "cameras".
  w.Key("peak").Int(t.peak).Key("bins");
  bridge::ToJson(w, t.bins);
  w.Key("heights");
  bridge::ToJson(w, t.heights);
  // Each range is sent as a pair of numbers in its stored order, with no sorting or checking here.
  w.Key("xRange").BeginArray().Number(t.x_range[0]).Number(t.x_range[1]).EndArray();
  w.Key("zRange").BeginArray().Number(t.z_range[0]).Number(t.z_range[1]).EndArray();
  w.Key("cameras");
  bridge::ToJson(w, t.cameras);
  w.EndObject();
}

void ToJson(JsonWriter& w, const PhotoMap& map) {
  // Both counts come from the map record and are not worked out from the list of photos, so the
  // page must not take them for that list's length.
  w.BeginObject()
      .Key("total")
      .Int(map.total)
      .Key("geolocated")
      .Int(map.geolocated)
      .Key("photos")
      .BeginArray();
  for (const auto& p : map.photos) {
    w.BeginObject()
        .Key("id")
        .String(p.id)
        .Key("name")
        .String(p.name)
        .Key("category")
        .String(p.category);
    w.Key("camera")
        .String(p.camera)
        .Key("date")
        .String(p.date)
        .Key("lat")
        .Number(p.lat)
        .Key("lon")
        .Number(p.lon);
    w.EndObject();
  }
  w.EndArray().Key("hotspots").BeginArray();
  for (const auto& h : map.hotspots) {
    w.BeginObject().Key("lat").Number(h.lat).Key("lon").Number(h.lon).Key("radius").Number(
        h.radius);
    w.Key("count").Int(h.count).EndObject();
  }
  w.EndArray().Key("cameras");
  bridge::ToJson(w, map.cameras);
  w.EndObject();
}

Status FromJson(const JsonValue& json, MapFilter& out) {
  // Handled like the tags of a catalog filter: null or a missing key becomes an empty list, and
  // the two lists are assigned only after the whole record has been read without error.
  std::optional<std::vector<std::string>> categories, cameras;
  auto s = bridge::RecordReader(json)
               .Optional("categories", categories)
               .Optional("cameras", cameras)
               .Optional("from", out.from)
               .Optional("to", out.to)
               .Optional("tag", out.tag)
               .Optional("hotspots", out.hotspots)
               .Finish();
  if (!s) return s;
  out.categories = categories.value_or(std::vector<std::string>{});
  out.cameras = cameras.value_or(std::vector<std::string>{});
  return Ok();
}

void ToJson(JsonWriter& w, const Histogram& histogram) {
  w.BeginObject().Key("bins").BeginArray();
  // Bins carry no label, so a bin is known only by its place. Leaving out zeros would shift the
  // bins after them.
  for (int64_t n : histogram.bins) w.Int(n);
  w.EndArray()
      .Key("included")
      .Int(histogram.included)
      .Key("total")
      .Int(histogram.total)
      .EndObject();
}

// Flattens the nested match: its id, name and distance stand beside cutoff and eligible, so the
// page gets one object with five keys and no "match".
void ToJson(JsonWriter& w, const Suggestion& s) {
  w.BeginObject().Key("id").String(s.match.id).Key("name").String(s.match.name);
  w.Key("distance")
      .Number(s.match.distance)
      .Key("cutoff")
      .Number(s.cutoff)
      .Key("eligible")
      .Bool(s.eligible);
  w.EndObject();
}

void ToJson(JsonWriter& w, const TriageCard& card) {
  w.BeginObject().Key("photo");
  catalog::ToJson(w, card.photo);
  w.Key("state").String(card.state).Key("problem").String(card.problem).Key("suggestions");
  bridge::ToJson(w, card.suggestions);
  w.EndObject();
}

void ToJson(JsonWriter& w, const TriagePage& page) {
  w.BeginObject().Key("cards");
  bridge::ToJson(w, page.cards);
  w.Key("counts").BeginObject();
  // The states themselves become the keys, so the object holds just those found in the counts. A
  // state without an entry is missing, not 0.
  for (const auto& [state, count] : page.counts) w.Key(state).Int(count);
  w.EndObject().Key("total").Int(page.total).Key("offset").Int(page.offset);
  // Passes the address of the list even when it is empty, unlike the unresolved list of a
  // transfer, which is then sent as null.
  w.Key("skippedExamples").Strings(&page.skipped_examples).EndObject();
}

}  // namespace vellora::library

namespace vellora::desktop {

void ToJson(JsonWriter& w, const PhotoDetail& detail) {
  w.BeginObject().Key("photo");
  catalog::ToJson(w, detail.photo);
  w.Key("tags");
  bridge::ToJson(w, detail.tags);
  // The key is written although there is nothing to send, so the page always finds it, with null
  // as its value.
  w.Key("suggestions").Null().EndObject();
}

Status FromJson(const JsonValue& json, Crop& out) {
  return bridge::RecordReader(json)
      .Required("x", out.x)
      .Required("y", out.y)
      .Required("w", out.w)
      .Required("h", out.h)
      .Finish();
}

void ToJson(JsonWriter& w, const Results& results) {
  w.BeginObject().Key("id").String(results.id).Key("matches");
  bridge::ToJson(w, results.matches);
  w.Key("total").Int(results.total).Key("indexed").Int(results.indexed);
  // Tests whether a value is there, not what it is: an effective limit of 0 is still sent, and
  // only an absent one drops the key.
  if (results.effective) w.Key("effective").Number(*results.effective);
  w.Key("default").Number(results.default_limit).EndObject();
}

void ToJson(JsonWriter& w, const DesktopSearch& search) {
  w.BeginObject()
      .Key("available")
      .Bool(search.available)
      .Key("enabled")
      .Bool(search.enabled)
      .EndObject();
}

void ToJson(JsonWriter& w, const InstalledModel& model) {
  w.BeginObject()
      .Key("id")
      .String(model.id)
      .Key("kind")
      .String(model.kind)
      .Key("bytes")
      .Int(model.bytes);
  w.EndObject();
}

void ToJson(JsonWriter& w, const ModelStatus& status) {
  w.BeginObject().Key("models").BeginArray();
  // The list holds pointers that are followed without a check, so none may be null. Each
  // descriptor writes its own object into the open array.
  for (const auto* descriptor : status.models) descriptor->Write(w);
  w.EndArray();
  w.Key("active")
      .String(status.active)
      .Key("pack")
      .String(status.pack)
      .Key("error")
      .String(status.error);
  w.Key("configured").Bool(status.configured).Key("downloadable");
  bridge::ToJson(w, status.downloadable);
  w.Key("installed");
  bridge::ToJson(w, status.installed);
  w.Key("version")
      .String(status.version)
      .Key("ready")
      .Int(status.ready)
      .Key("indexed")
      .Int(status.indexed);
  w.Key("downloads").BeginObject();
  // The model is the key and its progress writes the value, so the two calls belong together. With
  // no downloads the page gets an empty object, not null.
  for (const auto& [model, progress] : status.downloads) {
    w.Key(model);
    progress.Write(w);
  }
  w.EndObject().EndObject();
}

void ToJson(JsonWriter& w, const IndexFill& fill) {
  w.BeginObject().Key("read").Int(fill.read).Key("total").Int(fill.total).EndObject();
}

}  // namespace vellora::desktop
