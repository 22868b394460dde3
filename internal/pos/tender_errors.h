#pragma once
// The kinds of error through which a tender says why it stopped (tested with
// cv::As, never by text), the signature that tells two tenders apart and the
// record of a tender it keys, and the readers of a payment plug-in's answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/pos/pending_tender.h"

namespace cv::pos {

struct PaymentInput;

// The kinds; those with a method carry the leg's payment method id.
struct paymentDeclinedError {
  std::string Method;
};
struct paymentOutcomeUnknownError {
  std::string Method;  // empty when the basket is locked on another tender
  // The tender the basket is held on was pressed again and its leg's
  // plug-in could not be asked (paymentPluginStoppedError's Why): the
  // outcome is as open as before. Both empty when the plug-in was asked.
  std::string PluginID;
  std::string NotRunWhy;
};
// The method's payment plug-in was not run: the till stopped it for running
// too long ("stopped"), it is not loaded ("not_loaded"), switched off
// ("switched_off") or uninstalled ("uninstalled"). Nothing was taken.
struct paymentPluginStoppedError {
  std::string Method;
  std::string PluginID;
  std::string Why;
};
struct fiscalDeviceNoReceiptError {
  std::string Method;
};
struct fiscalDeviceRequiredError {};
// Card legs nothing answers for (unansweredCardLegs), not yet confirmed by
// the cashier: Method is the first one's, Amount what they come to.
struct cardUnconfirmedError {
  std::string Method;
  int64_t Amount = 0;
};
// What became of the card money a tender took when its basket was cleared,
// parked or replaced under it: the tender said so to the screen that paid.
enum class abandonedMoney {
  kNothingTaken,  // no card was charged
  kGivenBack,     // every charge was given back (or handed to the abandon, which gives it back)
  kMayStand,      // a leg of open outcome, or a give-back that did not go through: listed for a manager
};
struct tenderAbandonedError {
  abandonedMoney Money = abandonedMoney::kMayStand;
};
struct fiscalCannotSignError {};

// Each error with its kind attached and its fixed text.
Error newPaymentDeclinedError(std::string method);
// An empty method: the basket is held on an earlier tender whose outcome is
// open. A plug-in id and why: the leg asked again reached nobody.
Error newPaymentOutcomeUnknownError(std::string method, std::string plugin_id = {}, std::string not_run_why = {});
Error newPaymentPluginStoppedError(std::string method, std::string plugin_id, std::string why);
Error newFiscalDeviceNoReceiptError(std::string method);
Error newFiscalDeviceRequiredError();
Error newTenderAbandonedError(abandonedMoney money);
Error newFiscalCannotSignError();
Error newCardUnconfirmedError(std::string method, int64_t amount);

// "method:amount;" per leg, "method:amount:reader;" for a leg bound to a
// reader. Two tenders are the same tender when their signatures are equal.
std::string tenderSignature(const std::vector<pos::PaymentInput>& legs);
// The tender these settled legs make with what asked carried beside them:
// asked with its legs and signature taken from legs.
TenderRecord recordTender(TenderRecord asked, const std::vector<pos::PaymentInput>& legs);

// The tip a plug-in reported: "tip_amount", an integer of at least 0.
std::optional<int64_t> pluginReportedTipAmount(std::string_view answer);
// The provider's reference a plug-in reported: "transaction_ref", trimmed,
// 1 to 128 visible ASCII characters.
std::optional<std::string> pluginReportedTransactionRef(std::string_view answer);

}  // namespace cv::pos
