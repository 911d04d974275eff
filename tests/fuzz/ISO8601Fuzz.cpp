// The date-time readers: any text as a query value, a body member or an HTTP
// date. They convert or throw EConvertError; a converted date-time written
// out and read back is the same moment.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzCheck.h"
#include "base/DateTime.h"
#include "base/Errors.h"

using namespace kavreno;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const TDateTime local = ISO8601ToLocal(text);
    const TDateParts parts = DecodeDateTime(local);
    if (parts.year >= 1 && parts.year <= 9999)
      FUZZ_CHECK(ISO8601ToLocal(LocalToISO8601(local)) == local);
  } catch (const EConvertError&) {
  }
  try {
    (void)ISO8601ToLocalDate(text);
  } catch (const EConvertError&) {
  }
  try {
    (void)FieldAsDateTime(text);
  } catch (const EConvertError&) {
  }
  (void)ParseHttpDate(text);
  return 0;
}
