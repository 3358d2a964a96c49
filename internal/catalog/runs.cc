/*
 * Stores categorization runs in the catalog and answers questions about their progress. CreateRun
 * writes a job, its settings and one numbered item for each photo in a single transaction;
 * PendingRunItems then hands out the items in pages, and completing an item moves it out of
 * 'pending' together with the photo changes it caused. Progress is counted from the item states,
 * which is how ContinueRun can resume a stopped run or retry its issues. A run is tied to a space
 * and to the rules counter in review_version, and is refused once either differs. The remaining
 * queries serve triage and the version counters.
 */
#include "internal/catalog/runs.h"

#include "internal/base/files.h"
#include "internal/base/json_value.h"
#include "internal/base/uuid.h"

namespace vellora::catalog {
namespace {

// RunIssues returns at most this many rows, so the second page starts at offset 40 and the third
// at 80.
constexpr int64_t kIssuePage = 40;

// Keeps only success or failure and drops the number. A DELETE that finds nothing to remove
// therefore counts as done.
Status Done(const Result<int64_t>& result) {
  if (!result) return Fail(result.error());
  return Ok();
}

// Takes the writer by value because finishing uses it up; callers move theirs in and must not
// write to it afterwards.
Result<std::string> Encoded(JsonWriter w) {
  auto text = std::move(w).Finish();
  if (!text) return Fail(text.error());
  return std::move(*text);
}

// DecodeRoots reads these keys back by exact spelling, including the capital in "Picked". A key
// renamed on one side only would silently decode to its default.
Result<std::string> RootsJson(const std::vector<RunRoot>& roots) {
  JsonWriter w;
  w.BeginArray();
  for (const RunRoot& r : roots) {
    w.BeginObject()
        .Key("id")
        .String(r.root.id)
        .Key("path")
        .String(r.root.path)
        .Key("individual")
        .Bool(r.root.individual)
        .Key("available")
        .Bool(r.root.available)
        .Key("Picked")
        .Bool(r.picked)
        .EndObject();
  }
  w.EndArray();
  return Encoded(std::move(w));
}

// With absent_is_null an empty list goes to the writer as a null pointer instead of an empty list.
// DecodeStrings accepts both null and [] and adds no entries for either.
Result<std::string> StringsJson(const std::vector<std::string>& values, bool absent_is_null) {
  JsonWriter w;
  w.Strings(absent_is_null && values.empty() ? nullptr : &values);
  return Encoded(std::move(w));
}

Status DecodeStrings(std::string_view text, std::string_view column,
                     std::vector<std::string>& out) {
  // Entries are appended to what out already holds, and those read before a bad one stay there:
  // ["a", 3] fails but leaves "a" behind. The column name in the error tells which part of the row
  // is damaged.
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(parsed.error().Wrap(column));
  if (parsed->is_null()) return Ok();
  if (!parsed->is_array()) return Fail(std::string(column) + ": not a list");
  for (const auto& v : *parsed) {
    if (!v.is_string()) return Fail(std::string(column) + ": not a list of texts");
    out.push_back(v.get<std::string>());
  }
  return Ok();
}

Status DecodeRoots(std::string_view text, std::vector<RunRoot>& out) {
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(parsed.error().Wrap("roots"));
  if (parsed->is_null()) return Ok();
  if (!parsed->is_array()) return Fail("roots: not a list");
  for (const auto& v : *parsed) {
    if (!v.is_object()) return Fail("roots: not a list of sources");
    RunRoot r;
    // A missing key takes the default given here, but a key of the wrong type throws, as {"path":
    // 5} does. The exception is turned into an error for the whole list.
    try {
      r.root.id = v.value("id", "");
      r.root.path = v.value("path", "");
      r.root.individual = v.value("individual", false);
      r.root.available = v.value("available", false);
      r.picked = v.value("Picked", false);
    } catch (const std::exception&) {
      return Fail("roots: a source does not decode");
    }
    out.push_back(std::move(r));
  }
  return Ok();
}

// Saves the photo record and its thumbnail as an import does: an existing
// record keeps its path and a manual category; everything derived from the
// earlier file is dropped.
Result<int64_t> RulesCounter(Executor& db) {
  // The row with ID 1 holds the counters. Taking an Executor lets CreateRun read it inside its own
  // transaction, so the rules it compares belong to the same state as the rows it writes.
  auto row = db.QueryRow("SELECT rules FROM review_version WHERE id = 1");
  if (!row) return Fail(row.error());
  return row->Int(0);
}

}  // namespace

// The space and the roots are left out, so this form cannot be turned back into a full spec. Empty
// sources and warnings are passed as lists here, not as null pointers as CreateRun does when
// storing them.
void WriteRunSpec(JsonWriter& w, const RunSpec& s) {
  w.BeginObject()
      .Key("id")
      .String(s.id)
      .Key("model")
      .String(s.model)
      .Key("revision")
      .Int(s.revision)
      .Key("ruleCount")
      .Int(s.rule_count)
      .Key("workers")
      .Int(s.workers)
      .Key("sources")
      .Strings(&s.sources)
      .Key("warnings")
      .Strings(&s.warnings)
      .Key("started")
      .Int(s.started)
      .EndObject();
}

// Writes the six item states separately; a reader that wants the total or the number processed has
// to add them up.
void WriteRunCounts(JsonWriter& w, const RunCounts& c) {
  w.BeginObject()
      .Key("pending")
      .Int(c.pending)
      .Key("categorized")
      .Int(c.categorized)
      .Key("unmatched")
      .Int(c.unmatched)
      .Key("manual")
      .Int(c.manual)
      .Key("failed")
      .Int(c.failed)
      .Key("skipped")
      .Int(c.skipped)
      .EndObject();
}

// The photo ID is empty for an item that ended without a photo record, because RunIssues reads
// NULL as an empty text.
void WriteRunIssue(JsonWriter& w, const RunIssue& i) {
  w.BeginObject()
      .Key("name")
      .String(i.name)
      .Key("photoId")
      .String(i.photo_id)
      .Key("state")
      .String(i.state)
      .Key("problem")
      .String(i.problem)
      .EndObject();
}

void WriteRunCategory(JsonWriter& w, const RunCategory& c) {
  w.BeginObject().Key("id").String(c.id).Key("name").String(c.name).Key("count").Int(c.count);
  w.EndObject();
}

// Works on a copy of the given spec, since registering picked folders changes its roots; the
// caller's spec keeps the old IDs. An empty selection is refused before the database is touched.
Result<Job> CreateRun(Store& store, const RunSpec& given, const std::vector<RunItem>& items) {
  if (items.empty()) return Fail("preview a selection with photos first");
  RunSpec spec = given;
  Job job{.id = spec.id,
          .kind = std::string(kCategorizeJob),
          .target = "",
          .state = std::string(kJobRunning),
          .total = int64_t(items.size()),
          .processed = 0,
          .failed = 0,
          .detail = "Preparing category rules",
          .started = now(),
          .ended = std::nullopt};
  auto s = InTransaction(store, [&](Transaction& tx) -> Status {
    auto rules = RulesCounter(tx);
    if (!rules) return Fail(rules.error());
    // The items were chosen under the rules of spec.revision. If the counter has moved since the
    // preview, the run would apply other rules than the user saw.
    if (*rules != spec.revision) return Fail("category rules changed; preview the selection again");
    std::map<std::string, std::string> registered;  // given ID → ID in force
    for (RunRoot& r : spec.roots) {
      if (r.picked) {
        auto added = addRoot(tx, r.root);
        if (!added) return Fail(added.error());
        // The mapping is recorded before r.root is replaced, because its key is the ID the items
        // still use.
        registered[r.root.id] = added->id;
        r.root = *added;
        // The folder is registered now, so the stored list describes it like any other source.
        r.picked = false;
        continue;
      }
      // Paths on Linux compare exactly: another spelling is another folder.
      auto row = tx.QueryRow("SELECT path FROM roots WHERE id = ?", {r.root.id});
      if (!row) {
        // Only a missing row means that the source was forgotten. Other database errors are passed
        // on as they are, so a failing disk is not reported as a stale preview.
        if (row.error().IsNotFound()) {
          return Fail("a selected source was forgotten or relinked; preview the selection again");
        }
        return Fail(row.error());
      }
      // A matching ID is not enough: if it was previewed as /a and now stands for /b, the run
      // would work on a folder the user did not choose.
      if (row->TextView(0) != r.root.path) {
        return Fail("a selected source was forgotten or relinked; preview the selection again");
      }
    }
    // Encoded after the loop, so the stored roots carry the IDs in force rather than the given
    // ones.
    auto roots = RootsJson(spec.roots);
    if (!roots) return Fail(roots.error());
    auto sources = StringsJson(spec.sources, true);
    if (!sources) return Fail(sources.error());
    auto warnings = StringsJson(spec.warnings, true);
    if (!warnings) return Fail(warnings.error());
    if (auto done = Done(tx.Run(
            "INSERT INTO jobs (id, kind, target, state, total, processed, failed, detail, started) "
            "VALUES (?, ?, '', ?, ?, 0, 0, ?, ?)",
            {job.id, job.kind, job.state, job.total, job.detail, job.started}));
        !done) {
      return done;
    }
    // The start time comes from the job, not from the given spec, so both rows agree at first.
    // ContinueRun later moves only the job's time, and this row keeps the time of creation.
    if (auto done = Done(tx.Run(
            "INSERT INTO categorize_runs (job_id, space, model, rule_revision, rule_count, "
            "workers, roots, sources, warnings, started) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {spec.id, spec.space, spec.model, spec.revision, spec.rule_count, spec.workers, *roots,
             *sources, *warnings, job.started}));
        !done) {
      return done;
    }
    for (size_t i = 0; i < items.size(); ++i) {
      const RunItem& item = items[i];
      std::vector<std::string> ids = item.root_ids;
      for (std::string& id : ids) {
        // Items may name a picked folder by its temporary ID. With "new" registered as "r7", the
        // list ["new", "r1"] is stored as ["r7", "r1"]; IDs without a mapping stay.
        if (auto it = registered.find(id); it != registered.end()) id = it->second;
      }
      auto root_ids = StringsJson(ids, false);
      if (!root_ids) return Fail(root_ids.error());
      // Numbering starts at 1, so PendingRunItems called with 0 begins at the first item. The file
      // name is stored beside the path, which lets RunIssues show an item that never got a photo
      // record.
      if (auto done = Done(tx.Run(
              "INSERT INTO categorize_items (job_id, seq, path, name, root_ids, existing_id) "
              "VALUES (?, ?, ?, ?, ?, ?)",
              {spec.id, int64_t(i + 1), item.path, BaseName(item.path), *root_ids,
               item.existing_id}));
          !done) {
        return done;
      }
    }
    return Ok();
  });
  if (!s) return Fail(s.error());
  return job;
}

