#pragma once
// The payment functions of module "cv" and the pieces of them the tests
// reach without a guest: the broker request a plug-in may make for the
// payment its call is bound to, and the tap collection.

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pos/tap_collect.h"
#include "internal/pos/tap_confirm.h"

namespace cv::db {
class Querier;
}

namespace cv::wasmrt {

// The attempt belongs to another payment, is invalid or is already approved.
extern const Error ErrTapRefused;

inline constexpr std::chrono::seconds kTapCollectLimit{120};

namespace host {

// What goes to the broker: body, or a refusal ("op_not_allowed",
// "no_dispatch": -2 to the guest), or an error code for the guest's error
// object. b is the call's binding, null when the call is not bound.
struct BrokerRequest {
  std::string body, refusal, error;
};
BrokerRequest PluginBrokerRequest(const pos::BrokerBinding* b, std::string_view provider, std::string_view op,
                                  std::string_view guest_body);

}  // namespace host

// Begins the bound attempt and collects it on the device within 120 s and
// ctx's deadline; the attempt row is left as Begin made it.
Result<pos::TapCollectResult> CollectTap(const Context& ctx, db::Querier& q, const pos::BrokerBinding& b);

}  // namespace cv::wasmrt
