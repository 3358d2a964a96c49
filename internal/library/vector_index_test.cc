#include "internal/library/vector_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "internal/base/uuid.h"
#include "internal/catalog/embeddings.h"
#include "internal/catalog/test_store.h"
#include "internal/library/duplicates.h"
#include "internal/library/scenes.h"
#include "internal/vision/rank.h"

namespace vellora::library {
namespace {

constexpr char kSpace[] = "clip:test";
constexpr size_t kDimension = 12;

class VectorIndexTest : public catalog::CatalogTest {
 protected:
  // A photo with a random stored vector (not of unit length).
  std::string AddPhoto() {
    std::string id = NewUUID();
    Exec(
        "INSERT INTO photos (id, path, path_key, name, size, modified, digest, status, problem, "
        "metadata, processed) VALUES ('" +
        id + "', '/p/" + id + "', '/p/" + id + "', '" + id +
        ".jpg', 1, 1, 'd', 'ready', '', '{}', 1)");
    EXPECT_TRUE(catalog::PutEmbedding(*store_, id, kSpace, vision::EncodeEmbedding(Random())));
    return id;
  }
  vision::Vector Random() {
    std::normal_distribution<float> value(0, 1);
    vision::Vector v(kDimension);
    for (float& x : v) x = value(rng_);
    return v;
  }
  // Every row's distance to q as the index gives it, by photo ID.
  std::map<std::string, double> Ranked(std::span<const float> q) {
    std::map<std::string, double> out;
    Status read = index_.Read(Context(), *store_, kSpace, kDimension,
                              [&](const VectorIndex::View& view) -> Status {
                                std::vector<double> distances(view.size());
                                view.Distances(q, distances);
                                for (size_t row = 0; row < view.size(); ++row) {
                                  EXPECT_EQ(view.Find(view.id(row)), row);
                                  out.emplace(view.id(row), distances[row]);
                                }
                                return Ok();
                              });
    EXPECT_TRUE(read) << read.error().message();
    return out;
  }
  // The same from the catalog's rows, one vision::Distance at a time.
  std::map<std::string, double> Expected(std::span<const float> q) {
    std::map<std::string, double> out;
    const std::vector<std::string> ids = catalog::EmbeddedPhotos(*store_, kSpace).value();
    for (const auto& id : ids) {
      auto stored = catalog::GetEmbedding(*store_, id, kSpace).value();
      auto unit = vision::Unit(vision::DecodeEmbedding(stored, kDimension).value()).value();
      out.emplace(id, vision::Distance(q, unit));
    }
    return out;
  }

  std::mt19937 rng_{11};
  VectorIndex index_;
};

TEST_F(VectorIndexTest, DistancesAreExactlyThoseOfOneAtATime) {
  // 37 rows: full blocks of eight and a partial one.
  for (int i = 0; i < 37; ++i) AddPhoto();
  auto q = vision::Unit(Random()).value();
  EXPECT_EQ(Ranked(q), Expected(q));
  EXPECT_EQ(index_.rebuilds(), 1);
  // A query of another length is at no finite distance.
  const auto other = Ranked(vision::Vector(kDimension + 1, 0.5f));
  for (const auto& [id, distance] : other) EXPECT_TRUE(std::isinf(distance)) << id;
}

TEST_F(VectorIndexTest, ItsOwnWritesKeepItInStepAndAnyOtherWriteRebuildsIt) {
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) ids.push_back(AddPhoto());
  auto q = vision::Unit(Random()).value();
  ASSERT_EQ(Ranked(q), Expected(q));

  // Through the index: a changed vector and a new photo, no rebuild.
  ASSERT_TRUE(index_.Put(Context(), *store_, ids[3], kSpace, vision::EncodeEmbedding(Random())));
  const std::string added = NewUUID();
  Exec(
      "INSERT INTO photos (id, path, path_key, name, size, modified, digest, status, problem, "
      "metadata, processed) VALUES ('" +
      added + "', '/a', '/a', 'a.jpg', 1, 1, 'd', 'ready', '', '{}', 1)");
  ASSERT_TRUE(index_.Put(Context(), *store_, added, kSpace, vision::EncodeEmbedding(Random())));
  EXPECT_EQ(Ranked(q), Expected(q));
  EXPECT_EQ(index_.rebuilds(), 1);

