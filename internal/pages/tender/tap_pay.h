#pragma once
// The sale screen's side of a tap-to-pay payment the tender could not
// settle: the tap panel in the basket, the cashier's "check again" and
// "cancel", a manager's resolution with a PIN, and the progress box of a
// collection on a paired phone. A payment the broker says went through can
// only be approved; "not charged" stands only on the broker's word or a
// manager's stated reason, and every manager decision is audited naming
// both people. The routes act on the register basket and find the attempt
// from its locked tender: no page ever carries an attempt key.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pages/checkout/tap_gate.h"
#include "internal/pos/basket.h"
#include "internal/pos/pending_tender.h"
#include "platform/template/value.h"

namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {
struct Deps;
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::tender {


// The reasons a manager may give where one is required.
bool tapResolveReasonAccepted(std::string_view reason);

// True when a user is signed in; else 401 "sign in required".
bool tapSignedIn(http::ResponseWriter& w, http::Request& r);

// The first open tap leg of the register basket's locked tender.
std::optional<pos::UnknownLeg> tapLockedLeg(const Deps& deps);

// At most one check of an attempt every 2 s; a refused check keeps the time
// of the last allowed one.
bool tapCheckAllowed(std::string_view key);

// The basket fragment with panel in place of the basket's own (none keeps
// it), answered with status.
void renderTapBasket(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                     const std::optional<pos::TapPanel>& panel, int status);

// Records an open assessment's reason on the leg and on its attempt.
void tapNote(const Context& ctx, const Deps& deps, const checkout::tapAssessment& a);

// Settles the leg's attempt as not charged, gives captured legs back and
// frees the basket to take payments again. An attempt the full disk keeps
// from being settled stops it first: nothing is given back, the basket
// stays held, and the error says why.
Status tapUnlock(const Context& ctx, const Deps& deps, const SaleServices& sale, std::string_view state,
                 std::string_view reason, const pos::UnknownLeg& leg);

// A manager's approval of the assessed attempt ("approved", reason
// "manager_override"); the store's failure is logged and returned.
Status settleOverrideApproved(const Context& ctx, pos::TapAttempts& attempts, const checkout::tapAssessment& a);

// The host application's own payment bridge, told how a manager resolved a
// tap payment. Its answer reason is "" or "not_foreground" when all is well.
class NativePaymentResolver {
 public:
  virtual ~NativePaymentResolver() = default;
  virtual std::string Resolve(const Context& ctx, std::string_view actor_id, std::string_view provider,
                              std::string_view key, std::string_view resolution) = 0;
};
// Installs the bridge (nullptr: the native resolver of devicepay, which
// answers "not_foreground" while none is registered); returns the previous one.
std::shared_ptr<NativePaymentResolver> SetNativePaymentResolver(std::shared_ptr<NativePaymentResolver> resolver);

// Tells the bridge, within 15 s, that the attempt was resolved as
// resolution ("charged" or "not_charged"); the answer never changes the
// route's.
void tellNativeResolver(const Context& ctx, http::Request& r, std::string_view resolution, const checkout::tapAssessment& a);

// The phone reader's progress as the fragment shows it.
tmpl::Map remoteProgressView(const Deps& deps, const SaleServices& sale);

// The audit details of a manager's resolution.
nlohmann::json tapResolveAuditDetails(std::string_view decision, std::string_view outcome, std::string_view mode,
                                      const checkout::tapAssessment& a, std::string_view manager_id, std::string_view reason,
                                      int64_t amount_minor, std::string_view currency);

void registerTapPay(auth::Router& router, const Deps& deps, const SaleServices& sale);

// Test support: forgets every check time.
void resetTapCheckTimesForTest();

}  // namespace cv::pages::tender
