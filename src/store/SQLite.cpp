#include "store/SQLite.h"

#include <sqlite3.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <mutex>

#include "base/JSONPack.h"
#include "store/WriteQueue.h"

namespace kavreno {

namespace {

[[noreturn]] void Throw(sqlite3* db, int rc) {
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw EDatabaseError(rc & 0xff, message);
}

}  // namespace

bool EDatabaseError::IsBusyOrLost() const {
  switch (FCode) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    // The file went away under the connection, or cannot be reached now:
    // taken as a lost connection, which a later attempt may find again.
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
      return true;
    // A full disk, a damaged file or one that is no database at all are
    // refusals (409): waiting does not mend them.
    default:
      return false;
  }
}

// ---- TConnection ----------------------------------------------------------

TConnection::TConnection(TStoreOptions options) : FOptions(std::move(options)) {}

TConnection::~TConnection() {
  Close();
}

void TConnection::Close() {
  if (FDb) {
    // Statements are owned by data modules that close them first; anything
    // left is finalised here so the handle always closes.
    while (sqlite3_stmt* s = sqlite3_next_stmt(FDb, nullptr)) sqlite3_finalize(s);
    sqlite3_close(FDb);
    FDb = nullptr;
    ++FGeneration;
  }
}

sqlite3* TConnection::Handle() {
  if (FDb) return FDb;
  static std::once_flag heapLimit;
  std::call_once(heapLimit, [] { sqlite3_soft_heap_limit64(kStoreSoftHeapLimit); });
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(FOptions.path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           FOptions.vfs.empty() ? nullptr : FOptions.vfs.c_str());
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw EDatabaseError(rc & 0xff, message + ": " + FOptions.path);
  }
  sqlite3_extended_result_codes(db, 0);
  // The stored SQL writes string literals in double quotes; accept them
  // whatever the library's compile-time default.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 1, nullptr);
  const char* settings =
      "PRAGMA cache_size = 10000;"
      "PRAGMA locking_mode = NORMAL;"
      "PRAGMA synchronous = NORMAL;"
      "PRAGMA journal_mode = DELETE;"
      "PRAGMA foreign_keys = ON;";
  // The busy timeout comes first: journal_mode reads the file, and a writer
  // on another connection must make it wait, not fail the open.
  sqlite3_busy_timeout(db, FOptions.busyTimeoutMs);
  rc = sqlite3_exec(db, settings, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw EDatabaseError(rc & 0xff, message);
  }
  if (FOptions.recordHistory) {
    try {
      AttachHistory(db, FOptions.path, &FHistoryRequest);
    } catch (...) {
      sqlite3_close(db);
      throw;
    }
  }
  // Opening waits like any connection, and is not counted as work; what
  // follows as asked.
  if (!FWaitForLocks) sqlite3_busy_timeout(db, 0);
  FDb = db;
  if (FOptions.onOpen) {
    try {
      FOptions.onOpen(*this);
    } catch (...) {
      Close();
      throw;
    }
  }
  ApplyWorkBudget();
  return FDb;
}

void TConnection::Exec(std::string_view sql) {
  sqlite3* db = Handle();
  std::string text(sql);
  int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) Throw(db, rc);
}

int64_t TConnection::QueryInt(std::string_view sql) {
  TStatement st(*this, std::string(sql));
  if (!st.Step()) return 0;
  return st.ColumnInt(0);
}

namespace {

// The header's bytes 24 to 27 (the file change counter, big-endian) of the
// file of schema name; nullopt when they cannot be read.
std::optional<uint32_t> ChangeCounter(sqlite3* db, const char* name) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, name, SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods)
    return std::nullopt;
  unsigned char bytes[4];
  if (file->pMethods->xRead(file, bytes, sizeof bytes, 24) != SQLITE_OK) return std::nullopt;
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         uint32_t{bytes[3]};
}

}  // namespace

std::optional<TFileCounters> TConnection::ReadFileCounters() {
  if (!FDb) return std::nullopt;
  TFileCounters result;
  for (int i = 0; const char* name = sqlite3_db_name(FDb, i); ++i) {
    if (i == 1 || sqlite3_txn_state(FDb, name) == SQLITE_TXN_NONE) continue;
    if (result.count == TFileCounters::kMaxFiles) return std::nullopt;
    const std::optional<uint32_t> counter = ChangeCounter(FDb, name);
    if (!counter) return std::nullopt;
    result.names[result.count] = name;
    result.counters[result.count++] = *counter;
  }
  if (result.count == 0) return std::nullopt;
  return result;
}