// Damage in the JSON columns does not fail the call: the plain columns are still returned and the
// problem is put in out.decoded. Callers have to check that status before they rely on the roots,
// sources or warnings.
Result<StoredRunSpec> GetRunSpec(Store& store, std::string_view run_id) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  auto row = lease->QueryRow(
      "SELECT space, model, rule_revision, rule_count, workers, roots, sources, warnings, started "
      "FROM categorize_runs WHERE job_id = ?",
      {run_id});
  if (!row) {
    if (row.error().IsNotFound()) return Fail(Error::NotFound("categorize run not found"));
    return Fail(row.error());
  }
  StoredRunSpec out;
  RunSpec& s = out.spec;
  s.id = std::string(run_id);
  s.space = row->Text(0);
  s.model = row->Text(1);
  s.revision = row->Int(2);
  s.rule_count = row->Int(3);
  s.workers = row->Int(4);
  s.started = row->Int(8);
  // All three columns are decoded even if the first one fails, so the joined status can cover each
  // of them. A list that failed may be partly filled.
  out.decoded = JoinStatus({DecodeRoots(row->TextView(5), s.roots),
                            DecodeStrings(row->TextView(6), "sources", s.sources),
                            DecodeStrings(row->TextView(7), "warnings", s.warnings)});
  return out;
}

