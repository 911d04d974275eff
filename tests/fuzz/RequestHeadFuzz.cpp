// Request heads: any bytes as a whole request to a real server. Every
// request value the web module sees keeps the server's promises, and the
// server always answers or closes in time.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // a silent client is only waited out
  (void)kavreno::fuzz::Exchange(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
