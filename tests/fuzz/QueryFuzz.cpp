// The query splitter: any bytes as the query of a GET to a real server
// (blanks and line breaks, which end a target, are taken out). Every field
// the web module sees is UTF-8 text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string query;
  for (size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c != ' ' && c != '\r' && c != '\n' && c != '\t') query += c;
  }
  (void)kavreno::fuzz::Exchange("GET /v0/fuzz?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  return 0;
}
