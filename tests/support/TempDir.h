#pragma once
// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.

#include <filesystem>
#include <string>

namespace kavreno::test {

// The whole file's bytes; "" when it cannot be read.
std::string ReadBytes(const std::filesystem::path& p);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return FPath; }
  std::string operator/(const std::string& name) const { return (FPath / name).string(); }

 private:
  std::filesystem::path FPath;
};

// Sets TZ for the life of the object (and calls tzset), restoring it after.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* zone);
  ~ScopedTZ();

 private:
  std::string FOld;
  bool FHad;
};

}  // namespace kavreno::test
