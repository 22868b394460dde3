/*
 * Builds the function tables that templates call, in three layers. BaseFuncs holds answers that
 * need neither a bound locale nor a request; BuildFuncsFor copies it and lays one locale's
 * functions over it; requestFuncs makes a small overlay for one request, which withHelpHref merges
 * into a table. LocaleFuncs shares the built locale tables between renders behind a mutex, while
 * looked-up texts are kept per thread. The remaining functions turn template values into money,
 * message arguments, JSON, dicts and links, and answer unusable input with an error, an empty text
 * or the input itself.
 */
#include "internal/render/funcs.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <nlohmann/json.hpp>

#include "internal/base/json_string.h"
#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/clock/clock.h"
#include "internal/help/manual.h"
#include "internal/render/barcode.h"
#include "internal/l10n/dateformat.h"
#include "internal/render/icons.h"
#include "internal/l10n/locale.h"
#include "internal/l10n/numbers.h"
#include "internal/l10n/percent.h"
#include "internal/render/page_rules.h"
#include "internal/render/rail.h"
#include "internal/render/shell.h"
#include "internal/render/tile_initials.h"
#include "internal/l10n/translate.h"
#include "internal/l10n/weight.h"
#include "internal/render/translate_mode.h"
#include "internal/pihealth/pihealth.h"
#include "internal/releasenotes/releasenotes.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/updates/updates.h"
#include "internal/uislot/slot.h"
#include "platform/http/json.h"
#include "platform/http/request.h"
#include "platform/template/template.h"

namespace cv::render {

namespace {

using tmpl::Func;
using tmpl::FuncMap;
using tmpl::Kind;
using tmpl::Value;

// The facts below belong to the subsystems that publish them (the update
// check, the self-updater, cloud enrolment, the plug-in manager, the release
// notes, the power check, the help manual); those not built yet answer the
// state of a till that has none of them.
struct UpdateStatus {
  bool available = false;
  std::string latest;
};
UpdateStatus CurrentUpdateStatus() {
  updates::Status st = updates::Current();
  return {st.Available, st.Latest};
}
bool SelfUpdateSupported() { return selfupdate::Supported(); }
bool AutoUpdateStuck() { return updates::AutoUpdateStuck(); }
bool InstallBridgeAvailable() { return selfupdate::InstallBridgeAvailableNow(); }
bool DownloadLinkActionable() { return selfupdate::DownloadLinkActionableNow(); }
std::string ReleaseNoticeVersion() { return releasenotes::NoticeVersion(); }
bool RegistrationNoticePending() { return false; }
struct EnrolStatus {
  bool enrolled = false, via_main = false;
  std::string store, device;
};
EnrolStatus CurrentEnrolStatus() { return {}; }
bool PowerUnderpowered() { return pihealth::Underpowered(); }
// A published value, not a call: the page layer's count of the updates waiting.
std::atomic<std::shared_ptr<const PendingPluginUpdates>> pending_plugin_updates{
    std::make_shared<const PendingPluginUpdates>()};
// The topic is looked up in the English manual whatever the page's locale is; without a built-in
// library no topic counts as known.
bool HelpTopicKnown(std::string_view topic) {
  const help::Library* lib = help::BuiltinIndex();
  return lib && lib->Topic("en", topic).has_value();
}
std::string HelpHref(std::string_view path) { return help::HelpHref(path); }

}  // namespace

// Swaps in a whole new snapshot instead of changing the old one, so a render reading at the same
// moment sees either the old values or the new, not a mixture.
void PublishPendingPluginUpdates(PendingPluginUpdates pending) {
  pending_plugin_updates.store(std::make_shared<const PendingPluginUpdates>(std::move(pending)));
}

// The pointer is not null here: it starts on a default object and the only store puts a fresh one
// in. Each call copies the snapshot as it is then, so two calls in one page may straddle a
// publish.
PendingPluginUpdates CurrentPendingPluginUpdates() { return *pending_plugin_updates.load(); }

namespace {

// An integer is taken to be minor units already, so 240 stays 240. Other kinds, floats and number
// texts included, give nothing, which the money functions print as an empty text.
std::optional<int64_t> MinorUnits(const Value& v) {
  if (v.kind() == Kind::kInt) return v.int_value();
  if (const auto* m = v.As<money::Money>()) return m->Minor();
  return std::nullopt;
}

// Gives a message argument for any kind without failing: a time becomes RFC 3339 text at offset 0,
// and null, lists, maps, records and functions are passed as the name of their type.
msgfmt::Value MessageValue(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt: return msgfmt::Value(v.int_value());
    case Kind::kFloat: return msgfmt::Value(v.float_value());
    case Kind::kBool: return msgfmt::Value(v.bool_value());
    case Kind::kString: return msgfmt::Value(std::string(v.string_value()));
    case Kind::kTime: return msgfmt::Value::Other(FormatRFC3339Nano(v.time_value(), 0));
    default: return msgfmt::Value::Other(v.TypeName());
  }
}

// Converts recursively, and the first value without a JSON form fails the whole conversion,
// however deep it sits. A caller therefore gets a complete document or an error, not one with
// gaps.
Result<nlohmann::json> ToJSONValue(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: return nlohmann::json(nullptr);
    case Kind::kBool: return nlohmann::json(v.bool_value());
    case Kind::kInt: return nlohmann::json(v.int_value());
    case Kind::kFloat:
      // JSON has no NaN or infinity, and nlohmann would write them as null without a word, so they
      // are refused here.
      if (!std::isfinite(v.float_value())) return std::unexpected(Errorf("json: unsupported value: {}", v.float_value()));
      return nlohmann::json(v.float_value());
    case Kind::kString: return nlohmann::json(std::string(v.string_value()));
    case Kind::kTime: return nlohmann::json(FormatRFC3339Nano(v.time_value(), 0));
    case Kind::kList: {
      auto out = nlohmann::json::array();
      for (size_t i = 0; i < v.list_size(); ++i) {
        auto e = ToJSONValue(v.at(i));
        if (!e) return e;
        out.push_back(std::move(*e));
      }
      return out;
    }
    case Kind::kMap: {
      auto out = nlohmann::json::object();
      std::optional<Error> err;
      v.ForEach([&](std::string_view k, const Value& e) {
        auto j = ToJSONValue(e);
        // The comma expression stores the error and then returns false to end the walk; the error
        // has to leave through err because the callback can only answer a bool.
        if (!j) return err = j.error(), false;
        out[std::string(k)] = std::move(*j);
        return true;
      });
      if (err) return std::unexpected(*err);
      return out;
    }
    case Kind::kRecord: {
      auto out = nlohmann::json::object();
      std::optional<Error> err;
      v.ForEachField([&](std::string_view k, const Value& e) {
        // This callback returns nothing and so cannot stop the walk; after a failure the remaining
        // fields are skipped, which keeps the first error.
        if (err) return;
        auto j = ToJSONValue(e);
        if (!j) {
          err = j.error();
          return;
        }
        out[std::string(k)] = std::move(*j);
      });
      if (err) return std::unexpected(*err);
      return out;
    }
    case Kind::kFunc: break;
  }
  return std::unexpected(Errorf("json: unsupported type: {}", v.TypeName()));
}

