#pragma once
// Staff PINs and their one stored form. A PIN is 4 to 8 ASCII digits. The
// stored form is one line, "pbkdf2$sha256$<iterations>$<salt>$<key>", salt
// and key in standard Base64 without padding; this till writes 100,000
// iterations, a 16-byte salt and a 32-byte PBKDF2-HMAC-SHA-256 key. Pure
// functions, safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace cv::auth {

inline constexpr int kPINIterations = 100000;
// Hashes that other tills send may carry more, up to this bound on the cost
// of one check.
inline constexpr int64_t kMaxPINIterations = 1000000;

extern const Error ErrPINFormat;       // "pin must be 4-8 digits"
extern const Error ErrPINHashInvalid;  // "pin hash is not a valid pbkdf2$sha256 hash"

// 4 to 8 bytes, each '0' to '9'.
bool ValidPIN(std::string_view pin);

// The stored form of a new PIN, with a fresh salt. Errors: ErrPINFormat,
// "salt: ...", "derive: ...".
Result<std::string> HashPIN(std::string_view pin);

// Whether pin matches the stored form, compared in constant time. A stored
// form that does not parse, or a failed derivation, is no match. Neither the
// PIN rule nor the limits of ValidatePINHash are applied.
bool VerifyPIN(std::string_view pin, std::string_view stored);

// ErrPINHashInvalid unless the stored form parses with at most
// kMaxPINIterations iterations, a salt of at least 8 bytes and a 32-byte key.
Status ValidatePINHash(std::string_view stored);

// The index of the first stored form, in the given order, that pin matches;
// nothing when none does. Checks run on up to `workers` threads at once (0:
// one per core); once a form matches, the forms after it that no thread has
// begun are never checked.
std::optional<size_t> MatchPIN(std::string_view pin, std::span<const std::string> stored, unsigned workers = 0);

struct parsedPINHash {
  int64_t iterations = 0;
  std::vector<uint8_t> salt;
  std::vector<uint8_t> key;
};
// The five fields of a stored form: "pbkdf2", "sha256", a decimal iteration
// count above 0, a salt and a key of at least one byte, both unpadded
// standard Base64 (the salt may be empty).
std::optional<parsedPINHash> parsePINHash(std::string_view stored);

}  // namespace cv::auth
