#pragma once
// SHA-256 digests as the server sends them in ETags: 64 lowercase hex digits.
// Thread-safe.

#include <filesystem>
#include <string>
#include <string_view>

namespace kavreno {

std::string SHA256Hex(std::string_view bytes);
// Reads the whole file. Throws std::runtime_error when it cannot be opened or
// read.
std::string SHA256HexOfFile(const std::filesystem::path& file);

}  // namespace kavreno
