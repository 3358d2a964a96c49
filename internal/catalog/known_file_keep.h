#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::catalog {

class KnownFileSet;  // source_links.h

// The counters that together move with every write to what a known set
// holds (schema step 10): photo_order_version, triage_version and
// known_files_version. They only ever grow.
using KnownFilesVersion = std::array<int64_t, 3>;

// The known files of the sources scanned last, kept so that the next scan
// of a source need not read them again while nothing they hold changed. A
// set is handed out only while the catalog's KnownFilesVersion counters are what they
// were when the set was read: their triggers count every write, by any
// connection, to the rows and columns a set is made of. The sets used last
// are kept, at most kKeptRows rows of them. One Store holds one; any thread
// may use it.
class KnownFileKeep {
 public:
  static constexpr size_t kKeptRows = 250000;

  // The set kept for the folder and source at `version`, or null. Sets of
  // any other version are dropped: the counters never come back.
  std::shared_ptr<const KnownFileSet> Find(std::string_view folder, std::string_view root_id,
                                           const KnownFilesVersion& version);
  // Keeps a set read at `version`, in place of the source's earlier one.
  void Keep(std::string_view folder, std::string_view root_id, const KnownFilesVersion& version,
            std::shared_ptr<const KnownFileSet> set);
  // Forgets every kept set.
  void Drop();

 private:
  struct Kept {
    std::string folder, root_id;
    KnownFilesVersion version = {};
    std::shared_ptr<const KnownFileSet> set;
  };
  std::mutex mu_;
  std::vector<Kept> kept_;  // the one used last at the back
};

}  // namespace vellora::catalog
