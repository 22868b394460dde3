#include "internal/settings/store.h"

#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/logging/logger.h"
#include "internal/taxrate/taxrate.h"

namespace cv::settings {

std::string_view normalizeCurrencyDisplay(std::string_view v) {
  if (v == "symbol" || v == "code") return v;
  return "auto";
}

Result<std::string> Store::storedTaxRate(const Context& ctx) const {
  auto v = repo_.Get(ctx, "store.tax_rate");
  if (!v) return Fail(v.error());
  return std::string(TrimUnicodeSpace(v->value_or("")));
}

void Store::LoadRuntimeConfig(const Context& ctx, config::Config& cfg) const {
  auto stored = [&](std::string_view key) -> std::string {
    auto v = repo_.Get(ctx, key);
    return v && *v ? **v : std::string();
  };
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"theme", &cfg.Theme},
                            {"store.name", &cfg.StoreName},
                            {"store.currency", &cfg.Locales.Currency},
                            {"store.locale", &cfg.Locales.Locale}}) {
    if (std::string v = stored(key); !v.empty()) *field = std::move(v);
  }
  if (std::string v = stored("store.currency_display"); !v.empty()) {
    cfg.Locales.CurrencyDisplay = std::string(normalizeCurrencyDisplay(v));
  }
  if (std::string v = stored("store.tax_inclusive"); !v.empty()) {
    bool b = false;
    cfg.Locales.TaxInclusive = ParseBool(v, b) && b;
  }
  auto rate = storedTaxRate(ctx);
  if (!rate) return;
  int64_t bp = 0;
  if (!rate->empty() && taxrate::ParsePercent(*rate, bp)) cfg.Locales.TaxRateBP = bp;
}

Status Store::SaveRuntimeConfig(const Context& ctx, const config::Config& cfg) const {
  data::SettingsMap m = {
      {"theme", cfg.Theme},
      {"store.currency", cfg.Locales.Currency},
      {"store.currency_display", std::string(normalizeCurrencyDisplay(cfg.Locales.CurrencyDisplay))},
      {"store.locale", cfg.Locales.Locale},
      {"store.tax_inclusive", cfg.Locales.TaxInclusive ? "true" : "false"},
      {"store.tax_rate", taxrate::FormatPercent(cfg.Locales.TaxRateBP)},
  };
  // A blank name never passes the check, so a shop that has not named itself
  // stays blank instead of taking the configured default.
  if (auto name = config::CheckStoreName(cfg.StoreName)) m["store.name"] = *name;
  auto rate = storedTaxRate(ctx);
  if (!rate) {
    m.erase("store.tax_rate");
    logging::L().Warnf("settings: read store.tax_rate: {} — leaving it unchanged", rate.error());
  } else if (int64_t bp = 0; !rate->empty() && !taxrate::ParsePercent(*rate, bp)) {
    m.erase("store.tax_rate");
    logging::L().Warnf(
        "settings: store.tax_rate {} is not a 0–100 % rate with at most two decimals — the till uses the default {} % "
        "until it is set again",
        Quote(*rate), taxrate::FormatPercent(cfg.Locales.TaxRateBP));
  }
  return repo_.SetMany(ctx, m);
}

}  // namespace cv::settings
