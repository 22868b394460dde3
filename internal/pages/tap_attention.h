#pragma once
// Tap-to-pay payments that need a manager: a tap payment whose outcome was
// never settled may have charged the customer, so no new tap payment with
// that provider starts until a manager has looked at it. The open legs of the
// register basket's own locked tender do not count: that tender is still
// being retried.

#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::pos {
struct PaymentInput;
class Service;
}  // namespace cv::pos

namespace cv::pages {

struct Deps;

// The request ids of the open legs of the basket's locked tender; none
// while the basket holds no lock.
std::set<std::string> liveLockedKeys(const pos::Service& basket);

// Refuses the tender when a tap leg's provider has an attempt needing
// attention that is not one of the basket's live keys (tapStartFailedError
// with NeedsAttention), or when a leg's method cannot be looked up
// (paymentDeclinedError). Other legs pass untouched.
Status tapAttentionGate(const Context& ctx, const Deps& deps, const pos::Service& basket,
                        const std::vector<pos::PaymentInput>& legs);

}  // namespace cv::pages
