/*
 * Builds the settings page and decides which of its sections a user sees. settingsPage reads the
 * stored settings, runtime state, rights and payment methods once, then hands one template map
 * through the add... helpers, which fill in their own keys before the map is rendered. The
 * navigation is narrowed in steps, by rights and then by the cards that exist, before the
 * plug-ins' rows join it. Missing services and failed reads mostly fall back to empty lists or
 * defaults, so one broken part does not take the page down.
 */
#include "internal/pages/settingscreens/settings_page.h"

#include <cctype>
#include <set>
#include <utility>

#include "catimport/barcode/barcode.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/demo/demo_seed.h"
#include "internal/l10n/currency.h"
#include "internal/render/icons.h"
#include "internal/l10n/locale.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/render/shell.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/device_services.h"
#include "internal/pages/settingscreens/diagnostics_settings.h"
#include "internal/pages/partial_render.h"
#include "internal/pages/payment_fees.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/pages/release_notes.h"
#include "internal/pages/notices.h"
#include "internal/pages/report_retention.h"
#include "internal/pages/settings_common.h"
#include "internal/pages/settingscreens/settings_data_cards.h"
#include "internal/pages/settingscreens/settings_display.h"
#include "internal/pages/settingscreens/settings_language.h"
#include "internal/pages/settings_kv.h"
#include "internal/pages/settingscreens/settings_shop.h"
#include "internal/pages/settingscreens/settings_tills.h"
#include "internal/pages/signing/fiscal_gate.h"
#include "internal/pages/shell_page.h"
#include "internal/pages/till_role.h"
#include "internal/pos/till_register.h"
#include "internal/print/printer_config.h"
#include "internal/print/sysprobe.h"
#include "internal/secrets/keystore.h"
#include "internal/secrets/secret_key.h"
#include "internal/settings/settings_repo.h"
#include "internal/settings/store.h"
#include "internal/syncstore/quarantine_repo.h"
#include "internal/tills/registers_repo.h"
#include "internal/updates/updates.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::settingscreens {

