// The directives that act on this till itself: releasing the kiosk, printing
// a report the cloud composed, removing a plug-in, and one chunk of the
// cloud's customer import sealed to the directive key.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "catimport/customerimport/customer_import.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/pages/clouddirectives/handlers.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/hpke/directive_key.h"
#include "internal/cloud/hpke/labels.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/l10n/dateformat.h"
#include "internal/l10n/locale.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/display_mode.h"
#include "internal/pages/papers/eod_paper.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/pages/pluginmgmt/market_install.h"
#include "internal/pages/till_role.h"
#include "internal/pages/window_controller.h"
#include "internal/print/print_job.h"
#include "internal/print/printer_config.h"
#include "internal/print/receipt_doc.h"

namespace cv::clouddirectives {

using cloudsync::Q;
using cloudsync::Text;
using json = nlohmann::json;

namespace {

// ---- the kiosk ------------------------------------------------------------------

Text kioskUnlock(const Context& ctx, const pages::Deps& d, const std::string& directive, const std::string& by) {
  // The outcome is kept in st instead of being returned at once, so a refused release reaches the
  // audit entry below just as a successful one does. An early return in these branches would leave
  // that attempt out of the log.
  Status st = Ok();
  if (!pages::inSelfOrderMode(ctx, d)) {
    st = Fail(Error("not_self_order"));
  } else if (st = d.WindowCtl ? d.WindowCtl->ReleaseKiosk() : Status(Fail(pages::ErrNotSupported)); !st) {
    // Three known errors of the window controller become short codes, which serve both as the
    // audit reason and as the answer to the cloud. Any other error keeps its own message.
    if (Is(st.error(), pages::ErrKioskAppliance)) st = Fail(Error("kiosk_appliance"));
    else if (Is(st.error(), pages::ErrNotSupported)) st = Fail(Error("not_supported"));
    else if (Is(st.error(), pages::ErrNoShell)) st = Fail(Error("no_shell"));
  }
  // The reason key is added only on failure, so an applied release is logged with its status
  // alone.
  json details = {{"directive_id", directive}, {"created_by", by}, {"status", st ? "applied" : "failed"}};
  if (!st) details["reason"] = st.error().message();
  auditCloudDirectiveOnPool(ctx, d, "kiosk", directive.empty() ? "-" : directive, "kiosk_unlock", details);
  if (!st) return Fail(st.error());
  return std::string("kiosk released");
}

// ---- the printed report ---------------------------------------------------------

// The cloud's texts without C0 and C1 controls or DEL: no label can carry a
// printer command.
std::string printable(std::string_view s) {
  // Works on bytes, yet keeps UTF-8 text whole: "é" is C3 A9 and passes unchanged. Tabs and line
  // feeds fall under 0x20 and are dropped too, so a label cannot break its line.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) continue;
    // In UTF-8 the C1 controls are the pairs C2 80 to C2 9F, so both bytes must go; dropping one
    // would leave a broken sequence. C2 A0, the no-break space, lies just past the range and
    // stays. The bound on i keeps a trailing C2 from reading beyond the text.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      ++i;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

// One report kind the till knows: kind is matched against the directive's ReportKind, title heads
// the paper, and heads names the label column followed by the two value columns.
struct section {
  std::string_view kind, title;
  std::string_view heads[3];
};
constexpr section kSections[] = {
    {"overview", "SALES OVERVIEW", {"Hour", "Sales", "Net"}}, {"tills", "SALES BY TILL", {"Till", "Sales", "Net"}},
    {"cashiers", "SALES BY CASHIER", {"Staff", "Sales", "Net"}}, {"items", "SALES BY ITEM", {"Item", "Qty", "Share"}},
    {"payments", "PAYMENTS", {"Method", "Amount", "Tips"}},      {"vat", "VAT", {"Rate", "Net", "VAT"}},
};

// Puts the value columns into one string: each value is padded to 10 and a space separates them,
// so two short values take 21 characters. The heading row goes through here as well, which is what
// lines it up with the figures.
std::string reportCols(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) out += (i ? " " : "") + pages::papers::padStart(values[i], 10);
  return out;
}

// Composes the paper from a cloud report: the title, period and print time go to the header, the
// KPIs to the totals, and the table with its heading to the footer. Each text taken from the
// report passes through printable first, and a new field has to do the same.
print::ReceiptDoc reportDoc(std::string_view shop, std::string_view charset, const cloudsync::PrintReport& r) {
  print::ReceiptDoc doc;
  doc.StoreName = printable(shop);
  doc.Charset = std::string(charset);
  const section* sec = nullptr;
  for (const auto& s : kSections) {
    if (s.kind == r.ReportKind) sec = &s;
  }
  // A kind that is not in the table still prints, under its own cleaned name and without column
  // headings.
  std::string title = sec ? std::string(sec->title) : printable(r.ReportKind);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes above 0x7f would be where char is signed.
  for (char& c : title) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Time now = clock::Now();
  std::string locale = l10n::DefaultLocale().empty() ? "en" : l10n::DefaultLocale();
  auto local = l10n::ZonedTime::Local(now);
  // The zone offset is added to the instant and the sum is then read as if it were UTC, which
  // yields local wall-clock time: 12:00 UTC with an offset of 3600 seconds prints as 13:00. Using
  // localtime_r on this sum would apply an offset twice.
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now + std::chrono::seconds(local.offset_seconds)));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  doc.Header = {title, printable(r.PeriodLabel),
                fmt::format("Cloud report, printed {} {:02}:{:02}", l10n::FormatDateLatin(local, locale), tm.tm_hour,
                            tm.tm_min)};
  for (const auto& k : r.KPIs) doc.Totals.push_back({printable(k.Label), printable(k.Value), false});
  if (!r.Rows.empty()) {
    if (sec) doc.Footer.push_back(pages::papers::footerRow(sec->heads[0], reportCols({std::string(sec->heads[1]),
                                                                                       std::string(sec->heads[2])})));
    for (const auto& row : r.Rows) {
      std::vector<std::string> values;
      for (const auto& v : row.Values) values.push_back(printable(v));
      doc.Footer.push_back(pages::papers::footerRow(printable(row.Label), reportCols(values)));
    }
  }
  // TruncatedCount comes from the cloud and tells of rows that are not in r.Rows, so the reader of
  // the paper knows the table is not complete.
  if (r.TruncatedCount > 0) doc.Footer.push_back(fmt::format("+{} more (see cloud manager)", r.TruncatedCount));
  return doc;
}

