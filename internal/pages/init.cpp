#include "internal/pages/init.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/config/config.h"
#include "internal/config/i18n.h"
#include "internal/data/pos_repo.h"
#include "internal/httpx/boosted.h"
#include "internal/httpx/shell.h"
#include "internal/httpx/translate.h"
#include "internal/languard/languard.h"
#include "internal/logging/logger.h"
#include "internal/pages/auth_pages.h"
#include "internal/pages/deps.h"
#include "internal/pages/ext_proxy.h"
#include "internal/pages/health.h"
#include "internal/pages/permissions.h"
#include "internal/pages/recover.h"
#include "internal/pages/setup.h"
#include "internal/pages/static_files.h"
#include "internal/pages/users.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"

namespace cv::pages {

namespace {

// A new shop locks an idle till after ten minutes.
constexpr int64_t kDefaultIdleLockMinutes = 10;

// "auth.idle_lock_minutes" as whole minutes; the shop default when unset,
// off when unreadable.
int64_t idleLockMinutes(const Context& ctx, const settings::Store& store) {
  auto v = store.Get(ctx, "auth.idle_lock_minutes");
  if (!v) return 0;
  if (!*v) return kDefaultIdleLockMinutes;
  std::string_view text = TrimSpace(**v);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) {
    logging::L().Warnf("auth: idle-lock setting {} is not a whole number of minutes; idle lock off", Quote(**v));
    return 0;
  }
  return n;
}

void installAuthHooks(auth::Service& svc, std::shared_ptr<db::DB> db, std::shared_ptr<settings::Store> store) {
  svc.SetIdleLockAudit([db](const Context& ctx, std::string_view user_id) {
    (void)data::POSRepo(*db).InsertAudit(ctx, nullptr, user_id, "user", user_id, "idle_lock", nlohmann::json(),
                                         FormatRFC3339UTC(clock::Now()));
  });
  svc.SetAnonymousRootRedirect([store](const Context& ctx) -> std::string {
    auto mode = store->Get(ctx, "display.mode");
    return mode && *mode && **mode == "self_order" ? "/self-order" : "";
  });
}

// The program's own message catalogues, in the shop's language by default.
// Without them pages show message keys, so a broken catalogue is logged and
// the till still serves.
void publishCatalogue(const config::Config& cfg) {
  auto catalogue = config::NewI18nFS(*config::EmbeddedFS("locales"), "en");
  if (!catalogue) {
    logging::L().Errorf("i18n: load message catalogues: {}", catalogue.error());
    return;
  }
  httpx::InitI18n(*catalogue, cfg.Locales.Locale.empty() ? std::string_view("en") : cfg.Locales.Locale);
}

// Whatever this till does not serve under the peer API answers another till
// 404, never a sign-in refusal: a till reads a 401 as its bearer refused,
// while a 404 tells it that this till (an older version, say) has no such
// route. The peer routes themselves are more specific and declare their own.
void registerPeerAPIRoot(auth::Router& router) {
  router.Handle("/api/sync/", http::NotFound, auth::kPeerRoute);
}

}  // namespace

void registerRoutes(auth::Router& router, const Deps& deps) {
  auth::Service& svc = *deps.AuthSvc;
  registerStatic(router);
  registerHealth(router);
  registerExternalProxy(router, deps);
  registerAuth(router, deps, svc);
  registerUsers(router, deps, svc);
  registerPermissionSettings(router, deps);
  registerSetup(router, deps, svc);
  registerPeerAPIRoot(router);
}

Result<http::Handler> Init(const config::Config& cfg, std::shared_ptr<db::DB> db,
                           std::shared_ptr<settings::Store> settings) {
  auto deps = std::make_shared<Deps>();
  deps->Cfg = &cfg;
  deps->Db = db;
  deps->Settings = settings;
  deps->AuthSvc = auth::NewService(*db);
  installAuthHooks(*deps->AuthSvc, db, settings);
  int64_t idle_minutes = idleLockMinutes(Context{}, *settings);
  deps->AuthSvc->SetIdleLockMinutes(idle_minutes);
  httpx::InitIdleLock(idle_minutes);
  publishCatalogue(cfg);

  auto router = std::make_shared<auth::Router>();
  registerRoutes(*router, *deps);
  if (auto st = router->Err(); !st) return Fail(Wrap(st.error(), "page layer: register routes"));

  // The handler owns the router and the dependencies, so both live as long as the server does.
  http::Handler routed = [router, deps](http::ResponseWriter& w, http::Request& r) { router->ServeHTTP(w, r); };
  http::Handler signed_in = auth::Middleware(deps->AuthSvc, *router, httpx::BoostedNavigation(std::move(routed)));
  if (!cfg.Demo) signed_in = languard::New(languard::NetworksFromConfig(cfg.UIAllowCIDRs))(std::move(signed_in));
  return recoverMiddleware(std::move(signed_in));
}

}  // namespace cv::pages