namespace {

// The cards this build renders. A row without its card would open nothing,
// so the list shows only these until the other cards exist.
const std::set<std::string, std::less<>>& builtCards() {
  // A new card needs its key here as well as in the navigation, or settingsNavRows drops its row.
  // Plug-in rows are added after that filter and need no entry.
  static const std::set<std::string, std::less<>> cards = {
      "settings-issuereport", "settings-diagnostics", "settings-about",      "settings-display",
      "settings-tills",       "settings-staff-links", "settings-store-name", "settings-staff-languages",
      "settings-shop-type",   "settings-all",         "settings-currency",   "settings-language",
      "settings-payments",    "settings-data",        "settings-backup",
      "settings-order-no",    "settings-order-type-prompt", "settings-barcode",
      "settings-catalog-import-barcode-default", "settings-catalog-pre-pack-unit-price",
      "settings-sell-screen", "settings-stock-tracking", "settings-idle-lock",
      "settings-kiosk-idle-reset", "settings-kiosk-payment-mode", "settings-telemetry", "settings-notices", "registration",
      "settings-printer",     "settings-retention",   "settings-invoice",     "settings-update",
  };
  return cards;
}

// Every setting the full list may show, as the template's map.
tmpl::Map listedSettings(const settings::SettingsMap& all) {
  tmpl::Map out;
  for (const auto& [k, v] : all) {
    // The value is checked along with the key, so a sealed value stays off the list even under a
    // key that no rule names.
    if (!hiddenFromSettingsList(k, v)) out.emplace(k, tmpl::Value(v));
  }
  return out;
}

// A key that is absent and one stored as "" look the same to callers, which put their own default
// in place of either.
std::string mapSetting(const settings::SettingsMap& all, std::string_view key) {
  auto it = all.find(std::string(key));
  return it == all.end() ? std::string() : it->second;
}

// The text doubles as the option's value, so equal scales must give equal text: 1.0 goes "1.00",
// "1.", "1", and 0.7 becomes "0.7". The test is written as a negation so that NaN falls back to
// "1" along with zero and negative numbers.
std::string scaleText(double scale) {
  if (!(scale > 0)) return "1";
  std::string s = fmt::format("{:.2f}", scale);
  while (s.back() == '0') s.pop_back();
  // The trimming of zeros stops at the point, so whole tens survive: "10.00" becomes "10", not
  // "1".
  if (s.back() == '.') s.pop_back();
  return s;
}

// The scales the card offers, each with its value and the number it shows.
tmpl::Value uiScaleOptions() {
  tmpl::List out;
  // The values pass through scaleText just as addDisplayCard's current scale does, which lets the
  // two be compared as text.
  for (double s : {0.7, 0.8, 0.9, 1.0, 1.15, 1.3, 1.5, 1.75, 2.0}) {
    out.push_back(tmpl::Map{{"Value", tmpl::Value(scaleText(s))}, {"Num", tmpl::Value(s)}});
  }
  return tmpl::Value(std::move(out));
}

// The shop currency's three display styles, each with 12.50 written in it.
tmpl::Value currencyDisplayOptionsValue(std::string_view current, std::string_view currency, std::string_view locale) {
  l10n::CurrencyInfo row = l10n::CurrencyByCode(currency);
  // An unknown or empty mode selects "auto", so one of the three options is selected whatever was
  // stored.
  std::string_view selected = l10n::IsCurrencyDisplayMode(current) ? current : "auto";
  tmpl::List out;
  for (std::string_view mode : {"auto", "symbol", "code"}) {
    std::string example = l10n::FormatMoneyWith(1250, locale, true, mode, row);
    // The isolate marks keep the amount reading left to right inside right-to-left text. They are
    // added before the label is built, so Label and Example both carry them.
    if (l10n::IsRTL(locale)) example = "\u2066" + example + "\u2069";
    std::string name = l10n::T(locale, "settings.currency_display." + std::string(mode)).str();
    out.push_back(tmpl::Map{{"Value", tmpl::Value(std::string(mode))},
                            {"Label", tmpl::Value(fmt::format("{} ({})", name, example))},
                            {"Example", tmpl::Value(example)},
                            {"Selected", tmpl::Value(mode == selected)}});
  }
  return tmpl::Value(std::move(out));
}

// The currency table for the picker, the shop's own first when the table lacks it.
tmpl::Value currencyChoices(std::string_view current) {
  tmpl::List out;
  // The shop's code may be missing from the table. It then gets a row of its own, selected, and
  // the "listed" test further down keeps a table row from being selected beside it.
  bool listed = l10n::IsKnownCurrency(current);
  // The table's own spelling of the code is what the rows are compared with, not the text the shop
  // stored.
  std::string code = l10n::CurrencyByCode(current).Code;
  if (!listed && !current.empty()) {
    out.push_back(tmpl::Map{{"Code", tmpl::Value(std::string(current))},
                            {"Name", tmpl::Value(std::string(current))},
                            {"Selected", tmpl::Value(true)}});
  }
  for (const auto& c : l10n::Currencies()) {
    out.push_back(tmpl::Map{{"Code", tmpl::Value(c.Code)},
                            {"Name", tmpl::Value(c.Name)},
                            {"Selected", tmpl::Value(listed && c.Code == code)}});
  }
  return tmpl::Value(std::move(out));
}

// The catalogue's languages by their own names, the shop's selected.
tmpl::Value shopLanguageChoices(std::string_view current) {
  // A shop on "de-AT" also matches a catalogue entry "de". A tag without a hyphen is its own base,
  // because substr then takes the whole text.
  std::string base = ToLowerASCII(current.substr(0, current.find('-')));
  tmpl::List out;
  for (const auto& tag : l10n::AvailableLocales()) {
    std::string name = l10n::NativeLanguageName(tag);
    out.push_back(tmpl::Map{{"Tag", tmpl::Value(tag)},
                            {"Name", tmpl::Value(name.empty() ? tag : name)},
                            {"Selected", tmpl::Value(tag == current || tag == base)}});
  }
  return tmpl::Value(std::move(out));
}

// A list of words to choose from, each with its translated label, the current one selected.
tmpl::Value wordChoices(std::string_view locale, std::span<const std::string_view> words, std::string_view prefix,
                        std::string_view current) {
  // The text key is the prefix joined to the word, such as "settings.printer.mode_" and "off", so
  // a new word needs a text under that key. If the current word is not in the list, nothing is
  // selected; callers that want a default settle it beforehand.
  tmpl::List out;
  for (std::string_view word : words) {
    out.push_back(tmpl::Map{{"Value", tmpl::Value(std::string(word))},
                            {"Label", tmpl::Value(l10n::T(locale, std::string(prefix) + std::string(word)).str())},
                            {"Selected", tmpl::Value(word == current)}});
  }
  return tmpl::Value(std::move(out));
}

// The waits a card offers (0 = never), with the one in force added when it is
// not among them, so a save never silently changes it.
tmpl::Value waitChoices(std::string_view locale, std::vector<int64_t> offered, int64_t current,
                        std::string_view unit_key, std::string_view off_key) {
  // With 0, 2, 5, 10 offered and 7 in force, the list becomes 0, 2, 5, 7, 10. Sorting happens only
  // when a value is added, so callers pass their lists in ascending order.
  if (std::find(offered.begin(), offered.end(), current) == offered.end()) {
    offered.push_back(current);
    std::sort(offered.begin(), offered.end());
  }
  std::string unit = l10n::T(locale, unit_key).str();
  tmpl::List out;
  for (int64_t n : offered) {
    std::string label = n == 0 ? l10n::T(locale, off_key).str() : fmt::format("{} {}", n, unit);
    out.push_back(tmpl::Map{{"Value", tmpl::Value(std::to_string(n))},
                            {"Label", tmpl::Value(label)},
                            {"Selected", tmpl::Value(n == current)}});
  }
  return tmpl::Value(std::move(out));
}

// Every barcode type in the registry's order, switched on when the shop accepts it.
tmpl::Value symbologyChoices(const Context& ctx, const Deps& deps, std::string_view locale) {
  // The defaults stand when there is no database or the read brings no list. A list that is
  // present but empty is taken as it is and switches every type off.
  std::vector<std::string> enabled = settings::DefaultEnabledBarcodeSymbologyIDs();
  if (deps.Db) {
    auto got = settings::SettingsRepo(*deps.Db).EnabledBarcodeSymbologies(ctx, *deps.Db);
    // The error and the list are looked at separately: a failure is logged, and a list that came
    // with it is still used.
    if (got.err) logging::L().Errorf("enabled barcode symbologies: {}", *got.err);
    if (got.ids) enabled = *got.ids;
  }
  const barcode::Registry& registry = barcode::Shared();
  tmpl::List out;
  for (const auto& s : registry.entries()) {
    bool on = std::find(enabled.begin(), enabled.end(), s.ID) != enabled.end();
    out.push_back(tmpl::Map{{"ID", tmpl::Value(s.ID)},
                            {"Name", tmpl::Value(l10n::T(locale, "barcode.symbology." + s.ID).str())},
                            {"Enabled", tmpl::Value(on)}});
  }
  return tmpl::Value(std::move(out));
}

// This till's receipt printer as stored: the page shows the policy the shop
// chose, not the one a withheld customer document would print with.
void addPrinterCard(tmpl::Map& data, const Context& ctx, const Deps& deps, const DeviceServices& devices,
                    std::string_view locale, std::string_view country) {
  static constexpr std::string_view kModes[] = {"off", "network", "device", "system"};
  static constexpr std::string_view kPolicies[] = {"always", "ask", "never"};
  // The code pages' own names: the same in every language.
  static constexpr std::pair<std::string_view, std::string_view> kCharsets[] = {
      {"utf8", "UTF-8"},          {"ascii", "ASCII"},         {"cp858", "CP858"},        {"win1250", "Windows-1250"},
      {"win1253", "Windows-1253"}, {"win1254", "Windows-1254"}, {"win1257", "Windows-1257"}};
  const print::Config cfg = print::resolvePrinterConfig(ctx, papers::printerConfigDeps(deps), false).config;
  data["printer"] = tmpl::Map{{"Address", tmpl::Value(cfg.Address)},
                              {"Device", tmpl::Value(cfg.Device)},
                              {"KitchenAddr", tmpl::Value(cfg.KitchenAddress)},
                              {"VoucherSlip", tmpl::Value(cfg.VoucherSlip)}};
  // Mode, policy and character set are matched exactly as configured; a word outside these lists
  // leaves its choice without a selection.
  data["printerModes"] = wordChoices(locale, kModes, "settings.printer.mode_", cfg.Mode);
  data["receiptPolicies"] = wordChoices(locale, kPolicies, "settings.printer.policy_", cfg.ReceiptPolicy);
  tmpl::List charsets;
  for (auto [value, label] : kCharsets) {
    charsets.push_back(tmpl::Map{{"Value", tmpl::Value(std::string(value))},
                                 {"Label", tmpl::Value(std::string(label))},
                                 {"Selected", tmpl::Value(value == cfg.Charset)}});
  }
  data["printerCharsets"] = tmpl::Value(std::move(charsets));
  tmpl::List pins;
  for (int pin : {2, 5}) {
    // The pin number is passed into the translated text as a parameter, so each language can place
    // it where it belongs.
    pins.push_back(tmpl::Map{
        {"Value", tmpl::Value(std::to_string(pin))},
        {"Label", tmpl::Value(l10n::TM(locale, "settings.printer.drawer_pin_n", {{"pin", msgfmt::Value(pin)}}))},
        {"Selected", tmpl::Value(pin == cfg.DrawerPin)}});
  }
  data["drawerPins"] = tmpl::Value(std::move(pins));
  // The warning needs a probe that reports no printers. Where the device has no probe at all, the
  // flag stays false.
  data["printerSystemUnavailable"] =
      tmpl::Value(devices.SystemPrinters && devices.SystemPrinters->State() == print::DestState::DestNone);
  // Sent beside the stored policy, which stays selected even while customer documents are
  // forbidden.
  data["receiptPolicyShadowNote"] = tmpl::Value(signing::customerDocumentsForbidden(ctx, deps));
  // The link appears only if a route table exists and serves the designer, so it cannot lead to a
  // page this build lacks.
  data["receiptDesignerLink"] = tmpl::Value(deps.Routes && deps.Routes->Serves("/receipt-designer"));
  // Spaces are removed and letters raised before the comparison, so " de" counts as "DE". The cast
  // to unsigned char is needed because std::toupper is undefined for negative char values.
  std::string c;
  for (char ch : country) {
    if (ch != ' ') c.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
  }
  data["receiptPolicyAdvisoryDE"] = tmpl::Value(c == "DE");
}

// What the signed-in manager may do beyond the settings themselves.
struct settingsRights {
  // Rights start out false, so one that is never filled in hides its part of the page.
  bool report = false;
  bool users = false;
  bool perms = false;
  bool registers = false;
  bool sync = false;
};

// Each flag stands for one permission, asked once per request. Note that the registers depend on
// "stock_location_management", which their name does not suggest.
settingsRights settingsRightsOf(const Deps& deps, http::Request& r) {
  return {.report = canPerform(deps, r, "issue_reporting"),
          .users = canPerform(deps, r, "user_management"),
          .perms = canPerform(deps, r, "permission_management"),
          .registers = canPerform(deps, r, "stock_location_management"),
          .sync = canPerform(deps, r, "sync_management")};
}

// Without a store, or after a failed read, the map is empty and the cards show their defaults.
settings::SettingsMap storedSettings(const Context& ctx, const Deps& deps) {
  settings::SettingsMap all;
  if (deps.Settings) {
    if (auto got = deps.Settings->All(ctx); got) all = std::move(*got);
  }
  return all;
}

// An empty result covers three cases: no database, a failed read and no active methods. In each of
// them the payments row leaves the navigation.
std::vector<sales::PaymentMethod> activePaymentMethods(const Context& ctx, const Deps& deps) {
  std::vector<sales::PaymentMethod> methods;
  if (deps.Db) {
    if (auto listed = sales::PaymentMethodsRepo().ListActivePaymentMethods(ctx, *deps.Db)) methods = std::move(*listed);
  }
  return methods;
}

// The page's frame and what the signed-in manager may reach from it.
tmpl::Map settingsFrame(http::Request& r, const Deps& deps, std::string_view locale, const settingsRights& can) {
  // Built after settingsPage has passed its permission check, which is why isManager is a constant
  // here. The template looks these keys up by name, so their mixed capitals must be kept.
  return tmpl::Map{
      {"title", tmpl::Value(l10n::T(locale, "page.title.settings").str())},
      {"theme", tmpl::Value(deps.ResolvedTheme(r))},
      {"menuItems", menuItemsValue(deps)},
      {"isManager", tmpl::Value(true)},
      {"canReportIssue", tmpl::Value(can.report)},
      {"canManageUsers", tmpl::Value(can.users)},
      {"canEditPermissions", tmpl::Value(can.perms)},
      {"CanManageRegisters", tmpl::Value(can.registers)},
  };
}

// The sample data the data card offers to remove.
void addSampleCount(tmpl::Map& data, const Context& ctx, const Deps& deps, std::string_view locale) {
  int64_t samples = 0;
  if (deps.Db) {
    auto items = demo::sampleCount(ctx, *deps.Db, demo::SampleTable::Items);
    auto rest = demo::sampleCustomerPromoCount(ctx, *deps.Db);
    // A count that fails adds zero, so the other one still shows: 12 items and a failed second
    // count give 12.
    samples = (items ? *items : 0) + (rest ? *rest : 0);
  }
  data["sampleCount"] = tmpl::Value(samples);
  data["sampleCountText"] =
      tmpl::Value(l10n::TM(locale, "settings.data.demo_count", {{"count", msgfmt::Value(samples)}}));
}

// The rows of the settings list this user gets: those this build has cards for.
std::vector<settingsnav::Row> settingsNavRows(const Deps& deps, std::string_view locale, const settingsRights& can,
                                              bool has_payment_methods) {
  // The snapshot may be null, which counts as no amendments. Otherwise the list is copied, since
  // Resolve is given a plain vector.
  AmendmentList amendments = deps.SettingsAmendmentsSnapshot();
  std::vector<uislot::Amendment> am = amendments ? *amendments : std::vector<uislot::Amendment>{};
  // The two fixed "true" arguments say that the user is a manager and has data to manage, so the
  // rows those rules guard stay in. Staff links need either the user or the permission right.
  auto rows = filterSettingsNavForRender(settingsnav::Resolve(locale, am), true, can.report, has_payment_methods,
                                         true, can.users || can.perms);
  // A build that may not open the web cannot show notices at all.
  std::erase_if(rows, [&deps](const settingsnav::Row& row) {
    // A row goes if any one of these holds. The registration row is dropped only when a route
    // table exists and does not serve its card; without a table it stays.
    return !builtCards().contains(row.Key) || (row.Key == "settings-notices" && !noticeLinksOutAllowed()) ||
           (row.Key == "registration" && deps.Routes && !deps.Routes->Serves("/ui/registration-card"));
  });
  return rows;
}

tmpl::List pluginSectionsValue(const std::vector<pluginSlotSection>& plugin_sections) {
  tmpl::List sections;
  for (const auto& sec : plugin_sections) {
    sections.push_back(tmpl::Map{{"Key", tmpl::Value(sec.Key)},
                                 {"LabelKey", tmpl::Value(sec.LabelKey)},
                                 {"Label", tmpl::Value(sec.Label)},
                                 {"Route", tmpl::Value(sec.Route)},
                                 {"URL", tmpl::Value(sec.URL)},
                                 {"SettingsURL", tmpl::Value(sec.SettingsURL)}});
  }
  return sections;
}

// The list with the plug-ins' rows after the built-in ones, its category
// tiles, the plug-ins' sections, which sections are shown and which regions
// this till may not change.
void addNavigation(tmpl::Map& data, const Context& ctx, const Deps& deps, const PluginServices& plugins,
                   http::Request& r, std::string_view locale, const settingsRights& can, bool has_payment_methods) {
  // The order matters from here on: the built-in rows are filtered, the plug-ins' rows are
  // appended, and only then are the shown sections and category tiles worked out, so that both
  // cover the final list.
  auto rows = settingsNavRows(deps, locale, can, has_payment_methods);
  // The updates card exists only where this user may update this build in-app.
  if (!plugins.Cards.Updates || !updates::InAppChannel() || !canPerform(deps, r, "plugin_management")) {
    std::erase_if(rows, [](const settingsnav::Row& row) { return row.Key == "settings-update"; });
  }
  // The prefix keeps the plug-ins' section keys apart from those of the built-in cards, as both
  // kinds end up as keys of the same "shown" map.
  std::vector<pluginSlotSection> plugin_sections =
      pluginSlotSections(deps, r, "settings.sections", "settings-plugin-");
  for (auto& row : pluginSettingsNavRows(locale, plugin_sections)) rows.push_back(std::move(row));
  tmpl::List nav;
  tmpl::Map shown;
  for (const auto& row : rows) {
    // The same key marks the row and its section, so a section appears exactly when its row is
    // listed.
    shown[row.Key] = tmpl::Value(true);
    nav.push_back(tmpl::Map{{"Key", tmpl::Value(row.Key)},
                            {"Label", tmpl::Value(row.Label)},
                            {"Group", tmpl::Value(row.Group)},
                            {"Cat", tmpl::Value(row.Cat)},
                            {"IconSVG", tmpl::Value(tmpl::HTML{render::iconHTML(row.Icon)})}});
  }
  tmpl::List tiles;
  // Given the finished rows, with the plug-ins' among them, so the tiles are worked out from what
  // this user can open.
  for (const auto& c : settingsnav::Categories(locale, rows)) {
    tiles.push_back(tmpl::Map{{"ID", tmpl::Value(c.ID)},
                              {"Label", tmpl::Value(c.Label)},
                              {"Desc", tmpl::Value(c.Desc)},
                              {"Icon", tmpl::Value(c.Icon)},
                              {"IconSVG", tmpl::Value(tmpl::HTML{render::iconHTML(c.Icon)})}});
  }
  tmpl::Map locked;
  // Presence in the map is what counts as locked; a region that may be changed has no entry.
  for (const auto& k : lockedSettingsRegions(ctx, deps)) locked[k] = tmpl::Value(true);
  data["settingsNav"] = tmpl::Value(std::move(nav));
  data["settingsCategories"] = tmpl::Value(std::move(tiles));
  data["pluginSections"] = tmpl::Value(pluginSectionsValue(plugin_sections));
  data["shownSections"] = tmpl::Value(std::move(shown));
  data["lockedRegions"] = tmpl::Value(std::move(locked));
}

// The shop's name, type, staff languages and the seller on its invoices.
void addShopCards(tmpl::Map& data, const settings::SettingsMap& all, std::string_view locale) {
  tmpl::List shop_types;
  std::string shop_type = mapSetting(all, "shop.type");
  // A stored type outside the known list selects nothing here, though its raw value still goes to
  // the template as "shopType".
  for (std::string_view t : shopTypes()) {
    shop_types.push_back(tmpl::Map{{"Value", tmpl::Value(std::string(t))},
                                   {"Label", tmpl::Value(l10n::T(locale, "setup.shop_type." + std::string(t)).str())},
                                   {"Selected", tmpl::Value(t == shop_type)}});
  }
  // The default staff language is ticked whether or not the stored list names it: with "en" as the
  // default and "nl" stored, both are ticked. The separate Default flag lets the template treat it
  // differently.
  std::string def_locale = l10n::DefaultStaffLocale();
  std::vector<std::string> staff = l10n::StaffLocales(mapSetting(all, "store.staff_locales"));
  tmpl::List langs;
  for (const auto& tag : l10n::AvailableLocales()) {
    std::string name = l10n::NativeLanguageName(tag);
    langs.push_back(tmpl::Map{{"Tag", tmpl::Value(tag)},
                              {"Name", tmpl::Value(name.empty() ? tag : name)},
                              {"Checked", tmpl::Value(tag == def_locale ||
                                                      std::find(staff.begin(), staff.end(), tag) != staff.end())},
                              {"Default", tmpl::Value(tag == def_locale)}});
  }
  data["shopType"] = tmpl::Value(shop_type);
  data["shopTypes"] = tmpl::Value(std::move(shop_types));
  data["storeName"] = tmpl::Value(storeNameForCard(mapSetting(all, "store.name")));
  data["invoiceSeller"] = tmpl::Map{{"Name", mapSetting(all, "invoice.seller_name")},
                                    {"Address", mapSetting(all, "invoice.seller_address")},
                                    {"VATNo", mapSetting(all, "invoice.seller_vat_no")}};
  data["staffLanguages"] = tmpl::Value(std::move(langs));
  data["defaultStaffLocale"] = tmpl::Value(def_locale);
}

// This till's register; "" when it cannot be resolved. A shop with several
// registers and none chosen for this till is not logged as a fault.
std::string tillRegisterID(const Context& ctx, const Deps& deps) {
  // Without a store or a database there is nothing to resolve, so the till simply has no register
  // and nothing is logged.
  if (!deps.Settings || !deps.Db) return {};
  settings::SettingsRepo repo(*deps.Db);
  auto got = pos::ResolveTillRegisterID(ctx, *deps.Db, repo);
  if (got) return *got;
  // The expected case is recognised by the wording of the error. If that text changes in the
  // resolver, an ordinary shop with several registers starts logging an error with each page view.
  if (got.error().message().find("multiple registers exist") == std::string::npos) {
    logging::L().Errorf("resolve till register: {}", got.error());
  }
  return {};
}

tmpl::List registerChoices(const Context& ctx, const Deps& deps, const std::string& register_id) {
  tmpl::List registers;
  if (!deps.Db) return registers;
  auto regs = tills::RegistersRepo().ListRegisters(ctx, *deps.Db);
  // A failed read is logged and leaves the list empty, and the rest of the card is still filled
  // in.
  if (!regs) logging::L().Errorf("list registers: {}", regs.error());
  // Both arms of the conditional give a temporary vector, which the range-for keeps alive for the
  // whole loop. The rows must therefore copy what they need, as they do.
  for (const auto& g : regs ? *regs : std::vector<tills::Register>{}) {
    registers.push_back(tmpl::Map{{"ID", tmpl::Value(g.ID)},
                                  {"Name", tmpl::Value(g.Name)},
                                  {"Selected", tmpl::Value(g.ID == register_id)}});
  }
  return registers;
}

// This till: its name, its register among the shop's and its role; on a main
// till, for a manager of the tills, the sales other tills sent that it could
// not take, with the way to them.
void addTillCard(tmpl::Map& data, const Context& ctx, const Deps& deps, std::string_view locale,
                 const settingsRights& can) {
  // Resolved before the choices are built, because that id decides which of them is selected. An
  // empty id matches no register that has one.
  std::string register_id = tillRegisterID(ctx, deps);
  tmpl::List registers = registerChoices(ctx, deps, register_id);
  std::string role = ownTillRole(ctx, deps);
  // An empty role means a main till. "satellite" has its own text, and any other role is shown as
  // a replica.
  std::string role_key = role.empty() ? "settings.tills.role_main"
                         : role == "satellite" ? "tills.role.satellite"
                                               : "tills.role.replica";
  data["TillName"] = tmpl::Value(DeviceName(ctx, deps));
  data["TillRegisterID"] = tmpl::Value(register_id);
  data["TillRoleKey"] = tmpl::Value(role_key);
  data["registers"] = tmpl::Value(std::move(registers));
  // Both tests of a main till must agree: no role and no primary address. Elsewhere the key stays
  // unset, and the template has no count to show.
  if (can.sync && role.empty() && deps.SyncPrimaryURL(ctx).empty()) {
    auto n = syncstore::QuarantineRepo().CountJournalQuarantine(ctx, *deps.Db);
    // A count that cannot be read is shown as 0.
    data["QuarantineHelp"] = tmpl::Value(
        l10n::TM(locale, "sync.quarantine_settings_help", {{"count", msgfmt::Value(n.value_or(0))}}));
  }
}

// The payment methods, the preferred one, and each method's fee in major units.
void addPaymentsCard(tmpl::Map& data, const Context& ctx, const Deps& deps,
                     const std::vector<sales::PaymentMethod>& methods, const std::string& currency,
                     const settings::SettingsMap& all) {
  tmpl::List pay_methods, pay_fees;
  auto fees = storedPaymentFees(ctx, deps, methods);
  // Fixed fees are stored in the currency's minor unit, so its number of decimals is needed to
  // write them in major units.
  int decimals = l10n::CurrencyByCode(currency).Decimals;
  for (const auto& m : methods) {
    pay_methods.push_back(tmpl::Map{{"ID", tmpl::Value(m.ID)}, {"Name", tmpl::Value(m.Name)}});
    // A method without a stored fee gets an empty one. The check comes first because operator[]
    // would add an entry for a missing key.
    paymentFee fee = fees.contains(m.ID) ? fees[m.ID] : paymentFee{};
    // The percentage is held in hundredths of a percent: 175 is written "1.75" and 5 is written
    // "0.05", the padding keeping the zero. A fee of zero or less becomes an empty text, so the
    // field shows blank instead of "0.00".
    pay_fees.push_back(tmpl::Map{
        {"ID", tmpl::Value(m.ID)},
        {"Name", tmpl::Value(m.Name)},
        {"PercentMaj", tmpl::Value(fee.BP > 0 ? fmt::format("{}.{:02}", fee.BP / 100, fee.BP % 100) : std::string())},
        {"FixedMaj", tmpl::Value(fee.Fixed > 0 ? l10n::FormatMajorPlain(fee.Fixed, decimals) : std::string())}});
  }
  data["payMethods"] = tmpl::Value(std::move(pay_methods));
  data["payDefault"] = tmpl::Value(mapSetting(all, "payments.default_method"));
  data["payFees"] = tmpl::Value(std::move(pay_fees));
}

// The shop's currency, how prices show it, and the shop's language.
void addCurrencyAndLanguageCards(tmpl::Map& data, const RuntimeState& state, const std::string& currency,
                                 const std::string& locale) {
  // This currency already has its fallback applied by settingsPage, so the picker and the examples
  // agree even when the state holds none.
  data["currencies"] = currencyChoices(currency);
  data["currencyDisplayOptions"] = currencyDisplayOptionsValue(state.CurrencyDisplay, currency, locale);
  // Two languages meet in this card: the labels follow the language of the page, while the
  // selection follows the shop's language in the state.
  data["shopLanguages"] = shopLanguageChoices(state.Locale);
}

// This till's scale, keyboard and what it is used as.
void addDisplayCard(tmpl::Map& data, const RuntimeState& state, const settings::SettingsMap& all) {
  std::string display_mode = mapSetting(all, "display.mode");
  // A scale that was never set, 0, comes out as "1" and matches the offered 1.0.
  data["uiScale"] = tmpl::Value(scaleText(state.UIScale));
  data["uiScales"] = uiScaleOptions();
  data["displayModes"] = tmpl::Value(tmpl::List{"register", "backoffice", "self_order"});
  data["oskMode"] = tmpl::Value(state.OSKMode.empty() ? std::string("auto") : state.OSKMode);
  // An unset mode stands as "register". Any other stored text is passed on as it is, without a
  // check against the offered modes.
  data["displayMode"] = tmpl::Value(display_mode.empty() ? std::string("register") : display_mode);
}

// How the sell screen browses the catalogue; an unknown mode stands as the category tabs.
// The marketplace's languages the card offers, and whether one is on its way.
void addLanguageDownloads(tmpl::Map& data, const Context& ctx, const Deps& deps, const DeviceServices& devices,
                          const settings::SettingsMap& all) {
  tmpl::List langs;
  // The cached variant is used because drawing the page must not wait for the marketplace. An
  // empty list may therefore just mean that a refresh is still running, and a later page view can
  // show the offers.
  for (const auto& l : settingsInstallableLanguagesCached(ctx, deps, devices)) {
    langs.push_back(tmpl::Value(tmpl::Map{{"Locale", tmpl::Value(l.Locale)}, {"NativeName", tmpl::Value(l.NativeName)}}));
  }
  data["installableLangs"] = tmpl::Value(std::move(langs));
  // This only says that a switch was recorded, which is enough for the page to load the chip.
  // Whether the pack is still coming, ready or too late is worked out by the chip's own route.
  data["languageSwitchPending"] =
      tmpl::Value(!TrimSpace(mapSetting(all, "setup.pending_base_plugins_locale_switch")).empty());
}

tmpl::Value browsingModeChoices(std::string_view locale, std::string browsing) {
  static constexpr std::string_view kBrowsing[] = {"category_tabs", "all_filter_chips", "strip_overflow"};
  // The name is taken by value so that an unknown one can be replaced here, which leaves exactly
  // one mode selected.
  if (std::find(std::begin(kBrowsing), std::end(kBrowsing), browsing) == std::end(kBrowsing)) browsing = "category_tabs";
  tmpl::List browsing_modes;
  for (std::string_view m : kBrowsing) {
    // Each mode needs two texts: one under this key and one under the same key with "_hint" added.
    std::string key = "settings.sell_screen.browsing_mode_" + std::string(m);
    browsing_modes.push_back(tmpl::Map{{"Value", tmpl::Value(std::string(m))},
                                       {"Label", tmpl::Value(l10n::T(locale, key).str())},
                                       {"Hint", tmpl::Value(l10n::T(locale, key + "_hint").str())},
                                       {"Selected", tmpl::Value(m == browsing)}});
  }
  return tmpl::Value(std::move(browsing_modes));
}

// The order number, order type, kiosk payment, window and sell-screen cards.
void addOrderAndScreenCards(tmpl::Map& data, const RuntimeState& state, const settings::SettingsMap& all,
                            std::string_view locale) {
  static constexpr std::string_view kSchemes[] = {"trading_period_reset", "lifetime_no_reset"};
  static constexpr std::string_view kPrompts[] = {"top", "before_item", "at_pay", "off"};
  static constexpr std::string_view kKioskPay[] = {"kiosk", "counter"};
  static constexpr std::string_view kWindows[] = {"normal", "maximized", "fullscreen", "kiosk"};
  // Only the exact word "lifetime_no_reset" selects that scheme; an empty or unknown value stands
  // as the trading period one.
  std::string scheme =
      mapSetting(all, "sale.display_no_scheme") == "lifetime_no_reset" ? "lifetime_no_reset" : "trading_period_reset";
  std::string prompt = mapSetting(all, "sale.order_type_prompt");
  // An unknown or missing prompt becomes "top", so the choice is never left without a selection.
  if (std::find(std::begin(kPrompts), std::end(kPrompts), prompt) == std::end(kPrompts)) prompt = "top";
  data["orderNoSchemes"] = wordChoices(locale, kSchemes, "settings.order_no.scheme_", scheme);
  data["orderTypePrompts"] = wordChoices(locale, kPrompts, "settings.order_type_prompt.mode_", prompt);
  data["kioskPaymentModes"] = wordChoices(locale, kKioskPay, "settings.kiosk.payment_mode.",
                                          state.KioskPaymentMode == "counter" ? "counter" : "kiosk");
  // Only an empty mode falls back to "normal". A word outside the list is passed on and selects
  // nothing.
  data["windowModes"] = wordChoices(locale, kWindows, "settings.display.window_mode_",
                                    state.WindowMode.empty() ? std::string_view("normal") : state.WindowMode);
  data["browsingModes"] = browsingModeChoices(locale, state.BrowsingMode);
}

// The lock and kiosk waits and the cards that are a single switch.
void addWaitAndSwitchCards(tmpl::Map& data, const RuntimeState& state, const settings::SettingsMap& all,
                           std::string_view locale) {
  // The units differ: the idle lock counts in minutes, the kiosk reset in seconds. In both lists 0
  // means off and gets its own text.
  data["idleLockChoices"] = waitChoices(locale, {0, 2, 5, 10, 15, 30, 60}, state.IdleLockMinutes,
                                        "settings.idle_lock.minutes", "settings.idle_lock.off");
  data["kioskResetChoices"] = waitChoices(locale, {0, 30, 60, 120, 180}, state.KioskIdleResetSeconds,
                                          "settings.kiosk_idle_reset.seconds", "settings.kiosk_idle_reset.off");
  data["launchOnStartup"] = tmpl::Value(state.LaunchOnStartup);
  data["allowNegativeInventory"] = tmpl::Value(state.AllowNegativeInventory);
  // The switches are not stored alike: the two catalogue ones read "1", telemetry reads "true",
  // and notices go through cloudnotice::Truthy. Code that saves one must keep its form, or the
  // switch shows as off.
  data["importBarcodeDefault"] = tmpl::Value(mapSetting(all, "catalog_import_barcode_from_sku_default") == "1");
  data["prePackUnitPrice"] = tmpl::Value(mapSetting(all, "catalog_pre_pack_unit_price_enabled") == "1");
  data["telemetryOptIn"] = tmpl::Value(mapSetting(all, "marketplace.telemetry_opt_in") == "true");
  data["noticesEnabled"] = tmpl::Value(cloudnotice::Truthy(mapSetting(all, "notices.enabled")));
}

void settingsPage(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices& plugins,
                  const DeviceServices& devices) {
  // Comes before any read, so a refused user causes no database work, and nothing more is done
  // with the response here.
  if (!requirePage(deps, w, r, "settings")) return;
  const Context& ctx = r.context();
  std::string locale = l10n::ResolveLocale(w, r);
  // Read once and shared by the cards, so they show one state of the store even if a save lands
  // while the page is being built.
  settings::SettingsMap all = storedSettings(ctx, deps);
  RuntimeState state = deps.CurrentState();
  settingsRights can = settingsRightsOf(deps, r);
  std::vector<sales::PaymentMethod> methods = activePaymentMethods(ctx, deps);
  // A shop without a stored currency uses the active one, and the fee and currency cards both get
  // this same value.
  std::string currency = state.Currency.empty() ? l10n::ActiveCurrency().Code : state.Currency;

  tmpl::Map data = settingsFrame(r, deps, locale, can);
  addSampleCount(data, ctx, deps, locale);
  // Needs the methods read above: with none, the payments row is left out.
  addNavigation(data, ctx, deps, plugins, r, locale, can, !methods.empty());
  addShopCards(data, all, locale);
  addTillCard(data, ctx, deps, locale, can);
  addPaymentsCard(data, ctx, deps, methods, currency, all);
  addCurrencyAndLanguageCards(data, state, currency, locale);
  addLanguageDownloads(data, ctx, deps, devices, all);
  addDisplayCard(data, state, all);
  // Goes through the filter, unlike the cards, which pick single keys out of the full map.
  data["settingsMap"] = tmpl::Value(listedSettings(all));
  addOrderAndScreenCards(data, state, all, locale);
  addWaitAndSwitchCards(data, state, all, locale);
  data["barcodeSymbologies"] = symbologyChoices(ctx, deps, locale);
  addPrinterCard(data, ctx, deps, devices, locale, mapSetting(all, "store.country"));
  data["diagnostics"] = diagnosticsViewValue(diagnosticsViewFor(ctx, deps, locale));
  // Backups and updates are optional services. Where one is missing, its key is never set.
  if (plugins.Cards.Backups) data["backups"] = plugins.Cards.Backups->Card(r, locale);
  if (plugins.Cards.Updates) data["update"] = plugins.Cards.Updates->Card(r, locale);
  addRetentionCard(data, ctx, deps, locale, mapSetting(all, kRetentionModeKey));
  addDataCard(data, ctx, deps, plugins, r, locale);
  if (deps.Settings) data["about"] = aboutView(ctx, storeKV(*deps.Settings), locale);
  // Must stay last, since it moves the map away.
  renderShellPage(w, r, "ui/pages/settings.html", tmpl::Value(std::move(data)));
}

}  // namespace

