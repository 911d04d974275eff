#pragma once
// The host's settings file: an ini file beside the executable, named after it
// (the executable's path with extension ".ini"), UTF-8 without byte-order
// mark, all keys in section "httpd". The file is never created at start; it is
// first written at shutdown. Functions here touch only the named file; they
// are safe to call from any one thread at a time per file.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kavreno {

// The values the host reads; each holds its default until the file says
// otherwise.
struct TSettings {
  std::string Port = "8080";    // PORT, text as written
  bool Start = false;           // START: an integer other than 0 is true
  int LogFileLiveDays = 365;    // LogFileLiveDays; 0 or less: no day files
  std::string Memo;             // MEMO
  int LogView = 256;            // LogView: the log list keeps LogView + 1 lines
  std::string HostNames;        // HostNames: further names of this server, comma-separated
  int MaxConnections = 10'000;  // MaxConnections: open connections at once; 0 or less: 10,000
  // MemoryBudget: MiB held at most for request bodies being read and answers
  // not yet sent (THttpServerOptions::memoryBudget); 0 or less: 256.
  int MemoryBudget = 256;
  // The daily backup: BackupDir (relative: to the database's folder; empty
  // turns it off), BackupTime (local HH:MM), BackupKeepDays.
  std::string BackupDir = "backup";
  std::string BackupTime = "03:00";
  int BackupKeepDays = 14;
  // HistoryKeepDays: records of the history of changes older than this many
  // days are removed at start and once a day; 0 or less keeps them all.
  int HistoryKeepDays = 365;
  // The in/out board's end-of-day reset (host/DailyReset.h): ResetTime (local
  // HH:MM; empty turns it off) and ResetTo (what the people who are in
  // become: "out").
  std::string ResetTime;
  std::string ResetTo = "out";
  // RegistryPasswordHash: the registry password's salted hash
  // (web/RegistryAuth.h); empty: no password.
  std::string RegistryPasswordHash;
  // RejectOverlaps: bookings that overlap another booking of the same item
  // are refused (an integer other than 0 is true).
  bool RejectOverlaps = false;
};

// The executable's path with its extension replaced by ".ini".
std::filesystem::path SettingsPathFor(const std::filesystem::path& exePath);

// Reads the settings. A missing file gives every default. Integer and boolean
// keys whose text is not an integer take their defaults. A byte-order mark at
// the start is skipped. A file that fails the lead-byte UTF-8 scan is taken as
// text in the ANSI code page (AnsiCodePage()), converted, and written back as
// UTF-8 (through a temporary file and a rename); when that write-back fails
// the converted values are still returned and *warning (if given) says why.
// Throws std::runtime_error when the file exists but cannot be read, or the
// ANSI code page is unknown to iconv.
TSettings ReadSettings(const std::filesystem::path& path, std::string* warning = nullptr);

// Rewrites the file with "httpd" PORT, START ("1"/"0") and MEMO set, keeping
// every other key, section, comment line and their order (a missing file or
// section is created). The whole file is read again first. The new text goes
// to a temporary file in the same folder, which then replaces the file by a
// rename, so a crash never leaves a truncated settings file. Throws
// std::runtime_error on failure; the old file then stays as it was.
void WriteSettings(const std::filesystem::path& path, std::string_view port, bool start,
                   std::string_view memo);

// Sets one key of section "httpd" the same way (every other line kept, the
// rewrite atomic). Throws std::runtime_error on failure.
void WriteSettingsValue(const std::filesystem::path& path, std::string_view key,
                        std::string_view value);

// Ini text, kept line by line so that a rewrite changes only the values set.
// Section and key names compare ASCII case-blind; the first occurrence of a
// key in the first section of that name counts. Not thread-safe.
class TIniText {
 public:
  explicit TIniText(std::string_view text = {});

  // The value (blanks around it removed), or def when the key is absent.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view def) const;
  int ReadInteger(std::string_view section, std::string_view key, int def) const;
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;

  // Sets the value in place, or adds the key after the section's last entry,
  // or adds the section at the end. Line breaks in the value become blanks,
  // since they would split the entry.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);

  // The whole text, each line ended by the line break the input used first
  // (LF when it had none).
  std::string Text() const;

 private:
  struct TLocation {
    bool sectionFound = false;
    size_t sectionEnd = 0;  // index after the section's last non-blank line
    bool keyFound = false;
    size_t keyLine = 0;
  };
  TLocation Find(std::string_view section, std::string_view key) const;

  std::vector<std::string> FLines;
  std::string FLineBreak = "\n";
};

}  // namespace kavreno
