/*
 * Runs the categorize-run functions against the fixture's store and checks their effect through
 * the getters and through direct SQL. A test builds a spec at the current rules counter and
 * creates a run from it. It then moves items out of the pending state, either by recording
 * outcomes or by SQL that sets up a state directly. The run, its job, the photos and the failures
 * share one store, so the order of steps within a test matters: a job must be ended before it can
 * be continued, and a new category makes earlier specs out of date. Several tests also check that
 * a refused call leaves nothing behind.
 */
#include "internal/catalog/runs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/base/uuid.h"
#include "internal/catalog/albums.h"
#include "internal/catalog/embeddings.h"
#include "internal/catalog/test_store.h"

namespace vellora::catalog {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The space that Spec() gives its runs. Tests use "space-b" as the contrast: embeddings, failures
// and assignments recorded there must not count for this one.
constexpr std::string_view kSpace = "space-a";

// Helpers that write with Exec bypass the catalog functions, so they can produce states that would
// otherwise take many completed items, but they create no photos and leave the job's own counters
// alone.
class RunsTest : public CatalogTest {
 protected:
  // For queries that give one number. A failed query marks the test failed and gives -1, which no
  // count(*) can equal, so the caller's comparison fails too instead of reading a missing row.
  int64_t Count(const std::string& sql) {
    auto lease = store_->Acquire();
    auto row = lease->QueryRow(sql);
    EXPECT_TRUE(row) << row.error().message();
    return row ? row->Int(0) : -1;
  }
  std::string Text(const std::string& sql) {
    auto lease = store_->Acquire();
    auto row = lease->QueryRow(sql);
    EXPECT_TRUE(row) << row.error().message();
    return row ? row->Text(0) : "";
  }
  // Reads the counter afresh on each call, so a spec holds the value of the moment it was built.
  int64_t Rules() {
    auto v = GetReviewVersion(*store_);
    EXPECT_TRUE(v);
    return v ? v->rules : -1;
  }
  // Valid as it stands apart from its empty roots. The revision must equal the rules counter when
  // CreateRun is called, so categories have to be added before this or the run is refused.
  RunSpec Spec() {
    return RunSpec{.id = NewUUID(),
                   .space = std::string(kSpace),
                   .model = "m",
                   .revision = Rules(),
                   .rule_count = 35,
                   .workers = 2,
                   .roots = {},
                   .sources = {"/photos"},
                   .warnings = {},
                   .started = 0};
  }
  // A run of n items over one registered source, created now.
  RunSpec Run(int n, Root* source = nullptr) {
    // The source is registered first because the spec lists it with picked false, and CreateRun
    // refuses such a root unless its ID and path match a stored source.
    auto root = AddRoot(*store_, {.id = NewUUID(), .path = "/photos", .individual = false});
    EXPECT_TRUE(root);
    RunSpec spec = Spec();
    spec.roots = {{.root = *root, .picked = false}};
    std::vector<RunItem> items;
    for (int i = 1; i <= n; ++i) {
      items.push_back({.seq = i,
                       .path = "/photos/" + std::to_string(i) + ".jpg",
                       .root_ids = {root->id},
                       .existing_id = ""});
    }
    auto job = CreateRun(*store_, spec, items);
    EXPECT_TRUE(job) << job.error().message();
    // Handed out for Result(), which needs the source's ID to link its photos.
    if (source) *source = *root;
    return spec;
  }
  // seqs is pasted into IN (...), so it can be a list such as "3, 4, 5" or a whole subquery. The
  // problem becomes 'p' whatever the state, which lets a test see whether a later step clears it.
  void SetStates(const RunSpec& spec, const std::string& state, const std::string& seqs) {
    Exec("UPDATE categorize_items SET state = '" + state + "', problem = 'p' WHERE job_id = '" +
         spec.id + "' AND seq IN (" + seqs + ")");
  }
  // Run() leaves the job running, and ContinueRun refuses a running job. The nonzero end time also
  // lets a test see that continuing resets it.
  void EndJob(const RunSpec& spec) {
    Exec("UPDATE jobs SET state = 'partial', ended = 1 WHERE id = '" + spec.id + "'");
  }
  // The insert moves the rules counter, so a run created earlier can no longer be continued,
  // though its items can still be completed.
  std::string Category(const std::string& name) {
    std::string id = NewUUID();
    Exec("INSERT INTO categories (id, name, name_key, query, position, clip, siglip) VALUES ('" +
         id + "', '" + name + "', '" + name + "', 'q', 100, 1.3, 1.4)");
    return id;
  }
  // The path matches the one Run() gives the item with this seq, but each call makes a new photo
  // ID. Two results for one seq are therefore different photos with the same path, and tests that
  // need one photo twice copy it over. By default the outcome asks for everything to be written:
  // record, link, thumbnail and embedding.
  RunResult Result(const Root& root, int seq, std::string_view state) {
    RunResult r;
    r.photo = {.id = NewUUID(),
               .path = "/photos/" + std::to_string(seq) + ".jpg",
               .name = std::to_string(seq) + ".jpg",
               .size = 3,
               .modified = 7,
               .digest = std::string(64, 'b'),
               .status = std::string(kPhotoReady)};
    r.roots = {{root.id, r.photo.name}};
    r.rewrite = true;
    r.thumb = "jpeg";
    r.embedding = "vector";
    r.state = std::string(state);
    return r;
  }
};

TEST_F(RunsTest, CreateRunStoresTheJobRunAndRenumberedItems) {
  // Registered before the run so that the picked root below, with the same path but another ID,
  // has a source to be merged into.
  auto known = AddRoot(*store_, {.id = NewUUID(), .path = "/known", .individual = false});
  ASSERT_TRUE(known);
  RunSpec spec = Spec();
  Root picked{.id = NewUUID(), .path = "/known", .individual = false, .available = true};
  Root fresh{.id = NewUUID(), .path = "/new/one.jpg", .individual = true, .available = true};
  spec.roots = {{.root = picked, .picked = true}, {.root = fresh, .picked = true}};
  spec.warnings = {"some files are large"};
  // The seqs 5, 9 and 12 have gaps on purpose: the stored numbers must come from the position in
  // the list, giving 1, 2 and 3.
  auto job = CreateRun(
      *store_, spec,
      {{.seq = 5, .path = "/known/a.jpg", .root_ids = {picked.id}},
       {.seq = 9, .path = "/new/one.jpg", .root_ids = {fresh.id}},
       {.seq = 12, .path = "/known/b.jpg", .root_ids = {picked.id, fresh.id}, .existing_id = "x"}});
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->kind, "categorize");
  EXPECT_EQ(job->state, "running");
  EXPECT_EQ(job->total, 3);
  EXPECT_EQ(job->detail, "Preparing category rules");
  auto stored = GetJob(*store_, spec.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->started, job->started);

