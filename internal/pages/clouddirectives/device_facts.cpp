/*
 * Gathers what a till tells the cloud about itself into one JSON object that keeps its keys in the
 * order they were added. DeviceExtra drives the work: it takes the runtime state once for its own
 * keys and fetches the problems, the settings report and the setting options from the functions
 * before it. A till with a primary URL stops part of the way through, so what belongs to the main
 * till has to be added after that return. The settings report first collects stored values and
 * then replaces some with those the till really uses, without ever touching a masked secret.
 */
#include "internal/pages/clouddirectives/device_facts.h"

#include "internal/pages/clouddirectives/config_report.h"
#include "internal/pages/clouddirectives/peripherals.h"
#include "internal/pages/clouddirectives/shop_reports.h"

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/cloud/hpke/directive_key.h"
#include "internal/db/db.h"
#include "internal/kiosk/kiosk.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/locale.h"
#include "internal/logging/logger.h"
#include "internal/logging/redact.h"
#include "internal/pages/channelorders/cloud_directives.h"
#include "internal/pages/deps.h"
#include "internal/pages/display_mode.h"
#include "internal/pages/themes.h"
#include "internal/pluginreg/install_status_repo.h"
#include "internal/settings/agent_settings.h"
#include "internal/settings/settings_repo.h"

