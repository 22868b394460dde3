#pragma once
// The till's cloud identity as the callers outside enrolment read it: the
// cloud endpoint, the shop's store id, the merchant token and this device's
// id. The boot installs the enrolment as its source; until a source is
// installed (or in a test without one) the till reads as not enrolled. Safe
// from any thread.

#include <functional>
#include <string>

namespace cv::cloudid {

struct Identity {
  std::string EndpointURL;
  std::string StoreID;
  std::string MerchantToken;
  std::string DeviceID;
  // A till that joined a main till and waits for its own credential.
  bool AwaitingCredential = false;
  // Enrolled only with all three of endpoint, store id and token.
  bool Enrolled() const { return !EndpointURL.empty() && !StoreID.empty() && !MerchantToken.empty(); }
};

Identity Current();
// Replaces the source; an empty function restores "not enrolled".
void SetSource(std::function<Identity()> source);

}  // namespace cv::cloudid
