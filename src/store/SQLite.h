#pragma once
// A thin RAII layer over SQLite's C API: a connection with the store's
// settings applied on open, prepared statements with named parameters,
// parameter arrays executed as one batch, a transaction guard and a script
// runner. Not thread-safe: one connection and its statements belong to one
// data module, which serves one request at a time.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Errors.h"
#include "store/History.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kavreno {

class TJSONWriterPack;

// A failure reported by the database engine. Code is SQLite's primary
// result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...).
class EDatabaseError : public EApplicationError {
 public:
  EDatabaseError(int code, const std::string& message) : EApplicationError(message), FCode(code) {}
  int Code() const { return FCode; }
  // Busy, locked, or the file cannot be reached now (an I/O error, a file
  // that cannot be opened: a lost connection). A full disk, a damaged file
  // or one that is no database are not.
  bool IsBusyOrLost() const;

 private:
  int FCode;
};

class TWriteQueue;

// The change counters of the database files a read transaction has read
// (by their schema names: "main", "history"), as their headers held them.
// See TConnection::ReadFileCounters.
struct TFileCounters {
  static constexpr size_t kMaxFiles = 4;
  std::array<std::string, kMaxFiles> names{};
  std::array<uint32_t, kMaxFiles> counters{};
  uint8_t count = 0;
};

class TConnection;
// Bound of the memory SQLite holds for the whole process, every connection's
// page cache included: past it, caches reuse their least recently used pages
// instead of growing. The cache size of each connection (10,000 pages) stays
// as set; this bound only lets pages go when all connections together reach it,
// so memory does not grow with the file or with the number of busy
// connections. Set when the first connection opens.
inline constexpr int64_t kStoreSoftHeapLimit = 64 * 1024 * 1024;

struct TStoreOptions {
  std::string path = "data/Kavreno.db";  // relative to the working directory
  int busyTimeoutMs = 5000;              // tests may shorten it; the product never does
  // The process's queue of writers (store/WriteQueue.h), shared by every
  // connection that serves requests; none: each write asks SQLite directly.
  std::shared_ptr<TWriteQueue> writeQueue{};
  // Records every change of the recorded tables in the history file beside
  // the database (store/History.h). The connections that serve requests set
  // it; the schema check never does (its upgrades alter the tables).
  bool recordHistory = false;
  // The SQLite VFS the file (and every file attached to it) is opened
  // through; empty: SQLite's default. Tests name one that injects faults.
  std::string vfs{};
  // Runs once each time the file is opened, after the settings above (e.g.
  // to attach a side file). What it throws fails the open.
  std::function<void(TConnection&)> onOpen{};
};

// A value bound to a statement parameter or read from a column.
struct TValue {
  enum class Kind { Null, Int, Real, Text };
  Kind kind = Kind::Null;
  int64_t integer = 0;
  double real = 0;
  std::string text;

  static TValue Null() { return {}; }
  static TValue Int(int64_t v) { return {Kind::Int, v, 0, {}}; }
  static TValue Real(double v) { return {Kind::Real, 0, v, {}}; }
  static TValue Text(std::string v) { return {Kind::Text, 0, 0, std::move(v)}; }
};

class TConnection {
 public:
  explicit TConnection(TStoreOptions options = {});
  ~TConnection();
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  // Opens the file (created when missing) on first use and applies, in order:
  // cache_size 10000, locking_mode NORMAL, synchronous NORMAL, journal_mode
  // DELETE, foreign_keys ON, the busy timeout, and double-quoted string
  // literals accepted in DDL and DML; then, with recordHistory, the history
  // file attached and its triggers made (AttachHistory); then the options'
  // onOpen. Throws EDatabaseError (or what onOpen throws; the handle is then
  // closed).
  sqlite3* Handle();
  bool IsOpen() const { return FDb != nullptr; }
  // Counts the times the handle was closed: a statement prepared on an older
  // handle prepares again instead of using a finalised one.
  uint64_t Generation() const { return FGeneration; }
  void Close();

  // Runs one or more statements without results. Throws EDatabaseError.
  void Exec(std::string_view sql);
  // Integer result of a one-value query such as "PRAGMA user_version".
  int64_t QueryInt(std::string_view sql);
  int64_t Changes();
  bool InTransaction();

  const TStoreOptions& Options() const { return FOptions; }
  // Within a read transaction: the change counter of each file the
  // transaction has read so far (the temporary one aside), read from the
  // file's header, the transaction's lock held. Every commit in
  // rollback-journal mode, of any connection or process, raises the counter
  // in the header page before the commit ends, and a commit rolled back (or
  // a hot journal played back) puts back the old page. nullopt when a
  // header cannot be read (an in-memory file, a failing read, more files
  // than kMaxFiles).
  std::optional<TFileCounters> ReadFileCounters();
  // Outside any transaction, without taking a lock: whether each of those
  // files still holds the counter kept (one read call a file). True means
  // that the files still hold what the transaction read, or that a commit is
  // still under way and not yet visible to anyone.
  bool FileCountersUnchanged(const TFileCounters& kept);
  // Whether a statement that finds the file locked waits up to the busy
  // timeout (the default) or fails at once with SQLITE_BUSY. Opening the
  // file always waits.
  void SetWaitForLocks(bool wait);
  // Bounds the work of the statements run from now on: once they have run
  // about steps of SQLite's virtual-machine instructions in all, the
  // statement running fails with SQLITE_INTERRUPT (EDatabaseError) and
  // WorkBudgetPassed() holds until the next call. 0 (the default) sets no
  // bound. A count of instructions, not a time, so the same read passes or
  // not on any machine.
  void SetWorkBudget(uint64_t steps);
  bool WorkBudgetPassed() const { return FWorkBudgetPassed; }