// Runs on a plain lease as well as inside ContinueRun's transaction. An aggregate without GROUP BY
// yields one row even when nothing matches, so an unknown run gives six zeros, not a "not found"
// error.
Result<RunCounts> runCounts(Executor& db, std::string_view run_id) {
  auto row = db.QueryRow(
      "SELECT count(*) FILTER (WHERE state = 'pending'), "
      "count(*) FILTER (WHERE state = 'categorized'), count(*) FILTER (WHERE state = 'unmatched'), "
      "count(*) FILTER (WHERE state = 'manual'), count(*) FILTER (WHERE state = 'failed'), "
      "count(*) FILTER (WHERE state = 'skipped') FROM categorize_items WHERE job_id = ?",
      {run_id});
  if (!row) return Fail(row.error());
  return RunCounts{.pending = row->Int(0),
                   .categorized = row->Int(1),
                   .unmatched = row->Int(2),
                   .manual = row->Int(3),
                   .failed = row->Int(4),
                   .skipped = row->Int(5)};
}

Result<RunCounts> GetRunCounts(Store& store, std::string_view run_id) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  return runCounts(*lease, run_id);
}

Result<std::vector<RunCategory>> RunCategories(Store& store, std::string_view run_id) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  // Groups by the category name saved when the item was completed, not by the current one. A
  // category renamed during the run thus appears twice, for example with 3 photos under the old
  // name and 2 under the new. Manual photos without a category are left out.
  auto rows = lease->Query(
      "SELECT category_id, category_name, count(*) AS n FROM categorize_items "
      "WHERE job_id = ? AND state IN ('categorized', 'manual') AND category_id <> '' "
      "GROUP BY category_id, category_name ORDER BY n DESC, category_name, category_id",
      {run_id});
  if (!rows) return Fail(rows.error());
  std::vector<RunCategory> out;
  auto read = rows->ForEach([&](const Rows& row) {
    out.push_back({.id = row.Text(0), .name = row.Text(1), .count = row.Int(2)});
  });
  if (!read) return Fail(read.error());
  return out;
}

