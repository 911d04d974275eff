#include "store/DBCheck.h"

#include <sqlite3.h>

#include <charconv>
#include <filesystem>

#include "base/Text.h"
#include "store/ReservationIndexes.h"

namespace kavreno {

namespace {

// A decimal integer with an optional sign, nothing around it.
int ToInt(const std::string& text) {
  const std::optional<int64_t> value = ParseInteger(text);
  if (!value || *value < std::numeric_limits<int>::min() ||
      *value > std::numeric_limits<int>::max())
    throw EConvertError("'" + text + "' is not a valid integer value");
  return static_cast<int>(*value);
}

// The database file's folder is created before the connection exists, so
// that the connection can create the file.
TStoreOptions WithFolder(TStoreOptions options) {
  auto folder = std::filesystem::absolute(std::filesystem::path(options.path)).parent_path();
  if (!folder.empty() && !std::filesystem::is_directory(folder))
    std::filesystem::create_directories(folder);
  return options;
}

}  // namespace

TDBCheckModule::TDBCheckModule(TStoreOptions options)
    : FConnection(WithFolder(std::move(options))),
      FCreateScript(dbscripts::CreateScript()),
      FUpdateVer030Script(dbscripts::UpdateVer030Script()),
      FUpdateVer031Script(dbscripts::UpdateVer031Script()),
      FUpdateVer040Script(dbscripts::UpdateVer040Script()),
      FUpdateVer041Script(dbscripts::UpdateVer041Script()),
      FUpdateVer042Script(dbscripts::UpdateVer042Script()),
      FUpdateVer050Script(dbscripts::UpdateVer050Script()),
      FUpdateVer060Script(dbscripts::UpdateVer060Script()),
      FUpdateVer070Script(dbscripts::UpdateVer070Script()),
      FUpdateVer071Script(dbscripts::UpdateVer071Script()) {}

TDBCheckModule::~TDBCheckModule() = default;

// ---- version --------------------------------------------------------------------

int TDBCheckModule::GetVersion() {
  TConnection& connection = Connection();
  const int64_t userVersion = connection.QueryInt("PRAGMA user_version");
  int tables = 0;
  {
    // Counts the engine's own AUTOINCREMENT table too: a version-10 file has
    // five tables of ours and that one.
    TStatement query(connection, R"(SELECT name FROM sqlite_master WHERE type="table")");
    while (query.Step()) ++tables;
  }
  if (userVersion == 0 && tables == 0) return 0;
  if (userVersion == 0 && tables == 6) return 10;

  int recorded = 0;
  {
    TStatement query(connection, R"(SELECT item, value FROM Config WHERE item = "DB Version")");
    if (!query.Step()) throw EDatabaseError(SQLITE_ERROR, R"(no "DB Version" row in Config)");
    recorded = ToInt(query.ColumnText(1));
  }
  // Version 20 is recorded in Config only.
  if (userVersion == 0 && recorded == 20) return 20;
  if (userVersion == recorded) return recorded;
  throw EDBCheckError("DB Version " + std::to_string(recorded) + " is Unknown.");
}

void TDBCheckModule::SetUserVersion(int version) {
  Connection().Exec("PRAGMA user_version = " + std::to_string(version));
}

// ---- creation ---------------------------------------------------------------------

int TDBCheckModule::CreateDB() {
  if (RunScript(Connection(), FCreateScript.Statements()) != 0) return 0;
  UpdateVer030();
  UpdateVer031();
  UpdateVer040();
  UpdateVer041();
  UpdateVer042();
  UpdateVer050();
  UpdateVer060();
  UpdateVer070();
  return UpdateVer071();
}

// ---- step 020 ----------------------------------------------------------------------

void TDBCheckModule::AddViewNoColumn(const std::string& table, const std::string& key) {
  TConnection& connection = Connection();
  connection.Exec("ALTER TABLE " + table + " ADD view_no INTEGER");
  connection.Exec("UPDATE " + table + " SET view_no = " + key);
  connection.Exec("CREATE TRIGGER " + table + "_INSERT_view_no AFTER INSERT ON " + table + " " +
                  "BEGIN" + "     UPDATE " + table + " SET view_no = NEW." + key +
                  " WHERE rowid = NEW.rowid;" + "END");
}

void TDBCheckModule::RenameOldTrigger(const std::string& oldName, const std::string& newName) {
  TConnection& connection = Connection();
  std::string sql;
  {
    // Finished before the CREATE below: a pending read of the schema would lock it.
    TStatement query(
        connection,
        R"(SELECT sql FROM sqlite_master WHERE type = "trigger" AND name = :TRIGGER_NAME)");
    query.BindText("TRIGGER_NAME", oldName);
    if (!query.Step()) throw EDBCheckError("DB Rename Old trigger not found.");
    sql = query.ColumnText(0);
  }
  // The stored CREATE with the new name creates the same trigger again.
  if (auto at = sql.find(oldName); at != std::string::npos)
    sql.replace(at, oldName.size(), newName);
  connection.Exec(sql);
  connection.Exec("DROP TRIGGER IF EXISTS " + oldName);
}

int TDBCheckModule::UpdateVer020() {
  TConnection& connection = Connection();
  TTransaction transaction(connection);
  AddViewNoColumn("Users", "user_id");
  AddViewNoColumn("ReservationTables", "table_id");
  AddViewNoColumn("Items", "item_id");
  RenameOldTrigger("Users_trigger", "Users_UPDATE_modified");
  RenameOldTrigger("ReservationTables_trigger", "ReservationTables_UPDATE_modified");
  RenameOldTrigger("Items_trigger", "Items_UPDATE_modified");
  RenameOldTrigger("Schedules_trigger", "Reservations_UPDATE_modified");
  connection.Exec("ALTER TABLE Reservations ADD bulk_id INTEGER DEFAULT 0");
  connection.Exec("ALTER TABLE ReservationTables ADD item_bulk INTEGER DEFAULT 0");
  connection.Exec(
      "CREATE TABLE \"Config\" (\n"
      "  \"key_id\"\tINTEGER,\n"
      "  \"item\"\tTEXT NOT NULL,\n"
      "  \"value\"\tTEXT,\n"
      "  PRIMARY KEY(\"key_id\" AUTOINCREMENT)\n"
      ");");
  connection.Exec(
      "INSERT INTO Config (item, value) VALUES \n"
      "(\"DB Version\"," +
      std::to_string(20) +
      "),\n"
      "(\"Color style\",\"styleGreen\"),\n"
      "(\"Account Placeholder\",\"アカウントID\")");
  transaction.Commit();
  return 20;
}

// ---- scripted steps 030 to 071 ----------------------------------------------------

int TDBCheckModule::UpdateVer030() {
  // Runs on automatic commits: what ran before or after a failing statement stays.
  if (RunScript(Connection(), FUpdateVer030Script.Statements()) != 0) return 0;
  SetUserVersion(30);
  return 30;
}

int TDBCheckModule::RunStepInTransaction(const TSQLScript& script, int version) {
  TConnection& connection = Connection();
  TTransaction transaction(connection);
  if (RunScript(connection, script.Statements()) != 0) {
    transaction.Rollback();
    return 0;
  }
  transaction.Commit();
  SetUserVersion(version);
  return version;
}

int TDBCheckModule::UpdateVer031() {
  return RunStepInTransaction(FUpdateVer031Script, 31);
}
int TDBCheckModule::UpdateVer040() {
  return RunStepInTransaction(FUpdateVer040Script, 40);
}
int TDBCheckModule::UpdateVer041() {
  return RunStepInTransaction(FUpdateVer041Script, 41);
}
int TDBCheckModule::UpdateVer042() {
  return RunStepInTransaction(FUpdateVer042Script, 42);
}
int TDBCheckModule::UpdateVer050() {
  return RunStepInTransaction(FUpdateVer050Script, 50);
}

int TDBCheckModule::UpdateVer060() {
  TConnection& connection = Connection();
  // The pragma has no effect inside a transaction, so it comes first. With
  // foreign keys on, dropping Users while reservations or attendance rows
  // refer to it would fail.
  try {
    connection.Exec("PRAGMA foreign_keys = OFF");
    bool done = false;
    {
      TTransaction transaction(connection);
      if (RunScript(connection, FUpdateVer060Script.Statements()) != 0) {
        transaction.Rollback();
      } else {
        transaction.Commit();
        done = true;
      }
    }
    connection.Exec("PRAGMA foreign_keys = ON");
    if (!done) return 0;
    SetUserVersion(60);
    return 60;
  } catch (const std::exception&) {
    // The transaction has rolled back with its guard; the connection is left
    // with foreign keys on as every other connection has them.
    try {
      connection.Exec("PRAGMA foreign_keys = ON");
    } catch (const std::exception&) {
    }
    return 0;
  }
}

int TDBCheckModule::UpdateVer070() {
  return RunStepInTransaction(FUpdateVer070Script, 70);
}
int TDBCheckModule::UpdateVer071() {
  return RunStepInTransaction(FUpdateVer071Script, 71);
}

// ---- the check -------------------------------------------------------------------

namespace {

struct TUpgradeStep {
  int from;
  const char* name;  // of the version it starts from
  int (TDBCheckModule::*run)();
};

// In this order, each on the version left by the one before, so that one check
// carries a file through every later step.
constexpr TUpgradeStep UpgradeSteps[] = {
    {10, "0.1.0", &TDBCheckModule::UpdateVer020}, {20, "0.2.0", &TDBCheckModule::UpdateVer030},
    {30, "0.3.0", &TDBCheckModule::UpdateVer031}, {31, "0.3.1", &TDBCheckModule::UpdateVer040},
    {40, "0.4.0", &TDBCheckModule::UpdateVer041}, {41, "0.4.1", &TDBCheckModule::UpdateVer042},
    {42, "0.4.2", &TDBCheckModule::UpdateVer050}, {50, "0.5.0", &TDBCheckModule::UpdateVer060},
    {60, "0.6.0", &TDBCheckModule::UpdateVer070}, {70, "0.7.0", &TDBCheckModule::UpdateVer071},
};

}  // namespace

bool CheckSchema(TLogTarget& log, const TStoreOptions& options) {
  TDBCheckModule module(options);
  try {
    int version = module.GetVersion();
    if (version == 0) {
      log.WriteLog("DB Create");
      version = module.CreateDB();
    }
    for (const auto& step : UpgradeSteps) {
      if (version != step.from) continue;
      log.WriteLog(std::string("DB Version ") + step.name);
      log.WriteLog("DB Update.");
      version = (module.*step.run)();
    }
    if (version != 71) throw EDBCheckError("DB Check Error!!");
    // The extra indexes of Reservations: the bulk's rows for bookings, changes
    // and cancels, and the indexes that keep the listings' cost to their
    // answers. Another index is invisible to whoever reads the file, so the
    // file stays at 71 and readable by every server of this version. Made on
    // every check, since a file may have come from a server that does not
    // make them (on a large file the first check takes some seconds); one
    // that cannot be made (the file busy or read-only) leaves the check
    // passed and the server running without it, slower but with the same
    // answers.
    for (const std::string& statement : ReservationIndexStatements()) {
      try {
        module.Connection().Exec(statement);
      } catch (const std::exception&) {
      }
    }
    log.WriteLog("DB Version 0.7.1");
    // The history file beside the database: checked, bound and written here
    // so that a file that cannot be made or written stops the start, instead
    // of every request failing later.
    try {
      CheckHistoryFile(options.path, log);
    } catch (const std::exception& e) {
      log.WriteLog(e.what());
      return false;
    }
    return true;
  } catch (const EDBCheckError& e) {
    log.WriteLog(e.what());
    return false;
  }
}

}  // namespace kavreno
