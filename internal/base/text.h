#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vellora {

// Unicode simple lower case of every code point; bytes that are not valid
// UTF-8 become U+FFFD.
std::string LowerCase(std::string_view text);

// Whether the code point is Unicode white space: the ASCII spaces, U+0085,
// U+00A0, the space separators, and the line and paragraph separators.
bool IsUnicodeSpace(int32_t c);

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view text);

// The text in double quotes with escapes for special characters: \" \\ \n
// \t \r and \a \b \f \v, \xNN for bytes that are not valid UTF-8, \uNNNN or
// \UNNNNNNNN for code points that are not printable; printable characters
// as they are.
std::string Quote(std::string_view text);

// The decimal digits of n in groups of three, separated by commas: "250,000".
std::string GroupedDigits(size_t n);

// Percent-decodes text into out (and "+" into a space when plus_is_space, as
// in a query string); false on a malformed escape.
bool PercentDecode(std::string_view text, bool plus_is_space, std::string& out);

}  // namespace vellora