  // The name is the last part of the path, so /new/one.jpg is stored as one.jpg.
  EXPECT_EQ(Text("SELECT group_concat(seq || ':' || name, ',') FROM categorize_items"),
            "1:a.jpg,2:one.jpg,3:b.jpg");
  EXPECT_EQ(Text("SELECT root_ids FROM categorize_items WHERE seq = 1"), "[\"" + known->id + "\"]")
      << "the picked root takes the known source's ID";
  // The known source and the fresh one. The picked root with the known path must not add a third
  // row.
  EXPECT_EQ(Count("SELECT count(*) FROM roots"), 2);

  auto read = GetRunSpec(*store_, spec.id);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(read->decoded) << read->decoded.error().message();
  ASSERT_EQ(read->spec.roots.size(), 2u);
  EXPECT_EQ(read->spec.roots[0].root.id, known->id);
  EXPECT_FALSE(read->spec.roots[0].picked) << "stored as registered";
  EXPECT_EQ(read->spec.space, kSpace);
  EXPECT_EQ(read->spec.workers, 2);
  EXPECT_THAT(read->spec.warnings, ElementsAre("some files are large"));
  EXPECT_EQ(read->spec.started, job->started);
  EXPECT_EQ(Text("SELECT sources || warnings FROM categorize_runs"),
            "[\"/photos\"][\"some files are large\"]");

