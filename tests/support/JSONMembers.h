#pragma once
// Reading answers in tests: the members of a JSON object in their order.

#include <rapidjson/document.h>

#include <string>
#include <utility>
#include <vector>

namespace kavreno::test {

using TMembers = std::vector<std::pair<std::string, std::string>>;

// The root object's members in order: a string member as its text, any other
// value as compact JSON text ("404", "null", "[1,2]"). Records a test failure
// and returns {} when the text is not a JSON object.
TMembers JSONMembers(const std::string& text);

// The same for an object value already parsed (the caller checked IsObject).
TMembers MembersOf(const rapidjson::Value& object);

}  // namespace kavreno::test
