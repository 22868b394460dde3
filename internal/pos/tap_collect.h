#pragma once
// Collecting a tap-to-pay card payment on a device: the host application's
// own payment bridge, or a paired phone reader. Both come with their own
// builds; until one is installed the seam answers as a till without either
// does, "declined" with the reason "not_foreground". Safe from any thread.

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/context.h"

namespace cv::pos {

struct TapCollectRequest {
  std::string Provider;
  int64_t AmountMinor = 0;
  std::string Currency;  // lower case
  std::string IdempotencyKey;
  std::string Description;
  std::string ReaderRef;  // the paired reader to collect on, or none
};

// "approved", "declined", "cancelled" or "pending", with what the device
// told; empty texts are left out of the JSON a plug-in gets.
struct TapCollectResult {
  std::string Status;
  std::string ProviderTxnID, ChargeID, CardBrand, Last4, DeclineCode, Reason;
  bool operator==(const TapCollectResult&) const = default;
};

class DevicePay {
 public:
  virtual ~DevicePay() = default;
  // Collects within ctx's deadline and gives back the outcome.
  virtual TapCollectResult Collect(const Context& ctx, const TapCollectRequest& req) = 0;
};

// Installs the device (nullptr: devicepay, the native bridge or the paired
// reader); returns the previous one.
std::shared_ptr<DevicePay> SetDevicePay(std::shared_ptr<DevicePay> device);

// Always a result: "declined"/"bad_request" for a request no device can
// make (a provider other than "stripe", no key, an amount not above 0),
// devicepay's verdict without an installed device, and "pending" with
// "timeout" or "context_cancelled" when ctx ends before the device answers.
TapCollectResult CollectTapPayment(const Context& ctx, const TapCollectRequest& req);

}  // namespace cv::pos