  // Items after seq 1 are 2 and 3, so index 1 is the item passed in as seq 12. It keeps both of
  // its roots, one of them under the known source's ID.
  auto items = PendingRunItems(*store_, spec.id, 1, 256);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[1].seq, 3);
  EXPECT_EQ((*items)[1].existing_id, "x");
  EXPECT_EQ((*items)[1].root_ids.size(), 2u);
  EXPECT_EQ(PendingRunItems(*store_, spec.id, 0, 1)->size(), 1u);
}

TEST_F(RunsTest, RefusedRunsLeaveNothingBehind) {
  // The one source that exists before each case. The moved case refers to it, and the root count
  // of 1 after each refusal is this row.
  auto source = AddRoot(*store_, {.id = NewUUID(), .path = "/photos", .individual = false});
  ASSERT_TRUE(source);
  Root picked{.id = NewUUID(), .path = "/picked", .individual = false, .available = true};
  std::vector<RunItem> items = {{.seq = 1, .path = "/picked/a.jpg", .root_ids = {picked.id}}};
  // An empty message means that only the refusal is checked, not its wording.
  struct Case {
    std::string name;
    std::function<void(RunSpec&)> change;
    std::string message;
  } cases[] = {
      {"one revision behind", [](RunSpec& s) { s.revision -= 1; },
       "category rules changed; preview the selection again"},
      {"source forgotten",
       [](RunSpec& s) {
         // A root with picked false claims to be registered already, but no source has this new
         // ID.
         s.roots.push_back({.root = {.id = NewUUID(), .path = "/gone"}, .picked = false});
       },
       "a selected source was forgotten or relinked; preview the selection again"},
      {"source moved",
       [&](RunSpec& s) {
         // The ID is known but its stored path is /photos, so the preview's view of the source no
         // longer holds.
         s.roots.push_back({.root = {.id = source->id, .path = "/elsewhere"}, .picked = false});
       },
       "a selected source was forgotten or relinked; preview the selection again"},
      {"three workers", [](RunSpec& s) { s.workers = 3; }, ""},
  };
  for (const Case& c : cases) {
    RunSpec spec = Spec();
    spec.roots = {{.root = picked, .picked = true}};
    c.change(spec);
    auto job = CreateRun(*store_, spec, items);
    ASSERT_FALSE(job) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(job.error().message(), c.message) << c.name;
    }
    // Counts cannot be negative, so a sum of 0 proves all three tables empty. The cases share one
    // store, so a leftover would also show in those that follow.
    EXPECT_EQ(Count("SELECT (SELECT count(*) FROM jobs) + (SELECT count(*) FROM categorize_runs) "
                    "+ (SELECT count(*) FROM categorize_items)"),
              0)
        << c.name;
    EXPECT_EQ(Count("SELECT count(*) FROM roots"), 1) << c.name << ": the picked root is gone too";
  }
  EXPECT_EQ(CreateRun(*store_, Spec(), {}).error().message(),
            "preview a selection with photos first");
}

