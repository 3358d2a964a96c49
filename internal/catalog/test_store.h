#pragma once

// A test fixture: a freshly opened catalog in a temporary folder.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/test_dir.h"
#include "internal/catalog/store.h"

namespace vellora::catalog {

// Drops what the step of the statistics' counts, the tag and the review
// candidates' versions adds,
// for tests that make a catalog of an earlier version.
inline constexpr std::string_view kDropCountsStep =
    "DROP TRIGGER counts_photo_add; DROP TRIGGER counts_photo_remove; DROP TRIGGER "
    "counts_photo_edit; DROP TRIGGER counts_tag_add; DROP TRIGGER counts_tag_remove; DROP TRIGGER "
    "counts_tag_edit; DROP TRIGGER tag_version_add; DROP TRIGGER tag_version_edit; DROP TRIGGER "
    "tag_version_remove; DROP TABLE photo_counts; DROP TABLE category_counts; DROP TABLE "
    "distance_counts; DROP TABLE tag_counts; DROP TABLE tag_version; DROP INDEX "
    "by_categorized_distance; DROP INDEX by_tag_name; DROP TRIGGER triage_photo_edit; DROP "
    "TRIGGER triage_link_add; DROP TRIGGER triage_link_edit; DROP TRIGGER triage_link_remove; "
    "DROP TRIGGER triage_failure_add; DROP TRIGGER triage_failure_edit; DROP TRIGGER "
    "triage_failure_remove; DROP TABLE triage_version;";

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Open(dir_.path());
    ASSERT_TRUE(opened) << opened.error().message();
    store_.emplace(std::move(*opened));
  }

  // Runs fixture SQL on the catalog.
  void Exec(const std::string& sql) {
    auto lease = store_->Acquire();
    ASSERT_TRUE(lease) << lease.error().message();
    auto done = lease->Script(sql);
    ASSERT_TRUE(done) << done.error().message();
  }

  TestDir dir_;
  std::optional<Store> store_;
};

}  // namespace vellora::catalog