bool TConnection::FileCountersUnchanged(const TFileCounters& kept) {
  if (!FDb) return false;
  for (uint8_t i = 0; i < kept.count; ++i)
    if (ChangeCounter(FDb, kept.names[i].c_str()) != kept.counters[i]) return false;
  return true;
}

void TConnection::SetWaitForLocks(bool wait) {
  FWaitForLocks = wait;
  if (FDb) sqlite3_busy_timeout(FDb, wait ? FOptions.busyTimeoutMs : 0);
}

namespace {
// The progress handler runs once per this many instructions: often enough to
// stop within a fraction of a millisecond, rarely enough to cost nothing.
constexpr int kInstructionsPerCall = 1000;
}  // namespace

void TConnection::SetWorkBudget(uint64_t steps) {
  FWorkBudget = steps == 0 ? 0 : std::max<uint64_t>(1, steps / kInstructionsPerCall);
  FWorkDone = 0;
  FWorkBudgetPassed = false;
  if (FDb) ApplyWorkBudget();
}

void TConnection::ApplyWorkBudget() {
  if (FWorkBudget == 0)
    sqlite3_progress_handler(FDb, 0, nullptr, nullptr);
  else
    sqlite3_progress_handler(FDb, kInstructionsPerCall, &TConnection::CountWork, this);
}

int TConnection::CountWork(void* connection) {
  auto* self = static_cast<TConnection*>(connection);
  if (++self->FWorkDone <= self->FWorkBudget) return 0;
  self->FWorkBudgetPassed = true;
  return 1;  // interrupts the statement
}

int64_t TConnection::Changes() {
  return sqlite3_changes64(Handle());
}

bool TConnection::InTransaction() {
  return sqlite3_get_autocommit(Handle()) == 0;
}

// ---- TStatement -----------------------------------------------------------

TStatement::TStatement(TConnection& connection, std::string sql)
    : FConnection(connection), FSQL(std::move(sql)) {}

TStatement::~TStatement() {
  if (Live()) sqlite3_finalize(FStmt);
}

sqlite3_stmt* TStatement::Handle() {
  if (Live()) return FStmt;
  FStmt = nullptr;  // finalised when its connection closed
  FNeedsReset = false;
  sqlite3* db = FConnection.Handle();
  int rc = sqlite3_prepare_v3(db, FSQL.data(), static_cast<int>(FSQL.size()),
                              SQLITE_PREPARE_PERSISTENT, &FStmt, nullptr);
  FGeneration = FConnection.Generation();
  if (rc != SQLITE_OK) {
    FStmt = nullptr;
    Throw(db, rc);
  }
  return FStmt;
}

int TStatement::ParamCount() {
  return sqlite3_bind_parameter_count(Handle());
}

std::string TStatement::ParamName(int index) {
  const char* name = sqlite3_bind_parameter_name(Handle(), index);
  if (!name) return {};
  return name[0] == ':' || name[0] == '@' || name[0] == '$' ? name + 1 : name;
}

int TStatement::ParamIndex(std::string_view name) {
  int n = ParamCount();
  for (int i = 1; i <= n; ++i)
    if (SameTextASCII(ParamName(i), name)) return i;
  return 0;
}

void TStatement::Bind(int index, const TValue& value) {
  sqlite3_stmt* s = Handle();
  if (FNeedsReset) Reset();
  int rc = SQLITE_OK;
  switch (value.kind) {
    case TValue::Kind::Null:
      rc = sqlite3_bind_null(s, index);
      break;
    case TValue::Kind::Int:
      rc = sqlite3_bind_int64(s, index, value.integer);
      break;
    case TValue::Kind::Real:
      rc = sqlite3_bind_double(s, index, value.real);
      break;
    case TValue::Kind::Text:
      rc = sqlite3_bind_text64(s, index, value.text.data(), value.text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
      break;
  }
  if (rc != SQLITE_OK) Throw(FConnection.Handle(), rc);
}

void TStatement::Bind(std::string_view name, const TValue& value) {
  int index = ParamIndex(name);
  if (index == 0) throw EDatabaseError(SQLITE_RANGE, "no parameter " + std::string(name));
  Bind(index, value);
}

void TStatement::ClearBindings() {
  if (Live()) sqlite3_clear_bindings(FStmt);
}

bool TStatement::Step() {
  sqlite3_stmt* s = Handle();
  if (FNeedsReset) Reset();
  // A write outside a transaction takes and commits the write lock within its
  // step; it queues like a transaction does.
  TWriteQueue* queue = FConnection.Options().writeQueue.get();
  const bool write = queue && !sqlite3_stmt_busy(s) && !sqlite3_stmt_readonly(s) &&
                     sqlite3_get_autocommit(FConnection.Handle());
  TWriteQueue::TTurn turn(write ? queue : nullptr);
  int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) return true;
  FNeedsReset = true;
  if (rc == SQLITE_DONE) return false;
  // sqlite3_reset returns the same error; reset now so the statement is
  // reusable and no read lock is held.
  sqlite3_reset(s);
  FNeedsReset = false;
  Throw(FConnection.Handle(), rc);
}