namespace cv::clouddirectives {

namespace {

using ojson = nlohmann::ordered_json;
// One limit shared by logged problems and failed plug-in installs together.
constexpr size_t kMaxProblems = 20;

// The flag alone is not enough: an entry of any other sensitivity, "secret" among them, does not
// count as writable from the cloud.
bool remoteWritable(const settings::AgentSetting& e) {
  return e.RemoteWritable && (e.Sensitivity == "normal" || e.Sensitivity == "sensitive");
}

}  // namespace

// Works in two passes. The first decides which keys appear and in what form; the second only
// corrects values, so a key left out in the first stays out.
std::map<std::string, std::string> tillSettingsReportFor(const Context& ctx, const pages::Deps& deps,
                                                         std::span<const settings::AgentSetting> entries) {
  std::map<std::string, std::string> out;
  std::set<std::string, std::less<>> masked;
  for (const auto& e : entries) {
    // An entry with an unknown sensitivity is left out altogether, so a new level stays unreported
    // until it is handled here.
    if (e.Sensitivity != "normal" && e.Sensitivity != "sensitive" && e.Sensitivity != "secret") continue;
    // Stays empty without a database or when the read fails; the key is then still reported, as an
    // empty text or as "not set".
    std::optional<std::string> stored;
    if (deps.Db) {
      if (auto v = settings::AgentSettingRaw(ctx, *deps.Db, e.Key); v) stored = *v;
    }
    std::string key(e.Key);
    // Tested first so that a secret that is also marked readable or writable never reaches the
    // branches that copy its value. Only its presence is told, and a value of mere white space
    // counts as not set.
    if (e.ValueSecret || e.Sensitivity == "secret") {
      masked.insert(key);
      out[key] = stored && !TrimSpace(*stored).empty() ? "set" : "not set";
    } else if (remoteWritable(e)) {
      // A value the cloud may write goes out at full length, while one it may only read is cut to
      // 200 bytes below.
      out[key] = stored.value_or("");
    } else if (e.Readable) {
      out[key] = std::string(CutUTF8(stored.value_or(""), 200));
    }
  }
  // Corrects a key only if the first pass reported it and did not mask it. Writing to out directly
  // would add keys that the entries never allowed, or overwrite a "set" mark.
  auto replace = [&](std::string_view key, auto&& value) {
    auto it = out.find(std::string(key));
    if (it != out.end() && !masked.contains(key)) it->second = value(it->second);
  };
  pages::RuntimeState state = deps.CurrentState();
  std::string locale = l10n::DefaultLocale();
  // The list in use goes out as JSON text. The stored text stands when there is no database, the
  // read fails or no list comes back.
  replace("barcode_enabled_symbologies", [&](const std::string& v) {
    if (!deps.Db) return v;
    auto ids = settings::SettingsRepo(*deps.Db).EnabledBarcodeSymbologies(ctx, *deps.Db);
    if (ids.err || !ids.ids) return v;
    return nlohmann::json(*ids.ids).dump();
  });
  for (std::string_view k : {"catalog_import_barcode_from_sku_default", "catalog_pre_pack_unit_price_enabled"}) {
    // Only an exact "1" counts as on: a stored "true" is reported as "0", and so is an empty
    // value.
    replace(k, [](const std::string& v) { return std::string(v == "1" ? "1" : "0"); });
  }
  replace("pos.allow_negative_inventory",
          [&](const std::string&) { return std::string(state.AllowNegativeInventory ? "true" : "false"); });
  replace("auth.idle_lock_minutes", [&](const std::string&) { return std::to_string(state.IdleLockMinutes); });
  // Anything other than "counter" is reported as "kiosk", an unknown mode included.
  replace("kiosk.payment_mode", [&](const std::string&) {
    return state.KioskPaymentMode == "counter" ? std::string("counter") : std::string("kiosk");
  });
  replace("store.locale", [&](const std::string&) { return locale; });
  replace("store.staff_locales", [&](const std::string& v) {
    std::string joined;
    auto available = l10n::AvailableLocales();
    for (const auto& l : l10n::StaffLocalesFor(v, locale, available)) joined += (joined.empty() ? "" : ",") + l;
    return joined;
  });
  replace("store.currency", [&](const std::string&) { return state.Currency; });
  replace("store.report_retention_mode", [](const std::string& v) { return v.empty() ? std::string("till") : v; });
  return out;
}

std::map<std::string, std::vector<std::string>> remoteTillSettingOptions() {
  auto locales = l10n::AvailableLocales();
  return {{"store.locale", locales}, {"store.staff_locales", locales}};
}

// Logged problems are taken first and failed installs fill what room is left, so a till with 20
// open problems reports no install failure.
ojson collectProblems(const Context& ctx, const pages::Deps& deps) {
  ojson out = ojson::array();
  for (const auto& p : logging::OpenProblems(clock::Now(), std::chrono::hours(24))) {
    if (out.size() >= kMaxProblems) break;
    // Only the redacted text ever leaves the till.
    std::string msg = logging::Redact(p.Msg);
    // The cut comes after redaction; cutting first could split a secret so that it is no longer
    // recognised. CutUTF8 keeps characters whole, and the ellipsis adds 3 bytes, so a text ends at
    // 203 bytes at most.
    if (msg.size() > 200) msg = std::string(CutUTF8(msg, 200)) + "…";
    out.push_back({{"at", FormatRFC3339Nano(p.At, 0)}, {"level", p.Level}, {"msg", msg}});
  }
  if (out.size() >= kMaxProblems || !deps.Db) return out;
  auto rows = pluginreg::InstallStatusRepo().List(ctx, *deps.Db);
  if (!rows) return out;
  for (const auto& r : *rows) {
    if (r.State != "failed") continue;
    if (out.size() >= kMaxProblems) break;
    out.push_back({{"at", r.UpdatedAt},
                   {"level", "ERROR"},
                   {"msg", fmt::format("plugin install failed: {} ({})", r.PluginName.empty() ? r.ListingID : r.PluginName,
                                       r.MessageKey)}});
  }
  return out;
}

// The order of the assignments is the order of the keys in the output, and a test compares it
// exactly.
ojson DeviceExtra(const Context& ctx, const pages::Deps& deps, directivekey::Store* key, reportGates* gates) {
  pages::RuntimeState state = deps.CurrentState();
  ojson out;
  out["theme"] = state.Theme;
  ojson themes = ojson::array();
  for (const auto& t : pages::cloudThemeOptions(ctx, deps)) themes.push_back({{"key", t.key}, {"label", t.label}});
  out["themes"] = std::move(themes);
  out["problems"] = collectProblems(ctx, deps);
  ojson report = ojson::object();
  for (const auto& [k, v] : tillSettingsReportFor(ctx, deps, settings::AgentSettings())) report[k] = v;
  out["till_settings"] = std::move(report);
  ojson options = ojson::object();
  for (const auto& [k, v] : remoteTillSettingOptions()) options[k] = v;
  out["till_setting_options"] = std::move(options);
  out["currency"] = state.Currency;
  out["currency_decimals"] = l10n::CurrencyByCode(state.Currency).Decimals;
  out["tax_rate_bp"] = state.TaxRateBP;
  out["tax_inclusive"] = state.TaxInclusive;
  out["locale"] = l10n::DefaultLocale();
  out["self_order"] = pages::inSelfOrderMode(ctx, deps);
  out["kiosk_pinned"] = kiosk::KioskPinned();
  out["peripherals"] = remotePeripheralsReport(ctx, deps);
  if (gates) {
    gates->config.add(ctx, deps, out);
    gates->buttons.add(ctx, deps, gates->tiles.get(), out);
  }
  if (auto country = remoteCountryReport(ctx, deps)) out["country"] = *country;
  // An additional till ends here, after its roles gate is reset, and sends none of the keys below.
  if (!deps.SyncPrimaryURL(ctx).empty()) {
    if (gates) gates->roles.reset();
    return out;
  }
  if (auto lan = mainTillLANAddress(deps)) out["lan_address"] = *lan;
  if (auto name = remoteStoreNameReport(ctx, deps)) out["store_name"] = *name;
  if (gates) gates->roles.add(ctx, deps, out);
  if (key) {
    if (auto r = key->Report()) out["directive_key"] = {{"kid", r->at("kid")}, {"public_key", r->at("public_key")}};
  }
  // Ok separates "could not tell", which leaves the key out, from "no tables", which sends an
  // empty list.
  if (auto tables = pages::channelorders::remoteGuestTablesReport(ctx, deps); tables.Ok) {
    ojson list = ojson::array();
    for (const auto& t : tables.Tables) list.push_back({{"token", t.Token}, {"label", t.Label}});
    out["guest_tables"] = std::move(list);
  }
  return out;
}

}  // namespace cv::clouddirectives
