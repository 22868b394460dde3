/*
 * Builds the pairing code and its commitment check from SHA-256 digests, and keeps the till's LAN
 * id in the settings. The digest from revealDigest is the input meant for derivedVerificationCode.
 * Parts are joined without separators, so both tills must pass them in the same order.
 */
#include "internal/base/sha256.h"
#include "internal/fleet/verification.h"


#include <fmt/format.h>

#include "internal/base/hex.h"
#include "internal/db/uuid.h"
#include "internal/fleet/tills_repo.h"
#include "internal/settings/settings_repo.h"

namespace cv::fleet {

std::string derivedVerificationCode(std::string_view input, std::string_view till_id, std::string_view pin) {
  std::string joined;
  joined.reserve(input.size() + till_id.size() + pin.size());
  joined.append(input).append(till_id).append(pin);
  SHA256Sum md = SHA256Of(joined);
  // Each byte is widened before its shift, as a plain int could overflow at 24 bits.
  uint32_t n = (uint32_t(md[0]) << 24) | (uint32_t(md[1]) << 16) | (uint32_t(md[2]) << 8) | uint32_t(md[3]);
  // An n of 3000012610 leaves 12610, padded to "012610".
  return fmt::format("{:06d}", n % 1000000);
}

std::string revealDigest(std::string_view secret, std::string_view nonce) {
  std::string joined(secret);
  joined.append(nonce);
  return SHA256Hex(joined);
}

bool commitmentMatches(std::string_view secret, std::string_view commitment) {
  std::string digest = SHA256Hex(secret);
  // Keeps the loop below within both texts.
  if (digest.size() != commitment.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < digest.size(); ++i) diff |= static_cast<unsigned char>(digest[i] ^ commitment[i]);
  return diff == 0;
}

bool isLowerHex64(std::string_view s) { return s.size() == 64 && IsLowerHex(s); }

Result<std::string> LANTillID(const Context& ctx, db::DB& db) {
  // Made on every call, but dropped when an id is already stored.
  auto fresh = db::NewUUID();
  if (!fresh) return Fail(Wrap(fresh.error(), "lan till id"));
  auto id = settings::SettingsRepo(db).GetOrCreate(ctx, db, "lan_discovery.till_id", *fresh);
  if (!id) return Fail(Wrap(id.error(), "lan till id"));
  return *id;
}

}  // namespace cv::fleet
