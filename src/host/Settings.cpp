#include "host/Settings.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "base/Text.h"
#include "base/TextEncoding.h"
#include "host/HostText.h"

namespace kavreno {

namespace {

constexpr std::string_view kSection = "httpd";
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

std::string SystemError(const std::string& what, const std::filesystem::path& path, int err) {
  return what + " " + path.string() + ": " + std::strerror(err);
}

// nullopt when the file does not exist.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) return std::nullopt;
    throw std::runtime_error(SystemError("Cannot read the settings file", path, err));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Cannot read the settings file " + path.string());
  return std::move(buf).str();
}

std::string_view WithoutBOM(std::string_view text) {
  if (text.substr(0, kBOM.size()) == kBOM) text.remove_prefix(kBOM.size());
  return text;
}

// Replaces the file's contents as one step: the text goes to a temporary file
// in the same folder (so the rename stays on one file system), is synced, and
// is renamed over the file. A crash leaves either the old or the new file,
// never a truncated one. A symbolic link is followed, so the link stays.
void ReplaceFileContents(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  std::filesystem::path target = path;
  if (std::filesystem::is_symlink(path, ec)) {
    target = std::filesystem::weakly_canonical(path, ec);
    if (ec) target = path;
  }
  struct stat old {};
  bool hadFile = ::stat(target.c_str(), &old) == 0;

  std::string tmpName = target.string() + ".XXXXXX";
  int fd = ::mkstemp(tmpName.data());
  if (fd < 0)
    throw std::runtime_error(SystemError("Cannot write the settings file", target, errno));
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmpName.c_str());
    throw std::runtime_error(SystemError("Cannot write the settings file", target, err));
  };
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fchmod(fd, hadFile ? (old.st_mode & 07777) : 0644) != 0) fail(errno);
  if (::fsync(fd) != 0) fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpName.c_str());
    throw std::runtime_error(SystemError("Cannot write the settings file", target, err));
  }
  if (::rename(tmpName.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpName.c_str());
    throw std::runtime_error(SystemError("Cannot write the settings file", target, err));
  }
}

}  // namespace

// ---- TIniText ----------------------------------------------------------------

TIniText::TIniText(std::string_view text) {
  text = WithoutBOM(text);
  size_t firstLF = text.find('\n');
  if (firstLF != std::string_view::npos && firstLF > 0 && text[firstLF - 1] == '\r')
    FLineBreak = "\r\n";
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    FLines.emplace_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
}

