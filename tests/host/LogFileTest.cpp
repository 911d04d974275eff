/*
 * Tests a day-file logger that writes each line, trimmed and ended with CRLF, to a yyyymmdd.log
 * file in its folder, picked by the local date from an injected clock. When the date changes it
 * opens the next day's file, gzips earlier day files, and deletes folder entries whose last-write
 * time falls before a threshold set by the lifetime in days. Each test fixes the time zone, sets
 * file times with mktime and moves a TestClock by hand, so dates and thresholds come out the same
 * on any machine. The TestClock must outlive the log, because the clock function captures it by
 * pointer.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <zlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "host/LogFile.h"
#include "support/TempDir.h"

namespace kavreno {
namespace {

using test::ReadBytes;

// Fields left out are zero, so Local(2024, 3, 1) is the midnight that starts 1 March in the
// current time zone.
TDateTime Local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return EncodeDateTime({y, mo, d, h, mi, s, 0});
}

// Sets a file's last-write time to a local wall-clock time of the current TZ.
void SetLastWrite(const std::filesystem::path& p, int y, int mo, int d, int h, int mi) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  // -1 lets mktime decide whether daylight saving applies on that date, so the wall-clock time
  // stays right on both sides of a change.
  tm.tm_isdst = -1;
  // Access and modification times get the same value; only the modification time matters to the
  // logger's expiry.
  struct timespec times[2] = {{mktime(&tm), 0}, {mktime(&tm), 0}};
  // A failing ASSERT here only returns from this helper, so the calling test goes on running.
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

void Touch(const std::filesystem::path& p) {
  // The file is created or truncated and not left empty; the temporary stream closes it at the end
  // of the statement.
  std::ofstream(p) << "old\r\n";
}

// The text of a gzip file, all its members.
std::string Gunzip(const std::filesystem::path& p) {
  // gzread reads concatenated gzip members one after another, which the check of 20240306.log.gz
  // relies on.
  gzFile z = gzopen(p.c_str(), "rb");
  // A marker text instead of an exception, so the failed EXPECT_EQ shows which file was missing.
  if (!z) return "<cannot open " + p.string() + ">";
  std::string text;
  char buffer[4096];
  int n;
  while ((n = gzread(z, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  gzclose(z);
  return text;
}

std::filesystem::path Gz(const std::filesystem::path& p) {
  return p.string() + ".gz";
}

// A clock the test moves by hand.
struct TestClock {
  TDateTime now;
  // Each call of the returned function reads now afresh, so assigning clock.now takes effect on
  // the log's next line.
  TLogFile::TClock Fn() {
    return [this] { return now; };
  }
};

TEST(LogFile, LinesGoToTheFileOfTheDateTheyAreWrittenOn) {
  test::ScopedTZ tz("Asia/Tokyo");
  test::TempDir dir;
  auto logDir = dir.Path() / "base" / "log";
  TestClock clock{Local(2024, 3, 1, 23, 59, 59)};
  // Neither base nor log exists yet, so construction creates the whole folder chain.
  TLogFile log(logDir, 365, clock.Fn());
  EXPECT_EQ(log.FileName(), logDir / "20240301.log");
  ASSERT_TRUE(log.AppendText("  before midnight \t\r\n"));
  // Two seconds later the local date is 2 March, so this append switches files and compresses
  // 20240301.log.
  clock.now = Local(2024, 3, 2, 0, 0, 1);
  ASSERT_TRUE(log.AppendText("after midnight"));
  ASSERT_TRUE(log.AppendText("日本語の行"));
  EXPECT_EQ(log.FileName(), logDir / "20240302.log");

  // The finished day is compressed.
  EXPECT_FALSE(std::filesystem::exists(logDir / "20240301.log"));
  EXPECT_EQ(Gunzip(logDir / "20240301.log.gz"), "before midnight\r\n");
  EXPECT_EQ(ReadBytes(logDir / "20240302.log"), "after midnight\r\n日本語の行\r\n");
}

TEST(LogFile, ABatchGoesTrimmedToTheFileOfTheMomentItIsWritten) {
  test::ScopedTZ tz("Asia/Tokyo");
  test::TempDir dir;
  TestClock clock{Local(2024, 3, 1, 23, 59, 59)};
  TLogFile log(dir.Path(), 365, clock.Fn());
  // Each line's own "\r\n" is trimmed along with its blanks, so the file gets no doubled line end.
  ASSERT_TRUE(log.AppendLines({" first \t", "second\r\n"}));
  // An empty batch succeeds and writes nothing.
  ASSERT_TRUE(log.AppendLines({}));
  clock.now = Local(2024, 3, 2, 0, 0, 1);
  ASSERT_TRUE(log.AppendLines({"third", "日本語の行"}));
  EXPECT_EQ(Gunzip(dir.Path() / "20240301.log.gz"), "first\r\nsecond\r\n");
  EXPECT_EQ(ReadBytes(dir.Path() / "20240302.log"), "third\r\n日本語の行\r\n");
}

TEST(LogFile, AnExistingDayFileIsAppendedTo) {
  test::TempDir dir;
  TestClock clock{Local(2024, 12, 31, 10)};
  {
    TLogFile log(dir.Path(), 365, clock.Fn());
    // Leaving the scope closes the file, so the second log can open the same day's file and append
    // to it.
    log.AppendText("first run");
  }
  TLogFile log(dir.Path(), 365, clock.Fn());
  log.AppendText("second run");
  EXPECT_EQ(ReadBytes(dir.Path() / "20241231.log"), "first run\r\nsecond run\r\n");
}

TEST(LogFile, CreationDeletesFilesOlderThanTheLifetime) {
  test::ScopedTZ tz("Asia/Tokyo");
  test::TempDir dir;
  auto older = dir.Path() / "20240307.log";
  auto kept = dir.Path() / "20240308.log";
  auto otherName = dir.Path() / "notes.txt";
  auto sub = dir.Path() / "sub";
  Touch(older);
  Touch(kept);
  Touch(otherName);
  std::filesystem::create_directory(sub);
  SetLastWrite(older, 2024, 3, 7, 18, 0);
  SetLastWrite(kept, 2024, 3, 8, 0, 0);
  SetLastWrite(otherName, 2024, 1, 1, 0, 0);
  SetLastWrite(sub, 2024, 1, 1, 0, 0);

  TestClock clock{Local(2024, 3, 10, 9)};
  // Two-day lifetime at 10 March 09:00 gives a threshold of 8 March 00:00, the start of the local
  // date two days back. A file written at 18:00 on 7 March is deleted, and one written exactly at
  // 8 March 00:00 survives, so only times strictly before the threshold expire.
  TLogFile log(dir.Path(), 2, clock.Fn());
  EXPECT_FALSE(std::filesystem::exists(older));
  EXPECT_FALSE(std::filesystem::exists(Gz(older)));
  EXPECT_TRUE(std::filesystem::exists(Gz(kept)));    // kept, compressed
  EXPECT_FALSE(std::filesystem::exists(otherName));  // any name in the folder
  EXPECT_TRUE(std::filesystem::exists(sub));         // folders stay
  // Construction opens today's file before any line is appended.
  EXPECT_TRUE(std::filesystem::exists(dir.Path() / "20240310.log"));
}

TEST(LogFile, OpeningTheNextDaysFileDeletesWhatExpiredMeanwhile) {
  test::ScopedTZ tz("America/New_York");
  test::TempDir dir;
  auto older = dir.Path() / "20240307.log";
  Touch(older);
  SetLastWrite(older, 2024, 3, 7, 18, 0);

  TestClock clock{Local(2024, 3, 9, 23, 0)};
  TLogFile log(dir.Path(), 2, clock.Fn());
  // Compressed with its last-write time, so it expires as the day file would.
  EXPECT_TRUE(std::filesystem::exists(Gz(older)));  // threshold 7 March 00:00
  log.AppendText("9 March");
  EXPECT_TRUE(std::filesystem::exists(Gz(older)));  // same day: no new file, no expiry
  clock.now = Local(2024, 3, 10, 0, 30);            // the day daylight saving begins
  log.AppendText("10 March");
  EXPECT_FALSE(std::filesystem::exists(Gz(older)));
  EXPECT_FALSE(std::filesystem::exists(older));
}

TEST(LogFile, DayFilesOfEarlierDaysAreCompressedKeepingTheirText) {
  test::ScopedTZ tz("Asia/Tokyo");
  test::TempDir dir;
  const std::filesystem::path d = dir.Path();
  std::ofstream(d / "20240305.log") << "5 March\r\n";
  SetLastWrite(d / "20240305.log", 2024, 3, 5, 18, 0);
  // The time is taken before the log exists, so the check below shows that compression carries it
  // over to the .gz.
  const auto written = std::filesystem::last_write_time(d / "20240305.log");
  // A day compressed before and written again (a clock set back) keeps both.
  std::ofstream(d / "20240306.log") << "first\r\n";
  // After compressing, the .log is gone, so the next write creates a fresh file for the same day.
  ASSERT_TRUE(TLogFile::CompressDayFile(d / "20240306.log"));
  std::ofstream(d / "20240306.log") << "second\r\n";
  std::ofstream(d / "20240310.log") << "today\r\n";
  std::ofstream(d / "notes.log") << "not a day file\r\n";

  TestClock clock{Local(2024, 3, 10, 9)};
  // With a 365-day lifetime nothing here expires; only compression runs.
  TLogFile log(d, 365, clock.Fn());
  EXPECT_EQ(Gunzip(d / "20240305.log.gz"), "5 March\r\n");
  EXPECT_EQ(std::filesystem::last_write_time(d / "20240305.log.gz"), written);
  EXPECT_EQ(Gunzip(d / "20240306.log.gz"), "first\r\nsecond\r\n");
  for (const char* gone : {"20240305.log", "20240306.log", "20240306.log.gz.part"})
    EXPECT_FALSE(std::filesystem::exists(d / gone)) << gone;
  EXPECT_EQ(ReadBytes(d / "20240310.log"), "today\r\n");
  EXPECT_EQ(ReadBytes(d / "notes.log"), "not a day file\r\n");
  EXPECT_FALSE(std::filesystem::exists(d / "notes.log.gz"));
}

TEST(LogFile, FolderThatCannotBeCreatedIsAnErrorAtCreation) {
  test::TempDir dir;
  Touch(dir.Path() / "plain-file");
  try {
    // A folder under a regular file cannot be created; this constructor has no clock argument.
    TLogFile log(dir.Path() / "plain-file" / "log", 365);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("plain-file"), std::string::npos) << e.what();
  }
}

TEST(LogFile, ASecondWriterOfTheSameDayFileIsRefused) {
  test::TempDir dir;
  TestClock clock{Local(2024, 3, 1, 12)};
  TLogFile first(dir.Path(), 365, clock.Fn());
  // The second log wants the same day's file, which the first holds, so its constructor throws.
  EXPECT_THROW(TLogFile(dir.Path(), 365, clock.Fn()), std::runtime_error);
  EXPECT_TRUE(first.AppendText("still written"));
}

TEST(LogFile, AFailedOpeningAtADateChangeIsRetriedWithTheNextLine) {
  test::TempDir dir;
  TestClock clock{Local(2024, 3, 1, 23)};
  TLogFile log(dir.Path(), 365, clock.Fn());
  // Something else holds the next day's file for writing.
  TestClock next{Local(2024, 3, 2, 1)};
  // Opening 2 March makes the holder compress earlier day files, but the first log's open file is
  // skipped.
  auto holder = std::make_unique<TLogFile>(dir.Path(), 365, next.Fn());
  // The first writer's open file is not compressed under it.
  EXPECT_TRUE(std::filesystem::exists(dir.Path() / "20240301.log"));
  clock.now = next.now;
  // The new day's file is held, so the line is dropped and AppendText reports false.
  EXPECT_FALSE(log.AppendText("lost"));
  holder.reset();
  // Once the holder is gone, the next line tries opening the file again and succeeds.
  EXPECT_TRUE(log.AppendText("written"));
  EXPECT_EQ(ReadBytes(dir.Path() / "20240302.log"), "written\r\n");
}

}  // namespace
}  // namespace kavreno