// A string marked as another content, such as HTML or script, does not count as text and is
// refused as a key by dict, jsonVals and TM.
bool IsText(const Value& v) { return v.kind() == Kind::kString && v.content() == tmpl::Content::kPlain; }

// DecodeRune moves i forward past one code point, so the loop counts code points and not bytes:
// "é" in UTF-8 is two bytes and adds one.
int64_t RuneLen(std::string_view s) {
  int64_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) DecodeRune(s, i);
  return n;
}

// "en-GB" gives "en"; an underscore cuts too, a leading separator does not.
std::string DefaultLanguage() {
  std::string l = ToLowerASCII(l10n::DefaultLocale());
  size_t cut = l.find_first_of("-_");
  if (cut != std::string::npos && cut > 0) l.resize(cut);
  return l;
}

// Tries the two journal words first, then the built-in payment methods, then the shop's named
// tenders, and at last prints the method as it was given. The words "split" and "unknown" must
// match exactly, whereas PaymentMethodKey ignores case and outer spaces.
std::string TenderLabel(std::string_view method, std::string_view locale) {
  std::optional<std::string> key;
  if (method == "split") {
    key = "journal.tender.split";
  } else if (method == "unknown") {
    key = "journal.tender.unknown";
  } else {
    key = PaymentMethodKey(method);
  }
  if (!key) return NamedTenderLabel(method, locale).value_or(std::string(method));
  // With no catalogue installed there is nothing to look the key up in, so the reader gets the
  // method's own word.
  if (!l10n::Catalogue()) return std::string(method);
  return l10n::T(locale, *key).str();
}

