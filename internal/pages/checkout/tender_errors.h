#pragma once
// What a tender's or a refund's failure shows: the message key of any error
// (the kinds are the sale engine's, pos/tender_errors.h), and the truth test
// of form flags.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/pos/tender_errors.h"

namespace cv::pages::checkout {

// The sale engine's tender errors (pos/tender_errors.h) as the screens name them.
using pos::cardUnconfirmedError;
using pos::fiscalCannotSignError;
using pos::fiscalDeviceNoReceiptError;
using pos::fiscalDeviceRequiredError;
using pos::newCardUnconfirmedError;
using pos::newFiscalCannotSignError;
using pos::newFiscalDeviceNoReceiptError;
using pos::newFiscalDeviceRequiredError;
using pos::newPaymentDeclinedError;
using pos::newPaymentOutcomeUnknownError;
using pos::newTenderAbandonedError;
using pos::paymentDeclinedError;
using pos::paymentOutcomeUnknownError;
using pos::paymentPluginStoppedError;
using pos::pluginReportedTipAmount;
using pos::pluginReportedTransactionRef;
using pos::tenderAbandonedError;
using pos::tenderSignature;

// The message key a tender or refund failure shows; always one.
std::string classifyTenderError(const Error& err);

// A tender failure as a caller that reads codes hears of it: the message key
// of classifyTenderError, a status (400 for what the caller asked, 409 for
// what stands against it, 507 when the disk is full, 500 otherwise) and a code.
struct tenderFailureClass {
  std::string Key;
  int Status = 500;
  std::string Code;
  bool operator==(const tenderFailureClass&) const = default;
};
tenderFailureClass classifyTenderFailure(const Error& err);

// "1", "on", "yes" and "true", blanks around and letter case aside.
bool formFlagTruthy(std::string_view text);

}  // namespace cv::pages::checkout
