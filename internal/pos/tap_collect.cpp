/*
 * Routes a tap payment to the installed device, or to devicepay when there is none. The installed
 * pointer is shared by all callers behind one mutex, and the request checks here apply only to the
 * device route.
 */
#include "internal/pos/tap_collect.h"

#include <mutex>

#include "internal/devicepay/devicepay.h"

namespace cv::pos {

namespace {

std::mutex& deviceMu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<DevicePay>& installedDevice() {
  static std::shared_ptr<DevicePay> device;
  return device;
}

TapCollectResult ended(const Context& ctx) {
  bool late = ctx.Deadline() && *ctx.Deadline() <= Context::Clock::now();
  return {.Status = "pending", .Reason = late ? "timeout" : "context_cancelled"};
}

}  // namespace

std::shared_ptr<DevicePay> SetDevicePay(std::shared_ptr<DevicePay> device) {
  std::lock_guard lk(deviceMu());
  // After the swap the parameter holds the previous device, which is what gets returned.
  std::swap(installedDevice(), device);
  return device;
}

TapCollectResult CollectTapPayment(const Context& ctx, const TapCollectRequest& req) {
  std::shared_ptr<DevicePay> device;
  {
    std::lock_guard lk(deviceMu());
    // The copy keeps the device alive if another thread replaces it meanwhile, and lets Collect
    // run without the lock.
    device = installedDevice();
  }
  if (!device) {
    // Held until the block ends, so the chosen reader stays in force during Collect.
    std::shared_ptr<void> reader = req.ReaderRef.empty() ? nullptr : devicepay::WithReader(req.ReaderRef);
    devicepay::Result r =
        devicepay::Collect(ctx, req.Provider, req.AmountMinor, req.Currency, req.IdempotencyKey, req.Description);
    return {r.Status, r.ProviderTxnID, r.ChargeID, r.CardBrand, r.Last4, r.DeclineCode, r.Reason};
  }
  if (req.Provider != "stripe" || req.IdempotencyKey.empty() || req.AmountMinor <= 0) {
    return {.Status = "declined", .Reason = "bad_request"};
  }
  if (ctx.Done()) return ended(ctx);
  TapCollectResult r = device->Collect(ctx, req);
  // A device that gave up with the context answers what became of it.
  if (r.Status.empty() || (ctx.Done() && r.Status == "pending" && r.Reason.empty())) return ended(ctx);
  return r;
}

}  // namespace cv::pos