TEST_F(RunsTest, ContinueRunResumesAndRetries) {
  // The states set below are 1 categorized, 1 unmatched, 3 failed and 2 skipped, which leaves item
  // 8 pending.
  RunSpec spec = Run(8);
  SetStates(spec, "categorized", "1");
  SetStates(spec, "unmatched", "2");
  SetStates(spec, "failed", "3, 4, 5");
  SetStates(spec, "skipped", "6, 7");
  EXPECT_EQ(ContinueRun(*store_, spec.id, kSpace, "resume").error().message(),
            "categorization is already running");
  EndJob(spec);
  // Item 8 is still pending, and that blocks a retry even though there are failed items to put
  // back.
  EXPECT_EQ(ContinueRun(*store_, spec.id, kSpace, "retry").error().message(),
            "resume unfinished photos before retrying issues");
  // With the last pending item gone, "resume" has nothing to go on with, while items 3 to 5 would
  // still allow a retry. The space-b case below is therefore refused for its space alone.
  SetStates(spec, "manual", "8");
  struct Case {
    std::string space, action, message;
  } refused[] = {
      {std::string(kSpace), "resume", "this run has no unfinished photos"},
      {std::string(kSpace), "again", "unknown categorization action"},
      {"space-b", "retry", "the model or category rules changed; preview a new run"},
  };
  for (const Case& c : refused) {
    auto job = ContinueRun(*store_, spec.id, c.space, c.action);
    ASSERT_FALSE(job) << c.action;
    EXPECT_EQ(job.error().message(), c.message);
  }
  EXPECT_TRUE(ContinueRun(*store_, NewUUID(), kSpace, "resume").error().IsNotFound());

  auto job = ContinueRun(*store_, spec.id, kSpace, "retry");
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->state, "running");
  // Categorized, unmatched, manual and the two skipped ones. The three failed items are pending
  // again and no longer count as processed.
  EXPECT_EQ(job->processed, 1 + 1 + 1 + 2);
  // The job's failed number includes skipped items: no item is failed any more, and the 2 are
  // items 6 and 7.
  EXPECT_EQ(job->failed, 2);
  EXPECT_EQ(job->total, 8);
  EXPECT_FALSE(job->ended);
  auto stored = GetJob(*store_, spec.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->processed, 5);
  EXPECT_EQ(stored->failed, 2);
  EXPECT_FALSE(stored->ended);
  auto counts = GetRunCounts(*store_, spec.id);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->pending, 3);
  EXPECT_EQ(counts->failed, 0);
  // Going back into the queue also clears the 'p' that SetStates left as the problem.
  EXPECT_EQ(Count("SELECT count(*) FROM categorize_items WHERE state = 'pending' AND problem = ''"),
            3);

  // Items 3 to 5 are pending from the retry, so the skipped ones have to wait in turn.
  EndJob(spec);
  EXPECT_EQ(ContinueRun(*store_, spec.id, kSpace, "retry-skipped").error().message(),
            "resume unfinished photos before retrying issues");
  SetStates(spec, "categorized", "3, 4, 5");
  EXPECT_EQ(ContinueRun(*store_, spec.id, kSpace, "retry").error().message(),
            "this run has no photos with that issue");
  // Items 6 and 7 are still skipped and nothing is pending, so only the changed rules can refuse
  // this call.
  Category("new");  // the rules move on
  EXPECT_EQ(ContinueRun(*store_, spec.id, kSpace, "retry-skipped").error().message(),
            "the model or category rules changed; preview a new run");
}

