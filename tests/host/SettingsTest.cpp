#include <gtest/gtest.h>
#include <iconv.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "host/Settings.h"
#include "support/TempDir.h"

namespace kavreno {
namespace {

using test::ReadBytes;

void WriteBytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string FromUTF8(const std::string& utf8, const char* to) {
  iconv_t cd = iconv_open(to, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open");
  std::string out(utf8.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  char* o = out.data();
  size_t oLeft = out.size();
  size_t rc = iconv(cd, &in, &inLeft, &o, &oLeft);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) throw std::runtime_error("iconv");
  out.resize(out.size() - oLeft);
  return out;
}

size_t FilesIn(const std::filesystem::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(Settings, MissingFileGivesDefaultsAndIsNotCreated) {
  test::TempDir dir;
  auto path = dir.Path() / "kavreno.ini";
  TSettings s = ReadSettings(path);
  EXPECT_EQ(s.Port, "8080");
  EXPECT_FALSE(s.Start);
  EXPECT_EQ(s.LogFileLiveDays, 365);
  EXPECT_EQ(s.Memo, "");
  EXPECT_EQ(s.LogView, 256);
  EXPECT_EQ(s.MaxConnections, 10'000);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Settings, BackupKeysTellAMissingKeyFromAnEmptyOne) {
  test::TempDir dir;
  auto path = dir.Path() / "kavreno.ini";
  TSettings defaults = ReadSettings(path);
  EXPECT_EQ(defaults.BackupDir, "backup");
  EXPECT_EQ(defaults.BackupTime, "03:00");
  EXPECT_EQ(defaults.BackupKeepDays, 14);
  WriteBytes(path, "[httpd]\nBackupDir=\nBackupTime=22:30\nBackupKeepDays=x\n");
  TSettings s = ReadSettings(path);
  EXPECT_EQ(s.BackupDir, "");  // backups off
  EXPECT_EQ(s.BackupTime, "22:30");
  EXPECT_EQ(s.BackupKeepDays, 14);
}

TEST(Settings, PathIsTheExecutablesWithExtensionIni) {
  EXPECT_EQ(SettingsPathFor("/opt/k/kavreno"), "/opt/k/kavreno.ini");
  EXPECT_EQ(SettingsPathFor("/opt/k/kavreno.bin"), "/opt/k/kavreno.ini");
}

TEST(Settings, ReadsEveryKeyOfSectionHttpdOnly) {
  test::TempDir dir;
  auto path = dir.Path() / "kavreno.ini";
  // A BOM is tolerated; key and section names are case-blind; the same keys
  // in another section do not count.
  WriteBytes(path,
             "\xEF\xBB\xBF[other]\r\nPORT=1\r\n[HTTPD]\r\nport = 9090\r\nSTART=1\r\n"
             "LogFileLiveDays=30\r\nMEMO= 2F meeting room \r\nLogView=10\r\n");
  TSettings s = ReadSettings(path);
  EXPECT_EQ(s.Port, "9090");
  EXPECT_TRUE(s.Start);
  EXPECT_EQ(s.LogFileLiveDays, 30);
  EXPECT_EQ(s.Memo, "2F meeting room");
  EXPECT_EQ(s.LogView, 10);
}

TEST(Settings, IntegerAndBooleanTextsThatAreNotIntegersTakeTheDefault) {
  struct Case {
    const char* text;
    bool start;
    int logView;
  };
  const Case cases[] = {
      {"1", true, 1},        {"0", false, 0},
      {"2", true, 2},        {"-1", true, -1},
      {" 7 ", true, 7},      {"yes", false, 256},
      {"", false, 256},      {"1.5", false, 256},
      {"12abc", false, 256}, {"99999999999", false, 256},
      {"+-3", false, 256},
  };
  test::TempDir dir;
  auto path = dir.Path() / "kavreno.ini";
  for (const Case& c : cases) {
    WriteBytes(path, std::string("[httpd]\nSTART=") + c.text + "\nLogView=" + c.text +
                         "\nLogFileLiveDays=" + c.text + "\n");
    TSettings s = ReadSettings(path);
    EXPECT_EQ(s.Start, c.start) << c.text;
    EXPECT_EQ(s.LogView, c.logView) << c.text;
    EXPECT_EQ(s.LogFileLiveDays, c.logView == 256 ? 365 : c.logView) << c.text;
  }
}

TEST(Settings, MaxConnectionsBelowOneTakesTheDefault) {
  test::TempDir dir;
  auto path = dir.Path() / "kavreno.ini";
  for (const auto& [text, expected] : std::vector<std::pair<std::string, int>>{
           {"500", 500}, {"0", 10'000}, {"-3", 10'000}, {"many", 10'000}}) {
    WriteBytes(path, "[httpd]\nMaxConnections=" + text + "\n");
    EXPECT_EQ(ReadSettings(path).MaxConnections, expected) << text;
  }
}

TEST(Settings, FileInAnsiCodePageIsConvertedToUTF8InPlace) {
  test::TempDir dir;
  auto path = dir.Path() / "kavreno.ini";
  const std::string utf8 = "; 設定\r\n[httpd]\r\nPORT=8081\r\nMEMO=会議室の予約サーバー\r\n";
  const std::string sjis = FromUTF8(utf8, "CP932");
  ASSERT_NE(sjis, utf8);
  WriteBytes(path, sjis);

  TSettings s = ReadSettings(path);
  EXPECT_EQ(s.Memo, "会議室の予約サーバー");
  EXPECT_EQ(s.Port, "8081");
  EXPECT_EQ(ReadBytes(path), utf8);  // UTF-8 now, no BOM, nothing left over
  EXPECT_EQ(FilesIn(dir.Path()), 1u);
}

TEST(Settings, RewriteSetsThreeKeysAndKeepsEverythingElse) {
  test::TempDir dir;
  auto path = dir.Path() / "kavreno.ini";
  WriteBytes(path,
             "; operator's note\r\n[before]\r\na=1\r\n\r\n[httpd]\r\nLogView=10\r\n"
             "PORT=8080\r\n# why the lifetime is short\r\nLogFileLiveDays=2\r\nOwn=x\r\n\r\n"
             "[after]\r\nb=2\r\n");
  WriteSettings(path, "9000", true, "メモ");
  EXPECT_EQ(ReadBytes(path),
            "; operator's note\r\n[before]\r\na=1\r\n\r\n[httpd]\r\nLogView=10\r\n"
            "PORT=9000\r\n# why the lifetime is short\r\nLogFileLiveDays=2\r\nOwn=x\r\n"
            "START=1\r\nMEMO=メモ\r\n\r\n[after]\r\nb=2\r\n");
  EXPECT_EQ(FilesIn(dir.Path()), 1u);  // no temporary file left behind

  TSettings s = ReadSettings(path);
  EXPECT_EQ(s.Port, "9000");
  EXPECT_TRUE(s.Start);
  EXPECT_EQ(s.Memo, "メモ");
  EXPECT_EQ(s.LogView, 10);
  EXPECT_EQ(s.LogFileLiveDays, 2);
}

TEST(Settings, FirstWriteCreatesTheFileWithTheSection) {
  test::TempDir dir;
  auto path = dir.Path() / "kavreno.ini";
  WriteSettings(path, "8080", false, "");
  EXPECT_EQ(ReadBytes(path), "[httpd]\nPORT=8080\nSTART=0\nMEMO=\n");
}

TEST(Settings, LineBreaksInAValueCannotAddEntries) {
  test::TempDir dir;
  auto path = dir.Path() / "kavreno.ini";
  WriteSettings(path, "8080", false, "a\r\n[x]\nSTART=1");
  TSettings s = ReadSettings(path);
  EXPECT_FALSE(s.Start);
  EXPECT_EQ(s.Memo, "a  [x] START=1");
}

TEST(Settings, FailedWriteThrowsAndLeavesNoFile) {
  test::TempDir dir;
  auto path = dir.Path() / "missing-folder" / "kavreno.ini";
  EXPECT_THROW(WriteSettings(path, "8080", false, ""), std::runtime_error);
  EXPECT_EQ(FilesIn(dir.Path()), 0u);
}

// A write that stops part-way (here: the file size limit is reached, with
// SIGXFSZ ignored so the write fails with EFBIG instead of ending the process)
// reports the failure and leaves the old file byte for byte.
TEST(Settings, WriteThatFailsPartWayKeepsTheOldBytes) {
  test::TempDir dir;
  auto path = dir.Path() / "kavreno.ini";
  const std::string old = "; kept\n[httpd]\nPORT=80\nSTART=1\nMEMO=old\n";
  WriteBytes(path, old);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {
  }, savedAction{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &savedAction), 0);
  rlimit low = saved;
  low.rlim_cur = 1024;  // above the old text, below the new one
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  bool threw = false;
  try {
    WriteSettings(path, "8080", false, std::string(4096, 'm'));
  } catch (const std::runtime_error&) {
    threw = true;
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &savedAction, nullptr);

  EXPECT_TRUE(threw);
  EXPECT_EQ(ReadBytes(path), old);
  EXPECT_EQ(FilesIn(dir.Path()), 1u);  // no temporary file left behind
}

}  // namespace
}  // namespace kavreno
