/*
 * Builds route guards as closures, one of which wraps another gate behind a limiter. They hold
 * deps by reference and read it on each request, so it must outlive the routes.
 */
#include "internal/pages/api_gates.h"

#include <nlohmann/json.hpp>

#include "internal/auth/service.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/pair_rate_limiter.h"
#include "platform/http/http.h"
#include "platform/http/json.h"

namespace cv::pages {

apiGate managerGate(const Deps& deps) {
  return [&deps](http::ResponseWriter& w, http::Request& r) {
    if (canPerform(deps, r, "sync_management")) return true;
    LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
    return false;
  };
}

apiGate firstBootGate(const Deps& deps) {
  return [&deps](http::ResponseWriter& w, http::Request& r) {
    if (deps.AuthSvc) {
      auto needs = deps.AuthSvc->NeedsFirstBoot(r.context());
      // Without a service, or when the query fails, the gate stays closed and redirects as if the
      // till were set up.
      if (needs && *needs) return true;
    }
    http::Redirect(w, r, "/login", 303);
    return false;
  };
}

apiGate rateLimited(std::shared_ptr<pairRateLimiter> limiter, apiGate inner) {
  return [limiter = std::move(limiter), inner = std::move(inner)](http::ResponseWriter& w, http::Request& r) {
    // The limiter comes first, so attempts the inner gate turns away use up the allowance too.
    if (limiter->allow(sourceOf(r))) return inner(w, r);
    nlohmann::ordered_json body;
    body["data"] = nullptr;
    body["error"] = "too many requests";
    http::WriteJSON(w, 429, body);
    return false;
  };
}

std::shared_ptr<pairRateLimiter> newPairRateLimiter() {
  return std::make_shared<pairRateLimiter>(std::chrono::seconds(60), 5);
}

}  // namespace cv::pages
