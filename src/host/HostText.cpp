#include "host/HostText.h"

#include <limits>

#include "base/Text.h"

namespace kavreno {

std::optional<int> TextToInt(std::string_view text) {
  const std::optional<int64_t> value = ParseInteger(TrimText(text));
  if (!value || *value < std::numeric_limits<int>::min() ||
      *value > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(*value);
}

}  // namespace kavreno
