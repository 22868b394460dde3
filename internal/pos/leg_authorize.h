#pragma once
// The payment loop of a tender: each leg goes, in order, to the plug-in that
// serves its method, under an idempotency key that a retry of the same tender
// repeats, unless the basket gave back what was authorised under it or the
// provider declined it (the key is spent, Service::SpendLegKeys and
// SpendLegKey). A decline gives back what the tender took so far; an outcome
// nobody knows locks the basket on the tender, since the card may have been
// charged, and keeps its key for the retry; cash passes unanswered.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/fiscal/device_evidence.h"
#include "internal/pos/payment_env.h"
#include "internal/pos/pending_tender.h"

namespace cv::pos {

struct PaymentInput;
struct SaleInput;
class Service;

// The idempotency key of leg index: "attempt:index:" and the first 8 bytes of
// the payload's SHA-256 in hexadecimal.
std::string authorizeRequestID(std::string_view attempt_id, size_t index, std::string_view payload_json);

// What every "okc" leg tells the fiscal device of the sale: its currency,
// the total paid (each leg less its change), whether prices include tax, the
// sale discount, the charges and the lines.
nlohmann::json deviceAuthorizePayloadExtras(const std::vector<pos::PaymentInput>& legs, const pos::SaleInput& in);
// Whether the leg is paid through the fiscal device (and so is told the sale).
bool isDeviceLeg(const pos::PaymentInput& leg);

struct legAuthInput {
  std::string SaleCurrency;
  std::string AttemptID;
  TenderRecord Tender;  // the legs' tender (recordTender): what an unknown outcome locks the basket on
  const nlohmann::json* DeviceExtras = nullptr;  // for "okc" legs; may be absent
};

struct legAuthResult {
  std::optional<Error> Err;  // the tender's refusal; nothing when every leg passed
  std::vector<pos::CapturedLeg> Captured;
  std::vector<std::string> RequestIDs;         // every leg's key, in order
  std::vector<std::string> HandledRequestIDs;  // the legs a plug-in took, for the payment events
  std::optional<fiscal::DeviceEvidence> DeviceEvidence;  // the first "okc" leg's receipt
};

// Authorises legs (amended in place: tip, trace id, terminal id) against
// basket. On a refusal the legs taken so far are reversed; on an unknown
// outcome the basket is locked on in.Tender and nothing is reversed.
legAuthResult authorizePaymentLegs(const Context& ctx, const PaymentEnv& env, pos::Service& basket,
                                   std::vector<pos::PaymentInput>& legs, const legAuthInput& in);

}  // namespace cv::pos
