#include "support/TempDir.h"

#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace kavreno::test {

std::string ReadBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "kavreno-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  FPath = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(FPath, ec);
}

ScopedTZ::ScopedTZ(const char* zone) {
  const char* old = getenv("TZ");
  FHad = old != nullptr;
  if (old) FOld = old;
  setenv("TZ", zone, 1);
  tzset();
}

ScopedTZ::~ScopedTZ() {
  if (FHad)
    setenv("TZ", FOld.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace kavreno::test