TEST_F(RunsTest, CompleteRunItemByState) {
  Root root;
  RunSpec spec = Run(4, &root);
  // Added after the run was created, so spec.revision is now behind the counter. Completing items
  // does not depend on it, unlike creating or continuing a run.
  std::string sea = Category("sea"), lake = Category("lake");

  RunResult categorized = Result(root, 1, kItemCategorized);
  categorized.assignment = {.category = sea, .manual = false, .distance = 1.2, .space = "space-a"};
  ASSERT_TRUE(CompleteRunItem(*store_, spec, 1, categorized));
  auto photo = GetPhoto(*store_, categorized.photo.id, Context());
  ASSERT_TRUE(photo) << photo.error().message();
  EXPECT_EQ(photo->category, sea);
  EXPECT_TRUE(photo->present);
  EXPECT_EQ(*photo->distance, 1.2);
  EXPECT_EQ(*GetEmbedding(*store_, photo->id, kSpace), "vector");
  EXPECT_EQ(*Thumbnail(*store_, photo->id, Context()), "jpeg");
  // The link's seen mark is the ID of the run that recorded the photo.
  EXPECT_EQ(Text("SELECT seen FROM root_photos WHERE photo_id = '" + photo->id + "'"), spec.id);
  EXPECT_EQ(Text("SELECT state || '/' || category_id || '/' || category_name || '/' || photo_id "
                 "FROM categorize_items WHERE seq = 1"),
            "categorized/" + sea + "/sea/" + photo->id);

  // The user's choice stays: a manual item records the photo's own category.
  RunResult manual = Result(root, 2, kItemManual);
  // With rewrite off the completion does not save the photo record, so the photo is stored and
  // assigned by hand first.
  manual.rewrite = false;
  ASSERT_TRUE(SavePhoto(
      *store_, manual.photo,
      {.root_id = root.id, .photo_id = manual.photo.id, .relative = "2.jpg", .seen = "x"}, ""));
  ASSERT_TRUE(Assign(*store_, manual.photo.id, {.category = lake, .manual = true}, false));
  // The engine's proposal, sea, differs from the user's lake, so the checks show which of the two
  // was kept.
  manual.assignment = {.category = sea, .manual = false, .distance = 1.0, .space = "space-a"};
  ASSERT_TRUE(CompleteRunItem(*store_, spec, 2, manual));
  EXPECT_EQ(GetPhoto(*store_, manual.photo.id, Context())->category, lake);
  EXPECT_EQ(Text("SELECT category_name FROM categorize_items WHERE seq = 2"), "lake");

  RunResult unreadable = Result(root, 3, kItemFailed);
  // A photo that is not ready keeps its problem on the item and gets no analysis failure. The
  // category set below must be ignored because the item failed.
  unreadable.photo.status = std::string(kPhotoUnreadable);
  unreadable.embedding.clear();
  unreadable.problem = "invalid image";
  unreadable.assignment = {.category = sea};
  ASSERT_TRUE(CompleteRunItem(*store_, spec, 3, unreadable));
  EXPECT_EQ(Count("SELECT count(*) FROM analysis_failures"), 0) << "only ready photos";
  EXPECT_EQ(GetPhoto(*store_, unreadable.photo.id, Context())->category, "");
  EXPECT_EQ(Text("SELECT state || '/' || category_id || '/' || problem FROM categorize_items "
                 "WHERE seq = 3"),
            "failed//invalid image");

  // A skipped item carries the existing record, which is not written again.
  RunResult skipped = Result(root, 4, kItemSkipped);
  skipped.photo = categorized.photo;
  // The size, embedding and category all differ from what is stored, and rewrite is still on from
  // Result(). The skipped state alone must keep them from being written.
  skipped.photo.size = 99;
  skipped.embedding = "other";
  skipped.assignment = {.category = lake};
  skipped.problem = "too large";
  ASSERT_TRUE(CompleteRunItem(*store_, spec, 4, skipped));
  auto kept = GetPhoto(*store_, categorized.photo.id, Context());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size, 3);
  EXPECT_EQ(kept->category, sea);
  EXPECT_EQ(*GetEmbedding(*store_, kept->id, kSpace), "vector");
  EXPECT_EQ(Text("SELECT state || '/' || photo_id || '/' || category_id || '/' || problem "
                 "FROM categorize_items WHERE seq = 4"),
            "skipped/" + kept->id + "//too large");

  // A second completion fails and writes nothing of its own.
  RunResult again = Result(root, 1, kItemCategorized);
  // Item 1 is already recorded and its photo holds 1.jpg. Another path keeps the refusal tied to
  // the item's state and not to that photo.
  again.photo.path = "/photos/again.jpg";
  auto refused = CompleteRunItem(*store_, spec, 1, again);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "entry no longer exists or limit reached");
  // The new photo is gone as well, since the item and its photo share one transaction.
  EXPECT_TRUE(GetPhoto(*store_, again.photo.id, Context()).error().IsNotFound());

  auto counts = GetRunCounts(*store_, spec.id);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->Processed(), 4);
  EXPECT_EQ(counts->pending, 0);
  // Item 1 went to sea and item 2 to lake, one photo each. The failed and skipped items were
  // stored without a category and add nothing.
  auto categories = RunCategories(*store_, spec.id);
  ASSERT_TRUE(categories);
  ASSERT_EQ(categories->size(), 2u);
  EXPECT_EQ((*categories)[0].name, "lake") << "equal counts go by name";
}

TEST_F(RunsTest, FailedReadyPhotoRecordsItsFailureAndASuccessClearsIt) {
  Root root;
  RunSpec spec = Run(2, &root);
  RunResult failed = Result(root, 1, kItemFailed);
  failed.embedding.clear();
  failed.problem = "model failed";
  // The photo's status is ready although the item failed, which is the case where the problem is
  // also kept as an analysis failure for the space.
  ASSERT_TRUE(CompleteRunItem(*store_, spec, 1, failed));
  EXPECT_EQ(Text("SELECT space || '/' || problem FROM analysis_failures"), "space-a/model failed");
  RunResult later = Result(root, 2, kItemUnmatched);
  // The same photo comes back through another item, so the outcome reaches the failure by photo ID
  // and space, not by seq.
  later.photo = failed.photo;
  later.rewrite = false;
  ASSERT_TRUE(CompleteRunItem(*store_, spec, 2, later));
  EXPECT_EQ(Count("SELECT count(*) FROM analysis_failures"), 0);
}

