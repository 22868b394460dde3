/*
 * Answers two JSON searches of the local network for main tills, and a page notice, with its
 * dismissal, that offers a till already found. Both searches pass a gate and then share discover,
 * which browses while the request waits. The notice starts no search: it asks JoinWatch for its
 * last find and tests the reasons to stay silent. Notice and dismissal meet in the setting
 * "sync.join_banner_dismissed". The handlers keep references to deps and links, so both must
 * outlive the router.
 */
#include "internal/pages/fleet/discovery_routes.h"

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/html_escape.h"
#include "internal/db/db.h"
#include "internal/discovery/scan.h"
#include "internal/fleet/join.h"
#include "internal/fleet/join_watch.h"
#include "internal/fleet/tills_repo.h"
#include "internal/fleet/till_discovery.h"
#include "internal/fleet/verification.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/api_gates.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/fleet_services.h"
#include "internal/pages/errors.h"
#include "internal/pages/page_response.h"
#include "internal/pages/pair_rate_limiter.h"
#include "internal/render/render.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"
#include "platform/template/value.h"

namespace cv::pages::fleet {

namespace {

using namespace std::chrono_literals;

// Handed to Browse as its time limit; the route test expects the same 4 s in the browser's query.
constexpr auto kDiscoverFor = 4s;

void discover(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  const Context& ctx = r.context();
  auto found = cv::fleet::Browse(ctx, kDiscoverFor);
  // Tested before the general failure, which would otherwise turn a denied permission into a plain
  // 500. The caller can tell the cases apart by the code.
  if (!found && Is(found.error(), discovery::ErrLocalNetworkDenied)) {
    return writeJSON(w, 403, {{"data", nullptr},
                              {"error", {{"code", "local_network_denied"}, {"message", "local network access denied"}}}});
  }
  if (!found) {
    logging::L().Errorf("[discovery] LAN scan failed: {}", found.error());
    return http::PlainError(w, "discovery scan failed", 500);
  }
  // A failed lookup does not fail the search; the list may then hold this till itself.
  auto own = cv::fleet::LANTillID(ctx, *deps.Db);
  if (!own) logging::L().Errorf("[discovery] own till id lookup failed, not filtering self from results: {}", own.error());
  // Made as an array from the start, so that no finds are sent as [] and not as null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : *found) {
    if (own && c.TillID == *own) continue;
    list.push_back(c);
  }
  writeJSON(w, 200, {{"data", {{"primaries", list}}}, {"error", nullptr}});
}

// Any enrolled till makes this till a main till with followers; when that
// cannot be told, it is assumed.
bool hasEnrolledTills(const Context& ctx, const Deps& deps) {
  // True keeps the notice away, so a missing database or a failed read leads to no offer.
  if (!deps.Db) return true;
  auto tills = cv::fleet::TillsRepo().ListTills(ctx, *deps.Db);
  if (!tills) {
    logging::L().Errorf("join-notice: list tills: {}", tills.error());
    return true;
  }
  return !tills->empty();
}

void joinNotice(http::ResponseWriter& w, http::Request& r, const Deps& deps, const FleetServices& links) {
  const Context& ctx = r.context();
  // The headers are set before the first check because every return below sends them. Each reason
  // not to offer a till answers 200 with an empty body, not an error.
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  // Settings is dereferenced from the next check on, so its null test has to stand here.
  if (!canPerform(deps, r, "sync_management") || !deps.SyncPrimaryURL(ctx).empty() || !deps.Settings) {
    return w.WriteHeader(200);
  }
  if (cv::fleet::PairedWithCloudShop(ctx, *deps.Settings)) return w.WriteHeader(200);
  auto dismissed = deps.Settings->Get(ctx, "sync.join_banner_dismissed");
  // A failed read hides the notice, and so does any stored value: only its presence counts, not
  // that it is "1".
  if (!dismissed || *dismissed) return w.WriteHeader(200);
  if (!links.JoinWatch) return w.WriteHeader(200);
  auto [candidate, found] = links.JoinWatch->Found();
  if (!found || hasEnrolledTills(ctx, deps)) return w.WriteHeader(200);
  std::string locale = l10n::RequestLocale(r);
  // The sentence escaped as text, the name put in afterwards in its own
  // isolating element, so a name in another script keeps its direction.
  constexpr std::string_view kSlot = "\x01";
  std::string banner = EscapeHTML(l10n::TM(locale, "tills.discovery.ambient.banner", {{"name", std::string(kSlot)}}));
  // A translation that does not use the name has no slot, and its sentence goes out unchanged.
  if (size_t at = banner.find(kSlot); at != std::string::npos) {
    banner.replace(at, kSlot.size(), "<bdi class=\"join-notice-name\">" + EscapeHTML(candidate.Name) + "</bdi>");
  }
  // Banner is passed as ready HTML, which is why its text and the name had to be escaped above.
  render::RenderPartial("ui/partials/join_notice.html",
                        tmpl::Value(tmpl::Map{{"Banner", tmpl::HTML{banner}},
                                              {"Name", candidate.Name},
                                              {"BaseURL", candidate.BaseURL},
                                              {"TillID", candidate.TillID},
                                              {"HasSales", cv::fleet::hasSalesHistory(ctx, deps.Db.get())}}))(w, r);
}

void dismissJoinNotice(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (auto st = deps.Settings->Set(r.context(), "sync.join_banner_dismissed", "1"); !st) {
    return LogAndLocalizedError(w, r, 500, "common.error.server", "join-notice", st.error());
  }
  logging::L().Infof("sync: join-a-main-till notice dismissed on this till");
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
}

}  // namespace

void registerDiscoveryAPI(auth::Router& router, const Deps& deps, std::shared_ptr<pairRateLimiter> setup_limiter) {
  // Made once per registration and shared by all requests to the setup route, so the count carries
  // over from one request to the next.
  if (!setup_limiter) setup_limiter = newPairRateLimiter();
  auto gated = [&deps](apiGate gate) {
    return [gate = std::move(gate), &deps](http::ResponseWriter& w, http::Request& r) {
      // A gate that returns false must have written the answer itself, as nothing is written after
      // it.
      if (gate(w, r)) discover(w, r, deps);
    };
  };
  router.Handle("GET /api/sync/discover-primaries", gated(managerGate(deps)), auth::kSignedInRoute);
  // The limiter stands outside the first-run gate, so requests which that gate refuses use up the
  // allowance too.
  router.Handle("GET /api/setup/discover-primaries", gated(rateLimited(setup_limiter, firstBootGate(deps))),
                auth::kPublicRoute);
}

void registerJoinNoticeUI(auth::Router& router, const Deps& deps, const FleetServices& links) {
  // No manager gate here: joinNotice checks the permission itself, so a cashier gets an empty 200
  // where the dismissal answers 403.
  router.Handle("GET /ui/join-notice",
                [&deps, &links](http::ResponseWriter& w, http::Request& r) { joinNotice(w, r, deps, links); },
                {.background = true});
  router.Handle("POST /ui/join-notice/dismiss",
                [&deps, gate = managerGate(deps)](http::ResponseWriter& w, http::Request& r) {
                  if (gate(w, r)) dismissJoinNotice(w, r, deps);
                },
                auth::kSignedInRoute);
}

}  // namespace cv::pages::fleet