// Sets a stopped run going again and returns its updated job. The checks and the updates share one
// transaction, so the counts written to the job match the items they were taken from.
Result<Job> ContinueRun(Store& store, std::string_view run_id, std::string_view space,
                        std::string_view action) {
  Job job;
  auto s = InTransaction(store, [&](Transaction& tx) -> Status {
    {
      // The kind is part of the lookup, so the ID of another sort of job is reported as not found.
      auto row =
          tx.QueryRow("SELECT " + std::string(kJobColumns) + " FROM jobs WHERE id = ? AND kind = ?",
                      {run_id, kCategorizeJob});
      if (!row) {
        if (row.error().IsNotFound()) return Fail(Error::NotFound("categorize run not found"));
        return Fail(row.error());
      }
      job = scanJob(*row);
    }
    if (job.state == kJobRunning) return Fail("categorization is already running");
    {
      auto row = tx.QueryRow(
          "SELECT r.space = ? AND r.rule_revision = v.rules FROM categorize_runs r, "
          "review_version v WHERE r.job_id = ? AND v.id = 1",
          {space, run_id});
      if (!row && !row.error().IsNotFound()) return Fail(row.error());
      // A missing row is treated like a mismatch. Other database errors have already been returned
      // above and do not end up in this message.
      if (!row || row->Int(0) == 0) {
        return Fail("the model or category rules changed; preview a new run");
      }
    }
    auto counts = runCounts(tx, run_id);
    if (!counts) return Fail(counts.error());
    // Resuming changes no items: those still 'pending' are exactly the ones PendingRunItems will
    // hand out.
    if (action == "resume") {
      if (counts->pending == 0) return Fail("this run has no unfinished photos");
    } else if (action == "retry" || action == "retry-skipped") {
      bool failed = action == "retry";
      // A reference to the counter that belongs to the action, so the lines below adjust the right
      // one in place.
      int64_t& retried = failed ? counts->failed : counts->skipped;
      // Retried items become 'pending' too and could no longer be told apart from unfinished ones,
      // so the unfinished ones have to be done first.
      if (counts->pending > 0) return Fail("resume unfinished photos before retrying issues");
      if (retried == 0) return Fail("this run has no photos with that issue");
      if (auto done = Done(tx.Run("UPDATE categorize_items SET state = 'pending', problem = '' "
                                  "WHERE job_id = ? AND state = ?",
                                  {run_id, failed ? kItemFailed : kItemSkipped}));
          !done) {
        return done;
      }
      // Mirrors the UPDATE instead of counting again. With 0 pending, 3 failed and 2 skipped,
      // "retry" gives 3 pending and 0 failed, and the job below then shows 2 as failed.
      counts->pending += retried;
      retried = 0;
    } else {
      return Fail("unknown categorization action");
    }
    job.state = std::string(kJobRunning);
    job.detail = "Preparing category rules";
    job.started = now();
    job.ended = std::nullopt;
    job.processed = counts->Processed();
    // The job has a single number for problems, so failed and skipped items are added together;
    // runCounts keeps them apart.
    job.failed = counts->failed + counts->skipped;
    return changed(
        tx.Run("UPDATE jobs SET state = ?, detail = ?, started = ?, ended = NULL, processed = ?, "
               "failed = ? WHERE id = ?",
               {job.state, job.detail, job.started, job.processed, job.failed, job.id}));
  });
  if (!s) return Fail(s.error());
  return job;
}

