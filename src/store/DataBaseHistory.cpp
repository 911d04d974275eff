// The history of changes as the API reads it, and its retention. The records
// themselves are written by the triggers of store/History.cpp.

#include <cstdio>

#include "store/DataBase.h"

namespace kavreno {

namespace {

// The stored form of changed_at, always with the time and milliseconds, so
// that texts compare as the moments do.
std::string MomentText(TDateTime local) {
  const TDateParts p = DecodeDateTime(local);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.year, p.month, p.day,
                p.hour, p.minute, p.second, p.millisecond);
  return text;
}

}  // namespace

int TDataBaseModule::HistoryGet(const THistoryFilter& filter, std::string& strJSON) {
  strJSON.clear();
  try {
    // Only the clauses the request uses, so that each query can use its
    // index (a record's id, a user, a span of time).
    std::string sql =
        "SELECT history_id, changed_at, resource, record_id, operation, \"before\", \"after\", "
        "client_address, account FROM history.\"History\" WHERE 1";
    if (!filter.resource.empty()) sql += " AND resource = :RESOURCE";
    if (filter.id) sql += " AND record_id = :ID";
    if (filter.userId) sql += " AND (user_before = :USER_ID OR user_after = :USER_ID)";
    if (filter.start) sql += " AND changed_at >= :START";
    if (filter.end) sql += " AND changed_at <= :END";
    if (filter.before) sql += " AND history_id < :BEFORE";
    sql += " ORDER BY history_id DESC LIMIT :LIMIT;";
    TStatement query(FConnection, sql);
    if (!filter.resource.empty()) query.BindText("RESOURCE", filter.resource);
    if (filter.id) query.Bind("ID", *filter.id);
    if (filter.userId) query.BindInt("USER_ID", *filter.userId);
    // The end is a whole millisecond: a record stored at it is included.
    if (filter.start) query.BindText("START", MomentText(*filter.start));
    if (filter.end) query.BindText("END", MomentText(*filter.end));
    if (filter.before) query.BindInt("BEFORE", *filter.before);
    query.BindInt("LIMIT", int64_t{filter.limit} + 1);

    TJSONWriterPack writer;
    writer.BeginObject();
    writer.Key("history");
    writer.BeginArray();
    int count = 0;
    bool more = false;
    while (query.Step()) {
      if (++count > filter.limit) {
        more = true;
        break;
      }
      writer.BeginObject();
      writer.Key("history_id");
      writer.Int(query.ColumnInt(0));
      writer.Key("changed_at");
      writer.DateTime(FieldAsDateTime(query.ColumnText(1)));
      writer.Key("resource");
      writer.String(query.ColumnText(2));
      writer.Key("id");
      query.WriteColumn(writer, 3);
      writer.Key("operation");
      writer.String(query.ColumnText(4));
      for (int col : {5, 6}) {
        writer.Key(col == 5 ? "before" : "after");
        if (query.ColumnIsNull(col))
          writer.Null();
        else
          writer.RawValue(query.ColumnText(col));
      }
      writer.Key("client_address");
      query.WriteColumn(writer, 7);
      writer.Key("account");
      query.WriteColumn(writer, 8);
      writer.EndObject();
    }
    writer.EndArray();
    writer.Key("more");
    writer.Bool(more);
    writer.EndObject();
    strJSON = writer.TakeJSONString();
    return 200;
  } catch (...) {
    strJSON.clear();
    return FailureStatus();
  }
}

std::string TDataBaseModule::HistoryState() {
  TStatement query(FConnection,
                   "SELECT IFNULL(MAX(history_id), 0), IFNULL(MIN(history_id), 0) FROM "
                   "history.\"History\";");
  TResetOnExit reset(query);
  query.Step();
  return std::to_string(query.ColumnInt(0)) + "-" + std::to_string(query.ColumnInt(1));
}

int64_t TDataBaseModule::HistoryPrune(TDateTime cutoff) {
  TStatement prune(FConnection, "DELETE FROM history.\"History\" WHERE changed_at < :CUTOFF;");
  prune.BindText("CUTOFF", MomentText(cutoff));
  return prune.Execute();
}

}  // namespace kavreno
