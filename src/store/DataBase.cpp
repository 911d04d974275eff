#include "store/DataBase.h"

#include <algorithm>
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

}  // namespace

TDataBaseModule::TDataBaseModule(TStoreOptions options)
    : FConnection(WithBoardFile(std::move(options))),
      FLastModifiedSelect(FConnection,
                          R"(SELECT modified FROM LastModified WHERE "table" = :TABLE_NAME;)") {}

TDataBaseModule::~TDataBaseModule() = default;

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

void WriteColumnText(TJSONWriterPack& writer, TStatement& query, int col) {
  writer.String(query.ColumnTextView(col));
}

int TDataBaseModule::QueryToJSON(TStatement& query, std::string_view arrayKey, std::string& out,
                                 const TListingForm& form) {
  out.clear();
  TResetOnExit reset(query);
  try {
    TJSONWriterPack writer(form.reserve);
    writer.BeginObject();
    writer.Key(arrayKey);
    writer.BeginArray();
    // Names are taken after the first step: a schema change re-prepares the
    // statement there, and a "*" select list may then have other columns.
    std::vector<std::string> names;
    std::vector<const TColumnWriter*> writers;  // per column; null: as stored
    size_t rows = 0;
    while (query.Step()) {
      if (rows++ == 0) {
        const int count = query.ColumnCount();
        for (int c = 0; c < count; ++c) {
          names.emplace_back(query.ColumnName(c));
          writers.push_back(nullptr);
          for (const TColumnForm& column : form.columns)
            if (column.column == names.back()) writers.back() = &column.write;
        }
      }
      writer.BeginObject();
      for (size_t c = 0; c < names.size(); ++c) {
        writer.Key(names[c]);
        if (writers[c])
          (*writers[c])(writer, query, static_cast<int>(c));
        else
          query.WriteColumn(writer, static_cast<int>(c));
      }
      writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    out = writer.TakeJSONString();
    if (form.rowCount) *form.rowCount = rows;
    return 200;
  } catch (...) {
    out.clear();
    return FailureStatus();
  }
}

const TDataBaseModule::TKeptRead* TDataBaseModule::RecallRead(std::string_view key) {
  // A handle opened again may be on another file whose counters happen to
  // match: what the old one read is forgotten.
  if (FKeptGeneration != FConnection.Generation()) FKeptReads.clear();
  const auto kept = std::find_if(FKeptReads.begin(), FKeptReads.end(),
                                 [&](const TKeptRead& read) { return read.key == key; });
  if (kept == FKeptReads.end()) return nullptr;
  // Counters only move on: a read whose files have changed is never given again.
  if (!FConnection.FileCountersUnchanged(kept->counters)) {
    FKeptReads.erase(kept);
    return nullptr;
  }
  return &*kept;
}

void TDataBaseModule::KeepRead(std::string key, TDateTime stamp, std::string etag,
                               std::optional<std::string> answer) {
  std::optional<TFileCounters> counters = FConnection.ReadFileCounters();
  if (!counters) return;
  if (FKeptGeneration != FConnection.Generation()) {
    FKeptReads.clear();
    FKeptGeneration = FConnection.Generation();
  }
  std::erase_if(FKeptReads, [&](const TKeptRead& kept) { return kept.key == key; });
  // The kept answers of one connection hold at most kKeptAnswerBytes, so
  // requests that vary their query cannot make every connection hold much.
  auto bytesOf = [](const TKeptRead& kept) {
    return kept.key.size() + kept.etag.size() + (kept.answer ? kept.answer->size() : 0);
  };
  size_t bytes = key.size() + etag.size();
  if (answer && bytes + answer->size() > kKeptAnswerBytes) answer.reset();
  if (answer) bytes += answer->size();
  for (const TKeptRead& kept : FKeptReads) bytes += bytesOf(kept);
  while (!FKeptReads.empty() && (FKeptReads.size() >= kKeptReads || bytes > kKeptAnswerBytes)) {
    bytes -= bytesOf(FKeptReads.front());
    FKeptReads.erase(FKeptReads.begin());
  }
  FKeptReads.push_back(
      TKeptRead{std::move(key), std::move(*counters), stamp, std::move(etag), std::move(answer)});
}

TDateTime TDataBaseModule::ReadLastModified(std::string_view tableName) {
  FLastModifiedSelect.Bind("TABLE_NAME", TValue::Text(std::string(tableName)));
  std::string text;
  if (FLastModifiedSelect.Step()) text = FLastModifiedSelect.ColumnText(0);
  FLastModifiedSelect.Reset();
  // No row, or a NULL stamp, leaves the text empty, which does not convert.
  return LocalToUTC(FieldAsDateTime(text));
}

// ---- writes -----------------------------------------------------------------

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
    std::vector<std::string> names;
    const std::vector<TBodyMember> members = MembersFromParams(query, types, names);
    std::vector<TBodyRow> read;
    if (int status = ReadBody(body, arrayKey, members, {}, read)) return status;
    rows = ParamRows(query, members, read);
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