// Pages by sequence number: the caller passes the last seq it received. An offset would go wrong
// as finished items leave the 'pending' set: of items 1 to 5 with 1 and 2 done, offset 2 would
// jump to 5, while after = 2 continues with 3.
Result<std::vector<RunItem>> PendingRunItems(Store& store, std::string_view run_id, int64_t after,
                                             int64_t limit) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  auto rows = lease->Query(
      "SELECT seq, path, root_ids, existing_id FROM categorize_items "
      "WHERE job_id = ? AND state = 'pending' AND seq > ? ORDER BY seq LIMIT ?",
      {run_id, after, limit});
  if (!rows) return Fail(rows.error());
  std::vector<RunItem> out;
  Status decoded = Ok();
  auto read = rows->ForEach([&](const Rows& row) {
    RunItem item{
        .seq = row.Int(0), .path = row.Text(1), .root_ids = {}, .existing_id = row.Text(3)};
    // The row callback returns nothing, so the first decoding error is kept and later ones do not
    // replace it. It is reported after the loop, and one damaged row fails the whole page.
    if (auto d = DecodeStrings(row.TextView(2), "root_ids", item.root_ids); !d && decoded) {
      decoded = d;
    }
    out.push_back(std::move(item));
  });
  if (!read) return Fail(read.error());
  if (!decoded) return Fail(decoded.error());
  return out;
}

Result<std::vector<RunIssue>> RunIssues(Store& store, std::string_view run_id,
                                        std::string_view kind, int64_t offset) {
  // The state is bound straight into the query, so without this check any other state would be
  // listed as an issue.
  if (kind != kItemFailed && kind != kItemSkipped) return Fail("unknown issue type");
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  // A negative offset counts as 0. Ordering by seq keeps the pages in the order in which the run
  // was created.
  auto rows = lease->Query(
      "SELECT name, ifnull(photo_id, ''), state, problem FROM categorize_items "
      "WHERE job_id = ? AND state = ? ORDER BY seq LIMIT ? OFFSET ?",
      {run_id, kind, kIssuePage, offset < 0 ? int64_t(0) : offset});
  if (!rows) return Fail(rows.error());
  std::vector<RunIssue> out;
  auto read = rows->ForEach([&](const Rows& row) {
    out.push_back({.name = row.Text(0),
                   .photo_id = row.Text(1),
                   .state = row.Text(2),
                   .problem = row.Text(3)});
  });
  if (!read) return Fail(read.error());
  return out;
}

