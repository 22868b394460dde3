#pragma once
// How two tills that meet on the network make sure they see each other and
// no one between them: the device asking to pair commits to a secret, the
// main till answers a fresh nonce, and only then the device reveals the
// secret. Both screens show a six-digit code over the revealed secret and
// the nonce, the main till's LAN till id and the pin of the key the device
// met; a relay with a key of its own can neither know nor steer the code.

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace cv::fleet {

// Six decimal digits, leading zeros kept: the first four bytes of
// SHA-256(input ‖ till_id ‖ pin), big-endian, modulo 1,000,000.
std::string derivedVerificationCode(std::string_view input, std::string_view till_id, std::string_view pin);

// What the code is computed over once the secret is revealed:
// SHA256Hex(secret ‖ nonce).
std::string revealDigest(std::string_view secret, std::string_view nonce);

// Whether SHA256Hex(secret) equals the commitment, in time that does not
// depend on where they differ.
bool commitmentMatches(std::string_view secret, std::string_view commitment);

// Whether the text is 64 lower-case hex digits.
bool isLowerHex64(std::string_view s);

// This till's LAN till id ("lan_discovery.till_id"), made on first use.
Result<std::string> LANTillID(const Context& ctx, db::DB& db);

}  // namespace cv::fleet
