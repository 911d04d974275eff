#pragma once
// Small text rules shared by the host's files: trimming as the activity log
// and the day files do it, and the integer reading of the settings file and
// the port edit. Pure functions; thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace kavreno {

// Removes leading and trailing white space and control characters (every byte
// up to and including the blank). Bytes of multi-byte UTF-8 characters stay.
std::string_view TrimText(std::string_view text);

// Reads a decimal integer: optional blanks around, an optional sign, digits,
// within the 32-bit signed range. nullopt for any other text (empty, letters,
// a fraction, out of range).
std::optional<int> TextToInt(std::string_view text);

}  // namespace kavreno