namespace {

// Whether completeRunItem stores the result's embedding.
bool storesEmbedding(const RunResult& result) {
  // completeRunItem and CompleteRunItems share this test, so the embeddings reported to the caller
  // are the ones written. A failed item with an embedding passes; a skipped one does not.
  return !result.photo.id.empty() && result.state != kItemSkipped && !result.embedding.empty();
}

}  // namespace

// Writes one item's outcome to the photo tables and then to the item row. It opens no transaction
// of its own, so the caller must provide one; otherwise an error halfway would leave the photo
// changed and the item still 'pending'.
Status completeRunItem(Executor& tx, const RunSpec& spec, int64_t seq, const RunResult& result) {
  const std::string& photo_id = result.photo.id;
  std::string category_id, category_name;
  // A skipped item, or one without a photo record, touches nothing but its own row at the end.
  if (!photo_id.empty() && result.state != kItemSkipped) {
    if (result.rewrite) {
      // The photo is saved first because the later steps refer to it: the failure record is
      // selected from photos, and the category is read back from there.
      if (auto s = savePhoto(tx, result.photo, result.thumb); !s) return s;
    }
    // Marks the photo as seen by this run at each place it was found, using the run's ID.
    for (const auto& [root_id, relative] : result.roots) {
      if (auto s = touch(tx, {.root_id = std::string(root_id),
                              .photo_id = std::string(photo_id),
                              .relative = std::string(relative),
                              .seen = spec.id});
          !s)
        return s;
    }
    if (storesEmbedding(result)) {
      // There is one embedding per photo, so a new one replaces the old even if that belonged to
      // another space.
      if (auto s = Done(tx.Run(
              "INSERT INTO embeddings (photo_id, space, data) VALUES (?, ?, ?) "
              "ON CONFLICT (photo_id) DO UPDATE SET space = excluded.space, data = excluded.data",
              {photo_id, spec.space, AsBlob(result.embedding)}));
          !s) {
        return s;
      }
    }
    if (result.state == kItemFailed) {
      // Selecting from photos means a failure is recorded only for a photo that exists and is
      // 'ready'. For any other photo the statement adds nothing and still succeeds.
      if (auto s = Done(tx.Run("INSERT INTO analysis_failures (photo_id, space, problem) "
                               "SELECT id, ?, ? FROM photos WHERE id = ? AND status = 'ready' "
                               "ON CONFLICT (photo_id) DO UPDATE SET space = excluded.space, "
                               "problem = excluded.problem",
                               {spec.space, result.problem, photo_id}));
          !s) {
        return s;
      }
    } else {
      // Success clears an earlier failure of the same space only; one recorded for another space
      // says nothing about this run and stays.
      if (auto s = Done(tx.Run("DELETE FROM analysis_failures WHERE photo_id = ? AND space = ?",
                               {photo_id, spec.space}));
          !s) {
        return s;
      }
      // A manual photo keeps the category the user gave it, so the automatic assignment is left
      // out.
      if (result.state != kItemManual) {
        if (auto s = assign(tx, photo_id, result.assignment, /*automatic=*/true); !s) return s;
      }
      // The category is read back from the photo instead of taken from the result, so manual
      // photos also get theirs recorded. The saved name is what RunCategories groups by. Failed
      // items leave both fields empty.
      auto row = tx.QueryRow(
          "SELECT ifnull(p.category_id, ''), ifnull(c.name, '') FROM photos p "
          "LEFT JOIN categories c ON c.id = p.category_id WHERE p.id = ?",
          {photo_id});
      if (row) {
        category_id = row->Text(0);
        category_name = row->Text(1);
      } else if (!row.error().IsNotFound()) {
        return Fail(row.error());
      }
    }
  }
  // Without a photo the column is set to NULL rather than to an empty text.
  std::optional<std::string_view> produced;
  if (!photo_id.empty()) produced = photo_id;
  // The condition on 'pending' keeps a finished item from being overwritten: completing the same
  // seq twice matches no row the second time.
  return changed(tx.Run(
      "UPDATE categorize_items SET photo_id = ?, state = ?, category_id = ?, category_name = ?, "
      "problem = ? WHERE job_id = ? AND seq = ? AND state = 'pending'",
      {produced, result.state, category_id, category_name, result.problem, spec.id, seq}));
}