// The texts a render thread looked up through one locale's table, kept while
// the catalogue stays as it was: a look-up through the catalogue's layers
// costs a lock and up to five tables, and a page asks for dozens.
std::string MemoText(uint64_t table, std::string_view locale, std::string_view key) {
  struct Memo {
    uint64_t stamp = 0;
    config::Texts texts;
  };
  constexpr size_t kTables = 128, kTexts = 4096;
  // One map per thread, so reading a kept text takes no lock. The table id alone can stand for the
  // locale because each id is bound to a single locale in BuildFuncsFor.
  thread_local std::unordered_map<uint64_t, Memo> memos;
  // Ids of dropped tables are not reported here, so their texts would pile up. At 128 tables an
  // unseen id empties the map; a known one leaves it alone, so a full map still serves its own
  // tables.
  if (memos.size() >= kTables && !memos.contains(table)) memos.clear();
  Memo& m = memos[table];
  // Read before the look-up below. If the catalogue changes in between, the text is kept under the
  // older stamp and is dropped on the next call; read afterwards, an old text could pass as
  // current.
  uint64_t stamp = l10n::TranslationsStamp();
  if (m.stamp != stamp || m.texts.size() >= kTexts) {
    m.texts.clear();
    m.stamp = stamp;
  }
  if (auto it = m.texts.find(key); it != m.texts.end()) return it->second;
  std::string text = l10n::T(locale, key).str();
  m.texts.emplace(key, text);
  return text;
}

// Built on first use and deliberately not freed, so the table stays usable while other statics are
// destroyed at exit. Entries that depend on a request, such as allowed or backHref, answer here as
// for no request and are replaced by requestFuncs.
const FuncMap& BaseFuncs() {
  static const FuncMap* base = new FuncMap{
      {"maxStoreNameRunes", Func([] { return int64_t{80}; })},
      {"translatemode", Func([] { return false; })},
      {"windowtoggle", Func([] { return false; })},
      {"browserprintoff", Func([] { return false; })},
      {"runelen", Func([](std::string_view s) { return RuneLen(s); })},
      {"div100", Func([](int64_t v) { return static_cast<double>(v) / 100; })},
      {"bpPercent", Func([](int64_t bp) { return fmt::format("{:.2f}%", static_cast<double>(bp) / 100); })},
      {"appversion", Func([] { return std::string(buildinfo::Version()); })},
      {"updateavailable", Func([] { return CurrentUpdateStatus().available; })},
      {"inappupdateallowed", Func([] {
         auto ch = buildinfo::CurrentChannel();
         return ch == "sideload" || ch == "direct";
       })},
      {"storechannel", Func([] { return buildinfo::CurrentChannel(); })},
      {"latestversion", Func([] { return CurrentUpdateStatus().latest; })},
      {"canselfupdate", Func([] { return SelfUpdateSupported(); })},
      {"autoupdatestuck", Func([] { return AutoUpdateStuck(); })},
      {"releasenoticeversion", Func([] { return ReleaseNoticeVersion(); })},
      {"registrationnoticepending", Func([] { return RegistrationNoticePending(); })},
      {"updatedownloadlink", Func([] { return true; })},
      {"updateinstallbridge", Func([] { return InstallBridgeAvailable(); })},
      {"crossdevicelinkactionable", Func([] { return DownloadLinkActionable(); })},
      {"enrolled", Func([] { return CurrentEnrolStatus().enrolled; })},
      {"enrolledviamain", Func([] { return CurrentEnrolStatus().via_main; })},
      {"enrolstore", Func([] { return CurrentEnrolStatus().store; })},
      {"enroldevice", Func([] { return CurrentEnrolStatus().device; })},
      {"psuunderpowered", Func([] { return PowerUnderpowered(); })},
      {"pluginupdatesavailable", Func([] { return CurrentPendingPluginUpdates().count > 0; })},
      {"pluginupdatescount", Func([] { return CurrentPendingPluginUpdates().count; })},
      {"languagepackupdateavailable", Func([] { return CurrentPendingPluginUpdates().language_pending; })},
      {"pluginupdatesfrommain", Func([] { return !CurrentPendingPluginUpdates().main_till_url.empty(); })},
      {"maintillurl", Func([] { return CurrentPendingPluginUpdates().main_till_url; })},
      {"jsonVals", Func([](std::span<const Value> args) { return jsonVals(args); })},
      {"helpHref", Func([] { return std::string("/help"); })},
      {"backHref", Func([] { return std::string(); })},
      {"helpLink", Func([](std::string_view topic) { return helpLinkHTML(topic, l10n::DefaultLocale()); })},
      {"railEntries", Func([] { return railEntriesFor(l10n::DefaultLocale(), requestVisibility(nullptr)); })},
      {"allowed", Func([](std::string_view key) { return allowedFunc(requestVisibility(nullptr), key); })},
      {"icon", Func([](std::string_view name) { return Icon(name); })},
      {"served", Func([](std::string_view href) { return routeServed(href); })},
      {"dict", Func([](std::span<const Value> args) { return dict(args); })},
      {"req", Func([](const Value& table, std::span<const Value> keys) { return req(table, keys); })},
  };
  return *base;
}

}  // namespace