// Prints in the caller's thread and answers only when the job has ended or failed. The printer
// mode is checked before the report is composed, so a till without a receipt printer gets a plain
// refusal instead of a print error.
Text printReport(const Context& ctx, const pages::Deps& d, const cloudsync::PrintReport& r) {
  auto cfg = print::resolvePrinterConfig(ctx, pages::papers::printerConfigDeps(d), true);
  if (cfg.err) return Fail(Wrap(*cfg.err, "could not read the printer settings"));
  const std::string& mode = cfg.config.Mode;
  if (mode != "network" && mode != "device" && mode != "system") {
    return Fail(Error("no receipt printer is configured on this till"));
  }
  auto doc = reportDoc(pages::shopNameOrEmpty(ctx, d), cfg.config.Charset, r);
  // The job gets a context of its own, limited to 15 seconds, so a printer that does not answer
  // does not hold up the directive for longer than that context allows. It is cancelled before the
  // result is looked at, which releases it on both outcomes.
  auto [job, cancel] = WithTimeout(ctx, std::chrono::seconds(15));
  auto st = print::PrintDocWithSlips(job, cfg.config, doc, {});
  cancel();
  if (!st) return Fail(Wrap(st.error(), "print failed"));
  return std::string("printed");
}

// ---- plug-ins ---------------------------------------------------------------------

// "install_plugin": the listing installed as the plug-ins page's install
// route does (pluginmgmt::cloudInstallPlugin).
Text installPlugin(const Context& ctx, const pages::Deps* d, const pages::PluginServices* p, const std::string& id) {
  if (!d || !p) return Fail(Error("plugin installs from the cloud are not available on this till yet"));
  return pages::pluginmgmt::cloudInstallPlugin(ctx, *d, *p, id);
}

Text removePlugin(const Context& ctx, const pages::Deps& d, const pages::PluginServices& p, const std::string& id) {
  auto done = pages::pluginmgmt::removeMarketPlugin(ctx, d, p, id);
  if (!done) return Fail(done.error());
  // The audit action is chosen from the opening words of the remover's success text. Rewording
  // that text in removeMarketPlugin would log a switched-off plug-in as removed. A failed removal
  // has already returned and writes no entry here.
  const bool builtin = done->starts_with("switched off");
  auditCloudDirectiveOnPool(ctx, d, "plugin", id, builtin ? "cloud_plugin_switched_off" : "cloud_plugin_removed",
                            json::object());
  return *done;
}

// Adapts the cloud sync interface to the functions above. It borrows the Deps pointer without
// owning it, so the page layer's dependencies must outlive this object.
class deviceDirectives final : public cloudsync::DeviceDirectives {
 public:
  explicit deviceDirectives(const pages::Deps* d) : d_(d) {}
  Text KioskUnlock(const Context& c, const std::string& id, const std::string& by) override {
    return kioskUnlock(c, *d_, id, by);
  }
  Text PrintReport(const Context& c, const cloudsync::PrintReport& r) override { return printReport(c, *d_, r); }

 private:
  const pages::Deps* d_;
};