Status CompleteRunItem(Store& store, const RunSpec& spec, int64_t seq, const RunResult& result) {
  return InTransaction(
      store, [&](Transaction& tx) -> Status { return completeRunItem(tx, spec, seq, result); });
}

// Completes a batch in one transaction, so an error in any item undoes the others too. The output
// argument is optional and is written only after success; on failure, or for an empty batch, it
// keeps its old content.
Status CompleteRunItems(Store& store, const RunSpec& spec, std::span<const CompletedItem> items,
                        StoredEmbeddings* embeddings) {
  if (items.empty()) return Ok();
  StoredEmbeddings written;
  constexpr char kCounter[] = "SELECT embeddings FROM review_version WHERE id = 1";
  auto done = InTransaction(store, [&](Transaction& tx) -> Status {
    // Starts from an empty list, so running this body again would not report an embedding twice.
    written.stored.clear();
    // The counter is read before and after the writes within the same transaction, so the step
    // covers this batch and no other writer's changes.
    if (embeddings) {
      auto before = tx.QueryRow(kCounter);
      if (!before) return Fail(before.error());
      written.step.before = before->Int(0);
    }
    for (const CompletedItem& item : items) {
      if (auto s = completeRunItem(tx, spec, item.seq, item.result); !s) return s;
      if (storesEmbedding(item.result))
        written.stored.emplace_back(item.result.photo.id, item.result.embedding);
    }
    if (embeddings) {
      auto after = tx.QueryRow(kCounter);
      if (!after) return Fail(after.error());
      written.step.after = after->Int(0);
    }
    return Ok();
  });
  if (!done) return done;
  if (embeddings) *embeddings = std::move(written);
  return Ok();
}

// An empty album means all photos. The rows come in no particular order, and indexed tells whether
// an embedding exists for this very space; one from another space does not count.
Result<std::vector<SourcePhoto>> SourcePhotos(Store& store, std::string_view space,
                                              std::string_view album) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  std::string sql =
      "SELECT p.id, p.path, p.status, p.size, p.modified, "
      "EXISTS (SELECT 1 FROM embeddings e WHERE e.photo_id = p.id AND e.space = ?) FROM photos p";
  if (!album.empty()) {
    sql += " JOIN album_photos ap ON ap.photo_id = p.id AND ap.album_id = ?";
  }
  // The space is bound first because its placeholder stands in the SELECT list, ahead of the
  // album's in the JOIN.
  auto rows = album.empty() ? lease->Query(sql, {space}) : lease->Query(sql, {space, album});
  if (!rows) return Fail(rows.error());
  std::vector<SourcePhoto> out;
  auto read = rows->ForEach([&](const Rows& row) {
    out.push_back({.id = row.Text(0),
                   .path = row.Text(1),
                   .status = row.Text(2),
                   .size = row.Int(3),
                   .modified = row.Int(4),
                   .indexed = row.Int(5) != 0});
  });
  if (!read) return Fail(read.error());
  return out;
}