// Works on both parts of a setting, as either can give a secret away. The prefixes cover whole
// families of keys: "marketplace.token" also hides longer keys that begin with it, while
// "marketplace.telemetry_opt_in" matches none of them.
bool hiddenFromSettingsList(std::string_view key, std::string_view value) {
  static constexpr std::string_view kHiddenPrefixes[] = {
      "marketplace.device_", "marketplace.token",    "marketplace.endpoint", "marketplace.enrolled_at",
      "marketplace.paired_at", "marketplace.terms_", "till_identity.",
  };
  // The prefix of a sealed value is recognised whatever its key, which covers encrypted settings
  // added later without a rule of their own.
  if (key == "sync.bearer" || secrets::IsSecretSettingKey(key) || value.starts_with(secrets::kSealedPrefix)) return true;
  for (std::string_view p : kHiddenPrefixes) {
    if (key.starts_with(p)) return true;
  }
  return false;
}

// The first rule that matches a row's key decides, and a key without a rule stays. The lambda
// answers whether to remove the row, so every right appears negated.
std::vector<settingsnav::Row> filterSettingsNavForRender(std::vector<settingsnav::Row> rows, bool manager,
                                                         bool can_report_issue, bool has_payment_methods,
                                                         bool has_data_to_manage, bool can_manage_staff) {
  static const std::set<std::string, std::less<>> manager_only = {
      "settings-privacy", "settings-diagnostics", "settings-menulayout", "settings-all", "settings-cloud-staff"};
  std::erase_if(rows, [&](const settingsnav::Row& row) {
    if (row.Key == "settings-issuereport") return !can_report_issue;
    if (manager_only.contains(row.Key)) return !manager;
    if (row.Key == "settings-payments") return !has_payment_methods;
    // This row goes only if both fail: a user who is no manager still keeps it when there is data
    // to manage.
    if (row.Key == "settings-data") return !manager && !has_data_to_manage;
    if (row.Key == "settings-staff-links") return !can_manage_staff;
    return false;
  });
  return rows;
}

