// The body reader's walk: any bytes as a write body. It must end with one of
// its outcomes or EJSONParseError, hold no more than its bounds, and hand on
// only text that may be stored (valid UTF-8 without U+0000).

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "base/Errors.h"
#include "base/JSONPack.h"

using namespace kavreno;

namespace {

void CheckText(std::string_view text) {
  FUZZ_CHECK(kavreno::fuzz::IsStorableUTF8(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t rows = 0;
  try {
    TJSONReaderPack reader(text);
    (void)reader.ReadArrayMember("Items", [&rows](TJSONRow& row) {
      FUZZ_CHECK(++rows <= TJSONReaderPack::kMaxElements);
      FUZZ_CHECK(row.size() <= TJSONReaderPack::kMaxMembers);
      for (const TJSONMember& member : row) {
        CheckText(member.key);
        if (member.value.kind == TJSONMemberValue::Kind::Scalar &&
            member.value.scalar.kind == TJSONScalar::Kind::String)
          CheckText(member.value.scalar.text);
        FUZZ_CHECK(member.value.items.size() <= TJSONReaderPack::kMaxElements);
        for (const TJSONScalar& item : member.value.items)
          if (item.kind == TJSONScalar::Kind::String) CheckText(item.text);
      }
      return true;
    });
  } catch (const EJSONParseError&) {
  }
  TJSONReaderPack ids(text);
  std::vector<int64_t> list;
  if (ids.ReadIntegerArray("items", list)) FUZZ_CHECK(list.size() <= TJSONReaderPack::kMaxElements);
  (void)IsJSONText(text);
  return 0;
}
