#include "internal/catalog/migrate.h"

#include <string>

#include "internal/catalog/definitions.h"
#include "internal/catalog/store.h"

namespace vellora {
namespace embedded {
extern const std::string_view step_1_sql;
extern const std::string_view step_2_sql;
extern const std::string_view step_3_sql;
extern const std::string_view step_4_sql;
extern const std::string_view step_5_sql;
extern const std::string_view step_6_sql;
extern const std::string_view step_7_sql;
extern const std::string_view step_8_sql;
extern const std::string_view step_9_sql;
extern const std::string_view step_10_sql;
}  // namespace embedded

namespace catalog {
namespace {

Result<int> UserVersion(Store& store, const Context& ctx) {
  auto lease = store.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto row = lease->QueryRow("PRAGMA user_version");
  if (!row) return Fail(row.error());
  return int(row->Int(0));
}

Status RunStep(Store& store, const Context& ctx, int step) {
  auto tx = store.Begin(ctx);
  if (!tx) return Fail(tx.error());
  if (auto s = tx->Script(migrationScript(step)); !s) return s;
  if (step == 1) {
    if (auto s = seed(*tx); !s) return s;
    // Only a new catalog runs the first step: one made before RAW files
    // were read or velloractl searched has no such settings, and so keeps
    // doing without them.
    for (const char* key : {kIncludeRawSetting, kConsoleCommandsSetting}) {
      if (auto s = tx->Run("INSERT INTO settings (key, value) VALUES (?, 'enabled')", {key}); !s) {
        return Fail(s.error());
      }
    }
  }
  // PRAGMA takes no parameters; the step is a small integer of ours.
  if (auto s = tx->Script("PRAGMA user_version = " + std::to_string(step)); !s) return s;
  return tx->Commit();
}

}  // namespace

std::string_view migrationScript(int step) {
  switch (step) {
    case 1: return embedded::step_1_sql;
    case 2: return embedded::step_2_sql;
    case 3: return embedded::step_3_sql;
    case 4: return embedded::step_4_sql;
    case 5: return embedded::step_5_sql;
    case 6: return embedded::step_6_sql;
    case 7: return embedded::step_7_sql;
    case 8: return embedded::step_8_sql;
    case 9: return embedded::step_9_sql;
    case 10: return embedded::step_10_sql;
    default: return {};
  }
}

Status migrateTo(Store& store, const Context& ctx, const std::string& dir, int last) {
  // The version is read before the journal mode is set: switching to WAL
  // rewrites the header, and a catalog of a newer build must stay untouched.
  auto version = UserVersion(store, ctx);
  if (!version) return Fail(version.error());
  int v = *version;
  if (v > kSchemaVersion) return Fail("this library requires a newer Vellora build");
  {
    auto lease = store.Acquire(ctx);
    if (!lease) return Fail(lease.error());
    if (auto s = lease->Script("PRAGMA journal_mode=WAL"); !s) return s;
  }
  if (v > 0 && v < last) {
    std::string name =
        "before-schema-" + std::to_string(v + 1) + "-" + std::to_string(now()) + ".sqlite3";
    if (auto s = Backup(store, ctx, JoinPath(dir, name)); !s) return s;
  }
  for (int step = v + 1; step <= last; ++step) {
    if (auto s = RunStep(store, ctx, step); !s) return s;
  }
  return Ok();
}

Status migrate(Store& store, const Context& ctx, const std::string& dir) {
  return migrateTo(store, ctx, dir, kSchemaVersion);
}

}  // namespace catalog
}  // namespace vellora
