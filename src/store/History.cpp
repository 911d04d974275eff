#include "store/History.h"

#include <sqlite3.h>

#include <memory>
#include <system_error>
#include <vector>

#include "store/Backup.h"
#include "store/SQLite.h"

namespace kavreno {

namespace {

[[noreturn]] void Fail(sqlite3* db, int rc, const std::string& what) {
  throw EDatabaseError(rc & 0xff, what + ": " + sqlite3_errmsg(db));
}

void Exec(sqlite3* db, const std::string& sql) {
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) Fail(db, rc, "history");
}

// The history file's schema; every statement may run on a file that has it.
const char* const kHistorySchema =
    R"(CREATE TABLE IF NOT EXISTS history."History" (
  "history_id" INTEGER PRIMARY KEY AUTOINCREMENT,
  "changed_at" TEXT NOT NULL,
  "resource" TEXT NOT NULL,
  "record_id",
  "operation" TEXT NOT NULL,
  "before" TEXT,
  "after" TEXT,
  "user_before" INTEGER,
  "user_after" INTEGER,
  "client_address" TEXT,
  "account" TEXT
);
CREATE INDEX IF NOT EXISTS history."History_record_idx" ON "History" ("resource", "record_id");
CREATE INDEX IF NOT EXISTS history."History_user_before_idx" ON "History" ("user_before");
CREATE INDEX IF NOT EXISTS history."History_user_after_idx" ON "History" ("user_after");
CREATE INDEX IF NOT EXISTS history."History_changed_at_idx" ON "History" ("changed_at");
CREATE TABLE IF NOT EXISTS history."AttendanceSince" (
  "user_id" INTEGER PRIMARY KEY,
  "since" TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS history."MainFile" (
  "table" TEXT PRIMARY KEY,
  "modified" TEXT
);)";

// MainFile follows the database's LastModified rows. The database's own
// triggers update LastModified inside every change, and a TEMP trigger fires
// for updates made by triggers too, whichever order they run in.
const char* const kMainPointTriggers =
    R"(CREATE TEMP TRIGGER IF NOT EXISTS "history_main_point_update" AFTER UPDATE ON main."LastModified" BEGIN
  INSERT INTO "MainFile"("table", "modified") VALUES (NEW."table", NEW."modified")
    ON CONFLICT("table") DO UPDATE SET "modified" = excluded."modified";
END;
CREATE TEMP TRIGGER IF NOT EXISTS "history_main_point_insert" AFTER INSERT ON main."LastModified" BEGIN
  INSERT INTO "MainFile"("table", "modified") VALUES (NEW."table", NEW."modified")
    ON CONFLICT("table") DO UPDATE SET "modified" = excluded."modified";
END;
CREATE TEMP TRIGGER IF NOT EXISTS "history_main_point_delete" AFTER DELETE ON main."LastModified" BEGIN
  DELETE FROM "MainFile" WHERE "table" = OLD."table";
END;)";

const char* const kBindSQL =
    R"(DELETE FROM history."MainFile";
INSERT INTO history."MainFile"("table", "modified") SELECT "table", "modified" FROM main."LastModified";)";

// The moment of the statement that runs the trigger: SQLite gives every
// call of 'now' within one step the same value, so the records of one
// statement, and the triggers the statement sets off, share it.
const char* const kNow = "strftime('%Y-%m-%d %H:%M:%f','now','localtime')";

std::string Quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

std::string Literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + '\'';
}

std::vector<std::string> ColumnsOf(sqlite3* db, std::string_view table) {
  std::vector<std::string> columns;
  sqlite3_stmt* st = nullptr;
  const std::string sql = "PRAGMA main.table_info(" + Quoted(table) + ");";
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  if (rc != SQLITE_OK) Fail(db, rc, "history");
  while ((rc = sqlite3_step(st)) == SQLITE_ROW)
    columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) Fail(db, rc, "history");
  return columns;
}

// The row as a JSON object, every column by its name; row is "OLD", "NEW"
// or a table alias.
std::string RowObject(const std::vector<std::string>& columns, std::string_view row) {
  std::string out = "json_object(";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ',';
    out += Literal(columns[i]) + ',' + std::string(row) + '.' + Quoted(columns[i]);
  }
  return out + ')';
}

bool HasTable(sqlite3* db, std::string_view table) {
  return !ColumnsOf(db, table).empty();
}

