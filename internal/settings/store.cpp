/*
 * Carries shop settings between the process configuration and the settings table, and moves an
 * untouched printer character set to the shop's default once. Loading lays non-empty stored values
 * over the configuration; saving writes the result back as one batch, so the load has to run first
 * or configured values replace the shop's own. Both go through storedTaxRate, which keeps a failed
 * read apart from an empty rate.
 */
#include "internal/settings/store.h"

#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/logging/logger.h"
#include "internal/print/default_charset.h"
#include "internal/taxrate/taxrate.h"

namespace cv::settings {

// The match is exact, so "Symbol" gives "auto". A recognised value is returned as a view of the
// caller's text, which must outlive it.
std::string_view normalizeCurrencyDisplay(std::string_view v) {
  if (v == "symbol" || v == "code") return v;
  return "auto";
}

Result<std::string> Store::storedTaxRate(const Context& ctx) const {
  auto v = repo_.Get(ctx, repo_.handle(), "store.tax_rate");
  if (!v) return Fail(v.error());
  return std::string(TrimUnicodeSpace(v->value_or("")));
}

void Store::LoadRuntimeConfig(const Context& ctx, config::Config& cfg) const {
  // A failed read and a missing key both come out as "", which the checks below take as leave the
  // configured value.
  auto stored = [&](std::string_view key) -> std::string {
    auto v = repo_.Get(ctx, repo_.handle(), key);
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
    // Once a value is stored it decides: text that is no boolean sets false, even over a
    // configured true.
    cfg.Locales.TaxInclusive = ParseBool(v, b) && b;
  }
  auto rate = storedTaxRate(ctx);
  if (!rate) return;
  int64_t bp = 0;
  // bp is copied only after a successful parse, so a malformed rate leaves the configured one
  // standing.
  if (!rate->empty() && taxrate::ParsePercent(*rate, bp)) cfg.Locales.TaxRateBP = bp;
}

Status Store::SaveRuntimeConfig(const Context& ctx, const config::Config& cfg) const {
  SettingsMap m = {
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
  // Read again because cfg cannot tell: after an unreadable or malformed rate it holds the
  // configured one, and saving that would overwrite what the shop entered. A missing or blank rate
  // stays in the batch and is filled from cfg.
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
  return repo_.SetMany(ctx, repo_.handle(), m);
}

Result<Store::CharsetAdoption> Store::AdoptDefaultPrinterCharset(const Context& ctx) const {
  auto trimmed = [&](std::string_view key) -> Result<std::string> {
    auto v = repo_.Get(ctx, repo_.handle(), key);
    if (!v) return Fail(v.error());
    return std::string(TrimSpace(v->value_or("")));
  };
  // All reads come before the first write, so a failed one returns with nothing changed and no
  // marker, and the next boot tries again.
  auto marker = trimmed("printer.charset.adopted");
  if (!marker) return Fail(marker.error());
  if (*marker == "v3") return CharsetAdoption{};
  auto setup = trimmed("setup.completed");
  if (!setup) return Fail(setup.error());
  if (*setup != "true") return CharsetAdoption{};
  auto currency = trimmed("store.currency");
  if (!currency) return Fail(currency.error());
  auto locale = trimmed("store.locale");
  if (!locale) return Fail(locale.error());
  auto current = trimmed("printer.charset");
  if (!current) return Fail(current.error());

  CharsetAdoption result;
  std::string fallback = print::DefaultCharset(*currency, *locale);
  // Only the never-chosen "utf8" moves; a set somebody picked stays theirs.
  if (*current == "utf8" && fallback != "utf8") {
    // Written before the marker. The other way round, a failure between the two would mark the
    // till as done while it still printed with "utf8".
    if (auto st = repo_.Set(ctx, repo_.handle(), "printer.charset", fallback); !st) return Fail(st.error());
    result = CharsetAdoption{"utf8", fallback, true};
  }
  // Set even when nothing moved, so a "utf8" chosen later is not taken for the untouched default.
  if (auto st = repo_.Set(ctx, repo_.handle(), "printer.charset.adopted", "v3"); !st) {
    // The change above stays; the next boot finds a chosen set and only writes the marker.
    return Fail(st.error());
  }
  return result;
}

}  // namespace cv::settings
