#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/catalog/filter.h"
#include "internal/catalog/store.h"

namespace vellora::catalog {

// A stored image embedding (never sent to the page).
struct Embedding {
  std::string id;        // photo ID
  std::string name;      // file name
  std::string category;  // category ID or empty
  std::string data;      // the stored vector bytes
  std::string digest;
  // The stored vector scaled to unit length, when the reader had it at hand
  // (the vector index); then data is left empty.
  std::vector<float> unit = {};
};

// The photo's vector if its embedding is of that space; Error::NotFound
// otherwise.
Result<std::string> GetEmbedding(Store& store, std::string_view photo_id, std::string_view space);

// Stores the photo's embedding, replacing any earlier one of any space.
Status PutEmbedding(Store& store, std::string_view photo_id, std::string_view space,
                    std::string_view data);

// Every photo that passes the filter (its sort, offset and limit unused) and
// has an embedding of the space, by photo ID.
Result<std::vector<Embedding>> Embeddings(Store& store, std::string_view space,
                                          const Filter& filter);

// Embeddings without their vector bytes (data left empty), for a reader
// that has the vectors elsewhere.
Result<std::vector<Embedding>> EmbeddingFacts(Store& store, std::string_view space,
                                              const Filter& filter);

// Streams the rows of Embeddings without holding them and without their
// order (sorting 3 KB rows would cost more than reading them): calls
// read(id, name, data) for each photo, with views valid during the call
// only. Stops at read's first failure and returns it.
Status ReadEmbeddings(
    Store& store, std::string_view space, const Filter& filter, const Context& ctx,
    const std::function<Status(std::string_view id, std::string_view name, Blob data)>& read);

// The embedding counter of the catalog (it moves with every insert, change
// and removal of an embedding) before and after one write.
struct EmbeddingStep {
  int64_t before = 0;
  int64_t after = 0;
};

// PutEmbedding in one transaction with the counter read on both sides of
// the write: a copy of the embeddings known to match `before` matches
// `after` once it holds this write too.
Result<EmbeddingStep> PutEmbeddingStep(Store& store, std::string_view photo_id,
                                       std::string_view space, std::string_view data);

// How ReadSpace goes through a space: the rows of one step (512 rows of
// 768 values are 1.5 MB, some milliseconds of reading: what another caller
// of the catalog waits at most), and what runs before every step but the
// first, outside any transaction, given the rows read since the last
// reserve; its failure ends the reading.
struct SpaceSteps {
  int64_t rows = 512;
  std::function<Status(int64_t read)> between = nullptr;
};

// Every embedding of the space, in no particular order, as of one
// snapshot of the catalog: reserve(count) first, then read(id, data) per
// row (views valid during the call only). Read in steps that leave the
// connection to others between them; when the catalog's embeddings change
// meanwhile, reserve(count) comes again, meaning that reading starts over
// and what was read is to be dropped. Returns the embedding counter of the
// snapshot; stops at the first failure of read.
Result<int64_t> ReadSpace(Store& store, std::string_view space, const Context& ctx,
                          const std::function<void(int64_t count)>& reserve,
                          const std::function<Status(std::string_view id, Blob data)>& read,
                          const SpaceSteps& steps = {});

// The IDs of the photos that pass the filter (its sort, offset and limit
// unused) and have an embedding of the space, in no particular order; none
// (std::nullopt) when the filter passes every photo.
Result<std::optional<std::vector<std::string>>> EmbeddedPassing(Store& store,
                                                                std::string_view space,
                                                                const Filter& filter,
                                                                const Context& ctx);

// The names of the photos, in the order of the IDs ("" for a photo that is
// gone); at most 1,000 IDs.
Result<std::vector<std::string>> PhotoNames(Store& store, const std::vector<std::string>& ids);

// Embeddings of the space whose photo ID is greater than `after`, by photo
// ID, at most `limit` (ID and data only).
Result<std::vector<Embedding>> EmbeddingBatch(Store& store, std::string_view space,
                                              std::string_view after, int64_t limit);

// The IDs of the photos that have an embedding of the space, ascending.
Result<std::vector<std::string>> EmbeddedPhotos(Store& store, std::string_view space);

// Eligible photos ("ready", with a present source link) and how many of them
// have an embedding of the space.
struct Coverage {
  int64_t eligible = 0;
  int64_t indexed = 0;
};
Result<Coverage> IndexCoverage(Store& store, std::string_view space);

// Makes the pack's space the active one: automatic assignments made in
// other spaces are dropped (manual ones stay, and so do assignments made in
// no space: those a library archive restored) and the model setting is
// stored, in one transaction.
Status SwitchSpace(Store& store, std::string_view model, std::string_view space);

}  // namespace vellora::catalog
