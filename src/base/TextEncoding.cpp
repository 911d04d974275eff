/*
 * Checks and converts text bytes in two strengths: a loose lead-byte scan that skips continuation
 * bytes unseen, run on strings or on streams in 64 KiB chunks, and a strict per-sequence check
 * shared by IsValidUTF8 and SanitizeUTF8 through UTF8SequenceLength. ToUTF8 converts other
 * encodings through iconv.
 */
#include "base/TextEncoding.h"

#include <errno.h>
#include <iconv.h>

#include <cstdlib>
#include <stdexcept>

namespace kavreno {

namespace {

// Only the lead byte is looked at: 0x80-0xBF and 0xF8-0xFF give 0, which callers treat as not
// UTF-8.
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
    // A sequence may run past the chunk: a 3-byte lead at 65535 of 65536 bytes leaves i at 65538,
    // so the next chunk's scan starts at byte 2.
    skip = i - static_cast<size_t>(got);
  }
  if (in.bad()) result = false;
  // Clearing the end-of-file state lets the seekg back to the start take effect.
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
      // E2BIG only means buf filled; what was converted is already appended, so the loop goes on
      // with the rest.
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

namespace kavreno {

size_t UTF8SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t n;
  // Narrowing the second byte rules out overlong forms after 0xE0 and 0xF0, surrogates after 0xED
  // and code points above U+10FFFF after 0xF4; leads 0xC0 and 0xC1 are always overlong and
  // rejected.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  return n;
}

bool IsValidUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = UTF8SequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string SanitizeUTF8(std::string text) {
  if (IsValidUTF8(text)) return text;
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    const size_t n = UTF8SequenceLength(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace kavreno
