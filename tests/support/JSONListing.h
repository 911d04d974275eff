#pragma once
// Reading listings in tests: {"<key>":[{...}, ...]} as rows of members.

#include <string>
#include <string_view>
#include <vector>

#include "support/JSONMembers.h"

namespace kavreno::test {

// The rows of the array under key, each with its members in order, values
// as JSONMembers gives them (a string as its text, anything else as compact
// JSON: "1", "null"). Records a test failure and returns {} when the text is
// not an object holding that array of objects.
std::vector<TMembers> ListingRows(const std::string& text, std::string_view key);

// One member's value from every row, in row order ("<missing>" where a row
// has no such member).
std::vector<std::string> ListingColumn(const std::vector<TMembers>& rows, std::string_view name);

}  // namespace kavreno::test
