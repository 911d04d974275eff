// The manual page kavreno(8) (packaging/kavreno.8) against what the program
// offers: every option of --help, every settings key the program reads with
// its default, and the keys named in README and the packaged settings file.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "host/Headless.h"
#include "host/Settings.h"

namespace kavreno {
namespace {

std::filesystem::path SourceDir() {
  const char* dir = std::getenv("KAVRENO_SOURCE_DIR");
  return dir ? std::filesystem::path(dir)
             : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

std::string ReadSource(const std::filesystem::path& relative) {
  std::ifstream in(SourceDir() / relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The page as a reader sees its words: roff's escaped hyphens and font
// changes removed.
std::string ManPageText() {
  std::string page = ReadSource("packaging/kavreno.8");
  page = std::regex_replace(page, std::regex(R"(\\-)"), "-");
  return std::regex_replace(page, std::regex(R"(\\f[BIRP])"), "");
}

std::set<std::string> Matches(const std::string& text, const std::regex& pattern) {
  std::set<std::string> found;
  for (std::sregex_iterator i(text.begin(), text.end(), pattern), end; i != end; ++i)
    found.insert((*i)[1].str());
  return found;
}

// The keys the program reads, from the reader itself, so that a key added
// there and nowhere else fails here.
std::set<std::string> SettingsKeys() {
  return Matches(ReadSource("src/host/Settings.cpp"),
                 std::regex(R"re(ini\.Read\w+\(kSection, "(\w+)")re"));
}

TEST(ManPage, NamesEveryOptionOfHelp) {
  const std::set<std::string> options = Matches(UsageText(), std::regex(R"((--[a-z][a-z-]*))"));
  ASSERT_GE(options.size(), 10u);
  const std::string page = ManPageText();
  for (const std::string& option : options)
    EXPECT_NE(page.find(option), std::string::npos) << option << " is missing in kavreno(8)";
  // And the page offers nothing that --help does not.
  for (const std::string& option : Matches(page, std::regex(R"(\.B[IR]* (--[a-z][a-z-]*))")))
    EXPECT_TRUE(options.count(option)) << option << " is in kavreno(8) but not in --help";
}

TEST(ManPage, NamesEverySettingsKeyWithItsDefault) {
  const TSettings d;
  const std::map<std::string, std::string> defaults = {
      {"PORT", d.Port},
      {"START", d.Start ? "1" : "0"},
      {"MEMO", d.Memo},
      {"LogFileLiveDays", std::to_string(d.LogFileLiveDays)},
      {"LogView", std::to_string(d.LogView)},
      {"HostNames", d.HostNames},
      {"MaxConnections", std::to_string(d.MaxConnections)},
      {"MemoryBudget", std::to_string(d.MemoryBudget)},
      {"BackupDir", d.BackupDir},
      {"BackupTime", d.BackupTime},
      {"BackupKeepDays", std::to_string(d.BackupKeepDays)},
      {"HistoryKeepDays", std::to_string(d.HistoryKeepDays)},
      {"ResetTime", d.ResetTime},
      {"ResetTo", d.ResetTo},
      {"RegistryPasswordHash", d.RegistryPasswordHash},
      {"RejectOverlaps", d.RejectOverlaps ? "1" : "0"},
  };
  const std::set<std::string> keys = SettingsKeys();
  ASSERT_GE(keys.size(), 16u);
  const std::string page = ManPageText();
  const std::string help = UsageText();
  const std::string readme = ReadSource("README.md");
  const std::string packaged = ReadSource("packaging/kavreno.ini");
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(defaults.count(key)) << "a new key: add its default to this test";
    const std::string value = defaults.at(key);
    const std::string entry = ".B " + key + "\n(default " + (value.empty() ? "empty" : value) + ")";
    EXPECT_NE(page.find(entry), std::string::npos) << "kavreno(8) lacks: " << entry;
    EXPECT_NE(help.find(key), std::string::npos) << "--help";
    EXPECT_NE(readme.find("`" + key + "`"), std::string::npos) << "README.md";
    if (key != "START" && key != "PORT" && key != "MEMO") {  // written by the server itself
      EXPECT_NE(packaged.find(";" + key + "="), std::string::npos) << "packaging/kavreno.ini";
    }
  }
}

}  // namespace
}  // namespace kavreno