TIniText::TLocation TIniText::Find(std::string_view section, std::string_view key) const {
  TLocation loc;
  bool inSection = false;
  for (size_t i = 0; i < FLines.size(); ++i) {
    std::string_view line = TrimText(FLines[i]);
    if (!line.empty() && line.front() == '[') {
      if (inSection) break;  // only the first section of that name counts
      size_t close = line.find(']');
      std::string_view name = TrimText(
          line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      if (SameTextASCII(name, section)) {
        inSection = true;
        loc.sectionFound = true;
        loc.sectionEnd = i + 1;
      }
      continue;
    }
    if (!inSection || line.empty()) continue;
    loc.sectionEnd = i + 1;
    if (line.front() == ';' || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!loc.keyFound && SameTextASCII(TrimText(line.substr(0, eq)), key)) {
      loc.keyFound = true;
      loc.keyLine = i;
    }
  }
  return loc;
}

std::string TIniText::ReadString(std::string_view section, std::string_view key,
                                 std::string_view def) const {
  TLocation loc = Find(section, key);
  if (!loc.keyFound) return std::string(def);
  std::string_view line = FLines[loc.keyLine];
  return std::string(TrimText(line.substr(line.find('=') + 1)));
}

int TIniText::ReadInteger(std::string_view section, std::string_view key, int def) const {
  return TextToInt(ReadString(section, key, "")).value_or(def);
}

bool TIniText::ReadBool(std::string_view section, std::string_view key, bool def) const {
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void TIniText::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  std::string v(value);
  for (char& c : v)
    if (c == '\r' || c == '\n') c = ' ';
  TLocation loc = Find(section, key);
  if (loc.keyFound) {
    std::string& line = FLines[loc.keyLine];
    line.resize(line.find('=') + 1);
    line += v;
  } else if (loc.sectionFound) {
    FLines.insert(FLines.begin() + static_cast<std::ptrdiff_t>(loc.sectionEnd),
                  std::string(key) + "=" + v);
  } else {
    // Appended piece by piece: g++ 12 warns (-Wrestrict, wrongly) at -O2 on
    // "[" + std::string(...).
    std::string header(1, '[');
    header.append(section);
    header += ']';
    FLines.push_back(std::move(header));
    FLines.push_back(std::string(key) + "=" + v);
  }
}

std::string TIniText::Text() const {
  std::string out;
  for (const std::string& line : FLines) {
    out += line;
    out += FLineBreak;
  }
  return out;
}

// ---- the settings file -------------------------------------------------------

std::filesystem::path SettingsPathFor(const std::filesystem::path& exePath) {
  std::filesystem::path p = exePath;
  p.replace_extension(".ini");
  return p;
}

TSettings ReadSettings(const std::filesystem::path& path, std::string* warning) {
  std::optional<std::string> bytes = ReadWholeFile(path);
  std::string text = bytes.value_or("");
  if (!IsUTF8ByLeadBytes(text)) {
    text = ToUTF8(text, AnsiCodePage());
    try {
      ReplaceFileContents(path, text);
    } catch (const std::runtime_error& e) {
      if (warning) *warning = e.what();
    }
  }
  TIniText ini(text);
  TSettings s;
  s.Port = ini.ReadString(kSection, "PORT", s.Port);
  s.Start = ini.ReadBool(kSection, "START", s.Start);
  s.LogFileLiveDays = ini.ReadInteger(kSection, "LogFileLiveDays", s.LogFileLiveDays);
  s.Memo = ini.ReadString(kSection, "MEMO", s.Memo);
  s.LogView = ini.ReadInteger(kSection, "LogView", s.LogView);
  s.HostNames = ini.ReadString(kSection, "HostNames", s.HostNames);
  s.MaxConnections = ini.ReadInteger(kSection, "MaxConnections", s.MaxConnections);
  if (s.MaxConnections <= 0) s.MaxConnections = TSettings{}.MaxConnections;
  s.MemoryBudget = ini.ReadInteger(kSection, "MemoryBudget", s.MemoryBudget);
  if (s.MemoryBudget <= 0) s.MemoryBudget = TSettings{}.MemoryBudget;
  s.BackupDir = ini.ReadString(kSection, "BackupDir", s.BackupDir);
  s.BackupTime = ini.ReadString(kSection, "BackupTime", s.BackupTime);
  s.BackupKeepDays = ini.ReadInteger(kSection, "BackupKeepDays", s.BackupKeepDays);
  s.HistoryKeepDays = ini.ReadInteger(kSection, "HistoryKeepDays", s.HistoryKeepDays);
  s.ResetTime = ini.ReadString(kSection, "ResetTime", s.ResetTime);
  s.ResetTo = ini.ReadString(kSection, "ResetTo", s.ResetTo);
  s.RegistryPasswordHash = ini.ReadString(kSection, "RegistryPasswordHash", "");
  s.RejectOverlaps = ini.ReadBool(kSection, "RejectOverlaps", s.RejectOverlaps);
  return s;
}

void WriteSettings(const std::filesystem::path& path, std::string_view port, bool start,
                   std::string_view memo) {
  TIniText ini(ReadWholeFile(path).value_or(""));
  ini.WriteString(kSection, "PORT", port);
  ini.WriteString(kSection, "START", start ? "1" : "0");
  ini.WriteString(kSection, "MEMO", memo);
  ReplaceFileContents(path, ini.Text());
}

void WriteSettingsValue(const std::filesystem::path& path, std::string_view key,
                        std::string_view value) {
  TIniText ini(ReadWholeFile(path).value_or(""));
  ini.WriteString(kSection, key, value);
  ReplaceFileContents(path, ini.Text());
}

}  // namespace kavreno
