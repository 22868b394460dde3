/*
 * Decides for each request whether a demonstration instance answers it or turns it away.
 * newDemoMiddleware wraps the next handler and checks in a fixed order: the token header, then the
 * route the router would pick, then the body, which is read into memory, searched for file parts
 * and put back for the handler. Routes are judged by their registered pattern text, not by the
 * requested URL, against two constant lists that become hash sets on first use. Every refusal is
 * written by writeDemoRefusal, and next runs only when no check has refused. Requests share the
 * lists, the sets, the router and the token, and change none of them.
 */
#include "internal/pages/demo_gate.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <memory>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/html_escape.h"
#include "internal/base/text.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "platform/http/http.h"
#include "platform/http/mime.h"
#include "platform/http/multipart.h"

namespace cv::pages {

namespace {

// The limit in bytes that the middleware hands to http::ReadAll. A body of exactly 65536 bytes
// still passes, one of 70000 is answered with 413. The entire body sits in memory while it is
// checked and handled, so raising this number raises what each concurrent request can hold.
constexpr int64_t kDemoBodyCap = 65536;

// The routes a visitor of the demonstration may reach, as they are
// registered (an entry without a method: its path under every method it is
// registered for); everything else is closed, so a route added later starts
// closed.
constexpr std::string_view kDemoAllow[] = {
    // Health, static files, plug-in assets and themes
    "/healthz", "/public/", "GET /plugin-icons/{plugin}/{version}/{file...}", "GET /plugin-fonts/bundle-fonts.css",
    "GET /plugin-fonts/{plugin}/{version}/{file}", "GET /themes/{file}", "GET /ui/theme-sync",
    // Sign-in and own PIN
    "GET /login", "GET /pin", "GET /ui/session-chip", "POST /api/auth/login", "POST /api/auth/logout",
    "POST /api/auth/idle-lock", "POST /api/pin/change",
    // Home and sale screen
    "/", "POST /api/pos/age-check", "/api/pos/discount", "/api/pos/line", "/api/pos/order-type", "/api/pos/remove",
    "/api/pos/reset", "/api/pos/sale/status", "/api/pos/scan", "/api/pos/table", "/api/pos/tender", "/ui/basket",
    "/ui/buttons", "/ui/buttons/all/more", "/ui/buttons/category", "/ui/buttons/search", "GET /ui/buttons/version",
    "GET /api/vouchers/{id}", "GET /open-orders", "GET /ui/held", "GET /ui/open-orders-badge",
    "GET /ui/open-orders-badge/watch", "GET /ui/parked-orders", "GET /ui/pos/modifiers", "GET /ui/pos/table-picker",
    "GET /ui/suggestions", "POST /api/pos/held/cancel", "POST /api/pos/held/table", "POST /api/pos/hold",
    "POST /api/pos/resume", "POST /api/pos/add-by-hand/dismiss", "POST /api/pos/scan-with-modifiers",
    "POST /api/vouchers/{id}/redeem", "POST /open-orders/resume", "POST /open-orders/counter/open",
    "GET /api/vouchers/export",
    // Status chips, notices and UI slots
    "GET /ui/bugreport-chip", "GET /ui/cloud-auth-chip", "GET /ui/tax-autoinstall-chip", "GET /ui/move-pending-chip",
    "GET /ui/disk-space-chip", "GET /ui/backup-copy-chip", "GET /ui/backup-cloud-card",
    "GET /ui/backup-cloud-restore/status", "GET /ui/offsite-nextstep", "GET /ui/settings/language-install",
    "GET /ui/shop-currency-chip", "GET /ui/diagnostics-chip", "GET /ui/fiscal-chip", "GET /ui/main-till-status",
    "GET /ui/net-status", "GET /ui/join-notice", "GET /ui/pairing-notice", "GET /ui/shop-name-notice",
    "GET /ui/replaced-banner", "GET /ui/move-approval-notice", "GET /ui/plugin-buttons", "GET /ui/slot/{slot}",
    "GET /ui/slot/{slot}/{plugin}/{entry}", "GET /ui/report-archive-chip", "GET /ui/sync-chip",
    // Catalogue, quick buttons and stock
    "/api/buttons/add", "/api/buttons/delete-item", "/api/buttons/hide", "/api/buttons/remove",
    "/api/buttons/remove-from-grid", "/api/buttons/search", "/api/buttons/unhide", "/api/buttons/unhide-all",
    "/api/catalog/barcode", "/api/catalog/item", "/api/catalog/item-station-routes", "/api/catalog/item/deactivate",
    "/api/catalog/item/update", "/api/catalog/modifier-group", "/api/catalog/modifier-group/attach",
    "/api/catalog/modifier-group/attach-category", "/api/catalog/modifier-group/delete",
    "/api/catalog/modifier-group/delete-unassigned", "/api/catalog/modifier-group/detach",
    "/api/catalog/modifier-group/detach-category", "/api/catalog/modifier-group/opt-in",
    "/api/catalog/modifier-group/opt-out", "/api/catalog/modifier-option", "/api/catalog/variant",
    "/api/catalog/variant/deactivate", "/catalog", "/designer", "/inventory", "/items", "/modifiers",
    "/ui/inventory/stock-table", "GET /api/catalog/barcode-backfill", "GET /api/catalog/sku-backfill",
    "GET /api/catalog/export", "GET /api/catalog/item-variants", "GET /api/catalog/item/icon-state",
    "GET /api/catalog/modifier-groups-panel", "GET /api/catalog/variant-options", "GET /api/inventory/low-stock",
    "GET /catalog/option-sets", "GET /catalog/tax-codes", "GET /categories", "POST /api/buttons/recategorize",
    "POST /api/buttons/reorder", "POST /api/catalog/barcode-backfill", "POST /api/catalog/sku-backfill",
    "POST /api/catalog/barcode/delete", "POST /api/catalog/item-cost", "POST /api/catalog/item-lead-time",
    "POST /api/catalog/item-reorder-level", "POST /api/catalog/item/generate-variants", "POST /api/catalog/item/icon",
    "POST /api/catalog/item/option-sets", "POST /api/catalog/option-set", "POST /api/catalog/option-set-value",
    "POST /api/catalog/option-set-value/move", "POST /api/catalog/option-set-value/remove",
    "POST /api/catalog/option-set-value/update", "POST /api/catalog/option-set/active",
    "POST /api/catalog/option-set/delete", "POST /api/catalog/option-set/rename", "POST /api/catalog/tax-codes",
    "POST /api/catalog/tax-codes/update", "POST /api/categories", "POST /api/categories/reorder",
    "POST /api/categories/{id}", "POST /api/categories/{id}/active", "POST /api/designer/categories",
    "POST /api/designer/categories/reorder", "POST /api/designer/categories/{id}",
    "POST /api/designer/categories/{id}/active", "POST /api/inventory/receipt", "POST /api/inventory/stock-take",
    "GET /ui/inventory/stock-take", "GET /ui/inventory/stock-take/rows", "GET /api/inventory/items",
    "GET /ui/catalog/cards", "GET /ui/catalog/icon-choices", "GET /api/catalog/item-picker",
    // Orders and kitchen
    "GET /api/orders/stream", "GET /kitchen-display/{station_id}", "GET /kitchen-stations", "GET /orders",
    "GET /orders/{receipt}", "GET /ui/kitchen-display/{station_id}", "GET /ui/orders",
    "POST /api/kitchen-stations/routes/categories/{categoryID}", "POST /api/kitchen-stations/routes/items/{itemID}",
    "POST /api/kitchen-stations/{id}/active", "POST /api/orders/{receipt_no}/status",
    // Back office, journal, reports, shifts, invoices and refunds
    "/audit", "/backoffice", "/journal", "/journal/{receipt}", "/reports", "/shifts", "POST /shifts/x-report",
    "GET /ui/shifts/{id}/count", "POST /reports/eod/x-report", "/ui/journal", "/ui/reports/tab/{name}",
    "GET /api/audit/export", "GET /api/invoices/export", "GET /api/reports/worker-allocations/export",
    "GET /invoice/{display_no}", "GET /invoices", "GET /refund/{receipt}", "POST /api/invoices/issue",
    "POST /api/refund", "POST /api/refund/preview", "POST /api/reports/archive/export", "POST /api/reports/eod/range",
    "POST /api/reports/eod/run", "POST /api/reports/worker-allocations",
    "POST /api/reports/worker-allocations/pool-collections", "POST /api/release-notes/seen",
    "POST /ui/next-steps/dismiss", "POST /api/tour/done", "POST /api/shifts/adjustment", "POST /api/shifts/close",
    "POST /api/shifts/open", "POST /api/shifts/pfandrueckgabe",
    // Settings and administration
    "POST /api/settings/eod", "POST /api/settings/invoice", "POST /api/settings/report-retention", "/menu",
    "GET /admin", "GET /api/data/customers", "GET /api/data/obsolete-items", "GET /api/data/reset-archives",
    "GET /api/promotions/customers", "GET /country-settings", "GET /locations", "GET /promotions",
    "GET /receipt-designer", "GET /registers", "GET /settings/menu", "GET /tables", "GET /translations",
    "GET /ui/tables/state", "GET /ui/translations-table", "GET /users", "GET /users/permissions",
    "GET /ui/vouchers/list", "GET /vouchers", "GET /vouchers/{id}", "POST /vouchers/{id}/top-up",
    "POST /api/country-settings", "POST /api/country-settings/{code}/delete", "POST /api/data/cleanup-catalog",
    "POST /api/data/customers/erase", "POST /api/data/reset-archives/{id}/purge",
    "POST /api/data/reset-archives/{id}/restore", "POST /api/data/reset-transactions", "POST /api/locations",
    "POST /api/locations/{id}", "POST /api/locations/{id}/active", "POST /api/promotions",
    "POST /api/promotions/{code}/active", "POST /api/promotions/{code}/edit", "POST /api/receipt-designer/preview",
    "POST /api/receipt-designer/save", "POST /api/registers", "POST /api/registers/{id}",
    "POST /api/registers/{id}/active", "POST /api/settings/menu/rehide", "POST /api/settings/menu/restore",
    "POST /api/tables", "POST /api/tables/{id}", "POST /api/tables/{id}/active", "POST /api/tables/{id}/position",
    "POST /api/tables/{id}/release", "POST /api/translations/clear", "POST /api/translations/set", "POST /api/users",
    "POST /api/users/permissions", "POST /api/users/{id}/active", "POST /api/users/{id}/pin",
    "POST /api/users/{id}/promote-super-admin", "POST /api/users/{id}/role", "/api/settings/theme", "/settings",
    "POST /api/settings/allow-negative-inventory", "POST /api/settings/barcode-symbology",
    "POST /api/settings/basket-panel-width", "POST /api/settings/browsing-mode", "GET /my-display",
    "POST /api/my-display/theme", "POST /api/my-display/browsing-mode",
    "POST /api/settings/catalog-import-barcode-default", "POST /api/settings/catalog-pre-pack-unit-price",
    "POST /api/settings/demo-item/{id}/keep", "POST /api/settings/demo-item/{id}/remove",
    "POST /api/settings/demo-promo/{code}/keep", "POST /api/settings/demo-promo/{code}/remove",
    "POST /api/settings/dismiss-pending-base-plugin", "POST /api/settings/dismiss-tse-provisioning",
    "POST /api/settings/idle-lock", "POST /api/settings/order-no-scheme", "POST /api/settings/order-type-prompt",
    "POST /api/settings/osk", "POST /api/settings/payments-default", "POST /api/settings/payments-fee",
    "POST /api/settings/remove-demo-catalogue", "POST /api/settings/save", "POST /api/settings/staff-languages",
    "POST /api/settings/store-name", "GET /name-shop", "POST /name-shop", "POST /api/settings/till-name",
    "POST /api/settings/till-register", "POST /api/settings/ui-scale", "POST /api/settings/effects-level",
    // About and help
    "GET /about", "GET /about/licences", "/help", "GET /help/img/{locale}/{file}", "GET /help/search",
    "GET /help/{topic}",
};

// Routes that stay closed whatever the allow list says: demoRouteAllowed refuses a pattern found
// here even if it is allowed too. A route on neither list is refused as well, so an entry changes
// the outcome only where the allow list also covers it, for example when a bare path is open there
// for every method and one method is closed here. The test pins the size of both lists and wants
// no entry twice or on both, so a new entry means a new count there.
constexpr std::string_view kDemoDeny[] = {
    // Translate mode and the CSP report sink
    "POST /api/translate-mode", "GET /ui/translate-mode/panel", "POST /api/translate-mode/override",
    "POST /csp-report", "GET /csp-report",
    // Card readers, tap-to-pay and payment attempts
    "POST /pay/tap/check", "GET /ui/pay/tap/resolve", "POST /manager/pay/tap/resolve",
    "GET /api/pay/attempts/attention", "POST /api/pay/attempts/attention/resolve",
    "POST /api/pay/attempts/attention/retry", "GET /payments/attention",
    "GET /ui/pay/tap/remote", "POST /pay/tap/remote/cancel",
    // Online-shop orders and notices
    "GET /channel-orders", "GET /channel-orders/{id}", "POST /channel-orders/{id}/actions",
    "POST /channel-orders/{id}/actions/{action_id}/dismiss", "POST /channel-orders/blocked/dismiss", "GET /notices",
    "GET /notices/bell", "GET /notices/strip", "GET /notices/toast", "GET /notices/{id}/row",
    "POST /notices/{id}/read", "POST /notices/{id}/dismiss", "POST /notices/{id}/ack",
    // Settings routes
    "GET /settings/card-readers", "POST /settings/card-readers", "POST /settings/card-readers/{id}",
    "POST /settings/card-readers/{id}/remove", "POST /api/settings/notices", "POST /api/settings/shop-type",
    "GET /settings/cloud/move/{id}", "POST /api/settings/registration-stop", "POST /api/settings/telemetry",
    "POST /api/settings/cloud-staff-breakdown", "POST /api/settings/display-mode",
    "POST /api/settings/kiosk-idle-reset", "POST /api/settings/kiosk-payment-mode",
    "POST /api/settings/update-schedule", "POST /api/settings/printer", "POST /api/settings/retry-tse-provisioning",
    "POST /api/settings/diagnostics/activate", "POST /api/settings/diagnostics/cancel-stop",
    "POST /api/settings/diagnostics/stop", "GET /ui/settings/window-mode-status", "POST /api/settings/exit-to-os",
    "POST /api/settings/launch-on-startup", "POST /api/settings/window-mode", "POST /api/settings/window-mode/toggle",
    "POST /api/settings/upsert",
    // Plug-ins, marketplace and install bundles
    "/api/plugins/permissions/grant", "/api/plugins/permissions/revoke", "/api/plugins/trust", "/plugin/", "/plugins",
    "/plugins/store", "/v1/install/bundles/export", "/v1/install/bundles/import", "/v1/install/intents",
    "/v1/install/status", "/v1/telemetry/plugins", "GET /api/plugins/check-updates", "GET /api/plugins/{id}/export",
    "GET /api/plugins/{id}/versions", "GET /plugins/{id}/settings", "GET /plugins/{section}/{listing_id}",
    "POST /api/plugins/entries/{plugin}/{key}/action", "POST /api/plugins/import-from-file",
    "POST /api/plugins/install-from-marketplace", "POST /api/plugins/store/delete-download",
    "POST /api/plugins/store/download", "POST /api/plugins/store/install", "POST /api/plugins/{id}/disable",
    "POST /api/plugins/{id}/enable", "POST /api/plugins/{id}/rollback", "POST /api/plugins/{id}/settings",
    "POST /api/plugins/{id}/settings/{key}/options", "POST /api/plugins/{id}/uninstall",
    "POST /api/plugins/{id}/update", "POST /api/plugins/{id}/update/prepare",
    // Imports, exports and data files
    "GET /api/import/photos/failed.csv", "GET /import", "POST /api/catalog/export-save", "POST /api/data/export",
    "POST /api/data/import", "POST /api/import", "POST /api/import/sample-data", "POST /api/import/from-system",
    "POST /api/import/from-file", "POST /api/import/photos", "POST /api/vouchers/import",
    "POST /vouchers/{id}/adjust", "POST /api/catalog/item/image", "POST /api/catalog/variant/image",
    "GET /api/catalog/lookup", "POST /api/catalog/image/cutout", "POST /api/catalog/image/tile",
    "POST /vouchers/{id}/print-slip",
    // Backups and off-site backups
    "GET /api/backup/download/{name}", "POST /api/backup/copied/{name}", "POST /api/backup/delete",
    "POST /api/backup/now", "POST /api/backup/restart-now", "POST /api/backup/restore", "POST /api/backup/retention",
    "POST /api/backup/save-copy/{name}", "POST /api/backup/upload", "POST /api/offsite/now",
    "POST /api/offsite/recover/start", "POST /api/offsite/recover/cancel", "GET /backups/cloud-restore",
    "GET /backups/cloud-key", "POST /api/offsite/link/start", "POST /api/offsite/recover/key",
    "POST /api/offsite/key/choice", "POST /api/offsite/key/new", "POST /api/offsite/key/enter",
    "POST /api/offsite/key/show", "POST /api/offsite/key/print",
    // Sale-screen extras
    "POST /api/receipt-designer/logo", "GET /api/pos/identify/plugin", "GET /api/pos/card-readers",
    "POST /api/pos/identify/plugin", "POST /api/pos/identify/plugin/pick", "GET /api/pos/identify/plugin/thumb",
    "POST /api/pos/no-sale", "POST /api/receipt-designer/test",
    // Cloud enrolment, setup and moves
    "GET /api/enrol/devices", "GET /api/setup/discover-primaries", "GET /api/setup/pair-status",
    "POST /api/enrol/claim-code", "POST /api/enrol/pair", "POST /api/enrol/reconnect", "POST /api/enrol/new-shop",
    "POST /api/cloud/move/{id}", "POST /api/enrol/terms", "POST /api/setup/join", "POST /api/setup/language",
    "POST /api/setup/pair-start", "POST /api/setup/cloud-pair", "POST /api/setup/cloud-unpair",
    "POST /api/setup/pairing-restart", "POST /api/setup/tax-plugin", "POST /api/setup/tax-plugin-skip",
    "POST /api/setup/update-apply", "POST /api/setup/update-check", "GET /setup", "POST /api/auth/setup",
    "POST /api/setup",
    // Till-to-till sync, pairing and the fleet
    "GET /ui/join-sync", "GET /api/sync/admin", "GET /api/sync/assets", "GET /api/sync/assets/categories",
    "GET /api/sync/assets/categories/file", "GET /api/sync/assets/file", "GET /api/sync/discover-primaries",
    "GET /api/sync/held-sales", "GET /api/sync/link", "GET /api/sync/orders", "GET /api/sync/orders/stream",
    "GET /api/sync/pair-requests", "GET /api/pairings/stream", "GET /api/sync/pair-requests/{id}",
    "GET /api/sync/pair-status", "GET /api/sync/ping", "GET /api/sync/plugins", "GET /api/sync/secrets-key",
    "GET /api/sync/snapshot", "GET /api/sync/stock", "GET /api/sync/tables", "GET /api/sync/vouchers/{id}",
    "GET /sync-quarantine", "POST /sync-quarantine/holds/end", "GET /tills", "GET /ui/tills/pending-pairings",
    "GET /ui/tills/reader-requests",
    "GET /ui/tills/readers", "POST /ui/tills/readers/{id}/rename", "POST /ui/tills/readers/{id}/revoke",
    "GET /ui/tills/roster", "POST /api/sync/bearer/rotate", "POST /api/sync/cloud-device", "POST /api/sync/enroll",
    "POST /api/sync/enroll/withdraw", "POST /api/sync/enroll-token", "POST /api/sync/held-sales/claim",
    "POST /api/sync/held-sales/delete", "POST /api/sync/held-sales/upsert", "POST /api/sync/join",
    "POST /api/sync/no-sales", "POST /api/sync/cleared-baskets", "POST /api/sync/orders/{receipt_no}/status",
    "POST /api/sync/pair-request", "POST /api/sync/pair-requests/{id}/approve",
    "POST /api/sync/pair-requests/{id}/deny", "POST /api/sync/pair-start", "POST /api/sync/pairing-restart",
    "POST /api/sync/primary-proof", "POST /api/sync/promote", "POST /api/sync/refunds/hold",
    "POST /api/sync/refunds/release", "POST /api/sync/voids/hold", "POST /api/sync/voids/release",
    "POST /api/sync/sales", "GET /api/sync/sales/origin", "GET /api/sync/sales-mirror",
    "GET /api/sync/sales-mirror/state", "GET /api/sync/sales-mirror/status", "POST /api/sync/sales-mirror/enable",
    "POST /api/sync/sales-mirror/disable", "GET /ui/tills/sales-mirror", "POST /api/sync/closes",
    "POST /api/sync/tables/claim", "POST /api/sync/tables/release", "POST /api/sync/tables/release-all",
    "POST /api/sync/tills/{id}/revoke", "POST /api/sync/till-role", "POST /api/tills/{id}/role",
    "POST /api/tills/{id}/update-now", "POST /api/tills/rotate-tls-key", "POST /api/sync/settings/apply",
    "POST /api/sync/catalog/apply", "POST /api/sync/users/apply", "POST /api/sync/vouchers/{id}/redeem",
    "POST /api/sync/vouchers/{id}/release", "POST /api/sync/vouchers/{id}/adjust", "POST /ui/join-notice/dismiss",
    // Agent proposals
    "POST /ui/agent/proposals/{id}/confirm", "POST /ui/agent/proposals/{id}/cancel",
    // Self-order, table codes and order tracking
    "GET /api/self-order/cart", "GET /api/self-order/checkout", "GET /api/self-order/grid",
    "GET /api/self-order/modifiers", "GET /api/tables/{id}/qr", "GET /o/{token}", "GET /o/{token}/status",
    "GET /self-order", "GET /self-order/language", "GET /self-order/shop", "POST /api/self-order/checkout",
    "POST /api/self-order/line", "POST /api/self-order/order-type", "POST /api/self-order/remove",
    "POST /api/self-order/scan", "POST /api/self-order/scan-with-modifiers", "POST /self-order/start",
    // Software updates
    "GET /api/update/notes", "GET /api/update/status", "POST /api/update/android-install", "POST /api/update/apply",
    "POST /api/update/check",
    // Printing and kitchen stations
    "POST /api/kitchen-stations", "POST /api/kitchen-stations/discover-printers", "POST /api/kitchen-stations/{id}",
    "POST /api/print/kitchen", "POST /api/print/labels", "POST /api/print/receipt/{receiptNo}",
    "POST /api/print/test", "POST /api/reports/eod/print/{period}", "POST /api/shifts/{id}/x-report/print",
    "POST /api/reports/eod/x-report/print", "POST /api/shifts/{id}/close-slip/print",
    // Fiscal devices
    "GET /fiscal-device", "GET /fiscal-register", "POST /api/fiscal-device/confirm", "POST /api/fiscal-device/unpair",
    "POST /api/fiscal-register", "POST /api/fiscal-register/locations/{id}/address",
    "POST /api/fiscal-register/{id}/decommission", "POST /api/fiscal/signing-override",
    // Bluetooth devices
    "GET /api/bluetooth-devices", "GET /bluetooth-devices", "POST /api/bluetooth-devices/forget",
    "POST /api/bluetooth-devices/pair", "POST /api/bluetooth-devices/scan",
    // External pages, issue reports and diagnostics
    "/ext/", "/report-issue", "GET /my-reports", "POST /api/issue-reports", "POST /api/diag/reload-reason",
    // Window control
    "GET /api/window-mode", "POST /api/window/input-heartbeat",
};

// Builds the set on the first call and returns the same one afterwards. C++ runs the
// initialisation of a function-local static once, even when several threads arrive together, so
// callers need no lock. The set holds views of the string literals in kDemoAllow, which live as
// long as the program.
const std::unordered_set<std::string_view>& allowSet() {
  // Allocated and never deleted, so no destructor runs at exit and a request still being served at
  // that moment cannot meet a destroyed set.
  static const auto* s = new std::unordered_set<std::string_view>(std::begin(kDemoAllow), std::end(kDemoAllow));
  return *s;
}
// Built like allowSet, with the same lifetime, from kDemoDeny. The sets are kept apart because
// demoRouteAllowed asks both about one pattern and lets this one win.
const std::unordered_set<std::string_view>& denySet() {
  static const auto* s = new std::unordered_set<std::string_view>(std::begin(kDemoDeny), std::end(kDemoDeny));
  return *s;
}

// Serves a string held in memory as an http::Reader, front to back and once. It has two uses:
// hasMultipartFile feeds the multipart parser from one, and the middleware gives the request a
// fresh one in place of the body it has used up. Each reader keeps its own position, so the search
// for files does not move the one the handler reads.
class bytesReader final : public http::Reader {
 public:
  // The pointer must not be null, because Read dereferences it unchecked. Shared ownership keeps
  // the bytes alive for as long as the reader exists.
  explicit bytesReader(std::shared_ptr<const std::string> b) : b_(std::move(b)) {}
  Result<size_t> Read(std::span<char> buf) override {
    // at_ never exceeds the size of the string, so this unsigned subtraction cannot wrap round.
    // With a body of 10 bytes and a buffer of 4, successive calls return 4, 4, 2 and then 0.
    size_t n = std::min(buf.size(), b_->size() - at_);
    std::copy_n(b_->data() + at_, n, buf.data());
    at_ += n;
    // Zero tells the caller that the bytes are used up; an empty buffer gives zero too. This
    // reader has no failure to report, so the Result holds a count on every path.
    return n;
  }