  // Past the index: a write, a removal and a vector moved to another
  // space are each seen at the next read.
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"write",
       [&] {
         ASSERT_TRUE(
             catalog::PutEmbedding(*store_, ids[0], kSpace, vision::EncodeEmbedding(Random())));
       }},
      {"photo removed", [&] { Exec("DELETE FROM photos WHERE id = '" + ids[1] + "'"); }},
      {"other space",
       [&] {
         ASSERT_TRUE(index_.Put(Context(), *store_, ids[2], "siglip2:test",
                                vision::EncodeEmbedding(Random())));
       }},
  };
  int64_t rebuilds = index_.rebuilds();
  for (const auto& c : cases) {
    c.change();
    EXPECT_EQ(Ranked(q), Expected(q)) << c.what;
    EXPECT_EQ(index_.rebuilds(), ++rebuilds) << c.what;
  }
  EXPECT_EQ(Ranked(q).count(ids[2]), 0u);
}

// The IDs a reader keeps beyond its Read stay those of its rows while the
// index takes in new photos (hundreds, so that its own copy grows) and
// after it is rebuilt.
TEST_F(VectorIndexTest, KeptIDsStayThoseOfTheirRowsThroughWritesAndRebuilds) {
  for (int i = 0; i < 20; ++i) AddPhoto();
  auto keep = [&] {
    RowIds ids;
    EXPECT_TRUE(index_.Read(Context(), *store_, kSpace, kDimension,
                            [&](const VectorIndex::View& view) -> Status {
                              ids = view.Ids();
                              return Ok();
                            }));
    return ids;
  };
  auto names = [](const RowIds& ids) {
    std::vector<std::string> out;
    for (size_t row = 0; row < ids.rows; ++row) out.emplace_back(ids.id(row));
    return out;
  };
  const RowIds first = keep();
  const std::vector<std::string> before = names(first);
  ASSERT_EQ(before.size(), 20u);
  for (int i = 0; i < 300; ++i) {
    const std::string added = NewUUID();
    Exec(
        "INSERT INTO photos (id, path, path_key, name, size, modified, digest, status, problem, "
        "metadata, processed) VALUES ('" +
        added + "', '/a/" + added + "', '/a/" + added +
        "', 'a.jpg', 1, 1, 'd', 'ready', '', "
        "'{}', 1)");
    ASSERT_TRUE(index_.Put(Context(), *store_, added, kSpace, vision::EncodeEmbedding(Random())));
  }
  const RowIds second = keep();
  EXPECT_EQ(second.rows, 320u);
  EXPECT_EQ(index_.rebuilds(), 1);
  EXPECT_EQ(names(first), before);
  const std::vector<std::string> grown = names(second);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), grown.begin()));
  // A write past the index: rebuilt at the next read, the kept IDs stay.
  Exec("DELETE FROM photos WHERE id = '" + before[0] + "'");
  EXPECT_EQ(keep().rows, 319u);
  EXPECT_EQ(index_.rebuilds(), 2);
  EXPECT_EQ(names(first), before);
  EXPECT_EQ(names(second), grown);
}

// Another writer's transaction (a run's group of items) stores embeddings
// and tells the index: taken in without a rebuild when its stores are all
// that moved the counter since the index matched it; otherwise the next
// read rebuilds, and every read ranks as the catalog's rows do.
TEST_F(VectorIndexTest, AGroupOfStoresIsTakenInOnlyWhenNothingElseChanged) {
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) ids.push_back(AddPhoto());
  auto q = vision::Unit(Random()).value();
  ASSERT_EQ(Ranked(q), Expected(q));
  // Stores a new vector for each photo, and runs `also`, in one transaction.
  auto group = [&](const std::vector<std::string>& photos, const std::string& also) {
    std::vector<std::string> bytes;
    for (size_t i = 0; i < photos.size(); ++i) bytes.push_back(vision::EncodeEmbedding(Random()));
    auto tx = store_->Begin().value();
    catalog::EmbeddingStep step;
    step.before = tx.QueryRow("SELECT embeddings FROM review_version").value().Int(0);
    for (size_t i = 0; i < photos.size(); ++i) {
      EXPECT_TRUE(
          tx.Run("INSERT INTO embeddings (photo_id, space, data) VALUES (?, ?, ?) ON CONFLICT "
                 "(photo_id) DO UPDATE SET space = excluded.space, data = excluded.data",
                 {photos[i], kSpace, catalog::AsBlob(bytes[i])}));
    }
    if (!also.empty()) {
      EXPECT_TRUE(tx.Script(also));
    }
    step.after = tx.QueryRow("SELECT embeddings FROM review_version").value().Int(0);
    EXPECT_TRUE(tx.Commit());
    std::vector<std::pair<std::string_view, std::string_view>> stored;
    for (size_t i = 0; i < photos.size(); ++i) stored.emplace_back(photos[i], bytes[i]);
    index_.Record(*store_, kSpace, step, stored);
  };
  const std::string added = NewUUID();
  Exec(
      "INSERT INTO photos (id, path, path_key, name, size, modified, digest, status, problem, "
      "metadata, processed) VALUES ('" +
      added + "', '/a', '/a', 'a.jpg', 1, 1, 'd', 'ready', '', '{}', 1)");
  group({ids[0], added, ids[0]}, "");
  EXPECT_EQ(Ranked(q), Expected(q));
  EXPECT_EQ(index_.rebuilds(), 1) << "changed and added vectors are taken in";

  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"a removal in the group",
       [&] { group({ids[1]}, "DELETE FROM embeddings WHERE photo_id = '" + ids[2] + "'"); }},
      {"a write past the index before it",
       [&] {
         ASSERT_TRUE(
             catalog::PutEmbedding(*store_, ids[3], kSpace, vision::EncodeEmbedding(Random())));
         group({ids[4]}, "");
       }},
      {"the index behind before it",
       [&] {
         Exec("DELETE FROM photos WHERE id = '" + ids[5] + "'");
         group({ids[6]}, "");
       }},
  };
  int64_t rebuilds = index_.rebuilds();
  for (const auto& c : cases) {
    c.change();
    EXPECT_EQ(Ranked(q), Expected(q)) << c.what;
    EXPECT_EQ(index_.rebuilds(), ++rebuilds) << c.what;
  }
  // A store moved on to another space in the same transaction.
  group({ids[7]}, "UPDATE embeddings SET space = 'siglip2:test' WHERE photo_id = '" + ids[7] + "'");
  EXPECT_EQ(Ranked(q), Expected(q));
  EXPECT_EQ(index_.rebuilds(), ++rebuilds);
  EXPECT_EQ(Ranked(q).count(ids[7]), 0u);
}

