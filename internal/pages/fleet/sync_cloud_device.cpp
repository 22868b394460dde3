#include "internal/pages/fleet/sync_cloud_device.h"

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/enrol/relayed_values.h"
#include "internal/cloud/enrol/replica.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/json_text.h"
#include "internal/pages/page_response.h"
#include "internal/pages/pair_rate_limiter.h"
#include "internal/pages/sync_auth.h"
#include "internal/pages/till_role.h"
#include "platform/http/http.h"

namespace cv::pages::fleet {

namespace {

using nlohmann::json;

constexpr int64_t kCloudDeviceBodyCap = 4096;

void refuse(http::ResponseWriter& w, int status, std::string_view code) {
  writeJSON(w, status, json{{"data", nullptr}, {"error", code}});
}

}  // namespace

void registerSyncCloudDevice(auth::Router& router, const Deps& deps, std::shared_ptr<pairRateLimiter> limiter) {
  if (!limiter) limiter = std::make_shared<pairRateLimiter>(std::chrono::seconds(600), 10);
  const Deps* d = &deps;
  router.Handle(
      "POST /api/sync/cloud-device",
      [d, limiter](http::ResponseWriter& w, http::Request& r) {
        const Context& ctx = r.context();
        syncAuth who = syncTill(w, r, TillsRepo(), *d->Db);
        if (!who.ok()) return refuseSync(w, who);
        if (!limiter->allow(who.till.ID)) return refuse(w, 429, "too_many_requests");
        if (!ownTillRole(ctx, *d).empty()) return refuse(w, 409, "not_main_till");
        auto body = http::ReadAll(r.body(), kCloudDeviceBodyCap);
        json in = body ? json::parse(*body, nullptr, false) : json();
        if (!in.is_object() || !d->Cfg) return refuse(w, 400, "invalid_request");
        enroll::DBSettings settings(*d->Db);
        auto vouch = enroll::VouchForReplica(ctx, *d->Cfg, &settings, who.till.ID, jsonText(in, "device_id"),
                                             who.till.Name, jsonText(in, "version"));
        if (!vouch) {
          const Error& e = vouch.error();
          if (Is(e, enroll::ErrInvalidReplicaDevice)) return refuse(w, 400, "invalid_device");
          if (Is(e, enroll::ErrRegistrationStopped)) return refuse(w, 409, "registration_stopped");
          if (Is(e, enroll::ErrMainTillNotRegistered)) return refuse(w, 409, "main_till_not_registered");
          logging::L().Warnf("cloud device registration for replica till {}: {}", who.till.ID, e);
          if (enroll::IsServiceRefused(e)) return refuse(w, 403, "service_unavailable");
          return refuse(w, 502, "cloud_unavailable");
        }
        json v = {{"store_id", vouch->StoreID}, {"device_id", vouch->DeviceID}};
        if (auto cached = enroll::ReadCached(ctx, settings)) {
          v["entitlement"] = {{"last_confirmed_at", cached->LastConfirmedAt}};
          if (cached->Claimed) v["entitlement"]["claimed"] = *cached->Claimed;
        }
        if (!vouch->RedeemCode.empty()) v["redeem_code"] = vouch->RedeemCode;
        w.header().Set("Cache-Control", "no-store");
        writeJSON(w, 200, json{{"data", v}, {"error", nullptr}});
      },
      auth::RoutePolicy{.access = auth::Access::kPeer, .body_cap = kCloudDeviceBodyCap});
}

}  // namespace cv::pages::fleet
