#pragma once
// The release public keys and the check of a release's detached signature
// file ("checksums.txt.sig") against them. Pure functions over bytes: no
// input or output, no state; safe from any thread.
//
// A signature file is plain text of at most 16384 bytes: 1 to 8 non-empty
// lines "ed25519 <key id> <signature>", the key id 16 lower-case hex
// characters, the signature 64 bytes in padded standard Base64, a pure
// Ed25519 signature over the whole message.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace cv::releasesig {

extern const Error ErrNoKeys;       // "no release keys configured"
extern const Error ErrMalformed;    // "malformed release signature"
extern const Error ErrMismatch;     // "release signature does not match checksums.txt"
extern const Error ErrUntrusted;    // "release signature is by no trusted key"

constexpr size_t kMaxKeys = 4;
constexpr size_t kMaxFile = 16384;
constexpr size_t kMaxLines = 8;

struct Key {
  std::string ID;  // the first 16 hex digits of the SHA-256 of Pub
  std::array<uint8_t, 32> Pub{};
};

// Comma-separated keys, each 64 lower-case hex characters; empty gives none.
Result<std::vector<Key>> ParseKeys(std::string_view list);
// The first 16 of the 64 lower-case hex digits of the key's SHA-256.
std::string KeyID(std::span<const uint8_t> pub);
// The ID of the key whose signature line verifies over message.
Result<std::string> Verify(std::span<const Key> keys, std::string_view message, std::string_view sig_file);

}  // namespace cv::releasesig
