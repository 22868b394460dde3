#include "internal/pages/papers/receipt_print.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/deps.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/pages/signing/fiscal_gate.h"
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

// The outcomes of the automatic prints this process started, for the receipt
// on screen that waits on its own. The newest kKeptOutcomes finished ones are
// kept; a running print is never dropped.
class automaticPrintOutcomes {
 public:
  static constexpr size_t kKeptOutcomes = 64;

  void Start(const std::string& receipt_no) {
    std::lock_guard lock(mu_);
    states_[receipt_no] = automaticPrint::kRunning;
  }

  void End(const std::string& receipt_no, automaticPrint outcome) {
    {
      std::lock_guard lock(mu_);
      states_[receipt_no] = outcome;
      std::erase(finished_, receipt_no);
      finished_.push_back(receipt_no);
      while (finished_.size() > kKeptOutcomes) {
        auto old = states_.find(finished_.front());
        if (old != states_.end() && old->second != automaticPrint::kRunning) states_.erase(old);
        finished_.pop_front();
      }
    }
    ended_.notify_all();
  }

  automaticPrint Await(const Context& ctx, std::string_view receipt_no, std::chrono::nanoseconds limit) {
    const std::string key(receipt_no);
    auto state = [&] {
      auto it = states_.find(key);
      return it == states_.end() ? automaticPrint::kNone : it->second;
    };
    std::unique_lock lock(mu_);
    ended_.wait_until(lock, ctx.Token(), std::chrono::steady_clock::now() + limit,
                      [&] { return state() != automaticPrint::kRunning; });
    return state();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any ended_;
  std::map<std::string, automaticPrint> states_;
  std::deque<std::string> finished_;
};

automaticPrintOutcomes& outcomes() {
  static automaticPrintOutcomes o;
  return o;
}

ReceiptPrintOutcome printOne(const Context& ctx, const Deps& d, std::string_view receipt_no,
                             std::string_view customer_locale, bool skip_slips, bool open_drawer) {
  if (customerDocumentsWithheld(ctx, d)) return {0, Fail(ErrCustomerDocumentsWithheld)};
  const print::Config cfg = print::printerConfig(ctx, printerConfigDeps(d));
  if (!cfg.Enabled()) return {0, Fail(Error("no printer configured")), cfg};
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
  Status st = print::PrintDocWithSlips(ctx, cfg, *doc, slips);
  if (!st) return {static_cast<int>(slips.size()), std::move(st), cfg};
  return {static_cast<int>(slips.size()), Ok()};
}

// Audit row and stamp of a failed automatic print, under a time of their own:
// the print's may be spent. Their own failures are dropped: there is nobody
// left to tell.
void recordFailure(const Deps& d, std::string_view receipt_no, std::string_view actor_id, std::string_view error) {
  if (!d.Db) return;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kRecordLimit);
  if (auto st =
          writeAudit(ctx, *d.Db, actor_id, "", "sale", receipt_no, "print_failed", nlohmann::json{{"error", error}});
      !st)
    logging::L().Warnf("audit print_failed: {}", st.error());
  if (auto st = sales::ReceiptPrintRepo().SetReceiptPrintFailed(ctx, *d.Db, receipt_no, auditTimeNow()); !st)
    logging::L().Warnf("receipt print {}: note the failure: {}", receipt_no, st.error());
  cancel();
}