  // Who the history records as the author of the changes made from now on
  // (the request being served); cleared with ClearHistoryRequest.
  void SetHistoryRequest(std::string clientAddress, std::string account) {
    FHistoryRequest = {std::move(clientAddress), std::move(account)};
  }
  void ClearHistoryRequest() { FHistoryRequest = {}; }

 private:
  TStoreOptions FOptions;
  THistoryRequest FHistoryRequest;  // read by the history triggers' functions
  sqlite3* FDb = nullptr;
  uint64_t FGeneration = 0;
  bool FWaitForLocks = true;
  uint64_t FWorkBudget = 0;  // in calls of the progress handler; 0: none
  uint64_t FWorkDone = 0;
  bool FWorkBudgetPassed = false;
  static int CountWork(void* connection);
  void ApplyWorkBudget();
};

// A prepared statement, prepared on first use and kept for the life of its
// owner. Parameters are named (":NAME"); names are matched without regard to
// ASCII case by ParamIndex.
class TStatement {
 public:
  TStatement(TConnection& connection, std::string sql);
  ~TStatement();
  TStatement(const TStatement&) = delete;
  TStatement& operator=(const TStatement&) = delete;

  sqlite3_stmt* Handle();  // prepares on first call; throws EDatabaseError
  const std::string& SQL() const { return FSQL; }

  int ParamCount();
  // Name without its leading ':' (as written in the SQL).
  std::string ParamName(int index);  // 1-based
  // 1-based index of a parameter, case-blind, 0 when none.
  int ParamIndex(std::string_view name);

  void Bind(int index, const TValue& value);
  void Bind(std::string_view name, const TValue& value);
  void BindInt(std::string_view name, int64_t v) { Bind(name, TValue::Int(v)); }
  void BindText(std::string_view name, std::string v) { Bind(name, TValue::Text(std::move(v))); }
  void ClearBindings();

  // Steps once: true when a row is ready. Throws EDatabaseError. A statement
  // that writes outside a transaction takes its turn in the connection's write
  // queue for its first step.
  bool Step();
  // Runs to completion; returns the rows changed (sqlite3_changes).
  int64_t Execute();
  void Reset();  // also called before each reuse by Step on a finished statement

  int ColumnCount();
  std::string_view ColumnName(int col);  // 0-based
  TValue Column(int col);
  bool ColumnIsNull(int col);
  int64_t ColumnInt(int col);
  std::string ColumnText(int col);
  // The same text without a copy: valid until the next step or reset.
  std::string_view ColumnTextView(int col);
  // Writes the column's value as its JSON form: NULL as null, an integer or
  // a real as a number, text (and a blob) as a string of its bytes.
  void WriteColumn(TJSONWriterPack& writer, int col);

  // Executes the statement once per row of values (each row holds one value
  // per parameter, in parameter order) and returns the total rows changed.
  // Stops at the first failing row and throws EDatabaseError; earlier rows
  // stay applied unless the caller rolls back.
  int64_t ExecuteBatch(const std::vector<std::vector<TValue>>& rows);

 private:
  bool Live() const {
    return FStmt && FConnection.IsOpen() && FGeneration == FConnection.Generation();
  }

  TConnection& FConnection;
  std::string FSQL;
  sqlite3_stmt* FStmt = nullptr;
  uint64_t FGeneration = 0;  // of the connection handle FStmt was prepared on
  bool FNeedsReset = false;
};

// Resets the statement when the scope ends, however it ends: a kept
// statement holds no read lock and no rows between requests.
class TResetOnExit {
 public:
  explicit TResetOnExit(TStatement& statement) : FStatement(statement) {}
  ~TResetOnExit() { FStatement.Reset(); }
  TResetOnExit(const TResetOnExit&) = delete;
  TResetOnExit& operator=(const TResetOnExit&) = delete;

 private:
  TStatement& FStatement;
};

// Begins a transaction; rolls it back on destruction unless Commit() ran.
// An immediate transaction is a write: it takes the write lock before anything
// is read, and on a connection with a write queue it first waits for its turn,
// which ends with the commit or the rollback. A deferred one is for reads.
class TTransaction {
 public:
  explicit TTransaction(TConnection& connection, bool immediate = false);
  ~TTransaction();
  TTransaction(const TTransaction&) = delete;
  TTransaction& operator=(const TTransaction&) = delete;
  void Commit();
  void Rollback();

 private:
  void LeaveQueue();

  TConnection& FConnection;
  bool FDone = false;
  TWriteQueue* FQueue = nullptr;  // while this transaction holds the turn
};

// Runs each statement in order; a failing statement is counted and the run
// goes on with the next. Returns the number that failed.
int RunScript(TConnection& connection, const std::vector<std::string>& statements);

}  // namespace kavreno