TEST_F(VectorIndexTest, VectorsThatCannotBeRankedAreMarked) {
  const std::string good = AddPhoto(), short_one = AddPhoto(), zero = AddPhoto();
  ASSERT_TRUE(catalog::PutEmbedding(*store_, short_one, kSpace, "xyz"));
  ASSERT_TRUE(catalog::PutEmbedding(*store_, zero, kSpace,
                                    vision::EncodeEmbedding(vision::Vector(kDimension))));
  std::map<std::string, std::string> problems;
  ASSERT_TRUE(index_.Read(Context(), *store_, kSpace, kDimension, [&](const auto& view) {
    for (size_t row = 0; row < view.size(); ++row)
      problems.emplace(view.id(row), std::string(view.problem(row)));
    return Ok();
  }));
  EXPECT_EQ(problems, (std::map<std::string, std::string>{{good, ""},
                                                          {short_one, "invalid embedding size"},
                                                          {zero, "invalid embedding norm"}}));
}

// Duplicates and the cluster scene read their vectors from the index: the
// same photos in the same order as from the catalog, and the same groups,
// spans and positions to the last bit; a vector the index cannot rank
// comes as its stored bytes, so that the readers refuse it as before.
TEST_F(VectorIndexTest, EmbeddingsFromTheIndexAreThoseOfTheCatalog) {
  std::normal_distribution<float> noise(0, 0.001f);
  for (int i = 0; i < 30; ++i) {
    const std::string id = AddPhoto();
    if (i % 3 != 0) continue;
    // A near copy of it, so that there are groups.
    auto v = vision::DecodeEmbedding(catalog::GetEmbedding(*store_, id, kSpace).value(), kDimension)
                 .value();
    for (float& x : v) x += noise(rng_);
    ASSERT_TRUE(catalog::PutEmbedding(*store_, AddPhoto(), kSpace, vision::EncodeEmbedding(v)));
  }
  auto stored = catalog::Embeddings(*store_, kSpace, {}).value();
  auto indexed = IndexedEmbeddings(Context(), *store_, index_, kSpace, kDimension, {}).value();
  ASSERT_EQ(indexed.size(), stored.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(indexed[i].id, stored[i].id);
    EXPECT_EQ(indexed[i].name, stored[i].name);
    EXPECT_EQ(indexed[i].digest, stored[i].digest);
    EXPECT_EQ(indexed[i].data, "");
    const auto unit = vision::Unit(vision::DecodeEmbedding(stored[i].data, kDimension).value());
    ASSERT_EQ(indexed[i].unit.size(), kDimension);
    EXPECT_EQ(std::memcmp(indexed[i].unit.data(), unit->data(), kDimension * sizeof(float)), 0)
        << i;
  }

  auto groups = [](const std::vector<catalog::Embedding>& embeddings) {
    std::vector<std::string> out;
    const auto found = Duplicates(Context(), embeddings, kDimension, 0.18).value();
    for (const auto& g : found) {
      char span[32];
      std::snprintf(span, sizeof span, " %a", g.span);
      out.push_back(g.key + span);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_FALSE(groups(stored).empty());
  EXPECT_EQ(groups(indexed), groups(stored));
  auto positions = [](const std::vector<catalog::Embedding>& embeddings) {
    std::vector<std::array<double, 3>> out;
    const Scene scene = Cluster(Context(), embeddings, int(kDimension)).value();
    for (const auto& point : scene.points) out.push_back(point.xyz);
    return out;
  };
  EXPECT_EQ(positions(indexed), positions(stored));

  const std::string zero = AddPhoto();
  ASSERT_TRUE(catalog::PutEmbedding(*store_, zero, kSpace,
                                    vision::EncodeEmbedding(vision::Vector(kDimension))));
  stored = catalog::Embeddings(*store_, kSpace, {}).value();
  indexed = IndexedEmbeddings(Context(), *store_, index_, kSpace, kDimension, {}).value();
  ASSERT_EQ(indexed.size(), stored.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    if (stored[i].id != zero) continue;
    EXPECT_TRUE(indexed[i].unit.empty());
    EXPECT_EQ(indexed[i].data, stored[i].data);
  }
  EXPECT_EQ(Duplicates(Context(), indexed, kDimension, 0.18).error().message(),
            "invalid embedding norm");
  EXPECT_EQ(Cluster(Context(), indexed, int(kDimension)).error().message(),
            "invalid embedding norm");
}

// A rebuild says how far it has read at every step, and nothing once it
// ends, whether built or cancelled part-way; a cancelled one leaves no
// index behind, and the next reader builds it whole.
TEST_F(VectorIndexTest, ARebuildSaysHowFarItHasRead) {
  for (int i = 0; i < 5; ++i) AddPhoto();
  std::vector<std::pair<int64_t, int64_t>> seen;
  CancelScope scope;
  bool cancel = true;
  index_.SetPace({.step_rows = 2, .between = [&](const Context& ctx) -> Status {
                    const VectorIndex::Filling now = index_.filling();
                    seen.emplace_back(now.read, now.total);
                    if (cancel) scope.Cancel();
                    return ctx.Err();
                  }});
  auto read = [&](const Context& ctx) {
    size_t rows = 0;
    Status s = index_.Read(ctx, *store_, kSpace, kDimension, [&](const VectorIndex::View& view) {
      rows = view.size();
      return Ok();
    });
    return s ? rows : 0;
  };
  EXPECT_EQ(read(scope.context()), 0u);
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{2, 5}}));
  EXPECT_EQ(index_.filling().read, 0);
  EXPECT_EQ(index_.filling().total, 0);
  EXPECT_EQ(index_.rebuilds(), 0);

  seen.clear();
  cancel = false;
  EXPECT_EQ(read(Context()), 5u);
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{2, 5}, {4, 5}}));
  EXPECT_EQ(index_.filling().read, 0);
  EXPECT_EQ(index_.filling().total, 0);
  EXPECT_EQ(index_.rebuilds(), 1);
}

