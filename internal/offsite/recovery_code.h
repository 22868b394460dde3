#pragma once
// The paper form of a backup key: "CVK1" and 16 dash-led groups of Crockford
// base32 over the generation (16 bits), the 32 key bytes and 4 check bytes of
// SHA-256; 81 characters. Reading forgives case, spaces, line breaks, missing
// or moved dashes and O/I/L for 0/1, and refuses anything else with one
// error. Stateless; safe from any thread.

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/offsite/bytes.h"

namespace cv::offsite {

extern const Error ErrBadRecoveryCode;  // "offsitebackup: that is not a valid saved backup key"

inline constexpr size_t kRecoveryCodeSize = 81;

std::string EncodeRecovery(int generation, std::span<const unsigned char> key);

struct RecoveredKey {
  int generation = 0;
  SecretKey key;
};
Result<RecoveredKey> DecodeRecovery(std::string_view text);

}  // namespace cv::offsite
