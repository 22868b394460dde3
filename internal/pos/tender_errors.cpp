/*
 * Pairs a readable message with a typed detail for each way a tender can stop, so the log gets the
 * text and callers branch on the detail. CompleteTender's steps use these builders for their
 * refusals, and checkTenderLock compares the signature made here with the one the basket is locked
 * on. The two readers at the end take the raw JSON text of a plug-in's answer and yield nullopt
 * for whatever they cannot accept, so a malformed answer reads the same as an absent field.
 */
#include "internal/pos/tender_errors.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/pos/sales.h"

namespace cv::pos {

Error newPaymentDeclinedError(std::string method) {
  // The message is built before the argument of WithDetail moves the string away: C++17 evaluates
  // the object of a call before its arguments. The one-expression builders below rest on the same
  // order.
  return Error("payment declined: " + method).WithDetail(paymentDeclinedError{std::move(method)});
}
Error newPaymentOutcomeUnknownError(std::string method, std::string plugin_id, std::string not_run_why) {
  std::string text = method.empty() ? "payment outcome unknown: the basket is held on an earlier tender whose outcome "
                                      "is open; only that tender may be paid again"
                                    : "payment outcome unknown: " + method;
  // With "card", "p1" and "stopped" the text ends "unknown: card (its plug-in p1 was not asked
  // again: stopped)".
  if (!not_run_why.empty()) text += fmt::format(" (its plug-in {} was not asked again: {})", plugin_id, not_run_why);
  return Error(std::move(text))
      .WithDetail(paymentOutcomeUnknownError{std::move(method), std::move(plugin_id), std::move(not_run_why)});
}
Error newPaymentPluginStoppedError(std::string method, std::string plugin_id, std::string why) {
  // Any reason but "stopped" reads "not loaded" here; the detail keeps the exact word, so
  // "switched_off" can still be told apart there.
  std::string text = fmt::format("payment refused: the plug-in {} of method {} is {}", plugin_id, method,
                                 why == "stopped" ? "stopped" : "not loaded");
  return Error(std::move(text))
      .WithDetail(paymentPluginStoppedError{std::move(method), std::move(plugin_id), std::move(why)});
}
Error newFiscalDeviceNoReceiptError(std::string method) {
  return Error("fiscal device approved with no receipt evidence: " + method)
      .WithDetail(fiscalDeviceNoReceiptError{std::move(method)});
}
Error newFiscalDeviceRequiredError() {
  return Error("fiscal gate: system-of-record sale declared no fiscal-device payment leg")
      .WithDetail(fiscalDeviceRequiredError{});
}
Error newTenderAbandonedError(abandonedMoney money) {
  return Error("tender abandoned: the basket was cleared, parked or replaced while the payment was in progress")
      .WithDetail(tenderAbandonedError{money});
}
Error newFiscalCannotSignError() {
  return Error("fiscal signing: sale cannot be signed as presented").WithDetail(fiscalCannotSignError{});
}

Error newCardUnconfirmedError(std::string method, int64_t amount) {
  // The amount prints in minor units, as confirmUnansweredCards sums it: 1250, not 12.50.
  return Error(fmt::format("card payment not confirmed: {} {} with no reader or payment plug-in", method, amount))
      .WithDetail(cardUnconfirmedError{std::move(method), amount});
}

std::string tenderSignature(const std::vector<pos::PaymentInput>& legs) {
  std::string out;
  for (const auto& l : legs) {
    // The reader is left out together with its colon, and leg order counts: the same legs swapged
    // give another signature.
    if (l.ReaderRowID.empty()) {
      out += fmt::format("{}:{};", l.MethodID, l.Amount.Minor());
    } else {
      out += fmt::format("{}:{}:{};", l.MethodID, l.Amount.Minor(), l.ReaderRowID);
    }
  }
  return out;
}

TenderRecord recordTender(TenderRecord asked, const std::vector<pos::PaymentInput>& legs) {
  asked.Signature = tenderSignature(legs);
  // Legs that came in with asked are dropped, so the list and the signature describe the same
  // legs.
  asked.Legs.clear();
  for (const auto& l : legs) {
    asked.Legs.push_back({.MethodID = l.MethodID,
                          .Currency = l.Currency,
                          .Amount = l.Amount,
                          .ChangeGiven = l.ChangeGiven,
                          .TipAmount = l.TipAmount,
                          .Reference = l.Reference,
                          .VoucherID = l.VoucherID,
                          .ReaderRowID = l.ReaderRowID});
  }
  return asked;
}

std::optional<int64_t> pluginReportedTipAmount(std::string_view answer) {
  // With exceptions switched off, bad JSON gives a discarded value, which is no object and ends at
  // the next check.
  auto doc = nlohmann::json::parse(answer, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("tip_amount");
  if (it == doc.end()) return std::nullopt;
  // The parser stores non-negative integers as unsigned, so 150 is taken here. The bound comes
  // before the cast because a larger value would turn negative.
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  // -5 is stored as signed and fails the sign test; 1.5 is a float and falls through.
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return it->get<int64_t>();
  return std::nullopt;
}

std::optional<std::string> pluginReportedTransactionRef(std::string_view answer) {
  auto doc = nlohmann::json::parse(answer, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("transaction_ref");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  std::string ref(TrimSpace(it->get<std::string>()));
  // Length is measured after trimming, in bytes.
  if (ref.empty() || ref.size() > 128) return std::nullopt;
  // One bad character refuses the whole reference: "txn 77" is not shortened to "txn". Bytes of
  // non-ASCII UTF-8 lie above 126 and fail too.
  for (unsigned char c : ref) {
    if (c < 33 || c > 126) return std::nullopt;
  }
  return ref;
}

}  // namespace cv::pos
