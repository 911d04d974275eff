#pragma once
// The one reader of write bodies: {arrayKey:[{member: value, ...}, ...]}.
// What an element may carry is a table of members, each with its name in the
// body, the statement parameter it sets, how its value is converted, how its
// name is matched and whether it must be given. Every write of the data
// module reads its body here and hears "usable" one way: 0, else the status
// to answer (400).

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/JSONPack.h"
#include "store/SQLite.h"

namespace kavreno {

// How a member's JSON value becomes the value it stands for. A value that
// does not fit its type makes the body unusable, except where a number
// conversion fails (Integer, Real): that throws EConvertError (a failure,
// 500, not a bad body).
enum class TMemberType {
  Any,        // string to text, integer to integer, real to real, bool to 1/0, null to NULL
  Text,       // numbers (shortest form) and booleans (1/0) as their decimal text; null NULL
  Integer,    // a whole decimal text to its integer, else EConvertError; null NULL
  Real,       // a decimal number text to its number, else EConvertError; null NULL
  Int32,      // a JSON integer within 32 bits; null NULL; nothing else
  Id,         // a JSON integer within 32 bits; nothing else (not null)
  Label,      // a string, a number as written, true/false as their names; null NULL
  Written,    // a string, or a number as written; nothing else (not null)
  DateTime,   // an ISO 8601 text: the local date-time, as its TDateTime::ms; nothing else
  Date,       // an ISO 8601 text (a bare date: that local date): the date as stored
  Int32List,  // an array of JSON integers within 32 bits: TBodyRow::integers
};

enum class TNameMatch { Exact, CaseBlind };

struct TBodyMember {
  std::string_view name;   // in the body
  std::string_view param;  // the statement parameter it sets; "" none
  TMemberType type = TMemberType::Any;
  TNameMatch match = TNameMatch::CaseBlind;
  // A required member must be given, and not as null, by the element (by
  // some element when the elements make one change).
  bool required = false;
};
using TBodyMembers = std::span<const TBodyMember>;

// One element as read: a value per member of the table (NULL where the
// element does not give it) and the integers of its Int32List member (a
// table has at most one).
struct TBodyRow {
  std::vector<TValue> values;
  std::vector<int64_t> integers;
};

struct TBodyShape {
  // Each element is a row; or all of them make one change (one row: a member
  // given again overwrites, the list member's integers add up).
  bool oneChange = false;
  // An empty array is usable (and gives no row).
  bool emptyAllowed = false;
};

// Reads the body's arrayKey array (found without regard to case) element by
// element. 0 when usable, with rows filled; 400 when not (no such member, not
// an array, an element that is not an object, a value that does not fit its
// member's type, a required member missing, an empty array unless allowed,
// more than the reader's bounds), with rows empty. Members of other names are
// ignored; a name given twice takes the later value. Throws EJSONParseError
// when the body is malformed before the array member; EConvertError as
// TMemberType says.
[[nodiscard]] int ReadBody(std::string_view body, std::string_view arrayKey, TBodyMembers members,
                           TBodyShape shape, std::vector<TBodyRow>& rows);

// One member's JSON value as its member type converts it (not Int32List);
// false when it does not fit. Throws EConvertError as TMemberType says.
bool MemberValue(const TJSONMemberValue& member, TMemberType type, TValue& out);

// The members of the table whose parameter the statement has (the others
// are not read at all).
std::vector<TBodyMember> MembersOfStatement(TStatement& query, TBodyMembers members);

// The type of each parameter of a statement whose members are its
// parameters, by parameter name (matched without regard to case).
using TParamTypes = std::map<std::string, TMemberType, std::less<>>;

// One member per parameter of the statement, named as the parameter and
// matched without regard to case, typed by types (Any when not listed). The
// members' names point into names, which must outlive them.
std::vector<TBodyMember> MembersFromParams(TStatement& query, const TParamTypes& types,
                                           std::vector<std::string>& names);

// The statement's parameter rows for rows read with members: one value per
// parameter in parameter order, NULL where no member sets it.
std::vector<std::vector<TValue>> ParamRows(TStatement& query, TBodyMembers members,
                                           std::vector<TBodyRow>& rows);

}  // namespace kavreno
