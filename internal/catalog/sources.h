#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/catalog/sqlite.h"
#include "internal/catalog/store.h"

// The sources the user added (folders and single files): recognising a
// picked path, registering, listing, forgetting and relinking them.
// Functions on Store& take the connection themselves and may be called from
// any thread; those on Executor& run inside the caller's transaction.
namespace vellora::catalog {

// A source: a folder or a single file the user added.
struct Root {
  std::string id = {};
  std::string path = {};  // absolute, links resolved
  bool individual = false;
  bool available = false;  // worked out when listed, never stored
};

// A link of a photo to a source, for relinking.
struct RelinkEntry {
  std::string id = {};  // photo ID
  std::string relative = {};
  std::string digest = {};
  int64_t size = 0;
};

// The page's form: Root {id, path, individual, available}.
void WriteRoot(JsonWriter& w, const Root& root);

// The key a path is stored and looked up under. Paths compare exactly on
// Linux: the key is the path itself.
std::string PathKey(std::string_view path);

// Describes a path the user picked: absolute, links resolved; a folder, or
// a regular file of a supported type, camera RAW files among them when
// `include_raw` ("select a folder or a supported image"). A fresh ID;
// nothing is stored.
Result<Root> RecognizePath(const std::string& path, bool include_raw = false);
// Registers the source; a path already known keeps that source's ID (and
// takes the new spelling). Returns the source with the ID in force.
Result<Root> AddRoot(Store& store, const Root& root);
Result<Root> addRoot(Executor& db, const Root& root);
// All sources by path, with availability from the file system.
Result<std::vector<Root>> Roots(Store& store, const Context& ctx);
// Removes the source and every photo no longer linked to any source.
Status ForgetRoot(Store& store, std::string_view id);
Result<std::vector<RelinkEntry>> RelinkEntries(Store& store, std::string_view root_id);
// Moves the source to root.path and each photo of moves (ID → new path);
// the photos lose their links to other sources. All or nothing.
Status Relink(Store& store, const Root& root, const std::map<std::string, std::string>& moves);

}  // namespace vellora::catalog
