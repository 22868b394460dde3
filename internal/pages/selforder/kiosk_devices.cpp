/*
 * Issues random keys to kiosk screens and later checks a presented key against the hashes kept in
 * one setting. Adding a key reads the list, appends, trims and writes it back in one transaction;
 * checking hashes the given key and searches the same list. The clear key leaves only as the
 * return value of the call that made it.
 */
#include "internal/pages/selforder/kiosk_devices.h"

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/hex.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/pages/deps.h"
#include "internal/settings/settings_repo.h"

namespace cv::pages::selforder {

namespace {

constexpr size_t kKeyBytes = 16;

// 16 bytes make 32 digits. Capitals are refused because the hash is taken over the text, where
// "AB" and "ab" differ.
bool wellFormedKey(std::string_view key) {
  return key.size() == 2 * kKeyBytes &&
         std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string keyHash(std::string_view key) { return SHA256Hex(key); }

// The stored list; a value that is not a list of texts counts as empty, so a
// damaged setting locks devices out rather than letting any in.
Result<std::vector<std::string>> storedHashes(const Context& ctx, db::DB& database, db::Querier& q) {
  auto value = settings::SettingsRepo(database).Get(ctx, q, kKioskDevicesSetting);
  // Passed on as an error: taken as an empty list, it would let the next added key overwrite the
  // others.
  if (!value) return Fail(value.error());
  std::vector<std::string> out;
  if (!*value || (*value)->empty()) return out;
  // With exceptions off, broken JSON gives a discarded value, which is not an array.
  auto doc = nlohmann::json::parse(**value, nullptr, false);
  if (!doc.is_array()) return out;
  for (const auto& h : doc) {
    if (h.is_string()) out.push_back(h.get<std::string>());
  }
  return out;
}

}  // namespace

Result<bool> kioskDeviceKnown(const Context& ctx, const Deps& deps, std::string_view key) {
  if (!wellFormedKey(key) || !deps.Db) return false;
  auto hashes = storedHashes(ctx, *deps.Db, *deps.Db);
  if (!hashes) return Fail(hashes.error());
  return std::find(hashes->begin(), hashes->end(), keyHash(key)) != hashes->end();
}

Result<std::string> rememberKioskDevice(const Context& ctx, const Deps& deps) {
  if (!deps.Db) return Fail(Error("kiosk devices: no database"));
  auto key = db::RandomHex(kKeyBytes);
  if (!key) return Fail(key.error());
  // Reading through the transaction keeps a hash added by another call from being lost.
  auto st = db::WithTx(ctx, *deps.Db, [&](db::Tx& tx) -> Status {
    auto hashes = storedHashes(ctx, *deps.Db, tx);
    if (!hashes) return Fail(hashes.error());
    hashes->push_back(keyHash(*key));
    if (hashes->size() > kMaxKioskDevices) {
      // With 17 hashes this erases the first one and keeps the newest 16.
      hashes->erase(hashes->begin(), hashes->end() - static_cast<std::ptrdiff_t>(kMaxKioskDevices));
    }
    return settings::SettingsRepo(*deps.Db).Set(ctx, tx, kKioskDevicesSetting, nlohmann::json(*hashes).dump());
  });
  if (!st) return Fail(Wrap(st.error(), "remember kiosk device"));
  return *key;
}

Status forgetKioskDevices(const Context& ctx, const Deps& deps) {
  if (!deps.Db) return Fail(Error("kiosk devices: no database"));
  return settings::SettingsRepo(*deps.Db).Set(ctx, *deps.Db, kKioskDevicesSetting, "[]");
}

size_t kioskDeviceCount(const Context& ctx, const Deps& deps) {
  if (!deps.Db) return 0;
  auto hashes = storedHashes(ctx, *deps.Db, *deps.Db);
  return hashes ? hashes->size() : 0;
}

}  // namespace cv::pages::selforder
