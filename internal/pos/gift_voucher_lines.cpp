// Lines that sell gift vouchers: one line per voucher, never merged.

#include <unicode/uchar.h>

#include <algorithm>

#include "internal/base/text.h"
#include "internal/pos/gift_voucher_split.h"
#include "internal/pos/line_key.h"
#include "internal/pos/service.h"

namespace cv::pos {

const Error ErrNotGiftVoucherItem("not a gift voucher item");
const Error ErrGiftVoucherTopUpPurpose("a gift voucher top-up is always for any purchase");
const Error ErrGiftVoucherNeedsCodeAndValue("gift voucher needs a number and a value above zero");
const Error ErrGiftVoucherCodeInSale("gift voucher number already in this sale");

namespace {

// Equal under Unicode simple case folding, code point by code point; bytes
// that are not UTF-8 compare as the replacement character.
bool equalFold(std::string_view a, std::string_view b) {
  // Each string has its own index because equal characters can differ in byte length: "k" takes
  // one byte and the Kelvin sign U+212A three, yet they fold alike. Comparing sizes first would
  // therefore be wrong.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t x = DecodeRune(a, i), y = DecodeRune(b, j);
    if (x == static_cast<char32_t>(-1)) x = 0xFFFD;
    if (y == static_cast<char32_t>(-1)) y = 0xFFFD;
    if (x != y && u_foldCase(static_cast<UChar32>(x), U_FOLD_CASE_DEFAULT) !=
                      u_foldCase(static_cast<UChar32>(y), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  // Both strings must be used up, or "GV1" would match "GV12".
  return i == a.size() && j == b.size();
}

// Both callers pass lines_, so they must hold mu_ during the scan.
bool holdsCode(const std::vector<BasketLine>& lines, std::string_view code) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const BasketLine& l) { return l.GiftVoucher && equalFold(l.GiftVoucher->Code, code); });
}

}  // namespace

// Checks and tidies the arguments before taking the lock, then overwrites the line's price,
// quantity, discount and flags, so that what the caller left in them does not reach the basket.
Result<pos::Basket> Service::AddGiftVoucherLine(BasketLine line, Money value, GiftVoucherLine voucher) {
  if (!line.IsGiftVoucherItem()) return Fail(ErrNotGiftVoucherItem);
  // Trimmed before the checks below, so a number of blanks counts as empty and " V1 " collides
  // with "V1".
  voucher.Code = std::string(TrimUnicodeSpace(voucher.Code));
  voucher.HolderLabel = std::string(TrimUnicodeSpace(voucher.HolderLabel));
  // Filled in first, so a top-up that names no purpose passes the next check.
  if (voucher.Purpose.empty()) voucher.Purpose = kMultiPurpose;
  if (voucher.TopUp && voucher.Purpose != kMultiPurpose) return Fail(ErrGiftVoucherTopUpPurpose);
  if (voucher.Code.empty() || !value.IsPositive()) return Fail(ErrGiftVoucherNeedsCodeAndValue);

  // Held from the duplicate check until the line is in, so two requests
  // cannot sell one number twice.
  Lock lk(mu_);
  if (holdsCode(lines_, voucher.Code)) return Fail(ErrGiftVoucherCodeInSale);
  line.PriceCents = value;
  // One piece priced at the voucher's value, so price times quantity in SplitGiftVoucherLines
  // gives that value again.
  line.Qty = 1;
  line.QtyFromCode = false;
  line.NoMerge = true;
  line.LineDiscount = Money();
  line.LineKey = NewLineKey();
  line.AgeRestricted = false;
  line.OrderType = order_type_;
  line.SetModifiers({});
  line.GiftVoucher = std::move(voucher);
  mergeLocked(lk, std::move(line));
  return viewLocked();
}

bool Service::HasGiftVoucherCode(std::string_view code) const {
  // Trimmed as AddGiftVoucherLine trims, so stray blanks do not hide a number already in the
  // basket.
  code = TrimUnicodeSpace(code);
  if (code.empty()) return false;
  std::lock_guard lk(mu_);
  return holdsCode(lines_, code);
}

// Puts each line in exactly one of the three lists, in basket order, and asks the basket for a tax
// rate just for single-purpose vouchers that are not top-ups.
GiftVoucherSplit SplitGiftVoucherLines(const std::vector<BasketLine>& lines, const Service& basket) {
  GiftVoucherSplit out;
  for (const auto& l : lines) {
    if (!l.GiftVoucher) {
      out.Others.push_back(l);
      continue;
    }
    VoucherIssueInput issue;
    issue.Amount = l.PriceCents.MulQty(l.Qty);
    issue.VoucherID = l.GiftVoucher->Code;
    issue.HolderLabel = l.GiftVoucher->HolderLabel;
    issue.TopUp = l.GiftVoucher->TopUp;
    if (l.GiftVoucher->IsSinglePurpose() && !l.GiftVoucher->TopUp) {
      LineTaxRate rate = basket.EffectiveLineTaxRateBP(l);
      // Without a rate the line is held back whole, not issued as if its rate were 0.
      if (rate.Broken) {
        out.Untaxed.push_back(l);
        continue;
      }
      // The tax of a single-purpose voucher is due when it is sold.
      issue.Purpose = std::string(kSinglePurpose);
      issue.VATRateBasisPoints = rate.RateBP;
    }
    out.Issues.push_back(std::move(issue));
  }
  return out;
}

}  // namespace cv::pos
