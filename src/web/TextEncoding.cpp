#include "web/TextEncoding.h"

#include <errno.h>
#include <iconv.h>

#include <cstdlib>
#include <stdexcept>

namespace kavreno {

namespace {

int SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC0 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  return 0;
}

}  // namespace

bool IsUTF8ByLeadBytes(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    int n = SequenceLength(static_cast<unsigned char>(bytes[i]));
    if (n == 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

bool IsUTF8ByLeadBytes(std::istream& in) {
  bool result = true;
  char buf[64 * 1024];
  size_t skip = 0;
  while (in) {
    in.read(buf, sizeof buf);
    std::streamsize got = in.gcount();
    if (got <= 0) break;
    size_t i = skip;
    while (i < static_cast<size_t>(got)) {
      int n = SequenceLength(static_cast<unsigned char>(buf[i]));
      if (n == 0) {
        result = false;
        break;
      }
      i += static_cast<size_t>(n);
    }
    if (!result) break;
    skip = i - static_cast<size_t>(got);
  }
  if (in.bad()) result = false;
  in.clear();
  in.seekg(0);
  return result;
}

std::string AnsiCodePage() {
  const char* env = std::getenv("KAVRENO_ANSI_CODEPAGE");
  return env && *env ? env : "CP932";
}

std::string ToUTF8(std::string_view bytes, const std::string& fromEncoding) {
  iconv_t cd = iconv_open("UTF-8", fromEncoding.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1))
    throw std::runtime_error("Unknown text encoding: " + fromEncoding);
  std::string out;
  out.reserve(bytes.size() * 3 / 2 + 16);
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char buf[4096];
  while (inLeft > 0) {
    char* o = buf;
    size_t oLeft = sizeof buf;
    size_t rc = iconv(cd, &in, &inLeft, &o, &oLeft);
    out.append(buf, static_cast<size_t>(o - buf));
    if (rc == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // An invalid or truncated sequence: replace one byte and go on.
      out += "\xEF\xBF\xBD";
      ++in;
      --inLeft;
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace kavreno
