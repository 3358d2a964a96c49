#pragma once

#include <string_view>

namespace vellora {

// Prints "YYYY/MM/DD HH:MM:SS message" (local time) to standard error and
// ends the process with status 1. The only output the programs make on
// their own: fatal start-up errors.
[[noreturn]] void FatalExit(std::string_view message);

}  // namespace vellora
