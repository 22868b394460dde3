#pragma once
// HPKE (RFC 9180) for the one suite the till uses: base mode,
// DHKEM(X25519, HKDF-SHA256), HKDF-SHA256 and AES-128-GCM, single-shot with
// sequence number 0. Open is the till's half; Seal is the cloud's, kept here
// for the tests and the test cloud. Keys are raw 32-byte X25519 values.
// Stateless; safe from any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::hpke {

// "hpke: open failed": every failure of Open, whatever the step.
extern const Error ErrOpenFailed;

using Bytes = std::span<const unsigned char>;

inline Bytes AsBytes(std::string_view s) { return {reinterpret_cast<const unsigned char*>(s.data()), s.size()}; }

// The key and base nonce of a context, as the key schedule derives them.
struct Schedule {
  std::string Key;        // 16 bytes
  std::string BaseNonce;  // 12 bytes
  std::string SharedSecret;
};

// RFC 9180's steps, by their names there; suite_id is the KEM's or the whole suite's.
std::string labeledExtract(std::string_view suite_id, Bytes salt, std::string_view label, Bytes ikm);
std::string labeledExpand(std::string_view suite_id, Bytes prk, std::string_view label, Bytes info, size_t length);
std::string extractAndExpand(Bytes dh, Bytes kem_context);
Schedule keySchedule(std::string shared_secret, Bytes info);

// The receiver's context: fails when the key is not a usable X25519 key or
// enc is not 32 bytes of a valid point.
Result<Schedule> SetupBaseR(Bytes private_key, Bytes enc, Bytes info);
// The sender's context for public_key; ephemeral is the sender's ephemeral
// private key (a fresh one when none). Answers the schedule and enc.
Result<std::pair<Schedule, std::string>> SetupBaseS(Bytes public_key, Bytes info,
                                                    std::optional<Bytes> ephemeral = std::nullopt);

Result<std::string> Open(Bytes private_key, Bytes enc, Bytes info, Bytes aad, Bytes ciphertext);
// Answers enc and the ciphertext.
Result<std::pair<std::string, std::string>> Seal(Bytes public_key, Bytes info, Bytes aad, Bytes plaintext,
                                                 std::optional<Bytes> ephemeral = std::nullopt);

// The X25519 public key of a private key; nothing for a key of the wrong length.
std::optional<std::string> PublicKeyOf(Bytes private_key);

}  // namespace cv::hpke