// Without a request, or without installed rules, the answer is false, so a page rendered outside a
// request keeps browser printing.
bool BrowserPrintOff(const http::Request* r) {
  auto rules = r ? CurrentPageRules() : nullptr;
  return rules && rules->BrowserPrintOff(*r);
}
bool WindowToggleOn(const http::Request* r) {
  auto rules = r ? CurrentPageRules() : nullptr;
  return rules && rules->WindowToggle(*r);
}

// Starts from a copy of the base table and overwrites by name, so a locale-bound function such as
// bpPercent, helpLink or railEntries takes the place of its base version. The order matters: a
// base entry put in later would undo the binding.
FuncMap BuildFuncsFor(std::string_view locale) {
  FuncMap f = BaseFuncs();
  // The closures outlive this call and the view passed in, so they share one owned copy of the
  // locale.
  auto L = std::make_shared<const std::string>(locale);
  auto set = [&f](std::string name, Func fn) { f.insert_or_assign(std::move(name), std::move(fn)); };
  set("money", Func([L](const Value& v) {
        auto minor = MinorUnits(v);
        return minor ? l10n::FormatMoneyDisplay(*minor, *L) : std::string();
      }));
  set("moneyIn", Func([L](const Value& v, std::string_view code) {
        auto minor = MinorUnits(v);
        return minor ? l10n::FormatMoneyInDisplay(*minor, code, *L) : std::string();
      }));
  set("bpPercent", Func([L](int64_t bp) { return l10n::FormatPercentBPDisplay(bp, *L); }));
  // A number text (a box's value) in the locale's own digits; what is typed
  // back in them is read as ASCII by the form readers.
  set("digits", Func([L](std::string_view s) { return l10n::LocalizeDigits(s, *L); }));
  set("qty", Func([L](const Value& v) {
        // An integer is widened to a double for the formatter; any kind but the two numbers prints
        // nothing, number texts included.
        if (v.kind() == Kind::kInt) return l10n::FormatQty(*L, static_cast<double>(v.int_value()));
        if (v.kind() == Kind::kFloat) return l10n::FormatQty(*L, v.float_value());
        return std::string();
      }));
  // A weighed quantity with its unit ("0.750 kg") and a price per kilogram
  // ("£2.40/kg").
  set("kg", Func([L](const Value& v) {
        if (v.kind() == Kind::kInt) return l10n::FormatKg(*L, static_cast<double>(v.int_value()));
        if (v.kind() == Kind::kFloat) return l10n::FormatKg(*L, v.float_value());
        return std::string();
      }));
  set("perKg", Func([L](const Value& v) {
        auto minor = MinorUnits(v);
        return minor ? l10n::PerKg(*L, l10n::FormatMoneyDisplay(*minor, *L)) : std::string();
      }));
  set("date", Func([L](const Value& v) {
        // A time value and a parsed text are both shown in the till's local zone. Text that does
        // not parse is printed as it stands, so an odd stored value remains visible; other kinds
        // print nothing.
        if (v.kind() == Kind::kTime) return l10n::FormatDate(l10n::ZonedTime::Local(v.time_value()), *L);
        if (v.kind() != Kind::kString) return std::string();
        auto t = ParseRFC3339(v.string_value());
        return t ? l10n::FormatDate(l10n::ZonedTime::Local(t->time), *L) : std::string(v.string_value());
      }));
  set("dateUTC", Func([L](std::string_view s) {
        // Keeps the offset written in the text instead of moving to local time. A text at 23:30Z
        // keeps its day here, while date shows the following day in a zone one hour ahead.
        auto t = ParseRFC3339(s);
        return t ? l10n::FormatDate(l10n::ZonedTime::Fixed(t->time, t->offset_seconds), *L) : std::string(s);
      }));
  set("datetime", Func([L](const Value& v) {
        if (v.kind() == Kind::kTime) return l10n::FormatDateTime(l10n::ZonedTime::Local(v.time_value()), *L);
        if (v.kind() != Kind::kString) return std::string();
        return l10n::FormatStoredDateTime(v.string_value(), *L);
      }));
  set("shortdatetime", Func([L](const Value& v) {
        // The current time is taken at each call, not when the table is built, because the table
        // is kept and would otherwise compare against an old moment.
        if (v.kind() == Kind::kTime) return l10n::FormatShortDateTime(l10n::ZonedTime::Local(v.time_value()), clock::Now(), *L);
        if (v.kind() != Kind::kString) return std::string();
        auto t = l10n::ParseStoredTime(v.string_value());
        return t ? l10n::FormatShortDateTime(l10n::ZonedTime::Local(t->time), clock::Now(), *L) : std::string(v.string_value());
      }));
  set("datetimeUTC", Func([L](std::string_view s) {
        // The parsed time goes to the formatter in the zone it was read with, where datetime and
        // shortdatetime turn a time value to local time.
        auto t = l10n::ParseStoredTime(s);
        return t ? l10n::FormatDateTime(*t, *L) : std::string(s);
      }));
  set("thousandssep", Func([L] { return std::string(1, l10n::numberSeparators(*L).group); }));
  set("decimalsep", Func([L] { return std::string(1, l10n::numberSeparators(*L).decimal); }));
  set("digitset", Func([L] { return std::string(l10n::localeDigits(*L)); }));
  set("numbergrouping", Func([L] { return l10n::indianGrouping(*L) ? std::string("indian") : std::string(); }));
  set("currency", Func([] { return l10n::ActiveCurrency(); }));
  set("currencies", Func([] { return l10n::Currencies(); }));
  set("moneypattern", Func([](int decimals, bool negative) {
        return tmpl::HTMLAttr{l10n::MoneyPatternAttr(decimals, negative)};
      }));
  set("moneypatternlocal", Func([](int decimals, bool negative) {
        return tmpl::HTMLAttr{l10n::MoneyPatternLocalAttr(decimals, negative)};
      }));
  set("percentpatternlocal", Func([] { return tmpl::HTMLAttr{l10n::PercentPatternLocalAttr()}; }));
  set("majorlocal", Func([L](std::string_view major) { return l10n::LocalizeMajor(major, *L); }));
  set("moneyplaceholderlocal", Func([L](int decimals, int64_t whole) {
        return tmpl::HTMLAttr{l10n::MoneyPlaceholderLocalAttr(decimals, whole, *L)};
      }));
  set("moneyplaceholder", Func([](int decimals, int64_t whole) {
        return tmpl::HTMLAttr{l10n::MoneyPlaceholderAttr(decimals, whole)};
      }));
  set("toJson", Func([](const Value& v) { return toJSON(v); }));
  // A number, which the template prints as the same digits: a kept render
  // asks it again on every request it serves, and a number is no allocation.
  set("assetv", Func([](std::string_view p) { return assetVersionSeconds(p); }));
  set("imgv", Func([](std::string_view p) { return imgVersion(p); }));
  set("initials", Func([](std::string_view name) { return TileInitials(name); }));
  set("imgExists", Func([](std::string_view p) { return imgExists(p); }));
  set("kiosk", Func([] { return CurrentKiosk(); }));
  set("shopnamenotice", Func([] { return ShopNameNoticeServed(); }));
  set("backtosaleurl", Func([] {
        // The mode is asked at each call, so a changed display mode shows in the next render. The
        // back office needs its own address with the stay flag, and modes not named here lead to
        // the root page.
        std::string mode = CurrentDisplayMode();
        if (mode == "backoffice") return std::string("/?stay=1");
        if (mode == "self_order") return std::string("/self-order");
        return std::string("/");
      }));
  set("uiscalepx", Func([] { return uiScalePx(); }));
  set("uiscale", Func([] { return uiScaleCSS(); }));
  set("oskmode", Func([] { return oskModeVal(); }));
  set("fxlevel", Func([] { return effectsLevelVal(); }));
  set("idlelocksecs", Func([] { return CurrentIdleLockSeconds(); }));
  set("ordertypepromptmode", Func([] { return orderTypePromptModeVal(); }));
  set("barcodesvg", Func([](std::string_view code) { return tmpl::HTML{BarcodeSVG(code)}; }));
  set("barcode128svg", Func([](std::string_view code) { return tmpl::HTML{Code128SVG(code)}; }));
  set("locale", Func([L] { return *L; }));
  set("defaultlocale", Func([] { return DefaultLanguage(); }));
  set("shellsig", Func([L](const Value& theme) {
        // A theme that is not a string, null included, is signed as an empty one, so a page
        // without a theme still gets a signature.
        return ShellSignature(*L, theme.kind() == Kind::kString ? theme.string_value() : std::string_view());
      }));
  set("dir", Func([L] { return std::string(l10n::IsRTL(*L) ? "rtl" : "ltr"); }));
  set("locales", Func([] {
        auto all = l10n::AvailableLocales();
        // Without a catalogue there are no translations to choose from, so English is the only
        // choice offered.
        if (!l10n::Catalogue()) all = {"en"};
        return all;
      }));
  set("nativelocalename", Func([](std::string_view tag) { return l10n::NativeLanguageName(tag); }));
  // Gives each built table its own number, from 1 upwards, as the key of its texts in MemoText. A
  // locale rebuilt after LocaleFuncs empties its map gets a new number and starts with no kept
  // texts. It is atomic because tables can be built on several threads at once.
  static std::atomic<uint64_t> tables{0};
  set("T", Func([L, id = ++tables](std::string_view key) { return MemoText(id, *L, key); }));
  set("TM", Func([L](std::string_view key, std::span<const Value> rest) {
        msgfmt::Args args;
        // The arguments after the key are read as name and value pairs. A last name without a
        // value is ignored, and a pair whose name is not plain text is skipped, so the message
        // still prints without that argument.
        for (size_t i = 0; i + 1 < rest.size(); i += 2) {
          if (IsText(rest[i])) args.insert_or_assign(std::string(rest[i].string_value()), MessageValue(rest[i + 1]));
        }
        return l10n::TM(*L, key, args);
      }));
  set("helpLink", Func([L](std::string_view topic) { return helpLinkHTML(topic, *L); }));
  set("railEntries", Func([L] { return railEntriesFor(*L, requestVisibility(nullptr)); }));
  set("tenderLabel", Func([L](std::string_view method) { return TenderLabel(method, *L); }));
  return f;
}

