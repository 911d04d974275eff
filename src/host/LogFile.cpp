#include "host/LogFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "host/HostText.h"

namespace kavreno {

namespace {

constexpr int64_t kMsPerDay = 86400000;

TDateTime DateOf(TDateTime t) {
  TDateParts p = DecodeDateTime(t);
  return EncodeDateTime({p.year, p.month, p.day, 0, 0, 0, 0});
}

// The file's last-write time as local wall-clock time, comparable with the
// clock's values.
bool LastWriteLocal(const std::filesystem::path& file, TDateTime& out) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  struct tm tm {};
  time_t secs = st.st_mtim.tv_sec;
  if (!::localtime_r(&secs, &tm)) return false;
  out = EncodeDateTime({tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                        tm.tm_sec, static_cast<int>(st.st_mtim.tv_nsec / 1000000)});
  return true;
}

}  // namespace

TLogFile::TLogFile(std::filesystem::path path, int logFileLiveDays, TClock clock)
    : FPath(std::move(path)), LogFileLiveDays(logFileLiveDays), FClock(std::move(clock)) {
  OpenLogFile();
  DeleteLogFileDays();
  CompressDayFiles();
}

TLogFile::~TLogFile() {
  CloseLogFile();
}

std::string TLogFile::DayFileName(TDateTime date) {
  TDateParts p = DecodeDateTime(date);
  char name[32];
  std::snprintf(name, sizeof name, "%4d%.2d%.2d.log", p.year, p.month, p.day);
  return name;
}

std::filesystem::path TLogFile::FileName() const {
  if (FLogStream < 0) return {};
  return FPath / DayFileName(FCreateDate);
}

TDateTime TLogFile::Today() const {
  return DateOf(FClock());
}

void TLogFile::CloseLogFile() {
  if (FLogStream >= 0) ::close(FLogStream);  // also releases the lock
  FLogStream = -1;
}

void TLogFile::OpenLogFile() {
  std::error_code ec;
  std::filesystem::create_directories(FPath, ec);
  if (ec)
    throw std::runtime_error("Cannot create the log folder " + FPath.string() + ": " +
                             ec.message());
  CloseLogFile();
  FCreateDate = Today();
  std::filesystem::path name = FPath / DayFileName(FCreateDate);
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    throw std::runtime_error("Cannot open the log file " + name.string() + ": " +
                             std::strerror(errno));
  // Readers are welcome; a second writer is kept out, as far as writers honour
  // the advisory lock (another kavreno with the same log folder does).
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    throw std::runtime_error("Cannot open the log file " + name.string() + ": " +
                             (err == EWOULDBLOCK ? std::string("another process writes it")
                                                 : std::string(std::strerror(err))));
  }
  FLogStream = fd;
}

void TLogFile::DeleteLogFileDays() {
  TDateTime threshold{Today().ms - static_cast<int64_t>(LogFileLiveDays) * kMsPerDay};
  std::error_code ec;
  for (std::filesystem::directory_iterator it(FPath, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (!it->is_regular_file(typeEc)) continue;
    TDateTime written;
    if (!LastWriteLocal(it->path(), written)) continue;
    if (written < threshold) {
      std::error_code removeEc;
      std::filesystem::remove(it->path(), removeEc);
    }
  }
}

namespace {

// A file descriptor closed with the object.
class TFd {
 public:
  explicit TFd(int fd) : FFd(fd) {}
  ~TFd() {
    if (FFd >= 0) ::close(FFd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }

 private:
  int FFd;
};

bool CopyAll(int from, int to) {
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      done += w;
    }
  }
}

// Whether name is a day file's: eight digits and ".log".
bool IsDayFileName(const std::string& name) {
  if (name.size() != 12 || name.compare(8, 4, ".log") != 0) return false;
  for (int i = 0; i < 8; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

}  // namespace

bool TLogFile::CompressDayFile(const std::filesystem::path& file) {
  TFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.Get() < 0) return false;
  // Held by a writer (another process's open day file): not done yet.
  if (::flock(in.Get(), LOCK_EX | LOCK_NB) != 0) return false;
  struct stat st {};
  if (::fstat(in.Get(), &st) != 0) return false;

  const std::filesystem::path gz = file.string() + ".gz";
  const std::filesystem::path part = gz.string() + ".part";
  bool done = false;
  {
    TFd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
    if (out.Get() < 0) return false;
    // An existing .gz of the date comes first, whole.
    TFd old(::open(gz.c_str(), O_RDONLY | O_CLOEXEC));
    if (old.Get() >= 0 && !CopyAll(old.Get(), out.Get())) {
      ::unlink(part.c_str());
      return false;
    }
    const int zfd = ::dup(out.Get());
    gzFile z = zfd >= 0 ? ::gzdopen(zfd, "wb") : nullptr;
    if (!z && zfd >= 0) ::close(zfd);
    bool written = z != nullptr;
    char buffer[65536];
    while (written) {
      ssize_t n = ::read(in.Get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        written = n == 0;
        break;
      }
      written = ::gzwrite(z, buffer, static_cast<unsigned>(n)) == n;
    }
    if (z && ::gzclose(z) != Z_OK) written = false;
    // The .gz keeps the day file's last-write time, which expiry reads.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    done = written && ::futimens(out.Get(), times) == 0 && ::fsync(out.Get()) == 0;
  }
  if (!done || ::rename(part.c_str(), gz.c_str()) != 0) {
    ::unlink(part.c_str());
    return false;
  }
  ::unlink(file.c_str());
  return true;
}

void TLogFile::CompressDayFiles() {
  const std::string today = DayFileName(FCreateDate);
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(FPath, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Names of earlier days sort before today's.
    if (IsDayFileName(name) && name < today) files.push_back(it->path());
  }
  for (const std::filesystem::path& file : files) CompressDayFile(file);
}

bool TLogFile::UseTodaysFile() {
  if (FLogStream >= 0 && Today() == FCreateDate) return true;
  try {
    OpenLogFile();
  } catch (const std::runtime_error&) {
    CloseLogFile();
    return false;
  }
  DeleteLogFileDays();
  CompressDayFiles();
  return true;
}

bool TLogFile::WriteAll(std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(FLogStream, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

bool TLogFile::AppendText(std::string_view text) {
  if (!UseTodaysFile()) return false;
  std::string line(TrimText(text));
  line += "\r\n";
  return WriteAll(line);
}

bool TLogFile::AppendLines(const std::vector<std::string_view>& lines) {
  if (lines.empty()) return true;
  if (!UseTodaysFile()) return false;
  size_t size = 0;
  for (std::string_view line : lines) size += line.size() + 2;
  std::string text;
  text.reserve(size);
  for (std::string_view line : lines) {
    text += TrimText(line);
    text += "\r\n";
  }
  return WriteAll(text);
}

}  // namespace kavreno
