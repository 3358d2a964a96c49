#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/catalog/embeddings.h"
#include "internal/catalog/filter.h"
#include "internal/catalog/store.h"
#include "internal/library/ranking.h"

namespace vellora::library {

// VectorIndex keeps the unit vectors of every photo with an embedding of
// the active space in one block of memory, so that ranking the library
// reads memory instead of some gigabytes of catalog rows per query.
//
// The catalog stays the one source of truth. The index is filled from it at
// the first use after start (nothing of it is stored, so no crash can leave
// a copy behind) and records the catalog's embedding counter it matches;
// every reader compares that with the catalog's and rebuilds the index when
// they differ, whoever wrote. Writes through Put keep it in step without a
// rebuild. Any thread may call it: readers share the index, a rebuild or a
// write waits for them.
class VectorIndex {
 public:
  // The index as one reader sees it; valid during the Read call only.
  class View {
   public:
    size_t size() const { return problems_.size(); }
    size_t dimension() const { return dimension_; }
    std::string_view id(size_t row) const;
    // Why the row's stored vector cannot be ranked ("invalid embedding
    // size" or "invalid embedding norm"), or "" when it can.
    std::string_view problem(size_t row) const;
    // The first row with a problem, if any.
    std::optional<size_t> FirstProblem() const;
    // The row of the photo, if it has a vector here.
    std::optional<size_t> Find(std::string_view id) const;
    // Which build of the index this is. Rows keep their numbers until the
    // next build; a reader that keeps something per row starts afresh when
    // this differs from the build it kept it for.
    int64_t build() const { return build_; }
    // The rows Put wrote since this build, in the order written (a row as
    // often as it was written, added rows too). A reader that has seen the
    // first k of them needs to look again only at the others.
    std::span<const uint32_t> changes() const { return changes_; }
    // The rows' IDs as they are now, to be kept beyond the Read call.
    RowIds Ids() const;
    // How long an out of Distances may be at most: longer than size() by
    // less than eight rows, which spares it a buffer of its own.
    size_t padded() const { return (size() + 7) / 8 * 8; }
    // The row's unit vector into out (of the index's dimension).
    void Vector(size_t row, std::span<float> out) const;
    // out[row] = vision::Distance(q, the row's unit vector), bit for bit,
    // for every row (+inf for a row with a problem or a query of another
    // length, and for the padding); out is as long as the index or padded().
    // Several threads share the work when there is much of it.
    void Distances(std::span<const float> q, std::span<double> out) const;

   private:
    friend class VectorIndex;
    size_t dimension_ = 0;
    const std::vector<float>* blocks_ = nullptr;
    std::span<const uint32_t> ends_;
    std::string_view ids_;
    const std::shared_ptr<std::string>* id_bytes_ = nullptr;
    const std::shared_ptr<std::vector<uint32_t>>* id_ends_ = nullptr;
    std::span<const uint8_t> problems_;
    std::span<const uint32_t> slots_;
    int64_t build_ = 0;
    std::span<const uint32_t> changes_;
  };

  // Calls read with the index in step with the catalog's embeddings of the
  // space (rebuilt first when it is not) and returns what read returns.
  Status Read(const Context& ctx, catalog::Store& store, std::string_view space, size_t dimension,
              const std::function<Status(const View&)>& read);

  // Stores the photo's embedding as catalog::PutEmbedding does, and the
  // index's copy of it when the index was in step before the write. Waits
  // for a rebuild going on, unless ctx ends first.
  Status Put(const Context& ctx, catalog::Store& store, std::string_view photo_id,
             std::string_view space, std::string_view data);

  // Takes into the index the embeddings another writer stored in one
  // transaction of the space, given the catalog's counter on both sides of
  // it: when the index matched the counter before and the transaction's
  // stores are all the counter moved by, the index matches it after;
  // otherwise it stays behind and the next reader rebuilds.
  void Record(const catalog::Store& store, std::string_view space,
              const catalog::EmbeddingStep& step,
              std::span<const std::pair<std::string_view, std::string_view>> stored);

  // How many rebuilds from the catalog there have been.
  int64_t rebuilds() const;

  // How far the rebuild going on has read: rows of the space read and
  // their count (both 0 when none is going on), as of its last step or
  // thousand rows. Read without waiting for the rebuild, so a reader
  // waiting for it can say how far it is.
  struct Filling {
    int64_t read = 0;
    int64_t total = 0;
  };
  Filling filling() const { return {filled_.load(), filling_.load()}; }

  // How a rebuild reads the catalog: rows per step (each step one read
  // transaction), and what runs between two steps, outside any
  // transaction, with the rebuild's context; its failure ends the rebuild.
  // Tests hold a rebuild there to watch it part-way.
  struct Pace {
    int64_t step_rows = catalog::SpaceSteps().rows;
    std::function<Status(const Context&)> between = nullptr;
  };
  // For the rebuilds from now on; waits for one going on.
  void SetPace(Pace pace);

 private:
  // The index's state for one space; guarded by mu_.
  bool current(const catalog::Store& store, std::string_view space, size_t dimension,
               int64_t version) const;
  Status rebuild(const Context& ctx, catalog::Store& store, std::string_view space,
                 size_t dimension);
  // Sets the row's vector from its stored bytes (and its problem).
  void set(size_t row, std::string_view bytes);
  size_t append(std::string_view id);
  // Enters the row into slots_, growing it when it fills.
  void enter(uint32_t row);
  View view() const;

  mutable std::shared_mutex mu_;
  std::atomic<int64_t> filled_ = 0, filling_ = 0;
  Pace pace_;
  // Whether a rebuild holds mu_, with what a writer waiting for its end
  // waits on, so that the writer's context can end the wait.
  std::mutex rebuilding_mu_;
  std::condition_variable rebuilt_;
  bool rebuilding_ = false;
  const catalog::Store* store_ = nullptr;
  std::string space_;
  size_t dimension_ = 0;
  int64_t version_ = -1;  // the catalog counter matched; -1: not in step
  int64_t rebuilds_ = 0;
  // Per 8 rows: dimension × 8 values, row r's value i at
  // [(r / 8) × dimension × 8 + i × 8 + r % 8], so that eight rows' products
  // are taken side by side.
  std::vector<float> blocks_;
  // The rows' photo IDs one after another, and where each ends in them;
  // shared with rankings, so copied before a change while one holds them.
  std::shared_ptr<std::string> ids_ = std::make_shared<std::string>();
  std::shared_ptr<std::vector<uint32_t>> ends_ = std::make_shared<std::vector<uint32_t>>();
  std::vector<uint8_t> problems_;  // per row: 0 usable, else a problem
  // Open addressing by the hash of the photo ID, probed linearly: row + 1,
  // or 0 where free; a power of two long and never more than half full.
  std::vector<uint32_t> slots_;
  std::vector<uint32_t> changes_;  // the rows Put wrote since the build
};

// The photos catalog::Embeddings gives for the filter, in its order, each
// with its unit vector from the index instead of its stored bytes: bit for
// bit the unit vector a reader of the bytes computes. A photo the index has
// no usable vector of (a bad one, or one written since the index's
// snapshot) keeps its stored bytes, so that readers treat it as before.
Result<std::vector<catalog::Embedding>> IndexedEmbeddings(const Context& ctx, catalog::Store& store,
                                                          VectorIndex& index,
                                                          std::string_view space, size_t dimension,
                                                          const catalog::Filter& filter);

}  // namespace vellora::library
