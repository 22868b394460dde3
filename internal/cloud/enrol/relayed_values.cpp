/*
 * Turns the cloud's entitlement block into settings and reads those settings back. Decode keeps
 * the loosely typed members as JSON text, and Values later normalises each one by itself. The
 * accessors check the stored text again, so an unexpected setting gives the default and not an
 * error. ReadCached and RelayValues carry the confirmation time and the claimed flag from a main
 * till to its replicas.
 */
#include "internal/cloud/enrol/relayed_values.h"

#include <nlohmann/json.hpp>

#include "internal/base/text.h"

namespace cv::enroll {

namespace {

using nlohmann::json;

// A failed read, an unset key and an empty value all come back as empty text, which the accessors
// treat as nothing relayed.
std::string setting(const Context& ctx, Settings& s, std::string_view key) {
  auto v = s.Get(ctx, key);
  return v ? v->value_or("") : std::string();
}

// Parsing without exceptions gives a discarded value for bad text, and empty text gives null.
// Neither passes the type checks of the callers.
json raw(const std::string& text) { return text.empty() ? json() : json::parse(text, nullptr, false); }

}  // namespace

Result<Block> Block::Decode(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Error("entitlement block is not a JSON object"));
  Block b;
  auto str = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; };
  // Keeps the JSON form, quotes included, so the type can still be checked later: "7" and 7 stay
  // distinct.
  auto kept = [&](const char* k) { return j.contains(k) ? j[k].dump() : ""; };
  b.RefreshedAt = str("refreshed_at");
  b.CloudLinkTier = str("cloud_link");
  b.CloudLinkMode = str("cloud_link_mode");
  b.CatalogMasterRaw = kept("catalog_master");
  b.CurrencyRaw = kept("currency");
  b.CurrencyDecimalsRaw = kept("currency_decimals");
  b.ClaimedRaw = kept("claimed");
  return b;
}

// No value means unknown, which Values must tell apart from a plain false.
std::optional<bool> Block::claimed() const {
  json v = raw(ClaimedRaw);
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

std::string Block::shopCurrency() const {
  json v = raw(CurrencyRaw);
  return v.is_string() ? ShopCurrencyCode(v.get<std::string>()) : "";
}

std::string Block::shopCurrencyDecimals() const {
  json v = raw(CurrencyDecimalsRaw);
  // A fraction such as 2.5 and a quoted "2" both fail here and give empty text.
  if (!v.is_number_integer()) return "";
  int64_t d = v.get<int64_t>();
  return d >= 0 && d <= 4 ? std::to_string(d) : "";
}

std::string Block::catalogMaster() const {
  json v = raw(CatalogMasterRaw);
  return v.is_string() ? v.get<std::string>() : "";
}

// Each key except the claimed flag is present in the result, so a block without a currency blanks
// the cached one.
std::map<std::string, std::string> Block::Values(Time now) const {
  bool realtime = CloudLinkTier == "realtime";
  std::string master = catalogMaster();
  std::map<std::string, std::string> out = {
      {"entitlement.last_confirmed_at", FormatRFC3339UTC(now)},
      {"cloud.link_tier", realtime ? "realtime" : "periodic"},
      {"cloud.link_mode", realtime ? (CloudLinkMode == "on_demand" ? "on_demand" : "always") : ""},
      {"entitlement.catalog_master", master == "cloud" || master == "adopting" ? master : "till"},
      {"entitlement.shop_currency", shopCurrency()},
      {"entitlement.shop_currency_decimals", shopCurrencyDecimals()},
  };
  if (auto c = claimed()) out["entitlement.claimed"] = *c ? "true" : "false";
  return out;
}

std::string ShopCurrencyCode(std::string_view text) {
  std::string c(TrimSpace(text));
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes above 127 can be.
  for (char& ch : c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (c.size() != 3) return "";
  for (char ch : c) {
    if (ch < 'A' || ch > 'Z') return "";
  }
  return c;
}

std::pair<bool, bool> StoreClaimed(const Context& ctx, Settings& s) {
  // Compared without trimming, so "TRUE" or " true" counts as unknown.
  std::string v = setting(ctx, s, "entitlement.claimed");
  if (v == "true") return {true, true};
  if (v == "false") return {false, true};
  return {false, false};
}

std::pair<std::string, bool> ShopCurrency(const Context& ctx, Settings& s) {
  std::string code = ShopCurrencyCode(setting(ctx, s, "entitlement.shop_currency"));
  return {code, !code.empty()};
}

std::string CatalogMaster(const Context& ctx, Settings& s) {
  std::string v = setting(ctx, s, "entitlement.catalog_master");
  return v == "cloud" || v == "adopting" ? v : "till";
}

std::pair<std::string, std::string> CloudLink(const Context& ctx, Settings& s) {
  // The tier decides first: a stored mode is ignored unless the tier is realtime.
  if (TrimSpace(setting(ctx, s, "cloud.link_tier")) != "realtime") return {"periodic", ""};
  return {"realtime", TrimSpace(setting(ctx, s, "cloud.link_mode")) == "on_demand" ? "on_demand" : "always"};
}

std::optional<Cached> ReadCached(const Context& ctx, Settings& s) {
  auto v = s.Get(ctx, "entitlement.last_confirmed_at");
  // The confirmation time marks that a block was ever taken; without it a stored claimed flag is
  // not passed on.
  if (!v) return std::nullopt;
  std::string at(TrimSpace(v->value_or("")));
  if (at.empty()) return std::nullopt;
  Cached c{.LastConfirmedAt = at};
  if (auto [claimed, known] = StoreClaimed(ctx, s); known) c.Claimed = claimed;
  return c;
}

Result<std::map<std::string, std::string>> RelayValues(const Cached& c) {
  // An unreadable time fails the whole relay, so a replica never stores a claimed flag without a
  // time to date it.
  auto t = ParseRFC3339(TrimSpace(c.LastConfirmedAt));
  if (!t) {
    return Fail(Error(fmt::format("entitlement: relayed last_confirmed_at {}: cannot parse as RFC 3339",
                                  Quote(c.LastConfirmedAt))));
  }
  std::map<std::string, std::string> out = {{"entitlement.last_confirmed_at", FormatRFC3339UTC(t->time)}};
  // An unknown flag is left out, so the replica's cached one stays.
  if (c.Claimed) out["entitlement.claimed"] = *c.Claimed ? "true" : "false";
  return out;
}

}  // namespace cv::enroll