// A group is recorded as a whole: one item already recorded refuses it
// and leaves every other item of it pending, with no photo written.
TEST_F(RunsTest, CompleteRunItemsRecordsAGroupAllOrNothing) {
  Root root;
  RunSpec spec = Run(4, &root);
  // Recorded ahead of the group, in which it stands last, after two outcomes that would be
  // accepted on their own.
  ASSERT_TRUE(CompleteRunItem(*store_, spec, 3, Result(root, 3, kItemUnmatched)));
  std::vector<CompletedItem> group = {{1, Result(root, 1, kItemUnmatched)},
                                      {2, Result(root, 2, kItemUnmatched)},
                                      {3, Result(root, 3, kItemUnmatched)}};
  group[2].result.photo.path = "/photos/3-again.jpg";
  auto refused = CompleteRunItems(*store_, spec, group);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "entry no longer exists or limit reached");
  // Items 1, 2 and 4; only item 3 was recorded, before the group.
  EXPECT_EQ(GetRunCounts(*store_, spec.id)->pending, 3);
  for (const auto& item : group) {
    EXPECT_TRUE(GetPhoto(*store_, item.result.photo.id, Context()).error().IsNotFound())
        << item.seq;
  }

  // The first two outcomes are sent again unchanged, with the same photo IDs, which works because
  // the refused attempt left neither photos nor item states.
  group.pop_back();
  group.push_back({4, Result(root, 4, kItemSkipped)});
  // The result still carries a link, a thumbnail and an embedding, but there is no photo ID to
  // attach them to, so the skipped item must be recorded without them.
  group.back().result.photo = {};  // skipped before any photo was made
  ASSERT_TRUE(CompleteRunItems(*store_, spec, group));
  auto counts = GetRunCounts(*store_, spec.id);
  // Items 1 and 2 of this group plus item 3 from the start.
  EXPECT_EQ(counts->unmatched, 3);
  EXPECT_EQ(counts->skipped, 1);
  EXPECT_EQ(counts->pending, 0);
  EXPECT_TRUE(GetPhoto(*store_, group[1].result.photo.id, Context()));
}

TEST_F(RunsTest, RunIssuesPagesByForty) {
  RunSpec spec = Run(90);
  SetStates(spec, "failed", "SELECT seq FROM categorize_items WHERE seq <= 85");
  auto names = [&](int64_t offset) {
    auto issues = RunIssues(*store_, spec.id, "failed", offset);
    EXPECT_TRUE(issues) << issues.error().message();
    return *issues;
  };
  // A negative offset reads from the start, like 0.
  EXPECT_EQ(names(-5).size(), 40u);
  EXPECT_EQ(names(-5)[0].name, "1.jpg");
  // The offset counts items, not pages: of 85 failed items, 80 are passed over and 81 to 85
  // remain.
  auto third = names(80);
  ASSERT_EQ(third.size(), 5u);
  EXPECT_EQ(third[0].name, "81.jpg");
  // SetStates changed the state without completing the item, so no photo was ever attached.
  EXPECT_EQ(third[0].photo_id, "");
  EXPECT_EQ(third[0].problem, "p");
  EXPECT_TRUE(RunIssues(*store_, spec.id, "skipped", 0)->empty());
  // Pending is a real item state, yet only "failed" and "skipped" are accepted here.
  EXPECT_EQ(RunIssues(*store_, spec.id, "pending", 0).error().message(), "unknown issue type");
}

