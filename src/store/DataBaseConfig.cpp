#include <algorithm>
#include <optional>

#include "base/Errors.h"
#include "base/Text.h"
#include "store/DataBase.h"

namespace kavreno {

namespace {

const TParamTypes ConfigPutTypes = {{"ITEM", TMemberType::Text}, {"VALUE", TMemberType::Text}};

// Lists up to this many names keep their prepared select; longer ones (rare:
// the pages ask for a handful) prepare theirs per call, so the kept
// statements stay few.
constexpr size_t kConfigSelectsKept = 32;

std::string ConfigSelectSQL(size_t count) {
  std::string sql = "SELECT item, value FROM Config WHERE item IN (";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) sql += ',';
    sql += " :ITEM" + std::to_string(i);
  }
  sql += ")";
  return sql;
}

// Some element of the body's "config" array has the item "DB Version" (any
// letter case): the value the schema check reads at start, which a request
// must never change. A body that does not read is left to the batch routine.
bool NamesSchemaVersion(std::string_view body) {
  bool found = false;
  TJSONReaderPack reader(body);
  try {
    (void)reader.ReadArrayMember("config", [&found](TJSONRow& row) {
      for (const TJSONMember& member : row)
        if (SameTextASCII(member.key, "item") &&
            member.value.kind == TJSONMemberValue::Kind::Scalar &&
            SameTextASCII(member.value.scalar.text, "DB Version"))
          found = true;
      return !found;
    });
  } catch (const EJSONParseError&) {
    return false;
  }
  return found;
}

}  // namespace

int TDataBaseModule::ConfigGet(std::string_view items, std::string& strJSON) {
  strJSON.clear();
  if (items.empty()) return 400;
  // Counted before anything is built: the cost of a refused list stays one
  // pass over its text.
  if (static_cast<size_t>(std::count(items.begin(), items.end(), ',')) >= kConfigNamesMax)
    return 400;

  std::vector<std::string_view> names;
  for (size_t start = 0;;) {
    const size_t comma = items.find(',', start);
    names.push_back(
        TrimText(items.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }

  try {
    std::optional<TStatement> ownQuery;
    TStatement* kept = nullptr;
    if (names.size() <= kConfigSelectsKept) {
      auto found = FConfigSelects.find(names.size());
      if (found == FConfigSelects.end())
        found = FConfigSelects.try_emplace(names.size(), FConnection, ConfigSelectSQL(names.size()))
                    .first;
      kept = &found->second;
    } else {
      ownQuery.emplace(FConnection, ConfigSelectSQL(names.size()));
    }
    TStatement& query = kept ? *kept : *ownQuery;
    for (size_t i = 0; i < names.size(); ++i)
      query.Bind(static_cast<int>(i) + 1, TValue::Text(std::string(names[i])));

    // Both as text, a NULL value as "".
    static const TColumnForm kColumns[] = {{"item", WriteColumnText}, {"value", WriteColumnText}};
    size_t rows = 0;
    const int status =
        QueryToJSON(query, "config", strJSON, {.columns = kColumns, .rowCount = &rows});
    // One row per name, or the request named something unknown, empty or twice.
    if (status == 200 && rows != names.size()) {
      strJSON.clear();
      return 400;
    }
    return status;
  } catch (...) {
    strJSON.clear();
    return FailureStatus();
  }
}

int TDataBaseModule::ConfigPut(std::string_view strJSON) {
  if (NamesSchemaVersion(strJSON)) {
    FProblemDetail = "\"DB Version\" is the schema's version and cannot be changed.";
    return 403;
  }
  return BatchUpdate(FConfigUpdate, strJSON, "config", ConfigPutTypes);
}

TDateTime TDataBaseModule::ConfigLastModified() {
  return ReadLastModified("Config");
}

}  // namespace kavreno
