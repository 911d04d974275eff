#include "support/JSONListing.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

namespace kavreno::test {

std::vector<TMembers> ListingRows(const std::string& text, std::string_view key) {
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  const std::string name(key);
  if (doc.HasParseError() || !doc.IsObject() || doc.MemberCount() != 1 ||
      !doc.HasMember(name.c_str()) || !doc[name.c_str()].IsArray()) {
    ADD_FAILURE() << "not a listing under \"" << name << "\": " << text;
    return {};
  }
  std::vector<TMembers> rows;
  for (const auto& element : doc[name.c_str()].GetArray()) {
    if (!element.IsObject()) {
      ADD_FAILURE() << "a row that is not an object: " << text;
      return {};
    }
    rows.push_back(MembersOf(element));
  }
  return rows;
}

std::vector<std::string> ListingColumn(const std::vector<TMembers>& rows, std::string_view name) {
  std::vector<std::string> values;
  for (const TMembers& row : rows) {
    std::string value = "<missing>";
    for (const auto& [key, text] : row)
      if (key == name) {
        value = text;
        break;
      }
    values.push_back(std::move(value));
  }
  return values;
}

}  // namespace kavreno::test