TEST_F(RunsTest, TriageCandidatesGetTheirStatus) {
  auto root = AddRoot(*store_, {.id = NewUUID(), .path = "/t", .individual = false});
  ASSERT_TRUE(root);
  std::string sea = Category("sea");
  // Each photo has a problem text of its own, so the expected strings below show whether a
  // candidate's problem comes from the photo or from its analysis failure.
  auto add = [&](const std::string& name, std::string_view status, bool present) {
    Photo p{.id = NewUUID(),
            .path = "/t/" + name,
            .name = name,
            .size = 1,
            .modified = 1,
            .digest = "",
            .status = std::string(status),
            .problem = "own problem"};
    EXPECT_TRUE(SavePhoto(
        *store_, p, {.root_id = root->id, .photo_id = p.id, .relative = name, .seen = "s"}, ""));
    if (!present) Exec("UPDATE root_photos SET present = 0 WHERE photo_id = '" + p.id + "'");
    return p.id;
  };
  // The letters in front of the names fix the order of the result when it is sorted by name.
  std::string unreadable = add("a-unreadable.jpg", kPhotoUnreadable, true);
  std::string absent = add("b-absent.jpg", kPhotoReady, false);
  std::string failed = add("c-failed.jpg", kPhotoReady, true);
  std::string manual = add("d-manual.jpg", kPhotoReady, true);
  std::string unmatched = add("e-unmatched.jpg", kPhotoReady, true);
  std::string other_space = add("f-other.jpg", kPhotoReady, true);
  std::string pending = add("g-pending.jpg", kPhotoReady, true);
  std::string categorized = add("h-categorized.jpg", kPhotoReady, true);
  ASSERT_TRUE(SetAnalysisFailure(*store_, failed, kSpace, "no vector"));
  // An absent photo with a failure tests which status wins: it is reported as unavailable, but
  // with the failure's text as its problem.
  ASSERT_TRUE(SetAnalysisFailure(*store_, absent, kSpace, "no vector"));
  // A failure in another space must not make the photo failed in this one; it stays pending with
  // its own problem.
  ASSERT_TRUE(SetAnalysisFailure(*store_, pending, "space-b", "old failure"));
  // An empty category set by hand is a decision to leave the photo uncategorized, so it reads as
  // manual and not as unmatched.
  ASSERT_TRUE(Assign(*store_, manual, {.category = "", .manual = true}, false));
  ASSERT_TRUE(Assign(*store_, unmatched, {.category = "", .space = std::string(kSpace)}, true));
  // Found unmatched in space-b only, so in kSpace it is still pending.
  ASSERT_TRUE(Assign(*store_, other_space, {.category = "", .space = "space-b"}, true));
  ASSERT_TRUE(Assign(*store_, categorized, {.category = sea, .space = std::string(kSpace)}, true));

  auto candidates = TriageCandidates(*store_, kSpace, {.sort = "name"}, Context());
  ASSERT_TRUE(candidates) << candidates.error().message();
  std::vector<std::string> seen;
  for (const auto& c : *candidates) seen.push_back(c.status + ":" + c.problem);
  EXPECT_THAT(seen, ElementsAre("failed:own problem", "unavailable:no vector", "failed:no vector",
                                "manual:own problem", "unmatched:own problem",
                                "pending:own problem", "pending:own problem"));
  EXPECT_EQ((*candidates)[0].id, unreadable);

  // The name matches regardless of case and only g-pending.jpg contains it. The sea category in
  // the filter is not applied, or the result would be empty.
  auto named = TriageCandidates(*store_, kSpace, {.category = sea, .name = "PEND"}, Context());
  ASSERT_TRUE(named);
  ASSERT_EQ(named->size(), 1u) << "the category is always uncategorized";
  EXPECT_EQ((*named)[0].id, pending);

  // Three failures exist: one for failed, one for absent, and pending's in space-b. The first call
  // removes one. The second finds none for pending in kSpace, which is no error, so two remain.
  ASSERT_TRUE(SetAnalysisFailure(*store_, failed, kSpace, ""));
  ASSERT_TRUE(SetAnalysisFailure(*store_, pending, kSpace, ""));
  EXPECT_EQ(Count("SELECT count(*) FROM analysis_failures"), 2) << "only the space's failure goes";
}