 private:
  std::shared_ptr<const std::string> b_;
  // Number of bytes already handed out, from 0 up to the size of the string. It only grows, so a
  // second pass over the same bytes needs a second reader.
  size_t at_ = 0;
};

// Compares the two values byte for byte, case included. Two empty values count as equal, as their
// lengths agree and a comparison of no bytes succeeds, so the caller must rule out an empty
// expected token first.
bool tokenMatches(std::string_view expected, std::string_view got) {
  // Constant time over the expected length; another length never matches.
  if (expected.size() != got.size()) return false;
  // CRYPTO_memcmp goes through all the bytes whatever it finds, where a plain == may stop at the
  // first difference and let the response time tell how much of the value was right. It reads the
  // same number of bytes from both sides, so the length check above must come first.
  return CRYPTO_memcmp(expected.data(), got.data(), expected.size()) == 0;
}

}  // namespace

// This span and the one below are views of static arrays: nothing is copied, they stay valid for
// the life of the program, and begin and end taken from two separate calls belong to the same
// array, which the test relies on.
std::span<const std::string_view> demoAllowList() { return kDemoAllow; }
std::span<const std::string_view> demoDenyList() { return kDemoDeny; }

namespace {

// Whether the list names the pattern, or its path without a method: an entry
// without a method stands for its path under every method, also once the
// route is narrowed to the methods it really takes.
bool listed(const std::unordered_set<std::string_view>& list, std::string_view pattern) {
  // The first lookup wants the text exactly as registered, the second drops the method. A pattern
  // "POST /api/pos/scan" is not an entry, but its path "/api/pos/scan" is, so it counts as listed.
  // It does not work the other way round: with "GET /pin" as the entry, a pattern "POST /pin"
  // matches neither text. Names in braces are part of the text too, so renaming a placeholder
  // where a route is registered means renaming it in the list.
  return list.contains(pattern) || list.contains(auth::PatternPath(pattern));
}

}  // namespace

// Asks the router for the route and judges the pattern it reports, so the lists need no path
// matching of their own: a request for /vouchers/7 that the router assigns to "GET /vouchers/{id}"
// is judged by that text. Nothing is dispatched here; the request is only looked at.
bool demoRouteAllowed(const auth::Router& router, const http::Request& r) {
  auto route = router.Lookup(r.method(), r.raw_path());
  // An empty pattern means that the router has no route for this method and path. There is nothing
  // to look up in the lists then, and the request is refused.
  if (route.pattern.empty()) return false;
  // Being on the allow list is required, and the deny list has the last word. "GET /login" is
  // found in the first set and not in the second, so it goes on; "GET /tills" is missing from the
  // first and is refused before the second is asked.
  if (!listed(allowSet(), route.pattern) || listed(denySet(), route.pattern)) return false;
  // The catch-all claims every path nothing else does; only the home page is open.
  if (route.pattern == "/") return r.path() == "/";
  // Reached by every allowed pattern except the bare "/". An entry for a tree, such as "/public/",
  // therefore opens each path the router assigns to it, without a further look at the path.
  return true;
}

// Leans towards true: once the type begins like multipart, whatever cannot be read through to its
// end counts as carrying a file. False therefore means either that the type is not multipart or
// that the parts were all seen and none named a file. The parser works on a copy of the body, so
// the caller can still use its own text afterwards.
bool hasMultipartFile(std::string_view content_type, std::string_view body) {
  std::string_view trimmed = TrimSpace(content_type);
  // Ten characters is the length of "multipart/", so trimming and lowering that much is enough to
  // recognise " Multipart/Form-Data". substr accepts a shorter or empty type, which then fails the
  // prefix test. Because this comes before the parse, a malformed header matters only when it
  // claims to be multipart; for other types the function ends here with false.
  if (!ToLowerASCII(trimmed.substr(0, 10)).starts_with("multipart/")) return false;
  auto mt = http::ParseMediaType(trimmed);
  // The header claimed to be multipart, so one that does not parse, or parses to another type,
  // gives no proof that the body is free of files.
  if (!mt || !mt->type.starts_with("multipart/")) return true;
  auto boundary = mt->params.find("boundary");
  // Without a boundary the body cannot be split into parts, so it is refused unread.
  if (boundary == mt->params.end() || boundary->second.empty()) return true;
  // Declared before parts, and so destroyed after it, because the multipart reader takes this one
  // as its source.
  bytesReader reader(std::make_shared<const std::string>(body));
  http::MultipartReader parts(reader, boundary->second);
  for (;;) {
    auto part = parts.NextPart();
    // A step that fails, for instance because the body breaks off before its closing delimiter,
    // leaves the remainder unknown, so the answer is true even if the parts before it were plain
    // fields.
    if (!part) return true;
    // A null part without an error marks the regular end of the body, and the only way to leave
    // the loop with false.
    if (*part == nullptr) return false;
    // A part is judged by its file name alone, not by its content or its own type:
    // filename="x.csv" settles the matter at once, while a part with just name="note" lets the
    // loop go on.
    if (!(*part)->FileName().empty()) return true;
  }
}

// Takes the status from the caller and picks the format from the request. The middleware passes
// 403 for the token, the route or a file part, 413 for a body over the cap and 400 for other read
// failures. Each branch sets its headers, then the status, then writes the body; that order
// matters, since headers set after the status has gone out do not reach the client.
void writeDemoRefusal(http::ResponseWriter& w, const http::Request& r, int status) {
  std::string message = l10n::T(l10n::RequestLocale(r), "demo.not_available").str();
  // Set ahead of the branches so that all three formats carry it. It tells browsers to keep to the
  // declared Content-Type and not to guess one from the content.
  w.header().Set("X-Content-Type-Options", "nosniff");
  // Asked before the path is looked at, so an htmx request under "/api/" gets markup it can swap
  // into the page and not the JSON envelope.
  if (!r.header().Get("HX-Request").empty()) {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(status);
    // The message is translated text, so it is escaped before it goes into markup. The JSON branch
    // leaves quoting to dump, and plain text needs none.
    w.Write("<p class=\"muted\" role=\"alert\" data-demo-refusal>" + EscapeHTML(message) + "</p>")
        .Ignore("the client hung up; there is no one left to answer");
    return;
  }
  if (r.path().starts_with("/api/")) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    // ordered_json keeps the keys as written here, data before error, and the test compares the
    // body as exact text.
    nlohmann::ordered_json body{{"data", nullptr},
                                {"error", {{"code", "demo_not_available"}, {"message", message}}}};
    w.Write(body.dump() + "\n").Ignore("the client hung up; there is no one left to answer");
    return;
  }
  // The fallback for whatever is neither an htmx request nor under "/api/", ordinary page loads
  // among them.
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(message + "\n").Ignore("the client hung up; there is no one left to answer");
}

