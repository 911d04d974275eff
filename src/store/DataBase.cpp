#include "store/DataBase.h"

#include <charconv>
#include <optional>

#include "base/Text.h"
#include "store/WriteQueue.h"

namespace kavreno {

namespace {

// The transaction of one write. Its own is begun IMMEDIATE: the write lock is
// taken, waiting out the busy timeout, before anything is read. A reorder
// reads before it writes, and a read lock that has to grow into a write lock
// while another connection writes fails as busy at once, without waiting.
// Inside a caller's transaction it adds nothing: the caller commits or rolls
// back the whole.
class TWriteTransaction {
 public:
  explicit TWriteTransaction(TConnection& connection) {
    if (!connection.InTransaction()) FTransaction.emplace(connection, true);
  }
  void Commit() {
    if (FTransaction) FTransaction->Commit();
  }

 private:
  std::optional<TTransaction> FTransaction;
};

// A place among the process's big writes for the life of one write, taken
// when big is true and the connection has a write queue, and only once per
// write however many steps ask (held marks the module's place). Refused at
// once when the big writes already hold their share.
class TBigWritePlace {
 public:
  TBigWritePlace(TConnection& connection, bool& held, bool big) : FHeld(held) {
    TWriteQueue* queue = connection.Options().writeQueue.get();
    if (!queue || !big || held) return;
    if (queue->TryTakeBigPlace()) {
      FQueue = queue;
      held = true;
    } else {
      FRefused = true;
    }
  }
  ~TBigWritePlace() {
    if (!FQueue) return;
    FQueue->ReleaseBigPlace();
    FHeld = false;
  }
  TBigWritePlace(const TBigWritePlace&) = delete;
  TBigWritePlace& operator=(const TBigWritePlace&) = delete;
  bool Refused() const { return FRefused; }

