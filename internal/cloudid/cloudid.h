#pragma once
// The till's cloud identity as the callers outside enrolment read it: the
// cloud endpoint, the shop's store id, the merchant token and this device's
// id. Enrolment is not part of this build, so the till reads as not enrolled
// until a source is installed (enrolment, or a test's fake cloud). Safe from
// any thread.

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
