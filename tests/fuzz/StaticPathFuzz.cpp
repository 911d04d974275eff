// The static path mapping: any decoded request path against a small public
// folder with a sibling folder beside it. A file that is found always lies
// inside the public folder, lexically.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "web/StaticFiles.h"

using namespace kavreno;
namespace fs = std::filesystem;

namespace {

// public/ with a few files, and public2/ beside it that must stay out of reach.
const fs::path& PublicFolder() {
  static const fs::path root = [] {
    const fs::path base = fs::temp_directory_path() / ("kavreno-fuzz-" + std::to_string(getpid()));
    for (const char* file :
         {"public/index.html", "public/registry/index.html", "public/css/app.css",
          "public/page.html", "public2/secret.html", "public2/index.html"}) {
      fs::create_directories((base / file).parent_path());
      std::ofstream(base / file) << "x";
    }
    return base / "public";
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const fs::path& root = PublicFolder();
  if (const auto file = MapStaticPath(root, path)) {
    const std::string inside = root.lexically_normal().string() + "/";
    FUZZ_CHECK(file->lexically_normal().string().starts_with(inside));
  }
  (void)GetContentType(path);
  return 0;
}