automaticPrint runAutomaticPrint(const Deps& d, const std::string& receipt_no, const std::string& actor_id,
                                 const std::string& customer_locale) {
  auto& hooks = receiptPrintTask();
  auto [ctx, cancel] = WithTimeout(Context::Background(), hooks.limit);
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_on_exit{cancel};

  if (customerDocumentsWithheld(ctx, d)) return automaticPrint::kNone;
  const print::ConfigRead read = print::resolvePrinterConfig(ctx, printerConfigDeps(d), true);
  if (read.err) {
    recordFailure(d, receipt_no, actor_id, "printer settings read failed: " + read.err->message());
    return automaticPrint::kFailed;
  }
  const print::Config& cfg = read.config;
  if (!cfg.Enabled()) return automaticPrint::kNone;
  if (!cfg.AutoPrint) {
    // No receipt, but the cashier still has change to give.
    auto doc = buildReceiptDoc(ctx, d, receipt_no);
    if (doc && doc->KickDrawer) {
      print::Config drawer = cfg;
      drawer.DrawerPin = doc->DrawerPin;
      if (auto st = print::OpenDrawer(ctx, drawer); !st)
        logging::L().Warnf("receipt print {}: open the drawer: {}", receipt_no, st.error());
    }
    return automaticPrint::kNone;
  }
  const Status st = hooks.print ? hooks.print(ctx, d, receipt_no, customer_locale)
                                : printReceiptNoSlips(ctx, d, receipt_no, customer_locale);
  if (!st) {
    if (Is(st.error(), ErrCustomerDocumentsWithheld)) return automaticPrint::kNone;
    recordFailure(d, receipt_no, actor_id, st.error().message());
    return automaticPrint::kFailed;
  }
  if (d.Db) {
    if (auto st = sales::ReceiptPrintRepo().SetReceiptPrintFailed(ctx, *d.Db, receipt_no, ""); !st)
      logging::L().Warnf("receipt print {}: note the outcome: {}", receipt_no, st.error());
  }
  return automaticPrint::kPrinted;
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
  auto [ctx, cancel] = WithTimeout(Context::Background(), receiptPrintTask().limit);
  const print::ConfigRead read = print::printerConfigChecked(ctx, printerConfigDeps(d));
  cancel();
  printReceiptAsync(d, std::move(receipt_no), std::move(actor_id), std::move(customer_locale), read);
}

void printReceiptAsync(const Deps& d, std::string receipt_no, std::string actor_id, std::string customer_locale,
                       const print::ConfigRead& printer) {
  // A till without a receipt printer prints nothing: that is known from its
  // settings at once, with no task to start (a task's thread, and its reads
  // beside the sale's answer, cost a busy till more than the answer itself).
  // A read that fails leaves it to the task, which records the failure.
  if (!printer.err && !printer.config.Enabled()) return outcomes().End(receipt_no, automaticPrint::kNone);
  // The group catches and logs a fault of the task under its name, and is
  // told the task ended on every way out.
  // Known as running before the sale's answer is written, so the receipt
  // on screen always finds it.
  outcomes().Start(receipt_no);
  d.AsyncWork.Go("pages.printReceiptAsync", [&d, receipt_no = std::move(receipt_no), actor_id = std::move(actor_id),
                                             customer_locale = std::move(customer_locale)] {
    // A fault inside the print leaves no outcome to tell of, but never a
    // print that seems to run for ever.
    struct End {
      const std::string& receipt_no;
      automaticPrint outcome = automaticPrint::kNone;
      ~End() { outcomes().End(receipt_no, outcome); }
    } end{receipt_no};
    end.outcome = runAutomaticPrint(d, receipt_no, actor_id, customer_locale);
  });
}

automaticPrint awaitAutomaticPrint(const Context& ctx, std::string_view receipt_no, std::chrono::nanoseconds limit) {
  return outcomes().Await(ctx, receipt_no, limit);
}

bool customerDocumentsWithheld(const Context& ctx, const Deps& deps) {
  const auto& hook = receiptPrintTask().withheld;
  return hook ? hook(ctx) : signing::customerDocumentsForbidden(ctx, deps);
}

std::string printerFailureText(std::string_view locale, const print::Config& cfg) {
  // An address, a device path or a queue name reads left to right in every
  // language: its dots, colons and slashes have no direction of their own,
  // so within right-to-left text "127.0.0.1:9" would show as "9:127.0.0.1".
  auto ltr = [](std::string_view s) { return "\u2066" + std::string(s) + "\u2069"; };
  if (cfg.Mode == "network" && !cfg.Address.empty()) {
    return l10n::Tf(locale, "receipt.printer.failed_network", ltr(cfg.Address));
  }
  if (cfg.Mode == "device" && !cfg.Device.empty()) {
    return l10n::Tf(locale, "receipt.printer.failed_device", ltr(cfg.Device));
  }
  if (cfg.Mode == "system") {
    if (cfg.Address.empty()) return l10n::T(locale, "receipt.printer.failed_system_default").str();
    return l10n::Tf(locale, "receipt.printer.failed_system", ltr(cfg.Address));
  }
  return l10n::T(locale, "receipt.printer.failed_off").str();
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
