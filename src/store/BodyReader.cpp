#include "store/BodyReader.h"

#include <charconv>
#include <limits>
#include <optional>

#include "base/DateTime.h"
#include "base/Errors.h"
#include "base/Text.h"

namespace kavreno {

namespace {

// A JSON number as its decimal text: the shortest form that reads back as the
// same value, whatever the body wrote ("1.50" and "15e-1" both give "1.5").
std::string NumberText(const TJSONScalar& v) {
  if (v.kind == TJSONScalar::Kind::Int) return std::to_string(v.integer);
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v.real);
  return ec == std::errc() ? std::string(buffer, end) : v.text;
}

// A text that is a whole decimal integer (an optional sign, then digits, in
// the 64-bit range) as that integer; throws EConvertError otherwise.
int64_t IntegerText(const std::string& text) {
  const std::optional<int64_t> value = ParseInteger(text);
  if (!value) throw EConvertError("'" + text + "' is not a valid integer value");
  return *value;
}

// A text that is a decimal number as that number; throws EConvertError
// otherwise.
double RealText(const std::string& text) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') ++first;
  double value = 0;
  auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (first == last || ec != std::errc() || end != last)
    throw EConvertError("'" + text + "' is not a valid floating point value");
  return value;
}

bool IsInt32(const TJSONScalar& v) {
  return v.kind == TJSONScalar::Kind::Int && v.integer >= std::numeric_limits<int32_t>::min() &&
         v.integer <= std::numeric_limits<int32_t>::max();
}

// The conversions of a value bound as it is (Any) or to a fixed type: a text
// for a number parameter is converted here, so that a column's affinity never
// decides.
bool ParamValue(const TJSONScalar& v, TMemberType type, TValue& out) {
  using K = TJSONScalar::Kind;
  switch (v.kind) {
    case K::Null:
      out = TValue::Null();
      return true;
    case K::Other:
      return false;
    case K::String:
      if (type == TMemberType::Integer)
        out = TValue::Int(IntegerText(v.text));
      else if (type == TMemberType::Real)
        out = TValue::Real(RealText(v.text));
      else
        out = TValue::Text(v.text);
      return true;
    case K::Bool:
      if (type == TMemberType::Text)
        out = TValue::Text(v.boolean ? "1" : "0");
      else if (type == TMemberType::Real)
        out = TValue::Real(v.boolean ? 1.0 : 0.0);
      else
        out = TValue::Int(v.boolean ? 1 : 0);
      return true;
    case K::Int:
      if (type == TMemberType::Text)
        out = TValue::Text(NumberText(v));
      else if (type == TMemberType::Real)
        out = TValue::Real(static_cast<double>(v.integer));
      else
        out = TValue::Int(v.integer);
      return true;
    case K::Real:
      if (type == TMemberType::Text) {
        out = TValue::Text(NumberText(v));
      } else if (type == TMemberType::Integer) {
        if (static_cast<double>(v.integer) != v.real)
          throw EConvertError("'" + v.text + "' is not a valid integer value");
        out = TValue::Int(v.integer);
      } else {
        out = TValue::Real(v.real);
      }
      return true;
  }
  return false;
}

// Every required member of the table has a value in the row.
bool HasRequired(TBodyMembers members, const TBodyRow& row) {
  for (size_t m = 0; m < members.size(); ++m)
    if (members[m].required && row.values[m].kind == TValue::Kind::Null) return false;
  return true;
}

bool Matches(const TBodyMember& member, std::string_view key) {
  return member.match == TNameMatch::Exact ? member.name == key : SameTextASCII(member.name, key);
}

}  // namespace