bool Has(const std::vector<std::string>& columns, std::string_view name) {
  for (const std::string& c : columns)
    if (sqlite3_stricmp(c.c_str(), std::string(name).c_str()) == 0) return true;
  return false;
}

std::vector<std::string> TriggerStatements(const THistoryTable& t,
                                           const std::vector<std::string>& columns) {
  const std::string table = Quoted(t.table);
  const std::string key = Quoted(t.key);
  const std::string resource = Literal(t.resource);
  const bool hasUser = Has(columns, "user_id");
  const bool hasBulk = Has(columns, "bulk_id");
  // The row as it stands when the trigger runs, not NEW: the store's own
  // triggers fill columns of a new or changed row (display order, stamps)
  // by further updates, and whichever runs first, the record ends with them.
  const std::string current = "(SELECT " + RowObject(columns, "R") + " FROM main." + table +
                              " AS R WHERE R.rowid = NEW.rowid)";
  auto record = [&](std::string_view operation, std::string_view id, std::string_view before,
                    std::string_view after, std::string_view userBefore,
                    std::string_view userAfter) {
    return "INSERT INTO \"History\"(changed_at, resource, record_id, operation, "
           "\"before\", \"after\", user_before, user_after, client_address, account) VALUES(" +
           std::string(kNow) + ", " + resource + ", " + std::string(id) + ", '" +
           std::string(operation) + "', " + std::string(before) + ", " + std::string(after) + ", " +
           std::string(userBefore) + ", " + std::string(userAfter) +
           ", history_client(), history_account());";
  };
  // The records' table is named without its schema: SQLite allows no
  // qualified name as the target of a trigger's INSERT or UPDATE, and a TEMP
  // trigger finds it in the attached file (the database has no "History").
  // A change of the row's own data. The modification stamp and the display
  // order are the store's housekeeping: a change of them alone is no record
  // of its own, and neither is filling in a booking's bulk number (written
  // -1 first, then the bulk's first id, within the booking's transaction).
  std::string changed;
  for (const std::string& c : columns) {
    if (sqlite3_stricmp(c.c_str(), "modified_datetime") == 0 ||
        sqlite3_stricmp(c.c_str(), "view_no") == 0)
      continue;
    if (!changed.empty()) changed += " OR ";
    const std::string q = Quoted(c);
    if (sqlite3_stricmp(c.c_str(), "bulk_id") == 0)
      changed += "(OLD." + q + " IS NOT NEW." + q + " AND OLD." + q + " IS NOT -1)";
    else
      changed += "OLD." + q + " IS NOT NEW." + q;
  }
  if (changed.empty()) changed = "0";
  const std::string name = "history_" + std::string(t.table);
  const std::string on = " ON main." + table;
  const std::string userOld = hasUser ? "OLD.\"user_id\"" : "NULL";
  const std::string userNew = hasUser ? "NEW.\"user_id\"" : "NULL";
  return {
      "CREATE TEMP TRIGGER " + Quoted(name + "_insert") + " AFTER INSERT" + on + " BEGIN " +
          record("insert", "NEW." + key, "NULL", current, "NULL", userNew) + " END;",
      "CREATE TEMP TRIGGER " + Quoted(name + "_update") + " AFTER UPDATE" + on + " WHEN " +
          changed + " BEGIN " +
          record("update", "NEW." + key, RowObject(columns, "OLD"), current, userOld, userNew) +
          " END;",
      // Housekeeping of a row that this statement (or, for the bulk number,
      // this booking) has just recorded: the record's after-image is brought
      // up to date instead.
      "CREATE TEMP TRIGGER " + Quoted(name + "_fill") + " AFTER UPDATE" + on + " WHEN NOT (" +
          changed + ") BEGIN UPDATE \"History\" SET \"after\" = " + current +
          " WHERE history_id = (SELECT MAX(history_id) FROM history.\"History\" WHERE resource "
          "= " +
          resource + " AND record_id = NEW." + key + " AND (changed_at = " + kNow +
          (hasBulk ? " OR OLD.\"bulk_id\" IS -1" : "") + ")); END;",
      "CREATE TEMP TRIGGER " + Quoted(name + "_delete") + " AFTER DELETE" + on + " BEGIN " +
          record("delete", "OLD." + key, RowObject(columns, "OLD"), "NULL", userOld, "NULL") +
          " END;",
  };
}

