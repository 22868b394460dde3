/*
 * Turns stored settings text into a RuntimeState, and a RuntimeState back into text, with a
 * default for whatever is missing or does not parse. LoadStateChecked reads each key through one
 * KeyReader, which supplies the fallback and remembers the first read error; StateKV is the way
 * back and leaves out keys that a save must not touch. From a loaded state, publishCachedSettings
 * fills the process-wide display values, and engineConfigFor derives the money settings.
 * applyEngineConfig loads a state of its own under a process-wide lock before it updates the
 * engines.
 */
#include "internal/pages/runtime_state.h"

#include <charconv>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/locale.h"
#include "internal/render/shell.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/effects_level.h"
#include "internal/pages/locale_generation.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/setting_words.h"
#include "internal/pos/service.h"
#include "internal/pos/session_manager.h"
#include "internal/settings/store.h"
#include "internal/taxrate/taxrate.h"

namespace cv::pages {

namespace {

// The answer views an element of set or the fallback, never v, so it stays valid when v views a
// temporary string. The match is exact, including case.
template <size_t N>
std::string_view oneOfOr(std::string_view v, const std::string_view (&set)[N], std::string_view fallback) {
  for (std::string_view m : set) {
    if (v == m) return m;
  }
  return fallback;
}

// Unlike oneOfOr this may answer v itself, so a caller passing a temporary must copy the result
// within the same expression.
std::string_view currencyDisplayForm(std::string_view v) {
  return v == "auto" || v == "code" || v == "symbol" ? v : std::string_view("auto");
}

// Only these exact spellings count: "yes" or " true" gives nullopt, and the caller then picks the
// default.
std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// Finite decimal numbers only: a stored "inf" or "nan" is as unreadable as letters.
std::optional<double> parseFloat(std::string_view v) {
  double d = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  // The whole text must be consumed, so "12.5x" and "12,5" are refused. Empty text is refused too,
  // which lets callers read with an empty fallback and keep the value they already have.
  if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<int64_t> parseWhole(std::string_view v) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // A number beyond int64_t sets ec, and "10.5" leaves text over; both give nullopt.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

double roundHalfAway(double d) { return std::round(d); }

std::string shortestDecimal(double d) { return fmt::format("{}", d); }

// Basis points over 100 in the shortest form: 1250 is "12.5", 0 is "0".
std::string hundredths(int64_t bp) {
  std::string sign = bp < 0 ? "-" : "";
  // Negating in unsigned arithmetic keeps the lowest int64_t defined, where a signed negation
  // would overflow.
  uint64_t abs = bp < 0 ? uint64_t(0) - uint64_t(bp) : uint64_t(bp);
  std::string out = sign + std::to_string(abs / 100);
  uint64_t frac = abs % 100;
  // The two-digit form keeps the leading zero: 1205 leaves 5 and gives "12.05", while 1250 leaves
  // 50 and gives "12.5".
  if (frac != 0) out += frac % 10 == 0 ? fmt::format(".{}", frac / 10) : fmt::format(".{:02}", frac);
  return out;
}

// One key by the shared rule: the stored text, or the default when it is
// missing, blank or unreadable (the first read error is kept).
class KeyReader {
 public:
  // Keeps references only, so the context and the store must outlive the reader.
  KeyReader(const Context& ctx, const settings::Store& store) : ctx_(ctx), store_(store) {}
  std::string operator()(std::string_view key, std::string_view fallback) {
    auto v = store_.Get(ctx_, key);
    if (!v) {
      // A Status is true while it holds no error, so only the first failure is stored.
      if (first_) first_ = Fail(Wrap(v.error(), fmt::format("read {}", key)));
      return std::string(fallback);
    }
    // Trimming only decides whether the value is blank; the text is answered untrimmed, so "tr "
    // keeps its space.
    if (!*v || TrimSpace(**v).empty()) return std::string(fallback);
    return **v;
  }
  Status err() const { return first_; }

 private:
  const Context& ctx_;
  const settings::Store& store_;
  Status first_ = Ok();
};

// Held by applyEngineConfig from the settings read to the last SetConfig.
std::mutex engine_config_mu;

}  // namespace

std::string_view ClampWindowMode(std::string_view mode) { return oneOfOr(mode, kWindowModes, "normal"); }

double ClampBasketPanelWidthRem(double rem) {
  // Written as a negation so that NaN also gives 0; std::clamp would let it through.
  if (!(rem > 0)) return 0;
  rem = std::clamp(rem, 22.0, 60.0);
  // 33.333 becomes 3333.3, rounds to 3333 and gives 33.33.
  return roundHalfAway(rem * 100) / 100;
}

bool ParseServiceChargeRateBasisPoints(std::string_view text, int64_t& bp) {
  auto d = parseFloat(text);
  // Above 1e15 % the basis points would not fit; no shop charges that.
  if (!d || *d < 0 || *d > 1e15) {
    bp = 0;
    return false;
  }
  // Rounding matters because the product can fall just short: 0.29 * 100 is slightly below 29 in
  // binary, and a plain cast would give 28.
  bp = static_cast<int64_t>(roundHalfAway(*d * 100));
  return true;
}

bool ServiceChargeForbidden(std::string_view country) {
  std::string_view c = TrimSpace(country);
  // Matches the two-letter code in either case after trimming, so " Tr" counts but "TUR" does not.
  return c.size() == 2 && (c[0] == 't' || c[0] == 'T') && (c[1] == 'r' || c[1] == 'R');
}

std::pair<RuntimeState, Status> LoadStateChecked(const Context& ctx, const settings::Store& store,
                                                 const config::Config& cfg) {
  KeyReader read(ctx, store);
  RuntimeState s;
  s.Theme = read("theme", cfg.Theme);
  s.Currency = read("store.currency", cfg.Locales.Currency);
  s.CurrencyDisplay = std::string(currencyDisplayForm(read("store.currency_display", "auto")));
  s.Country = read("store.country", "GB");
  s.Region = read("store.region", "");
  s.Locale = read("store.locale", cfg.Locales.Locale);
  // The configured tax values go in first, so a stored text that does not parse leaves them
  // standing.
  s.TaxRateBP = cfg.Locales.TaxRateBP;
  s.TaxInclusive = cfg.Locales.TaxInclusive;
  if (auto b = parseBool(read("store.tax_inclusive", cfg.Locales.TaxInclusive ? "true" : "false"))) {
    s.TaxInclusive = *b;
  }
  // Any finite scale is kept as stored; the usable range is applied only when the state is
  // published.
  if (auto d = parseFloat(read("display.ui_scale", ""))) s.UIScale = *d;
  if (auto d = parseFloat(read("display.basket_panel_width_rem", ""))) {
    s.BasketPanelWidthRem = ClampBasketPanelWidthRem(*d);
  }
  if (int64_t bp = 0; taxrate::ParsePercent(read("store.tax_rate", ""), bp)) s.TaxRateBP = bp;
  if (int64_t bp = 0; ParseServiceChargeRateBasisPoints(read("store.service_charge_rate_pct", "0"), bp)) {
    s.ServiceChargeRateBasisPoints = bp;
  }
  s.AllowNegativeInventory = parseBool(read("pos.allow_negative_inventory", "false")).value_or(false);
  s.BrowsingMode = std::string(oneOfOr(read("sale.browsing_mode", "category_tabs"), kBrowsingModes, "category_tabs"));
  s.IdleLockMinutes = 10;
  // 0 is accepted as a real choice, while a negative or unreadable number leaves the 10 set above.
  if (auto n = parseWhole(read("auth.idle_lock_minutes", "")); n && *n >= 0) s.IdleLockMinutes = *n;
  s.OSKMode = read("display.osk", "auto");
  s.KioskIdleResetSeconds = 60;
  if (auto n = parseWhole(read("kiosk.idle_reset_seconds", "")); n && *n >= 0) s.KioskIdleResetSeconds = *n;
  s.KioskPaymentMode = std::string(oneOfOr(read("kiosk.payment_mode", "kiosk"), kKioskPaymentModes, "kiosk"));
  s.WindowMode = std::string(ClampWindowMode(read("display.window_mode", "normal")));
  s.LaunchOnStartup = parseBool(read("display.launch_on_startup", "false")).value_or(false);
  return {std::move(s), read.err()};
}

RuntimeState LoadState(const Context& ctx, const settings::Store& store, const config::Config& cfg) {
  return LoadStateChecked(ctx, store, cfg).first;
}

SettingsKV StateKV(const Context& ctx, const settings::Store& store, const RuntimeState& s) {
  SettingsKV kv;
  // Without the marker the stored mode wins over the one in s, which may be out of date. When the
  // read fails neither branch runs and the key stays out of the map.
  if (s.WindowModeChanged) {
    kv["display.window_mode"] = std::string(ClampWindowMode(s.WindowMode));
  } else if (auto v = store.Get(ctx, "display.window_mode"); v) {
    bool stored = *v && !TrimSpace(**v).empty();
    kv["display.window_mode"] = std::string(ClampWindowMode(stored ? std::string_view(**v) : s.WindowMode));
  }
  if (s.LaunchOnStartupChanged) {
    kv["display.launch_on_startup"] = s.LaunchOnStartup ? "true" : "false";
  } else if (auto v = store.Get(ctx, "display.launch_on_startup"); v) {
    std::optional<bool> stored = *v ? parseBool(**v) : std::nullopt;
    // The state's flag is used only when the stored one is missing or unreadable.
    kv["display.launch_on_startup"] = stored.value_or(s.LaunchOnStartup) ? "true" : "false";
  }
  kv["theme"] = s.Theme;
  kv["store.currency"] = s.Currency;
  kv["store.currency_display"] = std::string(currencyDisplayForm(s.CurrencyDisplay));
  kv["store.country"] = s.Country;
  kv["store.region"] = s.Region;
  kv["store.locale"] = s.Locale;
  kv["store.tax_inclusive"] = s.TaxInclusive ? "true" : "false";
  kv["store.tax_rate"] = taxrate::FormatPercent(s.TaxRateBP);
  kv["store.service_charge_rate_pct"] = hundredths(s.ServiceChargeRateBasisPoints);
  kv["pos.allow_negative_inventory"] = s.AllowNegativeInventory ? "true" : "false";
  kv["sale.browsing_mode"] = std::string(oneOfOr(s.BrowsingMode, kBrowsingModes, "category_tabs"));
  kv["auth.idle_lock_minutes"] = std::to_string(s.IdleLockMinutes);
  kv["kiosk.idle_reset_seconds"] = std::to_string(s.KioskIdleResetSeconds);
  kv["kiosk.payment_mode"] = std::string(oneOfOr(s.KioskPaymentMode, kKioskPaymentModes, "kiosk"));
  // With no usable scale the key is omitted, so a stored text such as "nan" stays as it is.
  if (s.UIScale > 0) kv["display.ui_scale"] = shortestDecimal(s.UIScale);
  double width = ClampBasketPanelWidthRem(s.BasketPanelWidthRem);
  if (width > 0) {
    kv["display.basket_panel_width_rem"] = shortestDecimal(width);
  } else if (s.BasketPanelWidthRemChanged) {
    // A width of 0 alone does not tell a cleared width from one never set; the marker does. The
    // blank written here loads as 0 again.
    kv["display.basket_panel_width_rem"] = "";
  }
  if (!s.OSKMode.empty()) kv["display.osk"] = s.OSKMode;
  return kv;
}

Status SaveState(const Context& ctx, const settings::Store& store, const RuntimeState& s) {
  return store.SetMany(ctx, StateKV(ctx, store, s));
}

void InitCurrencyFromState(const RuntimeState& s) {
  l10n::InitCurrency(s.Currency);
  l10n::InitCurrencyDisplay(currencyDisplayForm(s.CurrencyDisplay));
}

void publishCachedSettings(const Context& ctx, const settings::Store& store, const RuntimeState& s) {
  InitCurrencyFromState(s);
  render::InitTheme(s.Theme);
  if (!s.Locale.empty()) l10n::SetDefaultLocale(s.Locale);
  loadLocaleGeneration(ctx, &store);
  // A scale outside 0.5 to 2 is shown as 1, but the state keeps its number: a stored 3 is still
  // saved as 3.
  render::InitUIScale(s.UIScale >= 0.5 && s.UIScale <= 2 ? s.UIScale : 1);
  render::InitOSKMode(s.OSKMode == "on" || s.OSKMode == "off" ? std::string_view(s.OSKMode) : "auto");
  render::InitEffectsLevel(resolveEffectsLevel(ctx, store));
  // The display mode and the order type prompt are not part of RuntimeState, so they are read
  // here. A failed read is logged and its Init call skipped, rather than publishing a default.
  if (auto mode = store.Get(ctx, "display.mode"); !mode) {
    logging::L().Warnf("settings: read display.mode: {}", mode.error());
  } else {
    render::InitDisplayMode(*mode ? std::string_view(**mode) : std::string_view());
  }
  if (auto prompt = store.Get(ctx, "sale.order_type_prompt"); !prompt) {
    logging::L().Warnf("settings: read {}: {}", "sale.order_type_prompt", prompt.error());
  } else {
    render::InitOrderTypePromptMode(oneOfOr(*prompt ? std::string_view(**prompt) : "", kOrderTypePromptModes, "top"));
  }
  // Loading already refuses negative minutes; this covers a state filled in by other means.
  render::InitIdleLock(std::max<int64_t>(s.IdleLockMinutes, 0));
}

// The state keeps its own rate where charges are forbidden; only the engines get 0, so a later
// change of country brings the rate back.
pos::Config engineConfigFor(const RuntimeState& s) {
  bool forbidden = ServiceChargeForbidden(s.Country);
  return pos::Config{.TaxInclusive = s.TaxInclusive,
                     .TaxRateBasisPoints = s.TaxRateBP,
                     .ServiceChargeRateBasisPoints = forbidden ? 0 : s.ServiceChargeRateBasisPoints,
                     .ChargesForbidden = forbidden};
}

void applyEngineConfig(const Context& ctx, const Deps& deps, const SaleServices& sale) {
  // Taken before the settings are read: otherwise a slower call could put its older values over
  // those a later call had just applied.
  std::lock_guard lock(engine_config_mu);
  if (!deps.Settings || !deps.Cfg) return;
  // The re-application finishes even when the request that asked for it ends
  // (a context carries nothing but its cancellation).
  (void)ctx;
  Context detached;
  auto [state, err] = LoadStateChecked(detached, *deps.Settings, *deps.Cfg);
  // The state is filled with defaults even after a read error, so applying it could replace the
  // shop's tax rate with the configured one.
  if (!err) {
    logging::L().Errorf("engine config: settings not re-applied to the engines: {}", err.error());
    return;
  }
  pos::Config next = engineConfigFor(state);
  // A missing KioskEngine counts as up to date, but a missing Engine does not, so the calls below
  // then run.
  if (deps.Engine && deps.Engine->Config() == next && (!deps.KioskEngine || deps.KioskEngine->Config() == next)) {
    return;
  }
  if (deps.Engine) deps.Engine->SetConfig(next);
  if (deps.KioskEngine) deps.KioskEngine->SetConfig(next);
  if (sale.SelfOrderSessions) sale.SelfOrderSessions->SetConfig(next);
}

}  // namespace cv::pages
