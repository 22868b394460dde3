#pragma once
// The cloud credential of an additional till. It registers no shop of its
// own: its main till registers the additional till's device under the shop
// and vouches for it with a one-time redeem code, which the additional till
// redeems at the cloud for a credential of its own device. This header holds
// the main till's half (VouchForReplica, behind "POST /api/sync/cloud-device")
// and the vouch both sides read.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/enrol/relayed_values.h"

namespace cv::enroll {

extern const Error ErrMainTillNotRegistered;  // "enrol: main till is not registered with the cloud"
extern const Error ErrInvalidReplicaDevice;   // "enrol: invalid replica device request"
extern const Error ErrRegistrationStopped;    // "enrolment: registration stopped for this shop"
extern const Error ErrNoCloudDeviceEndpoint;  // "enrol: main till has no cloud-device endpoint"
extern const Error ErrNotPairedReplica;       // "not a paired replica"
extern const Error ErrRedeemRejected;         // "redeem answer rejected", wrapped with the reason

struct Vouch {
  std::string StoreID, DeviceID;
  std::optional<Cached> Entitlement;
  std::string RedeemCode;  // empty when none
};

// 1 to 128 of [A-Za-z0-9_-]: the only redeem codes relayed or redeemed.
bool ValidRedeemCode(std::string_view code);

// The main till registers the additional till's device (its till id, the
// device id it asks for, its name and version) and answers the vouch
// without relayed values. settings may be absent.
Result<Vouch> VouchForReplica(const Context& ctx, const config::Config& cfg, Settings* settings,
                              std::string_view till_id, std::string_view device_id, std::string_view name,
                              std::string_view version);

// Where an additional till asks for its vouch (its main till by default).
class VouchSource {
 public:
  virtual ~VouchSource() = default;
  virtual Result<Vouch> RequestVouch(const Context& ctx, std::string_view device_id, std::string_view version) = 0;
};
using VouchSourceFactory = std::function<std::unique_ptr<VouchSource>(Settings&)>;
void setVouchSourceForTest(VouchSourceFactory f);  // empty: the main till

}  // namespace cv::enroll