// The plug-in counterpart of deviceDirectives; both of its pointers are borrowed in the same way.
class pluginDirectives final : public cloudsync::PluginDirectives {
 public:
  pluginDirectives(const pages::Deps* d, const pages::PluginServices* p) : d_(d), p_(p) {}
  Text InstallPlugin(const Context& c, const std::string& id) override { return installPlugin(c, d_, p_, id); }
  Text RemovePlugin(const Context& c, const std::string& id) override { return removePlugin(c, *d_, *p_, id); }

 private:
  const pages::Deps* d_;
  const pages::PluginServices* p_;
};

}  // namespace

// ---- the customer import ----------------------------------------------------------

namespace {
// Limits in bytes: 128 KiB for the sealed text, checked before any decryption, and 64 KiB for the
// rows, checked once they are opened and before they are parsed.
constexpr size_t kMaxSealedChunk = 131072, kMaxOpenedChunk = 65536;
}  // namespace

// Runs on the main till only, and each step guards the next: role, sealed size, key, opening,
// opened size, parsing, then the import. All writes go through the caller's q; nothing is
// committed or rolled back here.
Result<cloudsync::ImportCustomersResult> ImportCustomerChunk(const Context& ctx, const pages::Deps& d, Q q,
                                                             directivekey::Store* key,
                                                             const cloudsync::ImportCustomersDirective& in) {
  if (auto st = pages::requirePrimaryDirective(ctx, d); !st) return Fail(st.error());
  Error too_big("The customer rows are larger than a chunk may be.");
  Error unreadable("The customer rows could not be read.");
  Error stale("These customers were sealed to a till key that no longer exists. Upload the file again.");
  if (in.Sealed.size() > kMaxSealedChunk) return Fail(too_big);
  std::string store_id = d.Cfg ? enroll::Effective(*d.Cfg).Marketplace.StoreID : "";
  // This text is authenticated with the rows, so a chunk opens only under the shop, directive, job
  // and index it was sealed for. Shop "s1", directive "d1", job "j1" and chunk 0 give the lines
  // s1, d1, import_customers, j1 and 0. The sealing side must build the same bytes: a changed
  // order or separator makes every chunk fail to open.
  std::string aad = fmt::format("{}\n{}\nimport_customers\n{}\n{}", store_id, in.DirectiveID, in.JobID, in.ChunkIndex);
  if (!key) return Fail(stale);
  auto opened = key->OpenSealed(in.Sealed, directivekey::kCustomerRowsLabel, aad);
  // Only ErrBadSealed blames the rows. Any other failure to open is answered like a missing key,
  // with the request to upload the file again.
  if (!opened) return Fail(Is(opened.error(), directivekey::ErrBadSealed) ? unreadable : stale);
  std::string rows = std::move(*opened);
  // Clears the decrypted customer rows from memory on every way out from here on, the early
  // returns included. It holds a reference, so rows has to be declared before it and thereby
  // outlive it.
  struct wipe {
    std::string& s;
    ~wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wiped{rows};
  if (rows.size() > kMaxOpenedChunk) return Fail(too_big);
  customerimport::Request req;
  // Both malformed JSON and fields of the wrong type throw, and both end as the same refusal
  // before anything is written.
  try {
    json j = json::parse(rows);
    from_json(j, req);
  } catch (const std::exception&) {
    return Fail(unreadable);
  }
  // Set after parsing, so the directive's job id replaces whatever the rows may have carried.
  req.JobID = in.JobID;
  auto r = customerimport::Apply(ctx, q, "system", req);
  if (!r) return Fail(r.error());
  std::string message;
  for (const auto& [outcome, n] : r->Counts) {  // a std::map: in byte order
    // Outcome names become readable words: counts of 3 for "created" and 1 for "not_changed" would
    // give "3 created, 1 not changed".
    std::string words = outcome;
    std::replace(words.begin(), words.end(), '_', ' ');
    message += (message.empty() ? "" : ", ") + fmt::format("{} {}", n, words);
  }
  if (message.empty()) message = "no customers in this chunk";
  json data;
  to_json(data, *r);
  return cloudsync::ImportCustomersResult{.Message = message, .DataJSON = data.dump()};
}

std::shared_ptr<cloudsync::DeviceDirectives> NewDeviceDirectives(const pages::Deps* d) {
  // Without a database there is no service at all, and the caller has to expect a null pointer. d
  // itself must not be null.
  if (!d->Db) return nullptr;
  return std::make_shared<deviceDirectives>(d);
}

std::shared_ptr<cloudsync::PluginDirectives> NewPluginDirectives(const pages::Deps* d, const pages::PluginServices* p) {
  if (!d->Db) return nullptr;
  return std::make_shared<pluginDirectives>(d, p);
}

}  // namespace cv::clouddirectives