// A write waits for a rebuild going on, and the write's context ends that
// wait: cancelling an import is not held up by a fill of the whole library.
TEST_F(VectorIndexTest, AWriteWaitingForARebuildEndsWithItsContext) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(AddPhoto());
  const std::string before = catalog::GetEmbedding(*store_, ids[1], kSpace).value();
  const std::string written = vision::EncodeEmbedding(Random());
  std::mutex mu;
  std::condition_variable changed;
  bool held = false, released = false;
  index_.SetPace({.step_rows = 1, .between = [&](const Context&) -> Status {
                    std::unique_lock lock(mu);
                    held = true;
                    changed.notify_all();
                    changed.wait(lock, [&] { return released; });
                    return Ok();
                  }});
  auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    changed.notify_all();
  };
  std::thread rebuild([&] {
    Status read =
        index_.Read(Context(), *store_, kSpace, kDimension, [](const VectorIndex::View& view) {
          EXPECT_EQ(view.size(), 4u);
          return Ok();
        });
    EXPECT_TRUE(read) << read.error().message();
  });
  {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return held; });
  }

  CancelScope scope;
  auto put = std::async(std::launch::async, [&] {
    return index_.Put(scope.context(), *store_, ids[1], kSpace, written);
  });
  scope.Cancel();
  // Ready at once when the wait ends with the context; the bound only keeps
  // a wait that does not from hanging the test.
  const bool answered = put.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the write waited for the rebuild after its context ended";
  release();
  rebuild.join();
  const Status cancelled = put.get();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().IsCancelled()) << cancelled.error().message();
  EXPECT_EQ(catalog::GetEmbedding(*store_, ids[1], kSpace).value(), before) << "nothing written";

  // Without a rebuild going on a write goes through and keeps the index in step.
  ASSERT_TRUE(index_.Put(Context(), *store_, ids[1], kSpace, written));
  EXPECT_EQ(Ranked(Random()).size(), 4u);
  EXPECT_EQ(index_.rebuilds(), 1);
}

}  // namespace
}  // namespace vellora::library
