#include "internal/pages/checkout/tender_errors.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/db/storage_error.h"
#include "internal/pages/voucher_lookup.h"
#include "internal/pos/sales.h"
#include "internal/pos/voucher_ledger.h"
#include "internal/vouchers/voucher_repo.h"

namespace cv::pages::checkout {

Error newPaymentDeclinedError(std::string method) {
  return Error("payment declined: " + method).WithDetail(paymentDeclinedError{std::move(method)});
}
Error newPaymentOutcomeUnknownError(std::string method) {
  return Error("payment outcome unknown: " + method).WithDetail(paymentOutcomeUnknownError{std::move(method)});
}
Error newFiscalDeviceNoReceiptError(std::string method) {
  return Error("fiscal device approved with no receipt evidence: " + method)
      .WithDetail(fiscalDeviceNoReceiptError{std::move(method)});
}
Error newFiscalDeviceRequiredError() {
  return Error("fiscal gate: system-of-record sale declared no fiscal-device payment leg")
      .WithDetail(fiscalDeviceRequiredError{});
}
Error newTenderAbandonedError() {
  return Error("tender abandoned: the basket was cleared, parked or replaced while the payment was in progress")
      .WithDetail(tenderAbandonedError{});
}
Error newFiscalCannotSignError() {
  return Error("fiscal signing: sale cannot be signed as presented").WithDetail(fiscalCannotSignError{});
}

Error newCardUnconfirmedError(std::string method, int64_t amount) {
  return Error(fmt::format("card payment not confirmed: {} {} with no reader or payment plug-in", method, amount))
      .WithDetail(cardUnconfirmedError{std::move(method), amount});
}

std::string classifyTenderError(const Error& err) { return classifyTenderFailure(err).Key; }

tenderFailureClass classifyTenderFailure(const Error& err) {
  if (As<tenderAbandonedError>(err)) return {"pos.toast.tender_abandoned_check_provider", 409, "tender_abandoned"};
  const std::string& text = err.message();
  if (text.find("insufficient stock") != std::string::npos) return {"pos.toast.insufficient_stock", 409, "insufficient_stock"};
  if (text.find("do not cover total") != std::string::npos) {
    return {"pos.toast.payment_insufficient", 400, "payment_insufficient"};
  }
  // A top-up refusal also carries its cause; the refusal decides the toast.
  if (Is(err, vouchers::ErrVoucherTopUpRefused) || Is(err, vouchers::ErrVoucherTopUpInvalid)) {
    return {"pos.toast.voucher_top_up_failed", 409, "voucher_top_up_failed"};
  }
  if (Is(err, ErrVoucherUnconfirmed)) return {"pos.toast.voucher_unconfirmed", 503, "voucher_unconfirmed"};
  if (Is(err, vouchers::ErrVoucherInsufficientBalance)) return {"pos.toast.voucher_insufficient", 409, "voucher_insufficient"};
  if (Is(err, vouchers::ErrVoucherNotFound) || Is(err, vouchers::ErrVoucherNotActive)) {
    return {"pos.toast.voucher_invalid", 400, "voucher_invalid"};
  }
  if (Is(err, vouchers::ErrVoucherNotMultiPurpose)) {
    return {"pos.toast.voucher_single_purpose_tender", 400, "voucher_single_purpose"};
  }
  if (Is(err, pos::ErrVoucherRedemptionExceedsDue)) return {"pos.toast.voucher_overtender", 400, "voucher_overtender"};
  if (Is(err, vouchers::ErrVoucherIDExists)) return {"pos.toast.voucher_code_exists", 409, "voucher_code_exists"};
  if (Is(err, pos::ErrDuplicateVoucherPayment) || Is(err, vouchers::ErrVoucherRedemptionRecorded) ||
      Is(err, vouchers::ErrVoucherRedemptionAmountMismatch)) {
    return {"pos.toast.voucher_invalid", 400, "voucher_invalid"};
  }
  if (db::IsNoSpace(err)) return {"pos.toast.tender_failed", 507, "storage_full"};
  return {"pos.toast.tender_failed", 500, "tender_failed"};
}

std::string tenderSignature(const std::vector<pos::PaymentInput>& legs) {
  std::string out;
  for (const auto& l : legs) {
    if (l.ReaderRowID.empty()) {
      out += fmt::format("{}:{};", l.MethodID, l.Amount.Minor());
    } else {
      out += fmt::format("{}:{}:{};", l.MethodID, l.Amount.Minor(), l.ReaderRowID);
    }
  }
  return out;
}

std::optional<int64_t> pluginReportedTipAmount(std::string_view answer) {
  auto doc = nlohmann::json::parse(answer, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("tip_amount");
  if (it == doc.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return it->get<int64_t>();
  return std::nullopt;
}

std::optional<std::string> pluginReportedTransactionRef(std::string_view answer) {
  auto doc = nlohmann::json::parse(answer, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("transaction_ref");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  std::string ref(TrimSpace(it->get<std::string>()));
  if (ref.empty() || ref.size() > 128) return std::nullopt;
  for (unsigned char c : ref) {
    if (c < 33 || c > 126) return std::nullopt;
  }
  return ref;
}

bool formFlagTruthy(std::string_view text) {
  std::string v = ToLowerASCII(TrimSpace(text));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

}  // namespace cv::pages::checkout
