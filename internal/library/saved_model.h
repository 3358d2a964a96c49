#pragma once

// The model the desktop program made active, for the tools beside it that
// search by meaning outside its window (the console tool, the desktop's
// search provider). They open the saved pack as the program does, without
// writing to the catalog, and rank as Semantic Search ranks a text.

#include <memory>
#include <string>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/catalog/store.h"
#include "internal/library/vector_index.h"
#include "internal/vision/encoder.h"

namespace vellora::library {

// What opening a pack needs: the key its signature must verify with and the
// ONNX Runtime library to run it on.
struct SavedModelSettings {
  std::string public_key;
  std::string runtime_path;
};

// The pack saved as the active one ("model") in the models folder of the
// data folder, validated with the program's record of what it last checked
// ("model-verified", so unchanged members are not read again) and opened.
// Null when no pack is saved; the pack's failure to verify or load is the
// error. The catalog is only read.
Result<std::unique_ptr<vision::Encoder>> OpenSavedModel(const Context& ctx, catalog::Store& store,
                                                        const std::string& data_dir,
                                                        const SavedModelSettings& settings);

// The indexed photos nearest to the text, nearest first, within the
// encoder's default limit and cut at the first unusually large gap, as the
// first page of a text search counts them.
Result<std::vector<vision::Match>> FindByMeaning(const Context& ctx, catalog::Store& store,
                                                 VectorIndex& index, vision::Encoder& encoder,
                                                 std::string_view text);

}  // namespace vellora::library
