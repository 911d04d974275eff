#pragma once
// TLogFile: the day files of the activity log. One file a day in the log
// folder, named yyyymmdd.log after the date of its first line, UTF-8 without
// byte-order mark, every line ended by CR LF and on disk as soon as it is
// written. Files older than a number of days are deleted when the writer is
// created and whenever a new day's file is opened; then the day files of
// earlier days are compressed (yyyymmdd.log.gz, gzip through zlib).
// Not thread-safe: one thread (the one that flushes the log) uses it.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/DateTime.h"

namespace kavreno {

class TLogFile {
 public:
  // The current local date-time; tests inject one that crosses midnight.
  using TClock = std::function<TDateTime()>;

  // Creates the folder path (with missing parents), opens (appending) or
  // creates today's file, then deletes the expired files. While the file is
  // open, a second writer (another process with the same log folder) cannot
  // open it. Throws std::runtime_error naming the folder or file when the
  // folder cannot be created or the file cannot be opened.
  TLogFile(std::filesystem::path path, int logFileLiveDays, TClock clock = NowLocal);
  ~TLogFile();
  TLogFile(const TLogFile&) = delete;
  TLogFile& operator=(const TLogFile&) = delete;

  // Writes text, trimmed of white space and control characters at both ends,
  // as one line. When the date at this moment is not the open file's date, the
  // day's file is opened first and the expired files are deleted. Returns
  // false when the line could not be written (the day's file could not be
  // opened, or the write failed); the next call tries to open the file again.
  bool AppendText(std::string_view text);
  // Writes a batch of lines, each as AppendText would, with one write: the
  // date is taken once, at the moment of writing, so the whole batch goes to
  // that day's file. Nothing is written for an empty batch. Returns false as
  // AppendText does (then none of the batch is known to be on disk).
  bool AppendLines(const std::vector<std::string_view>& lines);

  // Deletes every file directly in the folder whose last write is earlier than
  // today's midnight minus LogFileLiveDays days. A file that cannot be deleted
  // stays, without a message.
  void DeleteLogFileDays();

  // Compresses every day file (yyyymmdd.log) of a date before today's into
  // yyyymmdd.log.gz and removes it; an existing .gz of that date gets the
  // text as a further gzip member, so nothing is lost and zcat reads it
  // whole. The .gz keeps the file's last-write time, so expiry treats both
  // forms alike. A file another writer holds (its advisory lock) is left
  // alone; a file that cannot be compressed stays as it is.
  void CompressDayFiles();
  // Compresses one file as above; false when it was left as it was.
  static bool CompressDayFile(const std::filesystem::path& file);

  // The day file's name for a date: "%4d%.2d%.2d.log".
  static std::string DayFileName(TDateTime date);
  // The full path of the open day file ("" after a failed opening).
  std::filesystem::path FileName() const;

 private:
  void OpenLogFile();  // throws std::runtime_error
  // Opens the day's file when none is open or the date has changed; false
  // when it cannot be opened.
  bool UseTodaysFile();
  // Writes every byte of text to the open file; false on a failed write.
  bool WriteAll(std::string_view text);
  void CloseLogFile();
  TDateTime Today() const;

  std::filesystem::path FPath;
  int LogFileLiveDays;
  TClock FClock;
  TDateTime FCreateDate{};
  int FLogStream = -1;  // file descriptor of the open day file, -1 when none
};

}  // namespace kavreno
