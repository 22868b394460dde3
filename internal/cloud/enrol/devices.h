#pragma once
// The shop's devices in the cloud: the list the settings page shows, and
// the claim code with which the owner attaches the shop to an account in
// the cloud's web front. Both authenticate with the till's credential.

#include <string>
#include <vector>

#include "internal/cloud/enrol/enrol.h"

namespace cv::enroll {

// "till is not registered with the marketplace yet"
extern const Error ErrNotRegistered;

struct Device {
  std::string DeviceID, Name, Version, FirstSeen, LastSeen;
};

struct ClaimInfo {
  std::string Code, ExpiresAt, ClaimURL;
};

// The same code for the same store for 13 minutes.
Result<ClaimInfo> ClaimCode(const Context& ctx, const config::Config& cfg);
// A claim code was issued: the registration is the owner's now, not automatic.
void MarkOperatorClaimed(const Context& ctx, Settings& settings);
// In the cloud's order.
Result<std::vector<Device>> Fleet(const Context& ctx, const config::Config& cfg);

}  // namespace cv::enroll
