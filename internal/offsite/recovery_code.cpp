/*
 * Packs a generation, a key and a short checksum into one byte array, writes it as base32 text,
 * and reads such text back. Encoding and decoding share the alphabet table and the checksum
 * function, so a change to either affects codes already on paper. Decoding first tidies the text,
 * then rebuilds the bytes, and copies a key out only after every test has passed.
 */
#include "internal/base/sha256.h"
#include "internal/offsite/recovery_code.h"

#include <openssl/crypto.h>

#include <array>
#include <vector>

namespace cv::offsite {

const Error ErrBadRecoveryCode("offsitebackup: that is not a valid saved backup key");

namespace {

constexpr std::string_view kPrefix = "CVK1";
// 2 bytes of generation, 32 of key, 4 of checksum.
constexpr size_t kPayload = 38;
// Rounded up: 38 bytes are 304 bits, 60 characters carry only 300, and 61 carry 305, which leaves
// one spare bit.
constexpr size_t kChars = (kPayload * 8 + 4) / 5;  // 61

// Crockford's alphabet, built once and shared by both directions.
struct Base32 {
  std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  // -1 marks a character outside the alphabet. Lower-case letters are outside it too, so callers
  // convert to upper case first.
  std::array<int, 256> value{};
  Base32() {
    value.fill(-1);
    for (size_t i = 0; i < alphabet.size(); ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  }
};
const Base32& b32() {
  static const Base32 enc;
  return enc;
}

std::string encode32(std::span<const unsigned char> b) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : b) {
    // Old bits may run off the top, since only the lowest 12 at most are still needed. Generation
    // 7, bytes 00 07, gives "003" and leaves a single 1 bit to go before the key.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += b32().alphabet[(acc >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // For 38 bytes four bits remain; a zero bit fills the last character.
  if (bits > 0) out += b32().alphabet[(acc << (5 - bits)) & 31];
  zero(std::span<unsigned char>(reinterpret_cast<unsigned char*>(&acc), sizeof acc));
  return out;
}

void check(std::span<const unsigned char> first34, unsigned char out[4]) {
  SHA256Sum d = SHA256Of(first34);
  std::copy_n(d.data(), 4, out);
}

}  // namespace

// Expects a generation from 1 to 65535, as higher bits are cut off and DecodeRecovery refuses 0.
std::string EncodeRecovery(int generation, std::span<const unsigned char> key) {
  std::array<unsigned char, kPayload> p{};
  p[0] = static_cast<unsigned char>((generation >> 8) & 0xff);
  p[1] = static_cast<unsigned char>(generation & 0xff);
  std::copy_n(key.begin(), std::min(key.size(), kKeySize), p.begin() + 2);
  check(std::span(p.data(), 34), p.data() + 34);
  std::string text = encode32(p);
  zero(p);
  std::string out(kPrefix);
  for (size_t i = 0; i < text.size(); i += 4) {
    out += '-';
    out.append(text, i, 4);
  }
  zero(std::span<char>(text.data(), text.size()));
  return out;
}

Result<RecoveredKey> DecodeRecovery(std::string_view in) {
  std::string t;
  auto wipe_t = [&] { zero(std::span<char>(t.data(), t.size())); };
  size_t b = in.find_first_not_of(" \t\r\n\v\f");
  size_t e = in.find_last_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos || e - b + 1 < kPrefix.size()) return Fail(ErrBadRecoveryCode);
  for (char c : in.substr(b, e - b + 1)) t += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  // Tested before dashes are dropped and look-alikes replaced, so the prefix itself must be
  // unbroken and exact apart from case.
  if (!std::string_view(t).starts_with(kPrefix)) {
    wipe_t();
    return Fail(ErrBadRecoveryCode);
  }
  std::string s;
  auto wipe = [&] {
    wipe_t();
    zero(std::span<char>(s.data(), s.size()));
  };
  for (char c : std::string_view(t).substr(kPrefix.size())) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '-') continue;
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    s += c;
  }
  // The exact length also keeps the loop below inside p: 61 characters yield 38 whole bytes.
  if (s.size() != kChars) {
    wipe();
    return Fail(ErrBadRecoveryCode);
  }
  std::array<unsigned char, kPayload> p{};
  uint32_t acc = 0;
  int bits = 0;
  size_t n = 0;
  bool ok = true;
  for (char c : s) {
    int v = b32().value[static_cast<unsigned char>(c)];
    if (v < 0) {
      ok = false;
      break;
    }
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      p[n++] = static_cast<unsigned char>(acc >> (bits - 8));
      bits -= 8;
    }
  }
  // The last character carries one spare bit; set, it is not the encoding of any payload.
  ok = ok && n == kPayload && bits == 1 && (acc & 1) == 0;
  if (ok) {
    unsigned char want[4];
    check(std::span(p.data(), 34), want);
    ok = CRYPTO_memcmp(want, p.data() + 34, 4) == 0;
  }
  int generation = (p[0] << 8) | p[1];
  // A matching checksum does not excuse generation 0.
  ok = ok && generation != 0;
  RecoveredKey out;
  if (ok) {
    out.generation = generation;
    out.key = SecretKey(std::span(p.data() + 2, kKeySize));
  }
  zero(p);
  wipe();
  if (!ok) return Fail(ErrBadRecoveryCode);
  return out;
}

}  // namespace cv::offsite
