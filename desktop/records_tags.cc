/*
 * Encodes tag lists, facets, text-search pages and tagging settings as JSON, and decodes the two
 * settings records that are also read back. The settings encoders and decoders are pairs: both
 * sides must use the same key names, or a record written here would not be accepted when it
 * returns. The decoders end in Finish, whose Status tells the caller whether the record could be
 * read.
 */
#include "desktop/records.h"

namespace vellora::catalog {

void ToJson(JsonWriter& w, const TagSummary& summary) {
  w.BeginObject()
      .Key("name")
      .String(summary.name)
      .Key("source")
      .String(summary.source)
      .Key("count")
      .Int(summary.count)
      .Key("confidence")
      .Number(summary.confidence)
      .EndObject();
}

void ToJson(JsonWriter& w, const TagFacet& facet) {
  w.BeginObject().Key("name").String(facet.name).Key("count").Int(facet.count).EndObject();
}

void ToJson(JsonWriter& w, const TextMatch& match) {
  w.BeginObject()
      .Key("id")
      .String(match.id)
      .Key("name")
      .String(match.name)
      .Key("snippet")
      .String(match.snippet);
  w.EndObject();
}

void ToJson(JsonWriter& w, const TextPage& page) {
  w.BeginObject().Key("matches");
  // The bridge overload writes the value of the key just opened, and the same object then goes on
  // with the two counts.
  bridge::ToJson(w, page.matches);
  w.Key("total").Int(page.total).Key("ocr").Int(page.ocr).EndObject();
}

}  // namespace vellora::catalog

namespace vellora::library {

void ToJson(JsonWriter& w, const TagOptions& options) {
  w.BeginObject()
      .Key("classification")
      .Number(options.classification)
      .Key("animal")
      .Number(options.animal)
      .Key("face")
      .Number(options.face)
      .Key("text")
      .Number(options.text)
      .Key("maxLabels")
      .Int(options.max_labels)
      .Key("auto")
      .Bool(options.auto_tag)
      .EndObject();
}

// Each field is Required, so a record with a key left out is an error and no default steps in. Two
// names differ from their fields: maxLabels fills max_labels, and auto fills auto_tag, since auto
// is a C++ keyword and cannot name a field.
Status FromJson(const JsonValue& json, TagOptions& out) {
  return bridge::RecordReader(json)
      .Required("classification", out.classification)
      .Required("animal", out.animal)
      .Required("face", out.face)
      .Required("text", out.text)
      .Required("maxLabels", out.max_labels)
      .Required("auto", out.auto_tag)
      .Finish();
}

void ToJson(JsonWriter& w, const SidecarOptions& options) {
  w.BeginObject().Key("write").Bool(options.write).Key("read").Bool(options.read).EndObject();
}

// Both switches must be given; a record with write alone fails.
Status FromJson(const JsonValue& json, SidecarOptions& out) {
  return bridge::RecordReader(json)
      .Required("write", out.write)
      .Required("read", out.read)
      .Finish();
}

}  // namespace vellora::library

namespace vellora::desktop {

void ToJson(JsonWriter& w, const PinnedDetectors& pinned) {
  w.BeginObject().Key("animal").Bool(pinned.animal).Key("face").Bool(pinned.face).EndObject();
}

void ToJson(JsonWriter& w, const TagProviderSupport& support) {
  w.BeginObject()
      .Key("classification")
      .Bool(support.classification)
      .Key("animal")
      .Bool(support.animal)
      .Key("face")
      .Bool(support.face)
      .Key("text")
      .Bool(support.text)
      .EndObject();
}

}  // namespace vellora::desktop
