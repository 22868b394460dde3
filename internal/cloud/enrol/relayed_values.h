#pragma once
// The values the cloud relays with each sync answer (the "entitlement" block):
// whether an owner claimed the shop, the shop currency and its decimals, who
// masters the catalogue, and the realtime link's tier and mode. They are kept
// in settings so they survive restarts; the accessors answer safe defaults
// while nothing was relayed. No state of its own; safe from any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/time.h"
#include "internal/cloud/enrol/enrol.h"

namespace cv::enroll {

// The block as the sync answer carries it; the four raw values are decoded
// one at a time, so one of the wrong type loses only itself.
struct Block {
  std::string RefreshedAt, CloudLinkTier, CloudLinkMode;
  std::string CatalogMasterRaw, CurrencyRaw, CurrencyDecimalsRaw, ClaimedRaw;  // JSON texts; empty when absent

  // From the block's JSON text; an error when it is no JSON object.
  static Result<Block> Decode(std::string_view json);

  std::optional<bool> claimed() const;
  std::string shopCurrency() const;
  std::string shopCurrencyDecimals() const;
  std::string catalogMaster() const;
  // The settings to cache as of now; a block without "claimed" keeps the cached flag.
  std::map<std::string, std::string> Values(Time now) const;
};

// What a main till passes to its additional tills.
struct Cached {
  std::string LastConfirmedAt;
  std::optional<bool> Claimed;
};

// Trimmed and upper-cased; kept only when it is three letters A to Z.
std::string ShopCurrencyCode(std::string_view text);

// (claimed, known): only "true" and "false" exactly are known.
std::pair<bool, bool> StoreClaimed(const Context& ctx, Settings& s);
// (code, found).
std::pair<std::string, bool> ShopCurrency(const Context& ctx, Settings& s);
// "cloud" or "adopting" exactly, else "till".
std::string CatalogMaster(const Context& ctx, Settings& s);
// (tier, mode): ("realtime", "always" | "on_demand") or ("periodic", "").
std::pair<std::string, std::string> CloudLink(const Context& ctx, Settings& s);
std::optional<Cached> ReadCached(const Context& ctx, Settings& s);
Result<std::map<std::string, std::string>> RelayValues(const Cached& c);

}  // namespace cv::enroll
