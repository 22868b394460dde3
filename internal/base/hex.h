#pragma once
// Bytes as hexadecimal digits and back, and the SHA-256 digest of bytes as
// the 64 lower-case digits that name a file, a key or a payload across the
// till. Pure; safe from any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cv {

// Two lower-case digits per byte.
std::string HexEncode(std::string_view bytes);
inline std::string HexEncode(std::span<const unsigned char> bytes) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// The bytes of an even number of digits of either case; none for anything else.
std::optional<std::string> HexDecode(std::string_view text);
// Whether text is digits 0-9 and a-f only (none upper-case), and not empty.
bool IsLowerHex(std::string_view text);

// The SHA-256 of bytes, as 64 lower-case digits.
std::string SHA256Hex(std::string_view bytes);
inline std::string SHA256Hex(std::span<const unsigned char> bytes) {
  return SHA256Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace cv