bool MemberValue(const TJSONMemberValue& member, TMemberType type, TValue& out) {
  if (member.kind != TJSONMemberValue::Kind::Scalar) return false;
  const TJSONScalar& v = member.scalar;
  using K = TJSONScalar::Kind;
  switch (type) {
    case TMemberType::Any:
    case TMemberType::Text:
    case TMemberType::Integer:
    case TMemberType::Real:
      return ParamValue(v, type, out);
    case TMemberType::Int32:
    case TMemberType::Id:
      if (v.kind == K::Null && type == TMemberType::Int32) {
        out = TValue::Null();
        return true;
      }
      if (!IsInt32(v)) return false;
      out = TValue::Int(v.integer);
      return true;
    case TMemberType::Label:
      if (v.kind == K::Null) {
        out = TValue::Null();
        return true;
      }
      if (v.kind == K::Bool) {
        out = TValue::Text(v.boolean ? "true" : "false");
        return true;
      }
      [[fallthrough]];
    case TMemberType::Written:
      if (v.kind != K::String && v.kind != K::Int && v.kind != K::Real) return false;
      out = TValue::Text(v.text);
      return true;
    case TMemberType::DateTime:
    case TMemberType::Date:
      if (v.kind != K::String) return false;
      try {
        out = type == TMemberType::Date ? TValue::Text(DateToStoreText(ISO8601ToLocalDate(v.text)))
                                        : TValue::Int(ISO8601ToLocal(v.text).ms);
      } catch (const EConvertError&) {
        return false;
      }
      return true;
    case TMemberType::Int32List:
      return false;
  }
  return false;
}

int ReadBody(std::string_view body, std::string_view arrayKey, TBodyMembers members,
             TBodyShape shape, std::vector<TBodyRow>& rows) {
  rows.clear();
  bool usable = true;
  auto readElement = [&](TJSONRow& element) {
    if (!shape.oneChange || rows.empty()) rows.push_back({std::vector<TValue>(members.size()), {}});
    TBodyRow& row = rows.back();
    for (const TJSONMember& given : element) {
      for (size_t m = 0; m < members.size(); ++m) {
        if (!Matches(members[m], given.key)) continue;
        if (members[m].type == TMemberType::Int32List) {
          if (given.value.kind != TJSONMemberValue::Kind::Array) return usable = false;
          for (const TJSONScalar& item : given.value.items) {
            if (!IsInt32(item)) return usable = false;
            row.integers.push_back(item.integer);
          }
        } else if (!MemberValue(given.value, members[m].type, row.values[m])) {
          return usable = false;
        }
        break;
      }
    }
    // Each element names its required members itself, unless the elements
    // make one change: then they are looked for once all are read.
    return usable = shape.oneChange || HasRequired(members, row);
  };
  TJSONReaderPack reader(body);
  const auto result = reader.ReadArrayMember(arrayKey, readElement);
  if (result != TJSONReaderPack::TArrayRead::Ok || !usable ||
      (rows.empty() && !shape.emptyAllowed) ||
      (shape.oneChange && !rows.empty() && !HasRequired(members, rows.front()))) {
    rows.clear();
    return 400;
  }
  return 0;
}

std::vector<TBodyMember> MembersOfStatement(TStatement& query, TBodyMembers members) {
  std::vector<TBodyMember> used;
  for (const TBodyMember& member : members)
    if (!member.param.empty() && query.ParamIndex(member.param) > 0) used.push_back(member);
  return used;
}

std::vector<TBodyMember> MembersFromParams(TStatement& query, const TParamTypes& types,
                                           std::vector<std::string>& names) {
  const int count = query.ParamCount();
  names.clear();
  names.reserve(static_cast<size_t>(count));
  for (int i = 1; i <= count; ++i) names.push_back(query.ParamName(i));
  std::vector<TBodyMember> members;
  for (const std::string& name : names) {
    TMemberType type = TMemberType::Any;
    for (const auto& [param, paramType] : types)
      if (SameTextASCII(param, name)) type = paramType;
    members.push_back({name, name, type, TNameMatch::CaseBlind, false});
  }
  return members;
}

std::vector<std::vector<TValue>> ParamRows(TStatement& query, TBodyMembers members,
                                           std::vector<TBodyRow>& rows) {
  const auto count = static_cast<size_t>(query.ParamCount());
  std::vector<int> index(members.size());
  for (size_t m = 0; m < members.size(); ++m)
    index[m] = members[m].param.empty() ? 0 : query.ParamIndex(members[m].param);
  std::vector<std::vector<TValue>> params;
  params.reserve(rows.size());
  for (TBodyRow& row : rows) {
    std::vector<TValue> values(count);
    for (size_t m = 0; m < members.size(); ++m)
      if (index[m] > 0) values[static_cast<size_t>(index[m] - 1)] = std::move(row.values[m]);
    params.push_back(std::move(values));
  }
  return params;
}

}  // namespace kavreno
