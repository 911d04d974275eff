#pragma once
// Online backups of the database file through SQLite's backup API, while
// servers may read and write it.
//
// The file's rollback journal lets nobody commit while a backup step reads
// the file, and a commit by another connection between steps restarts the
// copy from its first page. So the copy runs in small steps with pauses
// between them, in which waiting writers commit; each restart doubles the
// step, so even under constant writing the copy ends, in the worst case with
// one step over the whole file. Requests wait at most for one step.
//
// The copy is written to a temporary file beside the target, checked with
// PRAGMA integrity_check, synced and renamed over the target: the target is
// either the old file or a whole, checked copy.
//
// Thread-safe: each call opens its own connections.

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace kavreno {

class EBackupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TBackupOptions {
  int pagesPerStep = 256;               // the first step's size; doubled at every restart
  std::chrono::milliseconds pause{50};  // between steps, for waiting writers
  // How long the copy may wait for the file without copying a page (a writer
  // holding it), before it gives up.
  std::chrono::milliseconds busyLimit{60000};
  // Asked to stop (the server shuts down): the copy ends with EBackupError
  // after the current step.
  std::stop_token stop;
};

struct TBackupResult {
  int pages = 0;     // pages in the copy
  int steps = 0;     // backup steps taken
  int restarts = 0;  // times a commit by another connection restarted the copy
  uintmax_t bytes = 0;
};

// Copies the database file source (which must exist; it is opened without
// being created) to target. Throws EBackupError with a message naming the
// file and the cause when the source cannot be read, the copy cannot be
// written or renamed, or the copy fails its integrity check; the target is
// then left as it was and no temporary file stays.
TBackupResult BackupDatabase(const std::filesystem::path& source,
                             const std::filesystem::path& target,
                             const TBackupOptions& options = {});

// PRAGMA integrity_check of the file: "ok", or the first problems it lists.
// Throws EBackupError when the file cannot be opened as a database.
std::string IntegrityCheck(const std::filesystem::path& file);

}  // namespace kavreno
