/*
 * Keeps a constant table of settings and answers from it: find one by key, list the keys the cloud
 * may set, or describe them all as rows. Small builder functions fill the entries, and the
 * functions after the table act on the flags those builders set. The describe path walks the table
 * in order, translates the texts, and queries the database only for entries whose value may be
 * shown, one query each. Nothing here writes a setting; ranges, allowed values and audit actions
 * are plain data for callers. The table is the only shared state and is fixed at compile time.
 */
#include "internal/settings/agent_settings.h"

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/db/db.h"

namespace cv::settings {

namespace {

// Counted in bytes, not characters, so text outside ASCII reaches the limit with fewer characters:
// 200 bytes hold 200 "a" but only 100 "é" in UTF-8.
constexpr size_t kMaxValueBytes = 200;

// Entries hold spans over these arrays, not copies, so the arrays need static storage for as long
// as the catalogue is used. Where an entry also has a default, that default is one of the listed
// values, for example "top" in the order type prompts; nothing in this code checks that, so keep
// the two in step when editing.
constexpr std::string_view kDisplayNoSchemes[] = {"trading_period_reset", "lifetime_no_reset"};
constexpr std::string_view kOrderTypePrompts[] = {"top", "before_item", "at_pay", "off"};
constexpr std::string_view kBrowsingModes[] = {"category_tabs", "all_filter_chips", "strip_overflow"};
constexpr std::string_view kKioskPaymentModes[] = {"kiosk", "counter"};
constexpr std::string_view kReceiptPolicies[] = {"always", "ask", "never"};

// Builders for the three shapes of entry, so the table reads one line each.
constexpr AgentSetting boolSetting(std::string_view key, std::string_view anchor, std::string_view label,
                                   std::string_view help, bool readable, std::string_view sensitivity, bool remote,
                                   std::string_view on = "true", std::string_view off = "false") {
  // Writable stays false here and is turned on by assistantWritable, so a new entry is closed to
  // the assistant unless it is wrapped on purpose. RemoteWritable is a separate choice made by the
  // caller. The designated initializers must follow the member order of AgentSetting, or the code
  // does not compile.
  return {.Key = key,
          .Anchor = anchor,
          .LabelKey = label,
          .HelpKey = help,
          .Kind = "bool",
          .Readable = readable,
          .TrueValue = on,
          .FalseValue = off,
          .ValueType = "bool",
          .Sensitivity = sensitivity,
          .RemoteWritable = remote};
}

// TrueValue and FalseValue stay empty for this shape, whatever the value type is: "int", "enum"
// and "list" entries all have the kind "text". The describe code therefore shows their stored text
// and not "on" or "off".
constexpr AgentSetting textSetting(std::string_view key, std::string_view anchor, std::string_view label,
                                   std::string_view help, std::string_view value_type, bool readable,
                                   std::string_view sensitivity, bool remote) {
  return {.Key = key,
          .Anchor = anchor,
          .LabelKey = label,
          .HelpKey = help,
          .Kind = "text",
          .Readable = readable,
          .ValueType = value_type,
          .Sensitivity = sensitivity,
          .RemoteWritable = remote};
}

// The wrappers from here to linkedTo take an entry by value and return the changed copy, so they
// can be nested inside a constant expression. The default is kept as stored text, also for numbers
// and booleans: "10", "0" or "false". It decides the state of a boolean, but for a text entry it
// is not shown as the value.
constexpr AgentSetting withDefault(AgentSetting s, std::string_view def) {
  s.Default = def;
  return s;
}
// Entries that skip this wrapper keep an empty span, even some of type "enum", such as
// store.locale. An empty span thus means that no list is given here, not that no value is allowed.
constexpr AgentSetting withAllowed(AgentSetting s, std::span<const std::string_view> allowed) {
  s.Allowed = allowed;
  return s;
}
// Without this wrapper both bounds are 0, so they mean something only on the entries that use it.
// The bounds describe the number in the unit given: the idle lock entry carries 0 to 480 minutes,
// and its default "10" lies inside.
constexpr AgentSetting withRange(AgentSetting s, int64_t min, int64_t max, std::string_view unit) {
  s.Min = min;
  s.Max = max;
  s.Unit = unit;
  return s;
}
// Sets the flag and the audit action together, so an entry opened to the assistant also names the
// action to record.
constexpr AgentSetting assistantWritable(AgentSetting s, std::string_view audit_action) {
  s.Writable = true;
  s.AuditAction = audit_action;
  return s;
}
// Clears the anchor so that an entry has either an anchor or a link, not both. The catalogue test
// checks this for each entry.
constexpr AgentSetting linkedTo(AgentSetting s, std::string_view link) {
  s.Anchor = "";
  s.Link = link;
  return s;
}

// The order is visible outside: rows are described in this order and the test pins some positions.
// Keys must be unique, because a lookup stops at the first match. Assistant access and cloud
// access are independent: store.locale may be set by the cloud but not by the assistant, while
// registration.stopped is closed to both. Adding, removing or reopening an entry also changes the
// counts the tests expect, 31 entries and 20 cloud keys.
constexpr AgentSetting kCatalogue[] = {
    withDefault(assistantWritable(boolSetting("pos.allow_negative_inventory", "settings-stock-tracking",
                                              "settings.stock_tracking.allow_negative", "settings.stock_tracking.help", true,
                                              "normal", true),
                                  "allow_negative_inventory_changed"),
                "false"),
    withDefault(assistantWritable(boolSetting("catalog_import_barcode_from_sku_default",
                                              "settings-catalog-import-barcode-default",
                                              "settings.catalog_import_barcode_default.label",
                                              "settings.catalog_import_barcode_default.help", true, "normal", true,
                                              "1", "0"),
                                  "catalog_import_barcode_default_changed"),
                "0"),
    withDefault(assistantWritable(boolSetting("catalog_pre_pack_unit_price_enabled",
                                              "settings-catalog-pre-pack-unit-price",
                                              "settings.catalog_pre_pack_unit_price.label",
                                              "settings.catalog_pre_pack_unit_price.help", true, "normal", true, "1",
                                              "0"),
                                  "catalog_pre_pack_unit_price_changed"),
                "0"),
    boolSetting("registration.stopped", "settings-privacy", "settings.till_registration.stop",
                "elevation.summary.registration_stop", false, "sensitive", false),
    boolSetting("update.auto_enabled", "settings-update", "settings.update.auto_enabled", "", false, "sensitive",
                false),
    textSetting("payments.default_method", "settings-payments", "settings.payments.default_label",
                "", "text", true, "sensitive", false),
    withAllowed(textSetting("sale.display_no_scheme", "settings-order-no", "settings.order_no.title",
                            "settings.order_no.help", "enum", true, "normal", true),
                kDisplayNoSchemes),
    withDefault(withAllowed(textSetting("sale.order_type_prompt", "settings-order-type-prompt",
                                        "settings.order_type_prompt.title", "settings.order_type_prompt.help", "enum",
                                        true, "normal", true),
                            kOrderTypePrompts),
                "top"),
    textSetting("barcode_enabled_symbologies", "settings-barcode", "settings.barcode.symbologies_title",
                "settings.barcode.symbologies_help", "list", false, "normal", true),
    withDefault(withAllowed(textSetting("sale.browsing_mode", "settings-sell-screen",
                                        "settings.sell_screen.browsing_mode", "", "enum", true, "normal", true),
                            kBrowsingModes),
                "category_tabs"),
    textSetting("store.report_retention_mode", "settings-retention", "settings.retention.title",
                "settings.retention.help", "enum", true, "sensitive", false),
    boolSetting("reports.cloud_staff_breakdown", "settings-cloud-staff", "settings.cloud_staff_breakdown.label",
                "", false, "sensitive", false),
    boolSetting("notices.enabled", "settings-notices", "settings.notices.label", "settings.notices.help", false,
                "sensitive", false),
    textSetting("invoice.seller_name", "settings-invoice", "settings.invoice.title", "settings.invoice.help", "text",
                false, "sensitive", true),
    textSetting("invoice.seller_address", "settings-invoice", "settings.invoice.seller_address",
                "settings.invoice.help", "text", false, "sensitive", true),
    textSetting("invoice.seller_vat_no", "settings-invoice", "settings.invoice.seller_vat_no",
                "settings.invoice.help", "text", false, "sensitive", true),
    withDefault(withRange(textSetting("auth.idle_lock_minutes", "settings-idle-lock", "settings.idle_lock.title",
                                      "settings.idle_lock.help", "int", true, "sensitive", true),
                          0, 480, "minutes"),
                "10"),
    withDefault(withRange(textSetting("kiosk.idle_reset_seconds", "settings-kiosk-idle-reset",
                                      "settings.kiosk_idle_reset.title", "settings.kiosk_idle_reset.help", "int",
                                      true, "normal", true),
                          0, 600, "seconds"),
                "60"),
    withDefault(withAllowed(textSetting("kiosk.payment_mode", "settings-kiosk-payment-mode",
                                        "settings.kiosk.payment_mode", "", "enum", true, "sensitive", true),
                            kKioskPaymentModes),
                "kiosk"),
    boolSetting("marketplace.telemetry_opt_in", "settings-telemetry", "settings.telemetry.label", "settings.telemetry.help", true,
                "sensitive", false),
    textSetting("store.name", "settings-store-name", "settings.store_name.title", "settings.store_name.help", "text",
                true, "normal", false),
    textSetting("store.currency", "settings-currency", "settings.currency.title", "settings.currency.warning", "text",
                true, "sensitive", false),
    textSetting("store.currency_display", "settings-currency-display", "settings.currency_display.label",
                "", "text", true, "normal", false),
    textSetting("store.locale", "settings-language", "settings.language.title", "settings.language.help", "enum",
                true, "normal", true),
    textSetting("store.staff_locales", "settings-staff-languages", "settings.staff_languages.title",
                "settings.staff_languages.help", "list", true, "normal", true),
    textSetting("shop.type", "settings-shop-type", "settings.shop_type.title", "", "text",
                true, "sensitive", false),
    withAllowed(textSetting("printer.receipt_policy", "settings-printer", "settings.printer.receipt_policy.title", "",
                            "enum", true, "normal", true),
                kReceiptPolicies),
    linkedTo(textSetting("receipt.header1", "", "designer.receipt.header", "", "text", true, "sensitive", true),
             "/receipt-designer"),
    linkedTo(textSetting("receipt.header2", "", "designer.receipt.header", "", "text", true, "sensitive", true),
             "/receipt-designer"),
    linkedTo(textSetting("receipt.header3", "", "designer.receipt.header", "", "text", true, "sensitive", true),
             "/receipt-designer"),
    linkedTo(textSetting("receipt.footer", "", "designer.receipt.footer", "", "text", true, "sensitive", true),
             "/receipt-designer"),
};

// An allow list: an entry with an empty, misspelt or new sensitivity is neither shown nor offered
// to the cloud, even if its other flags say yes. A new level has to be added here before it has
// any effect.
bool shownSensitivity(std::string_view s) { return s == "normal" || s == "sensitive"; }

}  // namespace

// The caller passes found separately because an empty stored text and a missing row both arrive as
// "". With the default "false", stored " TRUE " gives true; "yes" does not parse and falls to the
// default, giving false; "1" with found false is not looked at and also gives false.
bool AgentSetting::BoolState(std::string_view stored, bool found) const {
  bool v = false;
  if (found && ParseBool(TrimUnicodeSpace(stored), v)) return v;
  // The parse result is tested before v, so an empty default, which does not parse, gives false
  // whatever v holds.
  return ParseBool(Default, v) && v;
}

// The span points at the constant table, so callers may keep it, or pointers to its entries,
// without owning anything.
std::span<const AgentSetting> AgentSettings() { return kCatalogue; }

// Compares whole keys byte by byte, so case matters, and returns nullptr for an unknown key;
// callers must check for that before using the entry. A linear scan is enough for a table this
// small.
const AgentSetting* LookupAgentSetting(std::string_view key) {
  for (const AgentSetting& s : kCatalogue) {
    if (s.Key == key) return &s;
  }
  return nullptr;
}

std::set<std::string> RemoteWritableKeys() {
  std::set<std::string> out;
  for (const AgentSetting& s : kCatalogue) {
    // Both conditions are needed: the flag opens the entry, and the sensitivity check can still
    // hold it back. The key is copied into an owned string, so the returned set does not depend on
    // the table.
    if (s.RemoteWritable && shownSensitivity(s.Sensitivity)) out.emplace(s.Key);
  }
  return out;
}

// Keeps three outcomes apart: a failed read is an error, a missing row is an empty optional, and a
// row holding "" is an optional with an empty string. The key is bound as a parameter and is not
// checked against the catalogue, so any key can be read.
Result<std::optional<std::string>> AgentSettingRaw(const Context& ctx, db::Querier& q, std::string_view key) {
  std::string v;
  auto st = q.QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", key).Scan(v);
  if (!st) {
    // Only the no-rows error counts as unset. Treating other errors the same way would make a
    // broken database look like a shop with default settings.
    if (Is(st.error(), db::ErrNoRows)) return std::optional<std::string>();
    return Fail(st.error());
  }
  return std::optional<std::string>(std::move(v));
}

// The JSON library finds this function through the namespace of the row type, so it must stay in
// the same namespace as AgentSettingViewRow. Starting from a fresh object drops whatever j held
// before.
void to_json(nlohmann::json& j, const AgentSettingViewRow& row) {
  j = nlohmann::json::object();
  j["key"] = row.Key;
  j["link"] = row.Link;
  j["label"] = row.Label;
  if (!row.Help.empty()) j["help"] = row.Help;
  j["kind"] = row.Kind;
  j["writable"] = row.Writable;
  // An absent "value" does not say why: the setting may be hidden, unset, or stored as blank text.
  if (!row.Value.empty()) j["value"] = row.Value;
}

Result<std::vector<AgentSettingViewRow>> runSettingsDescribe(const Context& ctx, db::Querier& q,
                                                             const AgentSettingsTranslator& translate) {
  // An empty std::function throws when called, hence the test before the call. The lambda captures
  // by reference and is used only inside this function.
  auto text = [&](std::string_view key) { return translate ? translate(key) : std::string(key); };
  std::vector<AgentSettingViewRow> out;
  out.reserve(std::size(kCatalogue));
  for (const AgentSetting& s : kCatalogue) {
    AgentSettingViewRow row{.Key = std::string(s.Key),
                            .Link = s.Link.empty() ? "/settings#" + std::string(s.Anchor) : std::string(s.Link),
                            .Label = text(s.LabelKey),
                            .Help = s.HelpKey.empty() ? "" : text(s.HelpKey),
                            .Kind = std::string(s.Kind),
                            .Writable = s.Writable};
    // The check comes before the query, so a hidden value is not even read from the database.
    // Readable, not secret and a known sensitivity must all hold. The row itself is still listed
    // with its label and link.
    if (s.Readable && !s.ValueSecret && shownSensitivity(s.Sensitivity)) {
      auto stored = AgentSettingRaw(ctx, q, s.Key);
      // Rows already built are dropped, so a caller gets the full list or an error and never a
      // shortened list.
      if (!stored) return Fail(stored.error());
      if (s.Kind == "bool" && !s.TrueValue.empty()) {
        // A boolean gets a value even without a row, because BoolState then uses the default. The
        // string made by value_or lives until the end of this full expression, long enough for
        // BoolState to read it through its view.
        row.Value = s.BoolState(stored->value_or(""), stored->has_value()) ? "on" : "off";
      } else if (*stored) {
        // Cut by bytes; a character cut in two is written as U+FFFD by the
        // view's JSON writer.
        row.Value = std::string(TrimUnicodeSpace(**stored).substr(0, kMaxValueBytes));
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace cv::settings
