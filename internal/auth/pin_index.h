#pragma once
// The keyed index of staff PINs. A PIN's tag is its HMAC-SHA-256 under the
// till's 32-byte index key, so a sign-in reads the one account a tag names
// instead of deriving a key for every account. The key lives in a file of
// its own in the data folder (0600), never in the database: a copy of the
// database alone tells nothing about any PIN. Pure functions, safe from any
// thread.

#include <string>
#include <string_view>

namespace cv::auth {

// The key file's name in the data folder's "secrets" folder.
inline constexpr std::string_view kPINIndexKeyFile = "pin_index_key.bin";

// 64 lower-case hex digits; "" when the library fails.
std::string PINTag(std::string_view key, std::string_view pin);
// 16 hex digits that tell one key from another without revealing either.
std::string PINIndexKeyID(std::string_view key);

}  // namespace cv::auth
