#pragma once
// The schema check: finds the version a database file holds, creates a new
// file's schema, and upgrades an old file step by step to version 71, logging
// one line per step. Runs once per process before the server may start on its
// own. Not thread-safe; the module lives for one check.

#include <memory>
#include <stdexcept>
#include <string>

#include "store/DataBase.h"

namespace kavreno {

// Where the check writes its lines ("DB Create", "DB Version 0.7.1", ...).
class TLogTarget {
 public:
  virtual ~TLogTarget() = default;
  virtual void WriteLog(const std::string& message) = 0;
};

// Ends the check: "DB Version <n> is Unknown.", "DB Rename Old trigger not
// found.", "DB Check Error!!".
class EDBCheckError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TDBCheckModule {
 public:
  // Creates the database file's folder (with missing parents) when it does not
  // exist; throws std::filesystem::filesystem_error when it cannot.
  explicit TDBCheckModule(TStoreOptions options = {});
  ~TDBCheckModule();

  // 0 new file, 10 oldest known shape, else the recorded version. Throws
  // EDBCheckError for disagreeing records, EDatabaseError/EConvertError when
  // Config or its "DB Version" row is missing or not a number.
  int GetVersion();
  int CreateDB();       // 71, or 0 when a statement failed
  int UpdateVer020();   // 20; throws (rolled back) on failure
  int UpdateVer030();   // each: its version, or 0 on failure
  int UpdateVer031();
  int UpdateVer040();
  int UpdateVer041();
  int UpdateVer042();
  int UpdateVer050();
  int UpdateVer060();
  int UpdateVer070();
  int UpdateVer071();

  TConnection& Connection() { return DataBaseModule->DatabaseConnection(); }

 private:
  std::unique_ptr<TDataBaseModule> DataBaseModule;
};

// True when the file is at version 71 afterwards; false when an EDBCheckError
// ended the check (its message is logged). Any other error is thrown.
bool CheckSchema(TLogTarget& log, const TStoreOptions& options = {});

}  // namespace kavreno
