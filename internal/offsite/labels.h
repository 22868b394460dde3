#pragma once
// The fixed labels of the backup key's fingerprint and of the per-backup key
// derivation. They are settled for the life of the system: the cloud keeps
// fingerprints made with the first, and every backup already uploaded opens
// only with keys derived with the second. Test fakes include this header so
// that they compute what the till computes.

#include <string_view>

namespace cv::offsite {

// Prefixed to the key bytes before hashing; 20 bytes.
inline constexpr std::string_view kFingerprintLabel = "corvane-backup-fp-v1";
// Followed by the store id, the HKDF info; 18 bytes.
inline constexpr std::string_view kDeriveLabel = "corvane-offsite-v1";

static_assert(kFingerprintLabel.size() == 20);
static_assert(kDeriveLabel.size() == 18);

}  // namespace cv::offsite
