/*
 * Turns categorization previews, picks, run summaries and reports into JSON objects, writing a key
 * and then letting a catalog writer add the value on the same JsonWriter wherever a record holds a
 * catalog type.
 */
#include "desktop/records.h"

namespace vellora::library {

void ToJson(JsonWriter& w, const RunPreview& preview) {
  w.BeginObject()
      .Key("id")
      .String(preview.id)
      .Key("total")
      .Int(preview.total)
      .Key("indexed")
      .Int(preview.indexed)
      .Key("unavailable")
      .Int(preview.unavailable)
      .Key("model")
      .String(preview.model)
      .Key("ruleCount")
      .Int(preview.rule_count)
      .Key("warnings")
      .Strings(&preview.warnings);
  // With no filenames the key is left out altogether, so a reader must not count on it; warnings
  // above is written even when there are none.
  if (!preview.filenames.empty()) w.Key("filenames").Strings(&preview.filenames);
  w.EndObject();
}

}  // namespace vellora::library

namespace vellora::desktop {

void ToJson(JsonWriter& w, const CategorizePick& pick) {
  w.BeginObject()
      .Key("id")
      .String(pick.id)
      .Key("label")
      .String(pick.label)
      .Key("files")
      .Int(pick.files)
      .Key("folders")
      .Int(pick.folders)
      .EndObject();
}

void ToJson(JsonWriter& w, const RunSummary& run) {
  w.BeginObject().Key("job");
  catalog::WriteJob(w, run.job);
  w.Key("sources").Strings(&run.sources).EndObject();
}

void ToJson(JsonWriter& w, const CategorizeReport& report) {
  w.BeginObject().Key("spec");
  catalog::WriteRunSpec(w, report.spec);
  w.Key("job");
  catalog::WriteJob(w, report.job);
  w.Key("counts");
  catalog::WriteRunCounts(w, report.counts);
  w.Key("categories").BeginArray();
  for (const auto& category : report.categories) catalog::WriteRunCategory(w, category);
  w.EndArray().Key("canContinue").Bool(report.can_continue);
  // canContinue is written either way; the reason appears only when there is one to give.
  if (!report.continuation_problem.empty())
    w.Key("continuationProblem").String(report.continuation_problem);
  w.EndObject();
}

}  // namespace vellora::desktop
