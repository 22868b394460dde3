/*
 * Builds a cloudid::Source that keeps the start configuration and, on each Current call, overlays
 * it through Effective and adds whether a redeem is still pending from CurrentStatus.
 */
#include "internal/cloud/enrol/identity_source.h"

#include "internal/cloud/enrol/enrol.h"

namespace cv::enroll {

namespace {

class identitySource final : public cloudid::Source {
 public:
  explicit identitySource(config::Config cfg) : cfg_(std::move(cfg)) {}
  cloudid::Identity Current() const override {
    config::Config eff = Effective(cfg_);
    EnrolmentStatus st = CurrentStatus();
    return cloudid::Identity{.EndpointURL = eff.Marketplace.EndpointURL,
                             .StoreID = eff.Marketplace.StoreID,
                             .MerchantToken = eff.Marketplace.MerchantToken,
                             .DeviceID = eff.Marketplace.DeviceID,
                             .AwaitingCredential = st.RedeemPending};
  }

 private:
  // Never written after construction, so Current can read it from several threads without a lock.
  const config::Config cfg_;
};

}  // namespace

std::shared_ptr<const cloudid::Source> NewIdentitySource(config::Config cfg) {
  return std::make_shared<identitySource>(std::move(cfg));
}

}  // namespace cv::enroll
