/*
 * Drives the service through a fixture that owns a scratch folder, fake dialogs and an event
 * recorder, and keeps the runner busy with a job that blocks until it is cancelled. The fixture's
 * service starts out closed: tests that need the catalog call Open first, the others look at
 * refusals or dialogs. The resume test builds a whole library instead and writes job records
 * straight into its catalog, to see which ones are handed on and which are refused.
 */
#include "desktop/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "desktop/library.h"
#include "desktop/test_environment.h"
#include "internal/base/test_dir.h"
#include "internal/base/uuid.h"

namespace vellora::desktop {
namespace {

using namespace std::chrono_literals;

std::string Message(const Status& s) { return s ? "ok" : s.error().message(); }

class ServiceTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only this helper, so the calling test would go on with a service that
  // is not open.
  void Open() {
    auto store = catalog::Open(data / "data");
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE(service.Open(data / "data", std::move(*store), ""));
  }
  // Also runs after tests that never opened the service, so Close has to succeed without a
  // catalog.
  void TearDown() override { EXPECT_TRUE(service.Close()); }
  // Starts a job that runs until it is cancelled; `started` is set once it runs.
  catalog::Job StartBlockingJob(std::string_view kind) {
    auto job = service.StartJob(kind, JsonValue(nullptr),
                                [this](const Context& ctx, catalog::Store&, catalog::Job&,
                                       const library::Progress&) -> Status {
                                  // Set from inside the work, so the helper returns only once the
                                  // job is really running. A promise can be set once, which limits
                                  // a test to one blocking job.
                                  started.set_value();
                                  while (!ctx.Done()) (void)ctx.SleepFor(1h);
                                  // Returning the context's error is what ends the job as
                                  // "cancelled" rather than completed.
                                  return ctx.Err();
                                });
    EXPECT_TRUE(job) << job.error().message();
    started.get_future().wait();
    return *job;
  }

  TestDir data;
  // Both fakes are declared before the service, which holds plain pointers to them, so they are
  // destroyed after it.
  FakeDialogs dialogs;
  RecordedEvents events;
  Service service{Environment{.dialogs = &dialogs, .events = &events}};
  std::promise<void> started;
};

TEST_F(ServiceTest, EveryExecutionClassRefusesBeforeStartUp) {
  auto inline_call = service.Catalog(Context());
  ASSERT_FALSE(inline_call);
  EXPECT_EQ(inline_call.error().message(), kLibraryNotOpen);
  EXPECT_EQ(Message(service.IdleChange(Context(), [](catalog::Store&) { return Ok(); })),
            kLibraryNotOpen);
  // The null work does no harm here: the refusal comes before anything would call it.
  auto job = service.StartJob("import", JsonValue(nullptr), nullptr);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().message(), kLibraryNotOpen);
}

TEST_F(ServiceTest, InlineCallsStopAtACancelledCall) {
  Open();
  CancelScope call;
  call.Cancel();
  auto db = service.Catalog(call.context());
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().IsCancelled());
  // Cancellation belongs to the one call; a fresh context gets the catalog again.
  EXPECT_TRUE(service.Catalog(Context()));
}

TEST_F(ServiceTest, IdleChangesWaitForNoJobAndJobsRefuseEachOther) {
  Open();
  int changes = 0;
  auto change = [&](catalog::Store&) {
    ++changes;
    return Ok();
  };
  EXPECT_EQ(Message(service.IdleChange(Context(), change)), "ok");
  catalog::Job job = StartBlockingJob("import");
  EXPECT_EQ(Message(service.IdleChange(Context(), change)),
            "finish or cancel the current job first");
  auto second = service.StartJob("relink", JsonValue(nullptr), nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "another library job is running");
  EXPECT_TRUE(service.JobRunning());
  // The job ends only on cancellation, so waiting for it before this request would block.
  EXPECT_TRUE(service.CancelJob(job.id));
  EXPECT_EQ(service.WaitJob(job.id)->state, "cancelled");
  EXPECT_FALSE(service.JobRunning());
  EXPECT_EQ(Message(service.IdleChange(Context(), change)), "ok");
  // Of three attempts two ran; the one refused during the job never reached the function.
  EXPECT_EQ(changes, 2);
}

TEST_F(ServiceTest, DialogPicksGiveAnEmptyAnswerWhenCancelled) {
  // Used up in order: nullopt is a cancelled dialog and gives Pick an empty list, the empty list
  // gives PickFolder "", and the third comes through as two paths.
  dialogs.answers = {std::nullopt, std::vector<std::string>{},
                     std::vector<std::string>{"/a", "/b"}};
  EXPECT_THAT(service.Pick(Context(), Service::PhotoDialog("Choose photos", true)).value(),
              ::testing::IsEmpty());
  EXPECT_EQ(service.PickFolder(Context(), "Choose a photo folder").value(), "");
  EXPECT_THAT(service.Pick(Context(), Service::PhotoDialog("Choose photos", true)).value(),
              ::testing::ElementsAre("/a", "/b"));
  ASSERT_EQ(dialogs.shown.size(), 3u);
  EXPECT_EQ(dialogs.shown[1].kind, shell::Dialog::Kind::kFolder);
  EXPECT_TRUE(dialogs.shown[1].create_folders);
  EXPECT_EQ(dialogs.shown[2].filters.at(0).name, "Images");

  Service without{Environment{}};
  auto refused = without.Pick(Context(), Service::PhotoDialog("Choose photos", false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dialogs need a desktop display");
}

// Resume looks the job's kind up in the table the groups fill; kinds that
// are not in it start again from their screen.
TEST_F(ServiceTest, ResumeFollowsTheTableOfResumableKinds) {
  ::setenv("VELLORA_DATA_DIR", (data / "data").c_str(), 1);
  // The fixture's own service stays closed in this test, so only the library opens the data
  // folder.
  Library library({.dialogs = &dialogs, .events = &events});
  ASSERT_TRUE(library.ServiceStartup(Context()));
  catalog::Store& db = *library.db();
  auto stored = [&](std::string kind, std::string_view state) {
    catalog::Job job{
        .id = NewUUID(), .kind = std::move(kind), .target = "null", .state = "running"};
    // Stored as running, then moved to the wanted state without the runner, so no work starts for
    // it.
    EXPECT_TRUE(catalog::StartJob(db, job));
    job.state = state;
    EXPECT_TRUE(catalog::UpdateJob(db, job));
    return job.id;
  };
  struct Case {
    std::string kind;
    std::string_view state;
    std::string error;
  };
  // Relink and export have no entry in the table. A completed import is refused although its kind
  // has one. The partial import does reach its resumer, which shows in the error: the stored
  // target "null" is not the list it parses.
  const Case cases[] = {
      {"relink", catalog::kJobFailed, "start this operation again from its screen"},
      {"export", catalog::kJobCancelled, "start this operation again from its screen"},
      {"import", catalog::kJobCompleted, "job is not resumable"},
      {"import", catalog::kJobPartial, "expected a list"},
  };
  for (const auto& c : cases) {
    auto resumed = library.sources().Resume(Context(), stored(c.kind, c.state));
    ASSERT_FALSE(resumed) << c.kind;
    EXPECT_EQ(resumed.error().message(), c.error) << c.kind;
  }
  auto unknown = library.sources().Resume(Context(), NewUUID());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().IsNotFound());
  EXPECT_TRUE(library.ServiceShutdown());
}

}  // namespace
}  // namespace vellora::desktop
