#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vellora {

// Standard Base64 with padding.
std::string EncodeBase64(std::string_view bytes);
// Decodes standard Base64 with padding; anything else is "invalid base64".
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace vellora