std::shared_ptr<const FuncMap> LocaleFuncs(std::string_view locale) {
  // Every function of the table reads the shop's state when it runs, so one
  // table per locale serves every render; a locale tag comes from a short
  // list, the bound only keeps odd requests from growing it.
  constexpr size_t kBound = 64;
  static auto* mu = new std::mutex;
  static auto* tables = new std::map<std::string, std::shared_ptr<const FuncMap>, std::less<>>;
  {
    std::lock_guard lock(*mu);
    // The pointer is copied under the lock, so the caller's table survives a later clear by
    // another thread.
    if (auto it = tables->find(locale); it != tables->end()) return it->second;
  }
  // Built outside the lock, so a slow build does not hold up renders of other locales. Two threads
  // may build the same locale at once; try_emplace below keeps the first one stored and both get
  // that one.
  auto built = std::make_shared<const FuncMap>(BuildFuncsFor(locale));
  std::lock_guard lock(*mu);
  // The whole map goes when it holds 64 tables; renders still using one keep it through their
  // shared pointer, and the locales in use are built again on demand.
  if (tables->size() >= kBound) tables->clear();
  return tables->try_emplace(std::string(locale), std::move(built)).first->second;
}

// Returns a copy, so the caller can add to it without changing the table that other renders share.
FuncMap FuncsFor(std::string_view locale) { return *LocaleFuncs(locale); }

