#pragma once
// The schema check: finds the version a database file holds, creates a new
// file's schema, and upgrades an old file step by step to version 71, logging
// one line per step. Runs once per process before the server may start on its
// own. Not thread-safe; the module lives for one check.

#include <stdexcept>
#include <string>

#include "base/LogTarget.h"
#include "store/DBCheckScripts.h"
#include "store/SQLite.h"

namespace kavreno {

// Ends the check: "DB Version <n> is Unknown.", "DB Rename Old trigger not
// found.", "DB Check Error!!".
class EDBCheckError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Owns its own connection, which closes when the module goes. Scripts run statement by statement:
// a failing statement is counted and the run goes on.
class TDBCheckModule {
 public:
  // Creates the database file's folder (with missing parents) when it does not
  // exist; throws std::filesystem::filesystem_error when it cannot.
  explicit TDBCheckModule(TStoreOptions options = {});
  ~TDBCheckModule();
  TDBCheckModule(const TDBCheckModule&) = delete;
  TDBCheckModule& operator=(const TDBCheckModule&) = delete;

  // 0 new file (no table, user_version 0), 10 oldest known shape (user_version
  // 0 and six tables), 20 when only Config records it, else the version both
  // records agree on. Throws EDBCheckError "DB Version <n> is Unknown." when
  // they disagree; EDatabaseError when Config or its "DB Version" row is
  // missing, EConvertError when its value is not a decimal integer.
  int GetVersion();
  // Runs the creation script on automatic commits, then every step from 030
  // to 071 whatever each returns. 71, or 0 when a creation statement failed
  // or step 071 did (statements that succeeded stay applied).
  int CreateDB();
  // Version 10 to 20 in one transaction: display-order columns, the four old
  // modification triggers renamed, Config created. 20; on any failure rolls
  // back and rethrows (EDBCheckError "DB Rename Old trigger not found." when
  // an old trigger is missing). Leaves user_version at 0.
  int UpdateVer020();
  // On automatic commits: 30 when every statement ran (user_version set to 30),
  // else 0 with the statements that ran left applied.
  int UpdateVer030();
  // Each in one transaction: the version when every statement ran (committed,
  // then user_version set), else 0 (rolled back). Engine errors outside the
  // script's statements (BEGIN, COMMIT) are thrown, the transaction rolled back.
  int UpdateVer031();
  int UpdateVer040();
  int UpdateVer041();
  int UpdateVer042();
  int UpdateVer050();
  // As above, with foreign keys off around the transaction (Users is rebuilt
  // while other tables refer to it) and on again afterwards, whatever the
  // outcome. Any error is caught: rolled back, 0.
  int UpdateVer060();
  int UpdateVer070();
  int UpdateVer071();

  TConnection& Connection() { return FConnection; }

 private:
  // Runs a step's script in a transaction as told at UpdateVer031.
  int RunStepInTransaction(const TSQLScript& script, int version);
  void SetUserVersion(int version);
  void AddViewNoColumn(const std::string& table, const std::string& key);
  void RenameOldTrigger(const std::string& oldName, const std::string& newName);

  TConnection FConnection;
  const TSQLScript& FCreateScript;
  const TSQLScript& FUpdateVer030Script;
  const TSQLScript& FUpdateVer031Script;
  const TSQLScript& FUpdateVer040Script;
  const TSQLScript& FUpdateVer041Script;
  const TSQLScript& FUpdateVer042Script;
  const TSQLScript& FUpdateVer050Script;
  const TSQLScript& FUpdateVer060Script;
  const TSQLScript& FUpdateVer070Script;
  const TSQLScript& FUpdateVer071Script;
};

// Brings the file at options.path to version 71, logging one line per step
// ("DB Create", "DB Version 0.2.0", "DB Update.", ..., "DB Version 0.7.1").
// True when the file is at version 71 afterwards; false when an EDBCheckError
// ended the check (its message is logged as one line). Any other error (the
// folder cannot be created, Config unreadable, an engine error outside a
// script statement) is thrown.
bool CheckSchema(TLogTarget& log, const TStoreOptions& options = {});

}  // namespace kavreno