TEST_F(RunsTest, SourcePhotosTellWhichAreIndexed) {
  auto root = AddRoot(*store_, {.id = NewUUID(), .path = "/s", .individual = false});
  ASSERT_TRUE(root);
  std::vector<std::string> ids;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
    Photo p{.id = NewUUID(),
            .path = std::string("/s/") + name,
            .name = name,
            .size = 4,
            .modified = 9,
            .digest = "",
            .status = "ready"};
    ASSERT_TRUE(SavePhoto(
        *store_, p, {.root_id = root->id, .photo_id = p.id, .relative = name, .seen = "s"}, ""));
    ids.push_back(p.id);
  }
  ASSERT_TRUE(PutEmbedding(*store_, ids[0], kSpace, "v"));
  // An embedding of another space does not make the photo indexed for kSpace.
  ASSERT_TRUE(PutEmbedding(*store_, ids[1], "space-b", "v"));
  // An empty album stands for the whole catalog.
  auto all = SourcePhotos(*store_, kSpace, "");
  ASSERT_TRUE(all);
  std::vector<std::string> seen;
  for (const auto& p : *all) seen.push_back(p.path + (p.indexed ? " indexed" : ""));
  EXPECT_THAT(seen, UnorderedElementsAre("/s/a.jpg indexed", "/s/b.jpg", "/s/c.jpg"));
  auto album = AddToAlbum(*store_, "trip", {ids[0], ids[2]});
  ASSERT_TRUE(album);
  auto members = SourcePhotos(*store_, kSpace, *album);
  ASSERT_TRUE(members);
  EXPECT_EQ(members->size(), 2u);
  // The order is not defined, but both members have the same size and time, so the first one will
  // do.
  EXPECT_EQ((*members)[0].size, 4);
  EXPECT_EQ((*members)[0].modified, 9);
}

TEST_F(RunsTest, RunSpecReportsEveryColumnThatDoesNotDecode) {
  RunSpec spec = Run(1);
  // One column is valid JSON with a number where the ID should be a string, the other is not JSON
  // at all. Both kinds must be reported.
  Exec("UPDATE categorize_runs SET roots = '[{\"id\": 5}]', warnings = 'not json'");
  auto read = GetRunSpec(*store_, spec.id);
  ASSERT_TRUE(read) << read.error().message();
  // The outer result succeeds because the row was found; decoding trouble is reported apart from
  // it. The one error names both columns, so reading does not stop at the first bad one.
  ASSERT_FALSE(read->decoded);
  EXPECT_THAT(read->decoded.error().message(), ::testing::HasSubstr("roots"));
  EXPECT_THAT(read->decoded.error().message(), ::testing::HasSubstr("warnings"));
  EXPECT_THAT(read->spec.sources, ElementsAre("/photos")) << "as far as it was read";
  EXPECT_EQ(read->spec.model, "m");
  EXPECT_TRUE(GetRunSpec(*store_, NewUUID()).error().IsNotFound());
}

TEST_F(RunsTest, JsonFormsUseThePageKeys) {
  // The space has a value only so that its absence from the output can be seen.
  RunSpec spec{.id = "r",
               .space = "hidden",
               .model = "m",
               .revision = 3,
               .rule_count = 2,
               .workers = 4,
               .roots = {},
               .sources = {"/a"},
               .warnings = {},
               .started = 9};
  // The array lets four separate forms be written into one document and compared in one go.
  JsonWriter w;
  w.BeginArray();
  WriteRunSpec(w, spec);
  WriteRunCounts(w, {.pending = 1, .failed = 2});
  WriteRunIssue(w, {.name = "a.jpg", .photo_id = "", .state = "failed", .problem = "bad"});
  WriteRunCategory(w, {.id = "c", .name = "sea", .count = 3});
  w.EndArray();
  // An exact comparison, so the order of the keys counts as well. Counts that were not set are
  // written as 0, and empty warnings as [].
  EXPECT_EQ(*std::move(w).Finish(),
            "[{\"id\":\"r\",\"model\":\"m\",\"revision\":3,\"ruleCount\":2,\"workers\":4,"
            "\"sources\":[\"/a\"],\"warnings\":[],\"started\":9},"
            "{\"pending\":1,\"categorized\":0,\"unmatched\":0,\"manual\":0,\"failed\":2,"
            "\"skipped\":0},"
            "{\"name\":\"a.jpg\",\"photoId\":\"\",\"state\":\"failed\",\"problem\":\"bad\"},"
            "{\"id\":\"c\",\"name\":\"sea\",\"count\":3}]");
}

}  // namespace
}  // namespace vellora::catalog