void RequestValue(sqlite3_context* context, const std::string THistoryRequest::*member) {
  const auto* request = static_cast<const THistoryRequest*>(sqlite3_user_data(context));
  const std::string& value = request->*member;
  if (value.empty())
    sqlite3_result_null(context);
  else
    sqlite3_result_text64(context, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void ClientFunction(sqlite3_context* context, int, sqlite3_value**) {
  RequestValue(context, &THistoryRequest::clientAddress);
}

void AccountFunction(sqlite3_context* context, int, sqlite3_value**) {
  RequestValue(context, &THistoryRequest::account);
}

}  // namespace

std::filesystem::path HistoryPathFor(const std::filesystem::path& database) {
  return database.parent_path() / (database.stem().string() + "-history.db");
}

void AttachHistory(sqlite3* db, const std::filesystem::path& database,
                   const THistoryRequest* request) {
  sqlite3_stmt* attach = nullptr;
  int rc = sqlite3_prepare_v2(db, "ATTACH DATABASE ?1 AS history;", -1, &attach, nullptr);
  if (rc != SQLITE_OK) Fail(db, rc, "history");
  const std::string path = HistoryPathFor(database).string();
  sqlite3_bind_text(attach, 1, path.c_str(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
  rc = sqlite3_step(attach);
  sqlite3_finalize(attach);
  if (rc != SQLITE_DONE) Fail(db, rc, "cannot attach " + path);
  // Both files in rollback-journal mode: only then does a transaction that
  // writes both commit through a super-journal, atomically across the two.
  Exec(db,
       "PRAGMA history.journal_mode = DELETE; PRAGMA history.synchronous = NORMAL; "
       "PRAGMA history.cache_size = 2000;");
  Exec(db, kHistorySchema);
  if (HasTable(db, "LastModified")) Exec(db, kMainPointTriggers);
  if (!request) return;
  for (auto [name, function] : {std::pair{"history_client", &ClientFunction},
                                std::pair{"history_account", &AccountFunction}}) {
    rc = sqlite3_create_function_v2(db, name, 0, SQLITE_UTF8, const_cast<THistoryRequest*>(request),
                                    function, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) Fail(db, rc, "history");
  }
  for (const THistoryTable& t : kHistoryTables) {
    const std::vector<std::string> columns = ColumnsOf(db, t.table);
    if (columns.empty() || !Has(columns, t.key)) continue;  // a file without that table
    for (const std::string& statement : TriggerStatements(t, columns)) Exec(db, statement);
  }
}

THistoryBinding CheckHistoryBinding(sqlite3* db, std::string* reason) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(
      db,
      R"(SELECT (SELECT COUNT(*) FROM history."MainFile"), D."table", D.ours, D.theirs FROM (
  SELECT M."table" AS "table", L."modified" AS ours, M."modified" AS theirs
    FROM history."MainFile" AS M LEFT JOIN main."LastModified" AS L ON L."table" = M."table"
    WHERE L."modified" IS NOT M."modified"
  UNION ALL
  SELECT L."table", L."modified", NULL FROM main."LastModified" AS L
    WHERE NOT EXISTS (SELECT 1 FROM history."MainFile" AS M WHERE M."table" = L."table")
) AS D LIMIT 1;)",
      -1, &st, nullptr);
  if (rc != SQLITE_OK) Fail(db, rc, "history");
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(st, &sqlite3_finalize);
  rc = sqlite3_step(st);
  if (rc == SQLITE_DONE) return THistoryBinding::Matches;
  if (rc != SQLITE_ROW) Fail(db, rc, "history");
  if (sqlite3_column_int64(st, 0) == 0) return THistoryBinding::Unbound;
  if (reason) {
    auto text = [&](int col) -> std::string {
      const unsigned char* v = sqlite3_column_text(st, col);
      return v ? reinterpret_cast<const char*>(v) : "none";
    };
    *reason = "last change of " + text(1) + ": " + text(2) + " in the database, " + text(3) +
              " in the history";
  }
  return THistoryBinding::Differs;
}

