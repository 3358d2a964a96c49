#pragma once

#include <string>
#include <string_view>

#include "internal/base/cancel.h"
#include "internal/catalog/store.h"

namespace vellora::catalog {

// The SQL script of migration step 1..kSchemaVersion.
std::string_view migrationScript(int step);

// Brings the schema to the current version, snapshotting an existing
// catalog into dir first. Called by Open.
Status migrate(Store& store, const Context& ctx, const std::string& dir);

// As migrate, but stops after step `last`; tests use it to make old catalogs.
Status migrateTo(Store& store, const Context& ctx, const std::string& dir, int last);

}  // namespace vellora::catalog