 private:
  bool& FHeld;
  TWriteQueue* FQueue = nullptr;
  bool FRefused = false;
};

// Big by the body, before it is parsed, or by its rows once they are read.
bool BigBody(TConnection& connection, std::string_view body) {
  const TWriteQueue* queue = connection.Options().writeQueue.get();
  return queue && body.size() > queue->Limits().bigWriteBytes;
}
bool BigRows(TConnection& connection, size_t rows) {
  const TWriteQueue* queue = connection.Options().writeQueue.get();
  return queue && rows > queue->Limits().bigWriteRows;
}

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

TParamType TypeOf(const TParamTypes& types, std::string_view paramName) {
  for (const auto& [name, type] : types)
    if (SameTextASCII(name, paramName)) return type;
  return TParamType::Any;
}

}  // namespace

TDataBaseModule::TDataBaseModule(TStoreOptions options)
    : FConnection(WithBoardFile(std::move(options))),
      LastModifiedSelect(FConnection,
                         R"(SELECT modified FROM LastModified WHERE "table" = :TABLE_NAME;)") {}

TDataBaseModule::~TDataBaseModule() = default;

// ---- parameter values -------------------------------------------------------

std::optional<TValue> TDataBaseModule::ParamValue(const TJSONMemberValue& member, TParamType type) {
  if (member.kind != TJSONMemberValue::Kind::Scalar) return std::nullopt;
  const TJSONScalar& v = member.scalar;
  using K = TJSONScalar::Kind;
  switch (v.kind) {
    case K::Null:
      return TValue::Null();
    case K::Other:
      return std::nullopt;
    case K::String:
      // A text for a number parameter is converted here, so that a column's
      // affinity never decides: only a whole decimal integer (or number) text
      // converts, anything else is a conversion failure.
      if (type == TParamType::Integer) return TValue::Int(IntegerText(v.text));
      if (type == TParamType::Real) return TValue::Real(RealText(v.text));
      return TValue::Text(v.text);
    case K::Bool:
      if (type == TParamType::Text) return TValue::Text(v.boolean ? "1" : "0");
      if (type == TParamType::Real) return TValue::Real(v.boolean ? 1.0 : 0.0);
      return TValue::Int(v.boolean ? 1 : 0);
    case K::Int:
      if (type == TParamType::Text) return TValue::Text(NumberText(v));
      if (type == TParamType::Real) return TValue::Real(static_cast<double>(v.integer));
      return TValue::Int(v.integer);
    case K::Real:
      if (type == TParamType::Text) return TValue::Text(NumberText(v));
      if (type == TParamType::Integer) {
        if (static_cast<double>(v.integer) != v.real)
          throw EConvertError("'" + v.text + "' is not a valid integer value");
        return TValue::Int(v.integer);
      }
      return TValue::Real(v.real);
  }
  return std::nullopt;
}

// ---- failures ---------------------------------------------------------------

int TDataBaseModule::FailureStatus() {
  try {
    throw;
  } catch (const EJSONParseError&) {
    throw;
  } catch (const EDatabaseError& e) {
    return e.IsBusyOrLost() ? 503 : 409;
  } catch (...) {
    return 500;
  }
}

// ---- reads ------------------------------------------------------------------

int TDataBaseModule::QueryToJSON(TStatement& query, std::string_view arrayKey, std::string& out) {
  out.clear();
  TResetOnExit reset(query);
  try {
    TJSONWriterPack writer;
    writer.BeginObject();
    writer.Key(arrayKey);
    writer.BeginArray();
    // Names are taken after the first step: a schema change re-prepares the
    // statement there, and a "*" select list may then have other columns.
    std::vector<std::string> names;
    bool first = true;
    while (query.Step()) {
      if (first) {
        const int count = query.ColumnCount();
        names.reserve(static_cast<size_t>(count));
        for (int c = 0; c < count; ++c) names.emplace_back(query.ColumnName(c));
        first = false;
      }
      writer.BeginObject();
      for (int c = 0; c < static_cast<int>(names.size()); ++c) {
        writer.Key(names[static_cast<size_t>(c)]);
        query.WriteColumn(writer, c);
      }
      writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    out = writer.TakeJSONString();
    return 200;
  } catch (...) {
    out.clear();
    return FailureStatus();
  }
}

TDateTime TDataBaseModule::ReadLastModified(std::string_view tableName) {
  LastModifiedSelect.Bind("TABLE_NAME", TValue::Text(std::string(tableName)));
  std::string text;
  if (LastModifiedSelect.Step()) text = LastModifiedSelect.ColumnText(0);
  LastModifiedSelect.Reset();
  // No row, or a NULL stamp, leaves the text empty, which does not convert.
  return LocalToUTC(FieldAsDateTime(text));
}

// ---- writes -----------------------------------------------------------------

int TDataBaseModule::ReadParamRows(TStatement& query, std::string_view body,
                                   std::string_view arrayKey, const TParamTypes& types,
                                   std::vector<std::vector<TValue>>& rows) {
  rows.clear();
  const int count = query.ParamCount();
  std::vector<std::string> names;
  std::vector<TParamType> paramTypes;
  for (int i = 1; i <= count; ++i) {
    names.push_back(query.ParamName(i));
    paramTypes.push_back(TypeOf(types, names.back()));
  }

  bool usable = true;
  TJSONReaderPack reader(body);
  auto result = reader.ReadArrayMember(arrayKey, [&](TJSONRow& element) {
    std::vector<TValue> values(static_cast<size_t>(count));
    for (const TJSONMember& member : element) {
      for (size_t i = 0; i < names.size(); ++i) {
        if (!SameTextASCII(names[i], member.key)) continue;
        std::optional<TValue> value = ParamValue(member.value, paramTypes[i]);
        if (!value) {
          usable = false;
          return false;
        }
        values[i] = std::move(*value);
        break;
      }
    }
    rows.push_back(std::move(values));
    return true;
  });
  if (result != TJSONReaderPack::TArrayRead::Ok || !usable || rows.empty()) {
    rows.clear();
    return 400;
  }
  return 0;
}

int TDataBaseModule::BatchInsert(TStatement& query, std::string_view body,
                                 std::string_view arrayKey, const TParamTypes& types) {
  return BatchWrite(query, body, arrayKey, types, TBatchKind::Insert);
}

int TDataBaseModule::BatchUpdate(TStatement& query, std::string_view body,
                                 std::string_view arrayKey, const TParamTypes& types) {
  return BatchWrite(query, body, arrayKey, types, TBatchKind::Update);
}

int TDataBaseModule::BatchWrite(TStatement& query, std::string_view body, std::string_view arrayKey,
                                const TParamTypes& types, TBatchKind kind) {
  TBigWritePlace place(FConnection, FBigWritePlaceHeld, BigBody(FConnection, body));
  if (place.Refused()) return 503;
  std::vector<std::vector<TValue>> rows;
  try {
    if (int status = ReadParamRows(query, body, arrayKey, types, rows)) return status;
  } catch (...) {
    return FailureStatus();
  }
  return ExecuteParamRows(query, rows, kind);
}

int TDataBaseModule::ExecuteParamRows(TStatement& query,
                                      const std::vector<std::vector<TValue>>& rows,
                                      TBatchKind kind) {
  TBigWritePlace place(FConnection, FBigWritePlaceHeld, BigRows(FConnection, rows.size()));
  if (place.Refused()) return 503;
  try {
    TWriteTransaction transaction(FConnection);
    const int64_t changed = query.ExecuteBatch(rows);
    transaction.Commit();
    if (kind == TBatchKind::Insert) return 201;
    return changed == 0 ? 404 : 204;
  } catch (...) {
    return FailureStatus();
  }
}

int TDataBaseModule::ReorderRows(std::string_view tableName, std::string_view keyColumn,
                                 std::string_view arrayKey, std::string_view body) {
  TBigWritePlace place(FConnection, FBigWritePlaceHeld, BigBody(FConnection, body));
  if (place.Refused()) return 503;
  std::vector<int64_t> ids;
  try {
    TJSONReaderPack reader(body);
    if (!reader.ReadIntegerArray(arrayKey, ids)) return 400;
  } catch (const EJSONParseError&) {
    return 400;
  } catch (...) {
    return 500;
  }
  if (ids.size() < 2) return 400;

  TBigWritePlace rowsPlace(FConnection, FBigWritePlaceHeld, BigRows(FConnection, ids.size()));
  if (rowsPlace.Refused()) return 503;
  try {
    TWriteTransaction transaction(FConnection);
    // Only integers from the body enter the SQL text.
    std::string list;
    for (int64_t id : ids) {
      if (!list.empty()) list += ',';
      list += std::to_string(id);
    }
    const std::string table(tableName), key(keyColumn);
    TStatement select(FConnection, "SELECT view_no FROM " + table + " WHERE " + key + " IN (" +
                                       list + ") ORDER BY view_no");
    std::vector<int64_t> viewNos;
    while (select.Step()) viewNos.push_back(select.ColumnIsNull(0) ? 0 : select.ColumnInt(0));
    select.Reset();
    if (viewNos.size() != ids.size())
      throw std::runtime_error("Different number of requests and responses");

    TStatement update(FConnection,
                      "UPDATE " + table + " SET view_no = :VIEW_NO WHERE " + key + " = :KEY_ID");
    const auto viewNoIndex = static_cast<size_t>(update.ParamIndex("VIEW_NO") - 1);
    const auto keyIndex = static_cast<size_t>(update.ParamIndex("KEY_ID") - 1);
    std::vector<std::vector<TValue>> rows(ids.size(), std::vector<TValue>(2));
    for (size_t i = 0; i < ids.size(); ++i) {
      rows[i][viewNoIndex] = TValue::Int(viewNos[i]);
      rows[i][keyIndex] = TValue::Int(ids[i]);
    }
    const int64_t changed = update.ExecuteBatch(rows);
    transaction.Commit();
    return changed == 0 ? 404 : 204;
  } catch (...) {
    return FailureStatus();
  }
}

int TDataBaseModule::EraseRow(std::string_view tableName, std::string_view keyColumn, int64_t id) {
  try {
    const std::string key(keyColumn);
    TStatement erase(FConnection,
                     "DELETE FROM " + std::string(tableName) + " WHERE " + key + " = :" + key);
    erase.Bind(1, TValue::Int(id));
    return erase.Execute() == 0 ? 404 : 204;
  } catch (...) {
    return FailureStatus();
  }
}

}  // namespace kavreno
