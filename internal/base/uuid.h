#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vellora {

// A random version-4 UUID in canonical lower-case text (36 characters), from
// the kernel's cryptographic random source. Safe from any thread.
std::string NewUUID();

// Fills the buffer from the kernel's cryptographic random source.
Status RandomBytes(void* buffer, size_t size);

// True when text is exactly the canonical lower-case form of a UUID.
bool IsCanonicalUUID(std::string_view text);

}  // namespace vellora
