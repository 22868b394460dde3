/*
 * Builds gift voucher slips for the receipt printer and for the browser. A reprint starts in
 * voucherSlipFor, which joins the voucher row with the shop's settings; the printing path sends
 * that slip on, and the browser path copies its texts and formats the money again for the screen.
 * The slips of a finished sale take a separate path that works only from its arguments. Browser
 * slips then go through renderBrowserSlips, which executes a named template of the slip partial.
 */
#include "internal/pages/papers/voucher_slips.h"

#include "internal/base/context.h"
#include "internal/base/text.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/dateformat.h"
#include "internal/render/funcs.h"
#include "internal/l10n/locale.h"
#include "internal/render/render.h"
#include "internal/l10n/translate.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/pages/papers/receipt_print.h"
#include "internal/pages/papers/voucher_slip_text.h"
#include "internal/print/config.h"
#include "internal/print/print_job.h"
#include "internal/print/printer_config.h"
#include "internal/print/voucher_slip.h"

namespace cv::pages::papers {

const Error ErrNoReceiptPrinter("no receipt printer is configured on this till");

namespace {

// Empty text gives no lines at all; the early return keeps that independent of how Split treats an
// empty string. The lines are copies, so they outlive the text they were cut from.
std::vector<std::string> slipTextLines(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (auto piece : Split(text, '\n')) out.emplace_back(piece);
  return out;
}

}  // namespace

print::VoucherSlip voucherSlipFor(const Context& ctx, const Deps& deps, int64_t balance, bool show_balance, Time now,
                                  const syncVoucherRow& v, const print::Config& cfg) {
  const std::string lang = shopLocale();
  const receiptDesign design = receiptDesignFromSettings(ctx, deps);
  // Formatted once from the caller's now, in the local zone, so that the balance label and the
  // reprint note carry the same date.
  const std::string today = l10n::FormatDateLatin(l10n::ZonedTime::Local(now), lang);
  print::VoucherSlip slip;
  slip.Voucher = issuedVoucherBlock(lang, cfg.Charset,
                                    receiptVoucher{v.ID, v.HolderLabel, v.OriginalAmount, v.Status, v.CreatedAt});
  // With 5000 issued, a balance of 1250 gets a row and a balance of 5000 gets none. When
  // show_balance is false the balance is not even compared. browserVoucherSlipFor takes a filled
  // BalanceLabel as the sign that this condition held.
  if (show_balance && balance != v.OriginalAmount) {
    slip.Voucher.BalanceLabel = l10n::Tf(lang, "receipt.vouchers.balance_on_label", today);
    slip.Voucher.BalanceAmount = l10n::FormatMoneyPrint(balance, lang, cfg.Charset);
  }
  // A voucher created outside a sale has no IssuedSaleID and so shows no issue date. The line is
  // also empty when the stored time cannot be read.
  if (!v.IssuedSaleID.empty()) slip.Date = slipDateLineIn(lang, "receipt.vouchers.issued_on", v.CreatedAt);
  slip.Note = l10n::Tf(lang, "receipt.vouchers.reprinted", today);
  slip.StoreName = shopNameOrEmpty(ctx, deps);
  slip.Header = design.Header;
  slip.Logo = receiptLogoRaster(design);
  slip.Charset = cfg.Charset;
  slip.Text = slipTextLines(design.VoucherSlipText);
  return slip;
}

Status printVoucherSlipIn(const Context& ctx, const Deps& deps, int64_t balance, bool show_balance, Time now,
                          const syncVoucherRow& v) {
  // The withheld check comes first, so its error wins even on a till without a printer. Both
  // refusals come before the slip is built, so a refused call neither builds nor sends one.
  if (customerDocumentsWithheld(ctx, deps)) return Fail(ErrCustomerDocumentsWithheld);
  const print::Config cfg = print::printerConfig(ctx, printerConfigDeps(deps));
  if (!cfg.Enabled()) return Fail(ErrNoReceiptPrinter);
  return print::PrintVoucherSlip(ctx, cfg, voucherSlipFor(ctx, deps, balance, show_balance, now, v, cfg));
}

browserVoucherSlip browserVoucherSlipFor(const Context& ctx, const Deps& deps, int64_t balance, bool show_balance,
                                         Time now, const syncVoucherRow& v) {
  // The configuration is needed here only for the builder's character set. Enabled() is not asked,
  // so a till without a receipt printer can still show the slip in the browser.
  const print::Config cfg = print::printerConfig(ctx, printerConfigDeps(deps));
  const print::VoucherSlip slip = voucherSlipFor(ctx, deps, balance, show_balance, now, v, cfg);
  const std::string lang = shopLocale();
  browserVoucherSlip out;
  out.StoreName = slip.StoreName;
  out.Header = slip.Header;
  out.Label = slip.Voucher.Label;
  out.Holder = slip.Voucher.Holder;
  out.Code = slip.Voucher.Code;
  out.Note = slip.Note;
  out.Date = slip.Date;
  out.Text = slip.Text;
  // Taken from the raw amount, because the slip's own money texts were formatted for the printer's
  // character set.
  out.Amount = l10n::FormatMoneyDisplay(v.OriginalAmount, lang);
  // Follows the builder's decision instead of repeating its condition, so paper and browser agree
  // on when a balance appears. The result reads like "Balance on 02/05/2026 £12.50".
  if (!slip.Voucher.BalanceLabel.empty()) {
    out.Balance = slip.Voucher.BalanceLabel + " " + l10n::FormatMoneyDisplay(balance, lang);
  }
  return out;
}

// Unlike a reprint, these slips use the locale the caller passes and read no settings. Header and
// text arrive already split into lines and are copied into each slip.
std::vector<browserVoucherSlip> receiptBrowserSlips(std::string_view locale, std::string_view shop_name,
                                                    const std::vector<std::string>& header,
                                                    const std::vector<std::string>& text,
                                                    const std::vector<receiptVoucherIssue>& issues) {
  std::vector<browserVoucherSlip> out;
  out.reserve(issues.size());
  for (const auto& issue : issues) {
    browserVoucherSlip s;
    s.StoreName = std::string(shop_name);
    s.Header = header;
    s.Text = text;
    s.Code = issue.Code;
    const std::string amount = l10n::FormatMoneyDisplay(issue.Amount, locale);
    // A top-up of 1000 with a new balance of 3000 shows "+£10.00" and "New balance £30.00".
    // HasBalance separates an unknown balance from one that is really zero; an unknown one leaves
    // the line empty.
    if (issue.TopUp) {
      s.Label = l10n::T(locale, "receipt.vouchers.top_up").str();
      s.Amount = "+" + amount;
      s.Date = slipDateLineIn(locale, "receipt.vouchers.topped_up_on", issue.At);
      if (issue.HasBalance) {
        s.Balance = l10n::Tf(locale, "receipt.vouchers.new_balance", l10n::FormatMoneyDisplay(issue.Balance, locale));
      }
    } else {
      s.Label = l10n::T(locale, "catalog.item_type.gift_voucher").str();
      s.Amount = amount;
      s.Date = slipDateLineIn(locale, "receipt.vouchers.issued_on", issue.At);
    }
    // Without a holder the field stays empty, so no "for" text appears with nobody named.
    if (!issue.Holder.empty()) s.Holder = l10n::Tf(locale, "basket.gift_voucher.for", issue.Holder);
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::string> renderBrowserSlips(std::string_view name, std::string_view locale, const tmpl::Value& data) {
  // Static, so the one-element span below points at a string that lives as long as the program.
  static const std::string kFile = "ui/partials/voucher_slip_paper.html";
  auto set = render::ClonedTemplate("pages.voucherSlipPaper", "voucher_slip_paper.html", render::FuncsFor(locale),
                                   std::span<const std::string>(&kFile, 1));
  // A set that cannot be prepared fails here; a template name the set does not have fails in the
  // execution below.
  if (!set) return Fail(set.error());
  return set->ExecuteToString(name, data);
}

}  // namespace cv::pages::papers