// Answers only the functions that depend on the request, as a small map to be looked up before the
// table below. Copying the whole locale table for each request is avoided that way.
FuncMap requestFuncs(const FuncMap& below, const http::Request& r) {
  const http::Request* req = &r;
  auto visible = requestVisibility(req);
  std::string locale;
  // The rail has to speak the language of the table beneath, so that table's own locale function
  // is asked. If it is absent, fails or gives something other than a string, the shop's default
  // locale is used.
  if (auto it = below.find("locale"); it != below.end() && it->second) {
    auto v = it->second({});
    if (v && v->kind() == Kind::kString) locale = v->string_value();
  }
  if (locale.empty()) locale = l10n::DefaultLocale();
  FuncMap over;
  // Both are looked up only by a page that shows them: a fragment such as
  // the basket, asked on every scan, pays for neither.
  over.insert_or_assign("helpHref", Func([path = std::string(r.path())] { return HelpHref(path); }));
  // The closure owns a copy of the path, so it does not depend on the request object when the
  // template calls it.
  over.insert_or_assign("backHref", Func([path = std::string(r.path())] { return uislot::ParentOf(path); }));
  over.insert_or_assign("railEntries", Func([locale, visible] { return railEntriesFor(locale, visible); }));
  over.insert_or_assign("allowed", Func([visible](std::string_view key) { return allowedFunc(visible, key); }));
  // Worked out now, in the capture, so the closure holds a plain bool and the answer cannot change
  // halfway through a page.
  over.insert_or_assign("windowtoggle", Func([on = WindowToggleOn(req)] { return on; }));
  over.insert_or_assign("browserprintoff", Func([off = BrowserPrintOff(req)] { return off; }));
  return translateModeOver(std::move(over), below, req);
}

FuncMap withHelpHref(FuncMap funcs, const http::Request& r) {
  // The overlay must be made before funcs is moved in the next statement, since requestFuncs reads
  // the locale out of it.
  FuncMap over = requestFuncs(funcs, r);
  return writtenOver(std::move(funcs), std::move(over));
}

