#pragma once

// A test fixture: a freshly opened catalog in a temporary folder.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/base/test_dir.h"
#include "internal/catalog/store.h"

namespace vellora::catalog {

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
