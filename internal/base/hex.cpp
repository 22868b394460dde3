/*
 * Turns bytes into hex digit pairs and back. HexDecode leaves digit checking to nibble and gives
 * up at the first bad pair, and SHA256Hex sends the raw digest through the same encoder.
 */
#include "internal/base/hex.h"

#include "internal/base/sha256.h"

namespace cv {

namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // A signed char from 0x80 up would shift to a negative index. As unsigned, 0x7f gives digits 7
    // and 15, written "7f".
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 15];
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    // The -1 of nibble must be caught before the two halves are merged.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

bool IsLowerHex(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string SHA256Hex(std::string_view bytes) {
  SHA256Sum d = SHA256Of(bytes);
  return HexEncode(std::span<const unsigned char>(d));
}

}  // namespace cv
