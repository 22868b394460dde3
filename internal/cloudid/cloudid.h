#pragma once
// The till's cloud identity as the callers outside enrolment read it: the
// cloud endpoint, the shop's store id, the merchant token and this device's
// id. The enrolment knows it, and lies above this package and above most of
// its readers, so it answers through the interface Source
// (enroll::NewIdentitySource), which the boot installs once; until one is
// installed (or in a test without one) the till reads as not enrolled. Safe
// from any thread.

#include <functional>
#include <memory>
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

// Where the identity comes from; asked afresh on every read, so an
// enrolment or a rotated credential applies at once. Safe from any thread.
class Source {
 public:
  virtual ~Source() = default;
  virtual Identity Current() const = 0;
};

Identity Current();
// Installs the source (null: "not enrolled"); answers the restore function,
// which puts the one before back.
std::function<void()> UseSource(std::shared_ptr<const Source> source);

}  // namespace cv::cloudid
