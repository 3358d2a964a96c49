#pragma once

#include <cstdint>
#include <functional>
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

// Streams the rows of Embeddings without holding them and without their
// order (sorting 3 KB rows would cost more than reading them): calls
// read(id, name, data) for each photo, with views valid during the call
// only. Stops at read's first failure and returns it.
Status ReadEmbeddings(
    Store& store, std::string_view space, const Filter& filter, const Context& ctx,
    const std::function<Status(std::string_view id, std::string_view name, Blob data)>& read);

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
