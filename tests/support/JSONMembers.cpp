#include "support/JSONMembers.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace kavreno::test {

TMembers JSONMembers(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  if (doc.HasParseError() || !doc.IsObject()) {
    ADD_FAILURE() << "not a JSON object: " << text;
    return {};
  }
  return MembersOf(doc);
}

TMembers MembersOf(const rapidjson::Value& object) {
  TMembers members;
  for (const auto& m : object.GetObject()) {
    std::string value;
    if (m.value.IsString()) {
      value.assign(m.value.GetString(), m.value.GetStringLength());
    } else {
      rapidjson::StringBuffer buffer;
      rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
      m.value.Accept(writer);
      value = buffer.GetString();
    }
    members.emplace_back(std::string(m.name.GetString(), m.name.GetStringLength()), value);
  }
  return members;
}

}  // namespace kavreno::test