int64_t TStatement::Execute() {
  while (Step()) {
  }
  return sqlite3_changes64(FConnection.Handle());
}

void TStatement::Reset() {
  if (Live()) sqlite3_reset(FStmt);
  FNeedsReset = false;
}

int TStatement::ColumnCount() {
  return sqlite3_column_count(Handle());
}

std::string_view TStatement::ColumnName(int col) {
  const char* name = sqlite3_column_name(Handle(), col);
  return name ? std::string_view(name) : std::string_view();
}

TValue TStatement::Column(int col) {
  sqlite3_stmt* s = Handle();
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_INTEGER:
      return TValue::Int(sqlite3_column_int64(s, col));
    case SQLITE_FLOAT:
      return TValue::Real(sqlite3_column_double(s, col));
    case SQLITE_NULL:
      return TValue::Null();
    default:
      return TValue::Text(ColumnText(col));
  }
}

void TStatement::WriteColumn(TJSONWriterPack& writer, int col) {
  sqlite3_stmt* s = Handle();
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_NULL:
      writer.Null();
      break;
    case SQLITE_INTEGER:
      writer.Int(sqlite3_column_int64(s, col));
      break;
    case SQLITE_FLOAT:
      writer.Double(sqlite3_column_double(s, col));
      break;
    default:
      writer.String(ColumnTextView(col));
  }
}

bool TStatement::ColumnIsNull(int col) {
  return sqlite3_column_type(Handle(), col) == SQLITE_NULL;
}

int64_t TStatement::ColumnInt(int col) {
  return sqlite3_column_int64(Handle(), col);
}

std::string TStatement::ColumnText(int col) {
  return std::string(ColumnTextView(col));
}

std::string_view TStatement::ColumnTextView(int col) {
  sqlite3_stmt* s = Handle();
  // The text first: sqlite3_column_bytes then counts the bytes of that text.
  const unsigned char* text = sqlite3_column_text(s, col);
  if (!text) return {};
  return std::string_view(reinterpret_cast<const char*>(text),
                          static_cast<size_t>(sqlite3_column_bytes(s, col)));
}

int64_t TStatement::ExecuteBatch(const std::vector<std::vector<TValue>>& rows) {
  int64_t total = 0;
  int n = ParamCount();
  for (const auto& row : rows) {
    Reset();
    ClearBindings();
    for (int i = 0; i < n && i < static_cast<int>(row.size()); ++i) Bind(i + 1, row[i]);
    total += Execute();
  }
  Reset();
  ClearBindings();
  return total;
}

// ---- TTransaction ---------------------------------------------------------

TTransaction::TTransaction(TConnection& connection, bool immediate) : FConnection(connection) {
  TWriteQueue* queue = FConnection.Options().writeQueue.get();
  if (immediate && queue) {
    queue->Enter();
    FQueue = queue;
  }
  try {
    FConnection.Exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  } catch (...) {
    LeaveQueue();
    throw;
  }
}

void TTransaction::LeaveQueue() {
  if (FQueue) FQueue->Leave();
  FQueue = nullptr;
}

TTransaction::~TTransaction() {
  if (!FDone) {
    try {
      Rollback();
    } catch (...) {
    }
  }
}

void TTransaction::Commit() {
  FConnection.Exec("COMMIT");
  FDone = true;
  LeaveQueue();
}

void TTransaction::Rollback() {
  FDone = true;
  try {
    if (FConnection.IsOpen() && FConnection.InTransaction()) FConnection.Exec("ROLLBACK");
  } catch (...) {
    LeaveQueue();
    throw;
  }
  LeaveQueue();
}

// ---- scripts --------------------------------------------------------------

int RunScript(TConnection& connection, const std::vector<std::string>& statements) {
  int failed = 0;
  for (const auto& sql : statements) {
    try {
      connection.Exec(sql);
    } catch (const EDatabaseError&) {
      ++failed;
    }
  }
  return failed;
}

}  // namespace kavreno
