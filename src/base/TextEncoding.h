#pragma once
// Text encodings met at the edges: the lead-byte UTF-8 test used for the
// settings file and for static text files, and the legacy ANSI code page.

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

namespace kavreno {

// Lead-byte scan: a byte below 0x80 is a sequence of 1; 0xC0-0xDF starts a
// sequence of 2, 0xE0-0xEF of 3, 0xF0-0xF7 of 4, whose following bytes are
// skipped unseen. Any other byte in lead position means "not UTF-8". Reaching
// the end, even inside a skipped sequence, means UTF-8 (an empty text is).
bool IsUTF8ByLeadBytes(std::string_view bytes);
// The same over a stream, which is put back to its start afterwards. A read
// error means "not UTF-8".
bool IsUTF8ByLeadBytes(std::istream& in);

// The system's ANSI code page: $KAVRENO_ANSI_CODEPAGE, else "CP932".
std::string AnsiCodePage();
// Converts from the named iconv encoding to UTF-8; bytes that cannot be
// converted become U+FFFD. Throws std::runtime_error if the encoding is unknown.
std::string ToUTF8(std::string_view bytes, const std::string& fromEncoding);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// The length (1 to 4) of the well-formed UTF-8 sequence at text[i], or 0 when
// none begins there. i must be below text.size().
size_t UTF8SequenceLength(std::string_view text, size_t i);

bool IsValidUTF8(std::string_view text);
// The text with every byte that starts no well-formed sequence replaced by
// U+FFFD, as a UTF-8 decoder reads it.
std::string SanitizeUTF8(std::string text);

}  // namespace kavreno