// The two request-bound functions for a render that needs no rail, help or back links; unlike
// requestFuncs it needs no table below and no locale.
FuncMap BrowserPrintFuncs(const http::Request& r) {
  auto visible = requestVisibility(&r);
  FuncMap funcs;
  funcs.insert_or_assign("browserprintoff", Func([off = BrowserPrintOff(&r)] { return off; }));
  funcs.insert_or_assign("allowed", Func([visible](std::string_view key) { return allowedFunc(visible, key); }));
  return funcs;
}

FuncMap WithBrowserPrint(FuncMap funcs, const http::Request& r) {
  // The temporary map lives until the loop ends, so its functions can be moved out. They replace
  // entries of the same name in funcs, which would otherwise answer for no request.
  for (auto& [name, f] : BrowserPrintFuncs(r)) funcs.insert_or_assign(name, std::move(f));
  return funcs;
}

// Makes a map from alternating keys and values. An odd count or a key that is not plain text is an
// error, no arguments give an empty map, and a key given twice holds its last value.
Result<tmpl::Map> dict(std::span<const Value> args) {
  if (args.size() % 2 != 0) return std::unexpected(Errorf("dict: want key/value pairs, got {} arguments", args.size()));
  tmpl::Map out;
  for (size_t i = 0; i < args.size(); i += 2) {
    if (!IsText(args[i])) {
      // The message counts pairs from 0, not arguments: a bad key at argument 4 is reported as key
      // 2.
      return std::unexpected(Errorf("dict: key {} is {}, want string", i / 2, args[i].TypeName()));
    }
    out.insert_or_assign(std::string(args[i].string_value()), args[i + 1]);
  }
  return out;
}

// Checks that a dict handed to a partial holds what the partial needs. Success is an empty string,
// so the call prints nothing in the template; the first failing key ends the render with an error.
// Zero and false pass, since only null and the empty string count as not given.
Result<std::string> req(const Value& table, std::span<const Value> keys) {
  for (const Value& k : keys) {
    std::string key = k.kind() == Kind::kString ? std::string(k.string_value()) : k.TypeName();
    Value v;
    // A table that is not a map has no keys, so its first required key is reported as missing.
    bool found = table.kind() == Kind::kMap && table.Find(key, &v);
    if (!found || v.is_null()) {
      return std::unexpected(Errorf("req: required key {} is missing from the dict", Quote(key)));
    }
    if (v.kind() == Kind::kString && v.string_value().empty()) {
      return std::unexpected(Errorf("req: required key {} is empty", Quote(key)));
    }
  }
  return std::string();
}

// A value without a JSON form, such as NaN or a function, gives empty script text here, where
// jsonVals returns the error.
tmpl::JS toJSON(const Value& v) {
  auto j = ToJSONValue(v);
  if (!j) return tmpl::JS{};
  return tmpl::JS{http::MarshalJSON(*j)};
}

namespace {

// jsonVals of keys and strings, numbers, booleans and nulls written at once,
// as MarshalJSON writes their object (keys in byte order, a key given twice
// holding its last value); nothing for any other value, or text that is not
// UTF-8, which the general path writes.
std::optional<std::string> plainJSONVals(std::span<const Value> args) {
  // Holds views and pointers into args, with no copies; they stay valid because args outlives this
  // call. Eight pairs fit, and a ninth sends the call to the general path.
  std::array<std::pair<std::string_view, const Value*>, 8> kv;
  // Relies on jsonVals having checked that the count is even and that each key is plain text;
  // neither is tested again here.
  const size_t n = args.size() / 2;
  if (n > kv.size()) return std::nullopt;
  for (size_t i = 0; i < n; ++i) {
    const Value& v = args[2 * i + 1];
    switch (v.kind()) {
      case Kind::kString:
        if (!ValidUTF8(v.string_value())) return std::nullopt;
        break;
      case Kind::kNull:
      case Kind::kBool:
      case Kind::kInt:
        break;
      default:
        return std::nullopt;
    }
    if (!ValidUTF8(args[2 * i].string_value())) return std::nullopt;
    kv[i] = {args[2 * i].string_value(), &v};
  }
  // Keys in byte order, those given twice in the order given: an insertion
  // sort of the few there are, where a stable sort took a buffer from the
  // heap on every call.
  for (size_t i = 1; i < n; ++i) {
    // The strict comparison stops at an equal key, which keeps duplicates in the order given. For
    // b, a=1, a=2 the first a moves before b, then the second moves before b but stays after a=1.
    for (size_t j = i; j > 0 && kv[j].first < kv[j - 1].first; --j) std::swap(kv[j], kv[j - 1]);
  }
  // The text's size when nothing in it needs escaping (a number takes at
  // most 20 characters): it is written into one allocation.
  size_t size = 2;
  for (size_t i = 0; i < n; ++i) {
    const Value& v = *kv[i].second;
    // The 4 is for the key's two quotes, the colon and a comma, the 2 for a string value's quotes.
    // For {"id":7} this reserves 2 + 2 + 4 + 20 = 28 bytes for 8 written. Escapes can exceed the
    // estimate, and then the string simply grows.
    size += kv[i].first.size() + 4 + (v.kind() == Kind::kString ? v.string_value().size() + 2 : 20);
  }
  std::string out;
  out.reserve(size);
  out.push_back('{');
  for (size_t i = 0; i < n; ++i) {
    // Equal keys are neighbours after the sort, so looking one ahead is enough to find the last of
    // them.
    if (i + 1 < n && kv[i + 1].first == kv[i].first) continue;  // the last one given holds
    // Tests the text and not i, because leading entries may have been skipped as duplicates: for
    // a=1, a=2 the first one written is at i = 1 and must have no comma before it.
    if (out.size() > 1) out.push_back(',');
    AppendJSONString(out, kv[i].first);
    out.push_back(':');
    const Value& v = *kv[i].second;
    switch (v.kind()) {
      case Kind::kString: AppendJSONString(out, v.string_value()); break;
      case Kind::kBool: out += v.bool_value() ? "true" : "false"; break;
      case Kind::kInt: {
        char digits[24];
        // The longest int64_t, the smallest negative one, takes 20 characters, so 24 are enough
        // and to_chars cannot run out of room; its error code needs no check.
        out.append(digits, std::to_chars(digits, digits + sizeof digits, v.int_value()).ptr);
        break;
      }
      // Only null can arrive here, as the first loop has turned away the other kinds.
      default: out += "null"; break;
    }
  }
  out.push_back('}');
  return out;
}

}  // namespace

