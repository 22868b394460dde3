// The settings directives: the shop-wide settings the back office edits (an
// explicit table; nothing else is written from the cloud), the till
// settings of the assistant's catalogue the cloud may set, and the till's
// name.
#include <charconv>
#include <mutex>

#include <nlohmann/json.hpp>

#include "catimport/barcode/barcode.h"
#include "internal/base/text.h"
#include "internal/pages/clouddirectives/device_facts.h"
#include "internal/pages/clouddirectives/handlers.h"
#include "internal/db/db.h"
#include "internal/l10n/locale.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/pages/locale_generation.h"
#include "internal/pages/settingscreens/settings_state.h"
#include "internal/pages/settingscreens/settings_support.h"
#include "internal/pages/settingscreens/settings_tills.h"
#include "internal/pages/signing/fiscal_country_change.h"
#include "internal/pages/signing/tse_provisioning.h"
#include "internal/pages/till_role.h"
#include "internal/print/receipt_policy.h"
#include "internal/render/shell.h"
#include "internal/settings/agent_settings.h"
#include "internal/settings/settings_repo.h"

namespace cv::clouddirectives {

using cloudsync::Q;
using cloudsync::Text;
using json = nlohmann::json;

namespace {

Error settingRefusal(std::string text) { return Error(std::move(text)); }

// Effects outside the directive's transaction (the runtime state, the
// register named after the till) run after the tick that committed it.
struct afterCommit {
  std::mutex mu;
  std::vector<std::function<void(const Context&)>> queue;
  void add(std::function<void(const Context&)> f) {
    std::lock_guard lock(mu);
    queue.push_back(std::move(f));
  }
  void run(const Context& ctx) {
    std::vector<std::function<void(const Context&)>> todo;
    {
      std::lock_guard lock(mu);
      // The queue is emptied before the first effect runs, so each effect runs once. Because the
      // lock is released by then, an effect may call add without deadlocking; what it adds waits
      // for the next run.
      todo.swap(queue);
    }
    for (auto& f : todo) f(ctx);
  }
};

// Matches whole, exact spellings only: "True" is accepted, "tRUE", "yes" and " true" are not, so
// callers trim first. On false, out is left as it was.
bool boolWord(std::string_view v, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return out = false, true;
  }
  return false;
}

// Reads a whole decimal number or nothing. "12x" is refused because parsing stops before the end,
// a lone "+" because nothing is left, and a number too large for 64 bits through ec.
std::optional<int64_t> integer(std::string_view v) {
  // from_chars takes a minus sign but no plus sign, so "+15" would fail without this.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// ---- the shop-wide settings -----------------------------------------------------

// A checked value in its stored form, or the refusal.
using Check = Result<std::string> (*)(const std::string& key, std::string_view value);

// Trimming comes first, so a newline at the end is dropped and only control characters inside the
// text are refused. The limit counts bytes, so an "é" in UTF-8 uses two of the 200. Empty text
// passes.
Result<std::string> singleLine(const std::string& key, std::string_view v) {
  std::string t(TrimSpace(v));
  // Read as unsigned: with a signed char the bytes of a non-ASCII letter would be negative, fall
  // below 0x20 and be refused as control characters.
  for (unsigned char c : t) {
    if (c < 0x20 || c == 0x7f) return Fail(settingRefusal(fmt::format("{} must be one line of text", key)));
  }
  if (t.size() > 200) return Fail(settingRefusal(fmt::format("{} can be at most 200 bytes", key)));
  return t;
}
// Checks the shape, not whether such a country exists: " de " is stored as "DE", while "DEU" and
// "d1" are refused.
Result<std::string> countryCode(const std::string& key, std::string_view v) {
  std::string c(TrimSpace(v));
  for (char& ch : c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (c.size() != 2 || !std::isalpha(static_cast<unsigned char>(c[0])) ||
      !std::isalpha(static_cast<unsigned char>(c[1]))) {
    return Fail(settingRefusal(fmt::format("{} must be a two-letter country code", key)));
  }
  return c;
}
Result<std::string> onOff(const std::string& key, std::string_view v) {
  bool b = false;
  if (!boolWord(TrimSpace(v), b)) return Fail(settingRefusal(fmt::format("{} must be true or false", key)));
  // One stored spelling for all accepted ones: "T", "1" and "TRUE" are all stored as "true".
  return std::string(b ? "true" : "false");
}
// The number is parsed only to check it; the trimmed text is what gets stored, so "7.50" stays
// "7.50". "19%" is refused because parsing stops at the percent sign.
Result<std::string> percent(const std::string& key, std::string_view v) {
  std::string t(TrimSpace(v));
  double d = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  // The range is written as a negated "inside" test so that NaN, which from_chars can produce from
  // "nan", is refused too: each comparison with it is false.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !(d >= 0 && d <= 100)) {
    return Fail(settingRefusal(fmt::format("{} must be a number from 0 to 100", key)));
  }
  return t;
}
Result<std::string> currencyDisplay(const std::string& key, std::string_view v) {
  std::string t(TrimSpace(v));
  if (t != "auto" && t != "symbol" && t != "code") {
    return Fail(settingRefusal(fmt::format("{} must be one of auto, symbol, code", key)));
  }
  return t;
}
// Empty is accepted here as a value of its own, unlike in currencyDisplay. The key goes unused
// because the message names display.mode itself.
Result<std::string> displayMode([[maybe_unused]] const std::string& key, std::string_view v) {
  std::string t(TrimSpace(v));
  if (!t.empty() && t != "register" && t != "backoffice" && t != "self_order") {
    return Fail(settingRefusal("display.mode must be one of register, backoffice, self_order"));
  }
  return t;
}

// What the back office edits. Key material, identity, endpoints, fleet and
// fiscal keys are not here and so never written from the cloud.
struct shopSetting {
  std::string_view key;
  Check check;
};
// Adding a row is all it takes to let setSetting write another key. Keys match exactly, case
// included, and the check decides the form in which the value is stored.
constexpr shopSetting kShopSettings[] = {
    {"store.name", singleLine},
    {"store.country", countryCode},
    {"store.currency_display", currencyDisplay},
    {"store.tax_inclusive", onOff},
    {"store.service_charge_rate_pct", percent},
    {"display.mode", displayMode},
};

// Refuses first and writes later: the table, the till's role and the value's form are checked
// before anything is touched. The fiscal clean-up, the setting and its audit entry then go through
// the same q, and what must wait for the commit is queued in after. The text returned shows the
// stored form, for example "store.country = DE" for " de ".
Text setSetting(const Context& ctx, const pages::Deps& d, Q q, afterCommit& after, const Rederive& rederive,
                const std::string& key, const std::string& value) {
  const shopSetting* entry = nullptr;
  for (const auto& s : kShopSettings) {
    if (s.key == key) entry = &s;
  }
  if (!entry) return Fail(settingRefusal(fmt::format("{} cannot be set from the cloud", key)));
  if (auto st = refuseShopWideDirectiveOnAdditionalTill(ctx, d, key); !st) return Fail(st.error());
  auto stored = entry->check(key, value);
  if (!stored) return Fail(stored.error());
  if (key == "display.mode") {
    std::string role = pages::ownTillRole(ctx, d);
    // A satellite till takes nothing but self_order, so the empty value that displayMode lets
    // through is refused there as well. An additional till takes anything but self_order. Other
    // roles are not restricted here.
    if ((role == "satellite" && *stored != "self_order") || (role == "additional" && *stored == "self_order")) {
      logging::L().Infof("cloud set_setting display.mode={:?} refused on a {} till", *stored, role);
      return Fail(settingRefusal(fmt::format(
          "display.mode {:?} is not allowed on a {} till (change the device profile at the till)", *stored, role)));
    }
  }
  settings::SettingsRepo repo(*d.Db);
  // Has to be read before the Set below, or the audit entry would show the new value as the old
  // one.
  auto old = repo.Get(ctx, q, key);
  if (!old) return Fail(old.error());
  // Compared with the country the till is running with, not with the stored text in old. The
  // answer is kept in a flag because the queued effect needs it later, when the new country has
  // already been written.
  bool country_changed = key == "store.country" && pages::signing::countryChanging(d.CurrentState().Country, *stored);
  if (country_changed) {
    // Given q so that the clearing belongs to the same transaction as the new country. A refusal
    // here returns before the setting is written.
    if (auto st = pages::signing::clearFiscalStateForCountryChange(ctx, d, "", *stored, &q); !st) {
      return Fail(st.error());
    }
  }
  if (auto st = repo.Set(ctx, q, key, *stored); !st) return Fail(st.error());
  auditCloudDirective(ctx, q, "settings", key, "cloud_setting_set",
                      {{"key", key}, {"old", old->value_or("")}, {"new", *stored}});
  // The effect outlives this call, so it holds copies of the flag, the country and rederive, and a
  // plain pointer to the Deps, which must therefore still exist when the queue runs.
  const pages::Deps* dp = &d;
  after.add([dp, rederive, country_changed, country = *stored](const Context& c) {
    // The new market's base plug-ins wait for the plug-in installer; the
    // phone numbers, and before the first sale the tax codes, follow the
    // country now.
    if (country_changed) {
      pages::settingscreens::followCountryTaxCodes(c, *dp, country);
      pages::settingscreens::startCustomerPhoneE164BackfillForCountryChange(*dp);
    }
    // Runs for every setting, not only the country, and after the country's own follow-up work.
    // rederive may be empty, hence the test.
    if (rederive) rederive(c);
  });
  return key + " = " + *stored;
}

// ---- the till settings ----------------------------------------------------------

Result<std::string> staffLocales(std::string_view value) {
  auto available = l10n::AvailableLocales();
  std::set<std::string> picked;
  for (const auto& part : l10n::ParseStaffLocales(value)) {
    std::string m = l10n::MatchLocale(part, available);
    if (m.empty()) return Fail(settingRefusal(fmt::format("language {:?} is not installed on this till", part)));
    picked.insert(m);
  }
  if (picked.empty()) return Fail(settingRefusal("select at least one language"));
  // With no default language set the check is skipped. Otherwise a list without the default is
  // refused; it is not added silently.
  std::string def = l10n::DefaultStaffLocale();
  if (!def.empty() && !picked.contains(def)) {
    return Fail(settingRefusal(fmt::format("the shop's default language ({}) can't be removed from the list", def)));
  }
  // Built in the order of the installed languages, not the order received. With de, en and tr
  // installed, picking tr and then de gives "de,tr", so the same choice is always stored as the
  // same text.
  std::string out;
  for (const auto& l : available) {
    if (picked.contains(l)) out += (out.empty() ? "" : ",") + l;
  }
  return out;
}

// Blank entries are skipped, but a repeated id is refused, also when the two differ only by
// surrounding spaces. A list that is empty or holds only blanks ends in the refusal for having no
// symbology left.
Result<std::string> symbologySet(std::string_view value) {
  // With exceptions turned off, malformed text gives a discarded value. That is not an array, so
  // it ends in the same shape refusal as valid JSON of another kind.
  json list = json::parse(value, nullptr, false);
  Error shape = settingRefusal("must be a JSON list of barcode type ids, e.g. [\"EAN13\",\"CODE128\"]");
  if (!list.is_array()) return Fail(shape);
  auto ids = barcode::Shared().IDs();
  std::set<std::string> chosen;
  for (const json& e : list) {
    if (!e.is_string()) return Fail(shape);
    std::string id(TrimSpace(e.get<std::string>()));
    if (id.empty()) continue;
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
      return Fail(settingRefusal(fmt::format("unknown barcode type {:?}", id)));
    }
    if (!chosen.insert(id).second) return Fail(settingRefusal(fmt::format("barcode type {:?} is listed more than once", id)));
  }
  if (chosen.empty()) return Fail(settingRefusal("at least one barcode symbology must stay enabled"));
  // Written in the order of the barcode registry, so the order in which the cloud listed the ids
  // does not reach the stored text.
  json out = json::array();
  for (const auto& id : ids) {
    if (chosen.contains(id)) out.push_back(id);
  }
  return out.dump();
}

// Lets a proposal through only if the till still has the value it was based on. Three forms count
// as that value: the stored text, the catalogue default when nothing is stored, and the value as
// the till reports it.
Status expectedTillSetting(const Context& ctx, const pages::Deps& d, Q q, const settings::AgentSetting& e,
                           std::string_view expect_in) {
  std::string expect(TrimSpace(expect_in));
  auto raw = settings::AgentSettingRaw(ctx, q, e.Key);
  std::string stored = raw && *raw ? std::string(TrimSpace(**raw)) : "";
  // The last condition keeps a missing row apart from a row that holds empty text: only the latter
  // matches an empty expectation here.
  if (raw && stored == expect && *raw) return Ok();
  if (stored.empty() && !e.Default.empty() && e.Default == expect) return Ok();
  // The report is built for this one entry, by viewing it as a span of length one. It covers
  // settings whose reported text differs from what is stored.
  auto report = tillSettingsReportFor(ctx, d, std::span<const settings::AgentSetting>(&e, 1));
  if (auto it = report.find(std::string(e.Key)); it != report.end() && it->second == expect) return Ok();
  return Fail(settingRefusal(fmt::format("changed since the proposal: {} is not {:?} any more, nothing was written",
                                         e.Key, expect)));
}

// Works in two stages: the catalogue's type brings the value into its stored form, then a few keys
// get rules of their own. store.locale leaves early because it writes two keys; the others share
// the Set, the audit entry and the queued effect at the end.
Text setTillSetting(const Context& ctx, const pages::Deps& d, Q q, afterCommit& after, const Rederive& rederive,
                    const std::string& key, const std::string& value_in, const cloudsync::OptText& expect) {
  const settings::AgentSetting* e = settings::LookupAgentSetting(key);
  // All of these must hold: the key is in the catalogue, it is marked as remotely writable, and
  // its sensitivity is one of the two named. Any other sensitivity is refused even when the entry
  // is writable.
  if (!e || !e->RemoteWritable || (e->Sensitivity != "normal" && e->Sensitivity != "sensitive")) {
    return Fail(settingRefusal(fmt::format("{} is not a remote-configurable till setting", key)));
  }
  if (auto st = refuseShopWideDirectiveOnAdditionalTill(ctx, d, key); !st) return Fail(st.error());
  // Without an expectation the write goes ahead whatever the current value is.
  if (expect) {
    if (auto st = expectedTillSetting(ctx, d, q, *e, *expect); !st) return Fail(st.error());
  }
  auto raw = settings::AgentSettingRaw(ctx, q, key);
  if (!raw) return Fail(raw.error());
  std::string old = raw->value_or("");
  std::string value(TrimSpace(value_in));
  const std::string_view type = e->ValueType;
  if (type == "int") {
    auto n = integer(value);
    // Both limits are allowed values. The number is then written back in plain form, so "+05" is
    // stored as "5".
    if (!n || *n < e->Min || *n > e->Max) {
      return Fail(settingRefusal(fmt::format("{} must be between {} and {} {}", key, e->Min, e->Max, e->Unit)));
    }
    value = std::to_string(*n);
  } else if (type == "bool") {
    bool b = false;
    if (!boolWord(value, b)) return Fail(settingRefusal(fmt::format("{} must be true or false", key)));
    // The entry decides how true and false are stored, so the text may differ from the "true" and
    // "false" used by the shop-wide settings.
    value = std::string(b ? e->TrueValue : e->FalseValue);
  } else if (type == "enum" && !e->Allowed.empty()) {
    // Only this key ignores case, so "Always" becomes "always"; for other enums the spelling must
    // match exactly.
    if (key == "printer.receipt_policy") {
      for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (std::find(e->Allowed.begin(), e->Allowed.end(), value) == e->Allowed.end()) {
      std::vector<std::string> opts(e->Allowed.begin(), e->Allowed.end());
      std::string joined;
      for (const auto& o : opts) joined += (joined.empty() ? "" : ", ") + o;
      return Fail(settingRefusal(fmt::format("{} must be one of {}", key, joined)));
    }
  }
  settings::SettingsRepo repo(*d.Db);
  const pages::Deps* dp = &d;
  if (key == "store.locale") {
    auto installed = l10n::AvailableLocales();
    if (std::find(installed.begin(), installed.end(), value) == installed.end()) {
      return Fail(settingRefusal(fmt::format("{}: language {:?} is not installed on this till", key, value)));
    }
    // The pick, not the value received, is what gets stored, audited, applied and returned from
    // here on.
    std::string pick = pages::settingscreens::resolveShopLocalePick(value, d.CurrentState().Locale, "");
    if (auto st = repo.SetMany(ctx, q, {{"store.locale_confirmed", "true"}, {"store.locale", pick}}); !st) {
      return Fail(st.error());
    }
    auditCloudDirective(ctx, q, "settings", key, "cloud_till_setting_set", {{"key", key}, {"old", old}, {"new", pick}});
    // Without a rederive nothing else here would bring the new language into the running process,
    // so the default locale is then set directly.
    after.add([dp, rederive, pick](const Context& c) {
      pages::retireLocaleOverrides(c, dp->Settings.get());
      if (rederive) {
        rederive(c);
      } else {
        l10n::SetDefaultLocale(pick);
      }
    });
    return "store.locale = " + pick;
  }
  if (key == "store.staff_locales") {
    auto v = staffLocales(value);
    if (!v) return Fail(settingRefusal(fmt::format("{}: {}", key, v.error().message())));
    value = *v;
  } else if (key == "barcode_enabled_symbologies") {
    auto v = symbologySet(value);
    if (!v) return Fail(settingRefusal(fmt::format("{}: {}", key, v.error().message())));
    // Catches the types for which no check ran above, an enum without allowed values among them,
    // so that no unchecked text is stored. The two keys before it have their own checks and never
    // get this far, whatever their type.
    value = *v;
  } else if (type != "int" && type != "bool" && type != "text" && !(type == "enum" && !e->Allowed.empty())) {
    return Fail(settingRefusal(fmt::format("{} has no remote validation rule on this till", key)));
  }
  if (auto st = repo.Set(ctx, q, key, value); !st) return Fail(st.error());
  if (key == "barcode_enabled_symbologies") repo.InvalidateBarcodeSymbologies();
  auditCloudDirective(ctx, q, "settings", key, "cloud_till_setting_set", {{"key", key}, {"old", old}, {"new", value}});
  after.add([rederive, key, value](const Context& c) {
    if (key == "sale.order_type_prompt") {
      // An unknown word falls back to "top" instead of reaching the renderer. Key and value were
      // copied in their stored form, since this runs long after the call has returned.
      render::InitOrderTypePromptMode(value == "off" || value == "at_pay" || value == "before_item" ? value : "top");
    }
    if (rederive) rederive(c);
  });
  return key + " = " + value;
}

Text renameTill(const Context& ctx, const pages::Deps& d, Q q, afterCommit& after, const std::string& name_in) {
  auto name = pages::validateTillName(name_in);
  if (!name) {
    if (Is(name.error(), pages::ErrTillNameTooLong)) {
      // The count is of code points in the trimmed name, not bytes, to match a limit given in
      // runes.
      return Fail(settingRefusal(fmt::format("{}: {} characters; the limit is {}", pages::ErrTillNameTooLong.message(),
                                             RuneCount(TrimSpace(name_in)), pages::kMaxTillNameRunes)));
    }
    return Fail(name.error());
  }
  // A repeated rename succeeds without a write, an audit entry or a queued effect.
  if (d.Settings && pages::deviceNameIn(ctx, *d.Settings) == *name) return std::string("name unchanged");
  auto taken = pages::tillNameTaken(ctx, d, *name);
  if (!taken) return Fail(taken.error());
  if (*taken) return Fail(settingRefusal("another till in this shop already uses this name"));
  // A till with a primary URL follows another one and keeps its name under a key of its own. Only
  // a till without one also renames its register, once the name is committed.
  bool additional = !d.SyncPrimaryURL(ctx).empty();
  std::string key = additional ? "sync.till_name" : "till.name";
  if (auto st = settings::SettingsRepo(*d.Db).Set(ctx, q, key, *name); !st) return Fail(st.error());
  auditCloudDirective(ctx, q, "settings", key, "till_name_changed", {{"name", *name}, {"key", key}});
  if (!additional) {
    const pages::Deps* dp = &d;
    std::string n = *name;
    after.add([dp, n](const Context& c) { pages::settingscreens::renameOwnRegisterAfterTill(c, *dp, n); });
  }
  return std::string("till renamed");
}

}  // namespace

namespace {

// The country's plug-in may permit fewer receipt policies than the three:
// the cloud is held to them as the printer settings form is. Asked before the
// directive's transaction; a value that is no policy at all is left to
// setTillSetting's own refusal.
Status precheckTillSetting(const Context& ctx, const pages::Deps& d, const std::string& key,
                           const std::string& value_in) {
  if (key != "printer.receipt_policy" || !d.Db) return Ok();
  // Brought to the same form as setTillSetting gives it, so " ASK " is judged as "ask" in both
  // places.
  const std::string value = ToLowerASCII(TrimSpace(value_in));
  if (value != "always" && value != "ask" && value != "never") return Ok();
  const print::receiptPolicyAnswer permitted = pages::papers::receiptPolicyAskerFor(d.Db).AskReceiptPolicy(ctx);
  // No answer means no restriction. An answer with an empty list, on the other hand, refuses all
  // three policies.
  if (!permitted.answered ||
      std::find(permitted.allowed.begin(), permitted.allowed.end(), value) != permitted.allowed.end()) {
    return Ok();
  }
  std::string allowed;
  for (const auto& a : permitted.allowed) allowed += (allowed.empty() ? "" : ", ") + a;
  return Fail(
      settingRefusal(fmt::format("{} is not permitted by the installed country plugin (allowed: {})", key, allowed)));
}

// Binds the functions above to one Deps, one rederive and one queue. PrecheckTillSetting belongs
// before the transaction, the setters and RenameTill inside it, and RunAfterCommit after it, since
// that is when their queued effects take place.
class settingsDirectives final : public TillSettingsDirectives {
 public:
  settingsDirectives(const pages::Deps* d, Rederive rederive) : d_(d), rederive_(std::move(rederive)) {}
  Text SetSetting(const Context& c, Q q, const std::string& k, const std::string& v) override {
    return setSetting(c, *d_, q, after_, rederive_, k, v);
  }
  Text SetTillSetting(const Context& c, Q q, const std::string& k, const std::string& v,
                      const cloudsync::OptText& expect) override {
    return setTillSetting(c, *d_, q, after_, rederive_, k, v, expect);
  }
  Status PrecheckTillSetting(const Context& c, const std::string& k, const std::string& v) override {
    return precheckTillSetting(c, *d_, k, v);
  }
  Text RenameTill(const Context& c, Q q, const std::string& n) override { return renameTill(c, *d_, q, after_, n); }
  Text DiagnosticModeRevoke(const Context& c, Q q, const std::string& session) override {
    return RevokeDiagnosticSession(c, *d_, q, session);
  }
  Text FiscalTSEReady(const Context& c) override { return pages::signing::applyFiscalTSEReady(c, *d_); }
  void RunAfterCommit(const Context& c) override { after_.run(c); }

 private:
  // Not owned. It must outlive this object, and the queued effects hold the same pointer.
  const pages::Deps* d_;
  Rederive rederive_;
  afterCommit after_;
};

}  // namespace

// d itself must not be null. Without a database the result is null, because the setters
// dereference Db without asking; callers have to test for it.
std::shared_ptr<TillSettingsDirectives> NewSettingsDirectives(const pages::Deps* d, Rederive rederive) {
  if (!d->Db) return nullptr;
  return std::make_shared<settingsDirectives>(d, std::move(rederive));
}

}  // namespace cv::clouddirectives
