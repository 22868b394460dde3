#include "internal/pages/papers/receipt_print.h"

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/deps.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/print/print_job.h"
#include "internal/print/printer_config.h"
#include "internal/sales/receipt_print_repo.h"
#include "internal/settings/settings_repo.h"
#include "internal/settings/store.h"

namespace cv::pages::papers {

const Error ErrCustomerDocumentsWithheld("customer documents are withheld while the fiscal rules run in shadow mode",
                                         "customer_documents_withheld");

namespace {

constexpr auto kRecordLimit = std::chrono::seconds(5);

ReceiptPrintOutcome printOne(const Context& ctx, const Deps& d, std::string_view receipt_no,
                             std::string_view customer_locale, bool skip_slips, bool open_drawer) {
  if (customerDocumentsWithheld(ctx)) return {0, Fail(ErrCustomerDocumentsWithheld)};
  const print::Config cfg = print::printerConfig(ctx, printerConfigDeps(d));
  if (!cfg.Enabled()) return {0, Fail(Error("no printer configured"))};
  auto doc = customerReceiptDoc(ctx, d, receipt_no, customer_locale);
  if (!doc) return {0, Fail(doc.error())};
  if (!open_drawer) doc->KickDrawer = false;
  std::vector<print::VoucherSlip> slips;
  if (cfg.VoucherSlip && !skip_slips) {
    for (const auto& v : doc->Vouchers) {
      if (!v.Slip || !v.Void.empty()) continue;
      slips.push_back({.StoreName = doc->StoreName,
                       .Header = doc->Header,
                       .Logo = doc->Logo,
                       .Charset = doc->Charset,
                       .Voucher = v,
                       .Date = v.SlipDate,
                       .Text = doc->SlipText});
    }
  }
  return {static_cast<int>(slips.size()), print::PrintDocWithSlips(ctx, cfg, *doc, slips)};
}

// Audit row and stamp of a failed automatic print, under a time of their own:
// the print's may be spent. Their own failures are dropped: there is nobody
// left to tell.
void recordFailure(const Deps& d, std::string_view receipt_no, std::string_view actor_id, std::string_view error) {
  if (!d.Db) return;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kRecordLimit);
  (void)writeAudit(ctx, *d.Db, nullptr, actor_id, "", "sale", receipt_no, "print_failed",
                   nlohmann::json{{"error", error}});
  (void)sales::ReceiptPrintRepo().SetReceiptPrintFailed(ctx, *d.Db, receipt_no, auditTimeNow());
  cancel();
}

void runAutomaticPrint(const Deps& d, const std::string& receipt_no, const std::string& actor_id,
                       const std::string& customer_locale) {
  auto& hooks = receiptPrintTask();
  auto [ctx, cancel] = WithTimeout(Context::Background(), hooks.limit);
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_on_exit{cancel};

  if (customerDocumentsWithheld(ctx)) return;
  const print::ConfigRead read = print::resolvePrinterConfig(ctx, printerConfigDeps(d), true);
  if (read.err) {
    recordFailure(d, receipt_no, actor_id, "printer settings read failed: " + read.err->message());
    return;
  }
  const print::Config& cfg = read.config;
  if (!cfg.Enabled()) return;
  if (!cfg.AutoPrint) {
    // No receipt, but the cashier still has change to give.
    auto doc = buildReceiptDoc(ctx, d, receipt_no);
    if (doc && doc->KickDrawer) {
      print::Config drawer = cfg;
      drawer.DrawerPin = doc->DrawerPin;
      (void)print::OpenDrawer(ctx, drawer);
    }
    return;
  }
  const Status st = hooks.print ? hooks.print(ctx, d, receipt_no, customer_locale)
                                : printReceiptNoSlips(ctx, d, receipt_no, customer_locale);
  if (!st) {
    if (!Is(st.error(), ErrCustomerDocumentsWithheld)) recordFailure(d, receipt_no, actor_id, st.error().message());
    return;
  }
  if (d.Db) (void)sales::ReceiptPrintRepo().SetReceiptPrintFailed(ctx, *d.Db, receipt_no, "");
}

}  // namespace

receiptPrintTaskHooks& receiptPrintTask() {
  static receiptPrintTaskHooks hooks;
  return hooks;
}

ReceiptPrintOutcome printReceiptWith(const Context& ctx, const Deps& d, std::string_view receipt_no,
                                     std::string_view customer_locale, bool skip_slips) {
  return printOne(ctx, d, receipt_no, customer_locale, skip_slips, false);
}

Status printReceiptNoSlips(const Context& ctx, const Deps& d, std::string_view receipt_no,
                           std::string_view customer_locale) {
  return printOne(ctx, d, receipt_no, customer_locale, false, true).status;
}

void printReceiptAsync(const Deps& d, std::string receipt_no, std::string actor_id, std::string customer_locale) {
  // The group catches and logs a fault of the task under its name, and is
  // told the task ended on every way out.
  d.AsyncWork.Go("pages.printReceiptAsync", [&d, receipt_no = std::move(receipt_no), actor_id = std::move(actor_id),
                                             customer_locale = std::move(customer_locale)] {
    runAutomaticPrint(d, receipt_no, actor_id, customer_locale);
  });
}

bool customerDocumentsWithheld(const Context& ctx) {
  const auto& hook = receiptPrintTask().withheld;
  return hook ? hook(ctx) : print::customerDocumentsSuppressed(ctx);
}

print::ConfigRead printerConfigFor(const Context& ctx, const Deps& deps) {
  print::ConfigDeps cd;
  if (deps.Settings) {
    cd.Settings = [store = deps.Settings](const Context& c, std::string_view k) { return store->Get(c, k); };
  } else {
    cd.Settings = [db = deps.Db](const Context& c, std::string_view k) {
      return settings::SettingsRepo(*db).Get(c, *db, k);
    };
  }
  return print::printerConfigChecked(ctx, cd);
}

}  // namespace cv::pages::papers