// Writes a JSON object from alternating keys and values, by the short path when the keys and
// values allow it and through nlohmann otherwise. Both paths must give the same bytes for the same
// input, so a change to escaping, key order or duplicates in one has to be made in the other.
Result<std::string> jsonVals(std::span<const Value> args) {
  if (args.size() % 2 != 0) return std::unexpected(Errorf("jsonVals: odd number of arguments ({})", args.size()));
  bool keys = true;
  // One unsuitable key is enough to skip the short path; the general loop then names the argument
  // in its error.
  for (size_t i = 0; i < args.size(); i += 2) keys = keys && IsText(args[i]);
  if (keys) {
    if (auto plain = plainJSONVals(args)) return std::move(*plain);
  }
  auto obj = nlohmann::json::object();
  for (size_t i = 0; i < args.size(); i += 2) {
    if (!IsText(args[i])) {
      // The position counts arguments and not pairs, so the third key is argument 4, unlike the
      // pair number in dict.
      return std::unexpected(Errorf("jsonVals: argument {} is a {}, not a string key", i, args[i].TypeName()));
    }
    auto j = ToJSONValue(args[i + 1]);
    if (!j) return std::unexpected(j.error());
    // Assignment overwrites, so a key given twice holds its last value here as well.
    obj[std::string(args[i].string_value())] = std::move(*j);
  }
  return http::MarshalJSON(obj);
}

tmpl::HTML helpLinkHTML(std::string_view topic, std::string_view locale) {
  // An unknown topic leads to the manual's front page, so a mistyped topic in a template does not
  // produce a dead link.
  std::string target = HelpTopicKnown(topic) ? "/help/" + std::string(topic) : "/help";
  // Escaped once and used for both title and aria-label. The result is marked as HTML, so text put
  // into it must be escaped here, as the target is below.
  std::string label = tmpl::HTMLEscapeString(l10n::T(locale, "help.open"));
  return tmpl::HTML{fmt::format(
      R"(<a class="help-hint" href="{}" title="{}" aria-label="{}" data-testid="help-hint">?</a>)",
      tmpl::HTMLEscapeString(target), label, label)};
}

// Gives nothing when TenderName does not know the method, which lets TenderLabel fall back to the
// raw word. A known name is itself the key of the look-up, and a name without a translation is
// shown as the shop wrote it.
std::optional<std::string> NamedTenderLabel(std::string_view method, std::string_view locale) {
  auto name = TenderName(method);
  if (!name) return std::nullopt;
  auto text = l10n::TExact(locale, *name);
  return text ? text->str() : *name;
}

// Case and outer spaces are ignored, so " Card " gives "tender.card". No match is not an error: it
// tells TenderLabel to try the named tenders.
std::optional<std::string> PaymentMethodKey(std::string_view method) {
  std::string m = ToLowerASCII(TrimSpace(method));
  if (m == "card") return "tender.card";
  if (m == "cash") return "tender.cash";
  if (m == "gift") return "tender.gift_card";
  if (m == "voucher") return "tender.voucher";
  return std::nullopt;
}

}  // namespace cv::render