Result<std::vector<TriageCandidate>> TriageCandidates(Store& store, std::string_view space,
                                                      const Filter& filter, const Context& ctx) {
  Filter uncategorized = filter;
  // Overrides any category in the caller's filter, while its other conditions stay in force.
  uncategorized.category = "uncategorized";
  SqlCondition condition = filterSQL(uncategorized);
  // The arguments follow the placeholders in the text: the space for the assigned_space test, the
  // space again for the failure join, then those of the filter. Moving a clause means moving its
  // argument.
  std::vector<Arg> args = {space, space};
  args.insert(args.end(), condition.args.begin(), condition.args.end());
  // Any sort other than "name" gives the latest processed first. The ID settles ties, so the order
  // stays the same between calls.
  std::string order = filter.sort == "name" ? " ORDER BY p.name COLLATE NOCASE, p.id"
                                            : " ORDER BY p.processed DESC, p.id";
  auto lease = store.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  // The first matching case wins: a ready, present photo that is manual but has a failure in this
  // space counts as 'failed'. 'unmatched' is a photo this space has already judged, 'pending' one
  // it has not. The failure's space is tested in the join, since testing it in WHERE would drop
  // the photos without a failure.
  auto rows = lease->Query(
      "SELECT p.id, CASE "
      "WHEN p.status = 'unreadable' THEN 'failed' "
      "WHEN p.status <> 'ready' OR NOT EXISTS (SELECT 1 FROM root_photos rp "
      "WHERE rp.photo_id = p.id AND rp.present = 1) THEN 'unavailable' "
      "WHEN af.photo_id IS NOT NULL THEN 'failed' "
      "WHEN p.manual = 1 THEN 'manual' "
      "WHEN p.assigned_space <> '' AND p.assigned_space = ? THEN 'unmatched' "
      "ELSE 'pending' END, "
      "CASE WHEN af.photo_id IS NOT NULL THEN af.problem ELSE p.problem END "
      "FROM photos p LEFT JOIN analysis_failures af ON af.photo_id = p.id AND af.space = ?" +
          condition.text + order,
      args);
  if (!rows) return Fail(rows.error());
  std::vector<TriageCandidate> out;
  auto read = rows->ForEach([&](const Rows& row) {
    out.push_back({.id = row.Text(0), .status = row.Text(1), .problem = row.Text(2)});
  });
  if (!read) return Fail(read.error());
  return out;
}

// Only a difference from an earlier value means anything. With counters at 12 and 30 the version
// is 42, and a step in either one makes it 43.
Result<int64_t> TriageVersion(Store& store, const Context& ctx) {
  auto lease = store.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  // Both counters only grow, so their sum moves whenever either does.
  auto row = lease->QueryRow(
      "SELECT changes + (SELECT changes FROM triage_version WHERE id = 1) FROM "
      "photo_order_version WHERE id = 1");
  if (!row) return Fail(row.error());
  return row->Int(0);
}

Result<ReviewVersion> GetReviewVersion(Store& store) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  // Both counters come from one statement, so they describe the same moment. CreateRun checks a
  // spec's revision against the first, and CompleteRunItems reports steps of the second.
  auto row = lease->QueryRow("SELECT rules, embeddings FROM review_version WHERE id = 1");
  if (!row) return Fail(row.error());
  return ReviewVersion{.rules = row->Int(0), .embeddings = row->Int(1)};
}

// Sets or, with an empty problem, clears the failure of one photo. Clearing works only for the
// given space, so a failure stored for "a" survives a clear for "b". Setting replaces it whatever
// its space, as there is one row per photo. Unlike completeRunItem, it does not ask whether the
// photo is 'ready'.
Status SetAnalysisFailure(Store& store, std::string_view photo_id, std::string_view space,
                          std::string_view problem) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  if (problem.empty()) {
    return Done(lease->Run("DELETE FROM analysis_failures WHERE photo_id = ? AND space = ?",
                           {photo_id, space}));
  }
  return Done(lease->Run(
      "INSERT INTO analysis_failures (photo_id, space, problem) VALUES (?, ?, ?) "
      "ON CONFLICT (photo_id) DO UPDATE SET space = excluded.space, problem = excluded.problem",
      {photo_id, space, problem}));
}

}  // namespace vellora::catalog
