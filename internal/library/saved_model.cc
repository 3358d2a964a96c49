/*
 * Opens the pack the catalog names as active and ranks indexed photos against a text with it.
 * OpenSavedModel takes the ID and the check record from the catalog and yields an encoder or null;
 * FindByMeaning takes an encoder by reference, so a caller tests for null first. The text becomes
 * a vector, the vector a ranking, and the ranking is cut to its first matches.
 */
#include "internal/library/saved_model.h"

#include <algorithm>

#include "internal/base/files.h"
#include "internal/catalog/filter.h"
#include "internal/library/indexing.h"

namespace vellora::library {
namespace {

// A pack's folder is named by its ID: 64 characters, each 0-9 or a-f.
bool ValidPackID(std::string_view id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

Result<std::unique_ptr<vision::Encoder>> OpenSavedModel(const Context& ctx, catalog::Store& store,
                                                        const std::string& data_dir,
                                                        const SavedModelSettings& settings) {
  auto saved = catalog::Get(store, ctx, "model");
  if (!saved) return Fail(saved.error());
  // A value that is no pack ID, such as an empty one, means no model rather than an error; it also
  // never becomes part of a path.
  if (!ValidPackID(*saved)) return std::unique_ptr<vision::Encoder>();
  // Failing to read the record is no error: it counts as empty.
  std::string verified = catalog::Get(store, ctx, "model-verified").value_or("");
  auto pack = vision::ValidateDirectory(ctx, JoinPath(JoinPath(data_dir, "models"), *saved),
                                        settings.public_key, verified);
  if (!pack) return Fail(pack.error());
  if (pack->id != *saved) return Fail("pack directory does not match its signed manifest");
  return vision::OpenEncoder(ctx, settings.runtime_path, *pack);
}

Result<std::vector<vision::Match>> FindByMeaning(const Context& ctx, catalog::Store& store,
                                                 VectorIndex& index, vision::Encoder& encoder,
                                                 std::string_view text) {
  auto vector = Query(ctx, encoder, text, nullptr);
  if (!vector) return Fail(vector.error());
  auto ranks = Rank(ctx, store, index, encoder, *vector, catalog::Filter{});
  if (!ranks) return Fail(ranks.error());
  size_t n = ranks->Cutoff(/*adaptive=*/true, encoder.descriptor().cutoff);
  std::vector<vision::Match> matches;
  matches.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    matches.push_back(
        {.id = std::string(ranks->id(i)), .name = {}, .distance = ranks->distance(i)});
  }
  return matches;
}

}  // namespace vellora::library
