#pragma once
// Online backups of the database file and its history file through SQLite's
// backup API, while servers may read and write them; restores of such a set.
//
// The file's rollback journal lets nobody commit while a backup step reads
// the file, and a commit by another connection between steps restarts the
// copy from its first page. So the copy runs in small steps with pauses
// between them, in which waiting writers commit; each restart doubles the
// step, so even under constant writing the copy ends, in the worst case with
// one step over the whole file. Requests wait at most for one step.
//
// The history file (store/History.h) is copied alongside, through the same
// connection, and both copies end at the same moment: the last steps of the
// two run inside one read transaction over both files, taken only when no
// commit came since the steps before it (else the copies start again, with
// larger steps). So the pair agrees as the files did, and the history copy's
// MainFile matches the database copy.
//
// Each copy is written to a temporary file beside its target, checked with
// PRAGMA integrity_check, synced and renamed over the target (the history
// copy first): each target is either the old file or a whole, checked copy.
//
// Thread-safe: each call opens its own connections.

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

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
  int pages = 0;               // pages in the copy of the database
  int steps = 0;               // backup steps taken (both files)
  int restarts = 0;            // times a commit by another connection restarted the copies
  uintmax_t bytes = 0;         // the database copy's size
  uintmax_t historyBytes = 0;  // the history copy's size; 0 when there was none
};

// Copies the database file source (which must exist; it is opened without
// being created) to target, and its history file HistoryPathFor(source), when
// there is one, to HistoryPathFor(target) ("Kavreno-20261212.db" and
// "Kavreno-20261212-history.db"); a history copy at that name is removed when
// the source has none, so a pair never mixes two backups. Throws EBackupError
// with a message naming the file and the cause when a source cannot be read,
// a copy cannot be written or renamed, or a copy fails its integrity check;
// the targets are then left as they were and no temporary file stays.
TBackupResult BackupDatabase(const std::filesystem::path& source,
                             const std::filesystem::path& target,
                             const TBackupOptions& options = {});

// Moves the files that exist among files into a new folder in beside named
// after the local time, "aside-YYYYMMDD-HHMMSS" (with "-2", "-3", ... when
// taken), and returns it; nothing is removed. Throws EBackupError when the
// folder cannot be made or a file cannot be moved (the files moved before
// stay in the folder).
std::filesystem::path MoveFilesAside(const std::vector<std::filesystem::path>& files,
                                     const std::filesystem::path& beside);

struct TRestoreResult {
  bool history = false;               // the copy's history file was put in place too
  std::string historySkipped;         // why not, when the copy had one; "" otherwise
  std::filesystem::path asideFolder;  // where the replaced files went; empty: there were none
};

// Puts the backup copy (and HistoryPathFor(copy) when it exists and belongs to
// the copy) in place of database and its history file, for a server that is
// stopped. Checks first: each copy's integrity, and that no other connection
// holds the current files (an exclusive lock on both). The current files and
// their journals are moved into a dated folder beside database
// (MoveFilesAside), never removed; the copies are copied under temporary names
// and renamed into place. A history copy that does not belong to the copy
// (store/History.h) is left out: the server begins a new history. Throws
// EBackupError, with nothing changed, when a check fails; also when a move or
// a copy fails midway (the message says where the replaced files are).
TRestoreResult RestoreDatabase(const std::filesystem::path& copy,
                               const std::filesystem::path& database);

// PRAGMA integrity_check of the file: "ok", or the first problems it lists.
// Throws EBackupError when the file cannot be opened as a database.
std::string IntegrityCheck(const std::filesystem::path& file);

}  // namespace kavreno