// Returns the handler that stands in front of next. The router, the token and next are moved into
// the closure, so they live as long as the handler does. The router must be the one that next
// dispatches through, as in the test, because the verdict is reached before next does its own
// routing; with another router it would be about a different route.
http::Handler newDemoMiddleware(std::shared_ptr<const auth::Router> router, std::string token, http::Handler next) {
  return [router = std::move(router), token = std::move(token), next = std::move(next)](http::ResponseWriter& w,
                                                                                        http::Request& r) {
    // With no token configured the gate is shut for everyone. Without this line tokenMatches would
    // find an empty expected value equal to an empty header value.
    if (token.empty()) return writeDemoRefusal(w, r, 403);
    // The token is checked first, and a mismatch ends the condition, so the route is looked up
    // only for requests that carry the right token. Both failures give the same 403, and the body
    // has not been read at this point.
    if (!tokenMatches(token, r.header().Get("X-CV-Demo-Token")) || !demoRouteAllowed(*router, r)) {
      return writeDemoRefusal(w, r, 403);
    }
    // Only a length of exactly zero skips the body checks. For any other value the body is read
    // under the cap, so the limit applies to the bytes that arrive and not to the length the
    // client declared.
    if (r.content_length() != 0) {
      auto body = http::ReadAll(r.body(), kDemoBodyCap);
      // Only the error for exceeding the cap becomes 413; each other read failure is answered with
      // 400.
      if (!body) return writeDemoRefusal(w, r, Is(body.error(), http::ErrBodyTooLarge) ? 413 : 400);
      // Has to stay ahead of the next statement, which moves the text out of body.
      if (hasMultipartFile(r.header().Get("Content-Type"), *body)) return writeDemoRefusal(w, r, 403);
      // ReadAll has used up the original stream, so without a replacement the handler would find
      // nothing to read. The text is moved, not copied, into a string that the new reader keeps
      // alive, and the request takes ownership of that reader.
      r.SetBody(std::make_unique<bytesReader>(std::make_shared<const std::string>(std::move(*body))));
    }
    // Reached once the token, the route and the body have been accepted. A request of length zero
    // arrives here with its body object untouched.
    next(w, r);
  };
}

}  // namespace cv::pages
