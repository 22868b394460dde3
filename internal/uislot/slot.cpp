/*
 * Holds the core tables of the rail, the menu and the settings screen, and turns a table plus
 * plug-in amendments into the list to show. Resolve works on copies in a fixed sequence: it amends
 * each entry, drops the hidden ones, sorts if an order was set, then gathers groups if a group was
 * set. The tables are never written to after they are built, so the references handed out can be
 * shared freely. ParentOf stands apart and only cuts path strings.
 */
#include "internal/uislot/slot.h"

#include <algorithm>

namespace cv::uislot {

// The table is built on the first call, which C++ makes safe when several threads arrive at once,
// and the reference stays valid until the program ends. The designated initialisers must follow
// the order of the fields in Entry, or the code does not compile.
const std::vector<Entry>& CoreRail() {
  // Keep the rows in ascending Order. Without a reordering amendment Resolve leaves them as
  // written, so a row out of place would show in one position normally and jump to another as soon
  // as a plug-in reorders something else.
  static const std::vector<Entry> rail = {
      {.Key = "/", .Href = "/", .LabelKey = "nav.till", .Icon = "shopping-cart", .Order = 100},
      {.Key = "/menu", .Href = "/menu", .LabelKey = "nav.menu", .Icon = "menu", .Order = 200},
      {.Key = "/inventory",
       .Href = "/inventory",
       .LabelKey = "kiosk.inventory",
       .Icon = "package",
       .Order = 300,
       .VisibleIf = "stock_management"},
      {.Key = "/orders", .Href = "/orders", .LabelKey = "nav.orders", .Icon = "bell", .Order = 400},
  };
  return rail;
}

const std::vector<Entry>& CoreMenu() {
  // The InNav rows take orders 100 to 800 and the rest start at 1900, which leaves room between
  // them. The label key of "/admin" is also the Group of the rows that open from its panel, so the
  // two strings have to change together. "/orders" and "/inventory" style keys are unique within
  // one slot only: "/orders" stands in the rail too.
  static const std::vector<Entry> menu = {
      {.Key = "/designer", .Href = "/designer", .LabelKey = "nav.designer", .Icon = "palette", .Order = 100, .VisibleIf = "catalog_management", .InNav = true},
      {.Key = "/shifts", .Href = "/shifts", .LabelKey = "nav.shifts", .Icon = "clock", .Order = 200, .InNav = true},
      {.Key = "/journal", .Href = "/journal", .LabelKey = "nav.journal", .Icon = "book-open", .Order = 300, .InNav = true},
      {.Key = "/orders", .Href = "/orders", .LabelKey = "nav.orders", .Icon = "bell", .Order = 400, .InNav = true},
      {.Key = "/reports", .Href = "/reports", .LabelKey = "nav.reports", .Icon = "chart-column", .Order = 500, .VisibleIf = "reports", .InNav = true},
      {.Key = "/settings", .Href = "/settings", .LabelKey = "nav.settings", .Icon = "settings", .Order = 600, .VisibleIf = "settings", .InNav = true},
      {.Key = "/plugins", .Href = "/plugins", .LabelKey = "nav.plugins", .Icon = "puzzle", .Order = 700, .VisibleIf = "plugin_management", .InNav = true},
      {.Key = "/items", .Href = "/items", .LabelKey = "nav.items", .Icon = "tag", .Order = 800, .VisibleIf = "catalog_management", .InNav = true},
      {.Key = "/open-orders", .Href = "/open-orders", .LabelKey = "open_orders.title", .Icon = "monitor", .Order = 1900},
      {.Key = "/channel-orders", .Href = "/channel-orders", .LabelKey = "channel_orders.title", .Icon = "download", .Order = 1950, .VisibleIf = "reports"},
      {.Key = "/help", .Href = "/help", .LabelKey = "nav.help", .Icon = "help", .Order = 2000},
      {.Key = "/users", .Href = "/users", .LabelKey = "users.title", .Icon = "users", .Order = 2100, .VisibleIf = "settings"},
      {.Key = "/vouchers", .Href = "/vouchers", .LabelKey = "vouchers.title", .Icon = "gift", .Order = 2150, .VisibleIf = "settings"},
      {.Key = "/kitchen-stations", .Href = "/kitchen-stations", .LabelKey = "kitchenstations.title", .Icon = "chef-hat", .Order = 2200, .VisibleIf = "settings"},
      {.Key = "/bluetooth-devices", .Href = "/bluetooth-devices", .LabelKey = "bluetoothdevices.title", .Icon = "bluetooth", .Order = 2300, .VisibleIf = "settings"},
      {.Key = "/tables", .Href = "/tables", .LabelKey = "tables.title", .Icon = "utensils-crossed", .Order = 2400, .VisibleIf = "settings"},
      {.Key = "/report-issue", .Href = "/report-issue", .LabelKey = "issuereport.title", .Icon = "bug", .Order = 2500, .VisibleIf = "issue_reporting"},
      {.Key = "/admin", .Href = "/admin", .LabelKey = "menu.group.administration", .Icon = "lock", .Order = 2550, .VisibleIf = "administration"},
      {.Key = "/country-settings", .Href = "/country-settings", .LabelKey = "countrysettings.title", .Icon = "flag", .Order = 2600, .VisibleIf = "settings", .Group = "menu.group.administration"},
      {.Key = "/translations", .Href = "/translations", .LabelKey = "translations.title", .Icon = "globe", .Order = 2700, .VisibleIf = "settings", .Group = "menu.group.administration"},
      {.Key = "/fiscal-register", .Href = "/fiscal-register", .LabelKey = "fiscalregister.title", .Icon = "clipboard-list", .Order = 2800, .VisibleIf = "fiscal_register_de", .Group = "menu.group.administration"},
      {.Key = "/fiscal-device", .Href = "/fiscal-device", .LabelKey = "fiscaldevice.title", .Icon = "receipt", .Order = 2900, .VisibleIf = "fiscal_device_tr", .Group = "menu.group.administration"},
      {.Key = "/locations", .Href = "/locations", .LabelKey = "locations.title", .Icon = "map-pin", .Order = 3000, .VisibleIf = "stock_location_management", .Group = "menu.group.administration"},
      {.Key = "/registers", .Href = "/registers", .LabelKey = "registers.title", .Icon = "calculator", .Order = 3100, .VisibleIf = "stock_location_management", .Group = "menu.group.administration"},
  };
  return menu;
}

const std::vector<Entry>& CoreSettings() {
  // Sorted by Order, not by category, so sections of one category are scattered over the table:
  // "registration" at 100 and "settings-tills" at 1600 share a group. Each Group must equal the
  // LabelKey of a row in SettingsCategories, since that string is the only link between the two.
  static const std::vector<Entry> rows = {
      {.Key = "registration",
       .Href = "#registration",
       .LabelKey = "settings.enrol.title",
       .Order = 100,
       .Group = "settings.cat.devices.label"},
      {.Key = "settings-privacy",
       .Href = "#settings-privacy",
       .LabelKey = "settings.privacy.title",
       .Order = 125,
       .Group = "settings.cat.staff.label"},
      {.Key = "settings-issuereport",
       .Href = "#settings-issuereport",
       .LabelKey = "issuereport.title",
       .Order = 200,
       .Group = "settings.cat.advanced.label"},
      {.Key = "settings-diagnostics",
       .Href = "#settings-diagnostics",
       .LabelKey = "settings.diagnostics.title",
       .Order = 250,
       .Group = "settings.cat.advanced.label"},
      {.Key = "settings-menulayout",
       .Href = "#settings-menulayout",
       .LabelKey = "menulayout.title",
       .Order = 300,
       .Group = "settings.cat.look.label"},
      {.Key = "settings-update",
       .Href = "#settings-update",
       .LabelKey = "settings.update.title",
       .Order = 400,
       .Group = "settings.cat.backup.label"},
      {.Key = "settings-about",
       .Href = "#settings-about",
       .LabelKey = "settings.about.title",
       .Order = 450,
       .Group = "settings.cat.backup.label"},
      {.Key = "settings-theme",
       .Href = "#settings-theme",
       .LabelKey = "settings.theme.title",
       .Order = 500,
       .Group = "settings.cat.look.label"},
      {.Key = "settings-display",
       .Href = "#settings-display",
       .LabelKey = "settings.display.title",
       .Order = 600,
       .Group = "settings.cat.look.label"},
      {.Key = "settings-payments",
       .Href = "#settings-payments",
       .LabelKey = "settings.payments.title",
       .Order = 700,
       .Group = "settings.payments.title"},
      {.Key = "settings-order-no",
       .Href = "#settings-order-no",
       .LabelKey = "settings.order_no.title",
       .Order = 800,
       .Group = "settings.cat.selling.label"},
      {.Key = "settings-order-type-prompt",
       .Href = "#settings-order-type-prompt",
       .LabelKey = "settings.order_type_prompt.title",
       .Order = 850,
       .Group = "settings.cat.selling.label"},
      {.Key = "settings-barcode",
       .Href = "#settings-barcode",
       .LabelKey = "settings.barcode.symbologies_title",
       .Order = 900,
       .Group = "settings.cat.advanced.label"},
      {.Key = "settings-catalog-import-barcode-default",
       .Href = "#settings-catalog-import-barcode-default",
       .LabelKey = "settings.catalog_import_barcode_default.title",
       .Order = 1000,
       .Group = "settings.cat.advanced.label"},
      {.Key = "settings-catalog-pre-pack-unit-price",
       .Href = "#settings-catalog-pre-pack-unit-price",
       .LabelKey = "settings.catalog_pre_pack_unit_price.title",
       .Order = 1025,
       .Group = "settings.cat.advanced.label"},
      {.Key = "settings-sell-screen",
       .Href = "#settings-sell-screen",
       .LabelKey = "settings.sell_screen.title",
       .Order = 1050,
       .Group = "settings.cat.selling.label"},
      {.Key = "settings-stock-tracking",
       .Href = "#settings-stock-tracking",
       .LabelKey = "settings.stock_tracking.title",
       .Order = 1100,
       .Group = "settings.cat.selling.label"},
      {.Key = "settings-backup",
       .Href = "#settings-backup",
       .LabelKey = "settings.backup.title",
       .Order = 1200,
       .Group = "settings.cat.backup.label"},
      {.Key = "settings-data",
       .Href = "#settings-data",
       .LabelKey = "settings.data.title",
       .Order = 1300,
       .Group = "settings.cat.advanced.label"},
      {.Key = "settings-retention",
       .Href = "#settings-retention",
       .LabelKey = "settings.retention.title",
       .Order = 1400,
       .Group = "settings.cat.advanced.label"},
      {.Key = "settings-cloud-staff",
       .Href = "#settings-cloud-staff",
       .LabelKey = "settings.cloud_staff.title",
       .Order = 1450,
       .Group = "settings.cat.advanced.label"},
      {.Key = "settings-printer",
       .Href = "#settings-printer",
       .LabelKey = "settings.printer.title",
       .Order = 1500,
       .Group = "settings.cat.receipts.label"},
      {.Key = "settings-tills",
       .Href = "#settings-tills",
       .LabelKey = "tills.title",
       .Order = 1600,
       .Group = "settings.cat.devices.label"},
      {.Key = "settings-invoice",
       .Href = "#settings-invoice",
       .LabelKey = "settings.invoice.title",
       .Order = 1700,
       .Group = "settings.cat.receipts.label"},
      {.Key = "settings-idle-lock",
       .Href = "#settings-idle-lock",
       .LabelKey = "settings.idle_lock.title",
       .Order = 1800,
       .Group = "settings.cat.staff.label"},
      {.Key = "settings-staff-links",
       .Href = "#settings-staff-links",
       .LabelKey = "settings.staff_links.title",
       .Order = 1850,
       .Group = "settings.cat.staff.label"},
      {.Key = "settings-kiosk-idle-reset",
       .Href = "#settings-kiosk-idle-reset",
       .LabelKey = "settings.kiosk_idle_reset.title",
       .Order = 1900,
       .Group = "settings.cat.devices.label"},
      {.Key = "settings-kiosk-payment-mode",
       .Href = "#settings-kiosk-payment-mode",
       .LabelKey = "settings.kiosk.payment_mode",
       .Order = 2000,
       .Group = "settings.cat.devices.label"},
      {.Key = "settings-telemetry",
       .Href = "#settings-telemetry",
       .LabelKey = "settings.telemetry.title",
       .Order = 2100,
       .Group = "settings.cat.advanced.label"},
      {.Key = "settings-notices",
       .Href = "#settings-notices",
       .LabelKey = "settings.notices.title",
       .Order = 2125,
       .Group = "settings.cat.devices.label"},
      {.Key = "settings-store-name",
       .Href = "#settings-store-name",
       .LabelKey = "settings.store_name.title",
       .Order = 2150,
       .Group = "settings.cat.shop.label"},
      {.Key = "settings-currency",
       .Href = "#settings-currency",
       .LabelKey = "settings.currency.title",
       .Order = 2200,
       .Group = "settings.cat.shop.label"},
      {.Key = "settings-language",
       .Href = "#settings-language",
       .LabelKey = "settings.language.title",
       .Order = 2300,
       .Group = "settings.cat.shop.label"},
      {.Key = "settings-staff-languages",
       .Href = "#settings-staff-languages",
       .LabelKey = "settings.staff_languages.title",
       .Order = 2350,
       .Group = "settings.cat.shop.label"},
      {.Key = "settings-shop-type",
       .Href = "#settings-shop-type",
       .LabelKey = "settings.shop_type.title",
       .Order = 2400,
       .Group = "settings.cat.shop.label"},
      {.Key = "settings-all",
       .Href = "#settings-all",
       .LabelKey = "settings.all",
       .Order = 2500,
       .Group = "settings.cat.advanced.label"},
  };
  return rows;
}

const std::vector<SettingsCategory>& SettingsCategories() {
  // The initialisers are positional: ID, LabelKey, DescKey, Icon. The payments row breaks the
  // pattern of the label keys by using "settings.payments.title", and the "settings-payments"
  // section carries exactly that string as its Group.
  static const std::vector<SettingsCategory> cats = {
      {"shop", "settings.cat.shop.label", "settings.cat.shop.desc", "store"},
      {"selling", "settings.cat.selling.label", "settings.cat.selling.desc", "shopping-cart"},
      {"payments", "settings.payments.title", "settings.cat.payments.desc", "credit-card"},
      {"receipts", "settings.cat.receipts.label", "settings.cat.receipts.desc", "receipt"},
      {"staff", "settings.cat.staff.label", "settings.cat.staff.desc", "lock"},
      {"devices", "settings.cat.devices.label", "settings.cat.devices.desc", "monitor"},
      {"look", "settings.cat.look.label", "settings.cat.look.desc", "palette"},
      {"backup", "settings.cat.backup.label", "settings.cat.backup.desc", "download"},
      {"advanced", "settings.cat.advanced.label", "settings.cat.advanced.desc", "settings"},
  };
  return cats;
}

// Matches by Key alone and never reads Slot or PluginID, so the caller has to pass amendments of
// this one slot. Otherwise a change meant for "/orders" in the rail would also alter "/orders" in
// the menu. Nothing is validated here either: protected keys and unsupported fields are applied
// like any others. When several amendments set the same field, the last in the span wins.
std::vector<Entry> Resolve(std::span<const Entry> core, std::span<const Amendment> amendments) {
  std::vector<Entry> out;
  // With nothing to apply, the copy keeps the table's own sequence; neither sorting nor grouping
  // happens.
  if (amendments.empty()) return std::vector<Entry>(core.begin(), core.end());
  // Remember whether an order or a group was set, so that a list which was only relabelled or
  // thinned out keeps its sequence.
  bool reordered = false, regrouped = false;
  for (const Entry& c : core) {
    // The core entry is shared and const, so the changes go into a copy.
    Entry e = c;
    bool hidden = false;
    for (const Amendment& a : amendments) {
      // An amendment whose key matches no core entry therefore has no effect; it never adds one.
      if (a.Key != e.Key) continue;
      // No early exit: the entry is dropped only after all amendments were read, so a hide wins
      // wherever it stands in the span, and a later amendment cannot bring the entry back.
      if (a.Hide) hidden = true;
      // Presence decides, not the value, so 0 and negative orders work and move an entry ahead of
      // the core rows, which start at 100.
      if (a.Order) {
        e.Order = *a.Order;
        reordered = true;
      }
      // An empty string means the amendment leaves the label alone, so a label cannot be blanked
      // this way.
      if (!a.LabelKey.empty()) {
        // Filled before the label is overwritten, and only while still empty, so a second
        // relabelling keeps the core key. With core "l.a" and amendments "p.a1" then "p.a2",
        // LabelKey ends as "p.a2" and LabelFallback stays "l.a".
        if (e.LabelFallback.empty()) e.LabelFallback = e.LabelKey;
        e.LabelKey = a.LabelKey;
      }
      if (!a.Group.empty()) {
        // Replaces the core group outright; unlike the label and the icon, the old value is not
        // kept.
        e.Group = a.Group;
        regrouped = true;
      }
      if (!a.Icon.empty()) {
        // Kept for the same reason as the label: the first replacement saves the core icon, and
        // later ones find the field filled.
        if (e.IconFallback.empty()) e.IconFallback = e.Icon;
        e.Icon = a.Icon;
      }
    }
    if (!hidden) out.push_back(std::move(e));
  }
  // Has to run before the grouping below, which places each group by its first entry in sorted
  // order; sorting afterwards would pull the groups apart again.
  if (reordered) {
    // Stable, so equal orders keep the table's sequence: "/help" moved to 500 ties with "/reports"
    // and lands right after it.
    std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.Order < b.Order; });
  }
  // One regrouping gathers every group of the slot, not just the amended one. In the settings
  // table "settings-tills" (1600) would then follow "registration" (100), as both belong to the
  // devices group.
  if (regrouped) {
    // Each group moves, whole, to where its first entry stands.
    std::vector<Entry> grouped;
    // Marks entries already moved forward with their group, so that the outer loop does not emit
    // them twice.
    std::vector<bool> taken(out.size(), false);
    for (size_t i = 0; i < out.size(); ++i) {
      if (taken[i]) continue;
      // Starts at i because everything earlier has been taken already. The nested scan is
      // quadratic, which is fine for tables of a few dozen rows.
      for (size_t j = i; j < out.size(); ++j) {
        // The j == i part lets an entry without a group through on its own; ungrouped entries are
        // never gathered, or they would all collapse into one block. With a and c in "g" and b and
        // d ungrouped, a, b, c, d becomes a, c, b, d.
        if (!taken[j] && (j == i || (!out[i].Group.empty() && out[j].Group == out[i].Group))) {
          taken[j] = true;
          // Must copy, not move: out[i] is the first entry pushed, and its Group is still compared
          // with every later entry in this loop.
          grouped.push_back(out[j]);
        }
      }
    }
    out = std::move(grouped);
  }
  return out;
}

// Trailing slashes go first, or "/settings/printers/" would be cut at its last slash and give
// itself back as its own parent. Stopping at one character keeps the root "/" intact. The view is
// a local copy, so the caller's is unaffected.
std::string ParentOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t cut = path.rfind('/');
  // No slash at all (an empty path or "menu") and a slash only at the front ("/menu" or "/") both
  // give the root, so the result is never empty.
  if (cut == std::string_view::npos || cut == 0) return "/";
  // For "/a/b" the last slash is at index 2, which leaves "/a". Returned as a string of its own,
  // so it may outlive the path it was cut from.
  return std::string(path.substr(0, cut));
}

}  // namespace cv::uislot
