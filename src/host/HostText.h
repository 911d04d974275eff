#pragma once
// The integer reading of the settings file and the port edit; trimming
// (TrimText) comes from json/Text.h. Pure functions; thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "base/Text.h"

namespace kavreno {

// Reads a decimal integer: optional blanks around, an optional sign, digits,
// within the 32-bit signed range. nullopt for any other text (empty, letters,
// a fraction, out of range).
std::optional<int> TextToInt(std::string_view text);

}  // namespace kavreno