// A section's own label is used as it stands; only the shared group name is translated. With no
// sections the result is empty, so no plug-in group appears.
std::vector<settingsnav::Row> pluginSettingsNavRows(std::string_view locale,
                                                    const std::vector<pluginSlotSection>& sections) {
  std::vector<settingsnav::Row> out;
  if (sections.empty()) return out;
  std::string group = l10n::T(locale, "nav.plugins").str();
  for (const auto& sec : sections) out.push_back({sec.Key, sec.Label, group, "plugins"});
  return out;
}

void registerSettingsPage(auth::Router& router, const Deps& deps, const PluginServices& plugins,
                          const DeviceServices& devices) {
  // The route itself asks only for a signed-in user; the right to the settings is checked inside
  // the handler. The handlers keep references to deps, plugins and devices, so these must outlive
  // the router.
  router.Handle(
      "GET /settings",
      [&deps, &devices, &plugins](http::ResponseWriter& w, http::Request& r) {
        settingsPage(w, r, deps, plugins, devices);
      },
      auth::kSignedInRoute);
  router.Handle(
      "GET /ui/settings/window-mode-status",
      [&deps](http::ResponseWriter& w, http::Request& r) {
        // Repeated here because this fragment can be requested on its own, without the page that
        // holds it.
        if (!requirePage(deps, w, r, "settings")) return;
        // The desktop shell's poll and the kiosk appliance's controller come
        // with the window settings; until then no shell counts as attached.
        auto html = renderPartialText(w, r, "ui/partials/window_mode_status.html", "window_mode_status",
                                      tmpl::Map{{"shellAttached", tmpl::Value(false)},
                                                {"piKioskAppliance", tmpl::Value(false)}});
        // The fragment is rendered to text first, so a failure can still be answered with a clean
        // status 500 before any of the body is sent.
        if (!html) return render::RenderError(w, r, 500, "common.error.server", html.error());
        // Set before Write, because headers go out with the first part of the body.
        w.header().Set("Content-Type", "text/html; charset=utf-8");
        w.Write(*html).Ignore("the client hung up; there is no one left to answer");
      },
      auth::kSignedInRoute);
}

}  // namespace cv::pages::settingscreens
