#include <sqlite3.h>

#include <optional>

#include "store/DataBase.h"

namespace kavreno {

namespace {

// White space as the front ends send it around names: every control
// character and the blank.
std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

const TParamTypes ConfigPutTypes = {{"ITEM", TParamType::Text}, {"VALUE", TParamType::Text}};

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

// Resets the statement when the read ends, however it ends: a kept statement
// must hold no read lock and no rows between requests.
struct TResetOnExit {
  TStatement& query;
  ~TResetOnExit() { query.Reset(); }
};

}  // namespace

int TDataBaseModule::ConfigGet(std::string_view items, std::string& StrJSON) {
  StrJSON.clear();
  if (items.empty()) return 400;

  std::vector<std::string_view> names;
  for (size_t start = 0;;) {
    const size_t comma = items.find(',', start);
    names.push_back(
        Trim(items.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }

  try {
    std::optional<TStatement> ownQuery;
    TStatement* kept = nullptr;
    if (names.size() <= kConfigSelectsKept) {
      auto found = ConfigSelects.find(names.size());
      if (found == ConfigSelects.end())
        found = ConfigSelects.try_emplace(names.size(), FConnection, ConfigSelectSQL(names.size()))
                    .first;
      kept = &found->second;
    } else {
      ownQuery.emplace(FConnection, ConfigSelectSQL(names.size()));
    }
    TStatement& query = kept ? *kept : *ownQuery;
    TResetOnExit resetOnExit{query};
    for (size_t i = 0; i < names.size(); ++i)
      query.Bind(static_cast<int>(i) + 1, TValue::Text(std::string(names[i])));

    TJSONWriterPack writer;
    writer.BeginObject();
    writer.Key("config");
    writer.BeginArray();
    sqlite3_stmt* s = query.Handle();
    size_t rows = 0;
    while (query.Step()) {
      ++rows;
      writer.BeginObject();
      for (int c = 0; c < 2; ++c) {
        writer.Key(c == 0 ? "item" : "value");
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
        writer.String(
            std::string_view(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(s, c))));
      }
      writer.EndObject();
    }
    // One row per name, or the request named something unknown, empty or twice.
    if (rows != names.size()) return 400;
    writer.EndArray();
    writer.EndObject();
    StrJSON = writer.TakeJSONString();
    return 200;
  } catch (...) {
    StrJSON.clear();
    return FailureStatus();
  }
}

int TDataBaseModule::ConfigPut(std::string_view StrJSON) {
  return BatchUpdate(ConfigUpdate, StrJSON, "config", ConfigPutTypes);
}

TDateTime TDataBaseModule::ConfigLastModified() {
  return ReadLastModified("Config");
}

}  // namespace kavreno