namespace {

std::string Named(const std::filesystem::path& file) {
  std::string named = file.string();
  named.insert(0, 1, '\'');
  named += '\'';
  return named;
}

// The history file's binding, read through a connection of its own that
// records nothing. A file that is no database, or a damaged one, differs.
THistoryBinding ReadBinding(const std::filesystem::path& database,
                            const std::filesystem::path& side, std::string& reason) {
  try {
    TConnection c({database.string(), 5000});
    c.Exec("ATTACH DATABASE " + Literal(side.string()) + " AS history;");
    if (c.QueryInt("SELECT COUNT(*) FROM history.sqlite_master WHERE type = 'table' AND name = "
                   "'MainFile';") == 0)
      return THistoryBinding::Unbound;
    return CheckHistoryBinding(c.Handle(), &reason);
  } catch (const EDatabaseError& e) {
    if (e.Code() != SQLITE_NOTADB && e.Code() != SQLITE_CORRUPT) throw;
    reason = e.what();
    return THistoryBinding::Differs;
  }
}

// The board's times of the side file that held them before the history file
// did: read once into the history file (for the people still on a board; a
// time already there wins), then the file is renamed, not removed.
void ReadRetiredBoardFile(TConnection& c, const std::filesystem::path& database, TLogTarget& log) {
  const std::filesystem::path board =
      database.parent_path() / (database.stem().string() + "-board.db");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(board, ec)) return;
  std::filesystem::path retired = board;
  retired += ".retired";
  std::string outcome;
  try {
    c.Exec("ATTACH DATABASE " + Literal(board.string()) + " AS retired;");
    try {
      c.Exec(
          "INSERT OR IGNORE INTO history.\"AttendanceSince\"(user_id, since) SELECT user_id, "
          "since FROM retired.AttendanceSince WHERE user_id IN (SELECT user_id FROM "
          "main.\"Attendance\") AND since IS NOT NULL;");
      outcome = "read into the history file (" + std::to_string(c.Changes()) + " people)";
    } catch (const EDatabaseError&) {
      c.Exec("DETACH DATABASE retired;");
      throw;
    }
    c.Exec("DETACH DATABASE retired;");
  } catch (const EDatabaseError& e) {
    outcome = std::string("not readable (") + e.what() + "); the board goes on without them";
  }
  std::filesystem::rename(board, retired, ec);
  log.WriteLog("The board's times of " + Named(board) + " " + outcome + "; " +
               (ec ? "the file cannot be renamed (" + ec.message() + ")"
                   : "the file is now " + Named(retired)));
}

}  // namespace

void CheckHistoryFile(const std::filesystem::path& database, TLogTarget& log) {
  const std::filesystem::path side = HistoryPathFor(database);
  const std::filesystem::path folder =
      database.parent_path().empty() ? std::filesystem::path(".") : database.parent_path();
  const std::string fix =
      ": the user that runs the server needs write access to the file and "
      "to its folder " +
      Named(folder) + " (for the package: chown kavreno:kavreno " + Named(side) + ")";
  bool bound = false;
  std::error_code ec;
  if (std::filesystem::exists(side, ec)) {
    std::string reason;
    THistoryBinding binding;
    try {
      binding = ReadBinding(database, side, reason);
    } catch (const EDatabaseError& e) {
      throw EHistoryFileError("The history file " + Named(side) + " cannot be read (" + e.what() +
                              ")" + fix);
    }
    if (binding == THistoryBinding::Differs) {
      std::filesystem::path journal = side;
      journal += "-journal";
      try {
        const std::filesystem::path aside = MoveFilesAside({side, journal}, folder);
        log.WriteLog("History file " + Named(side) + " does not belong to the database " +
                     Named(database) + " (" + reason + "): moved to " + Named(aside) +
                     ", a new history begins");
      } catch (const EBackupError& e) {
        throw EHistoryFileError("The history file " + Named(side) +
                                " does not belong to the database " + Named(database) + " (" +
                                reason + ") and cannot be moved aside: " + e.what());
      }
    }
    bound = binding == THistoryBinding::Matches;
  }
  try {
    TStoreOptions options;
    options.path = database.string();
    options.recordHistory = true;
    TConnection c(options);
    // The write the requests will need, now: MainFile set from the database
    // (the same values when it matched).
    const bool recorded = c.QueryInt("SELECT EXISTS (SELECT 1 FROM history.\"History\");") != 0;
    c.Exec("BEGIN;");
    try {
      c.Exec(kBindSQL);
      c.Exec("COMMIT;");
    } catch (const EDatabaseError&) {
      try {
        c.Exec("ROLLBACK;");
      } catch (const EDatabaseError&) {
      }
      throw;
    }
    if (!bound && recorded)
      log.WriteLog("History file " + Named(side) + " bound to the database " + Named(database) +
                   " at its present point");
    ReadRetiredBoardFile(c, database, log);
  } catch (const EDatabaseError& e) {
    throw EHistoryFileError("The history file " + Named(side) + " cannot be written (" + e.what() +
                            ")" + fix);
  }
}

}  // namespace kavreno
