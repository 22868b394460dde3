/*
 * Builds the HTTP handler of the till by filling one shared set of dependencies, hooking the auth
 * service to the database and settings, and registering the page routes on one mux. The mux is
 * then wrapped from the inside out, so a request meets the recover layer first, then the network
 * guard unless in demo mode, then auth, boosted navigation and finally the routes. The idle-lock
 * setting is read once, while the handler is being built.
 */
#include "internal/app/stand_in_handler.h"

#include <charconv>
#include <memory>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/auth/middleware.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/config/config.h"
#include "internal/config/i18n.h"
#include "internal/db/db.h"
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
#include "platform/http/mux.h"

namespace cv::app {

namespace {

// A new shop locks an idle till after ten minutes.
constexpr int64_t kDefaultIdleLockMinutes = 10;

// "auth.idle_lock_minutes" as whole minutes; the shop default when unset,
// off when unreadable.
int64_t idleLockMinutes(const Context& ctx, const settings::Store& store) {
  auto v = store.Get(ctx, "auth.idle_lock_minutes");
  // The outer check is for a failed read and the inner one for a missing value, so an error gives
  // 0 while an unset key gives 10.
  if (!v) return 0;
  if (!*v) return kDefaultIdleLockMinutes;
  std::string_view text = TrimSpace(**v);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Parsing stops at the first character that is not part of the number, so the end must be
  // checked too: "15" is accepted, but "15m" parses as 15 with "m" left over and gives 0. A blank
  // value fails to parse and also gives 0, not the default.
  if (ec != std::errc() || end != text.data() + text.size()) {
    logging::L().Warnf("auth: idle-lock setting {} is not a whole number of minutes; idle lock off", Quote(**v));
    return 0;
  }
  return n;
}

// Both hooks capture their shared pointer by value, which keeps the database and the store alive
// for as long as the hooks exist.
void installAuthHooks(auth::Service& svc, std::shared_ptr<db::DB> db, std::shared_ptr<settings::Store> store) {
  // The user is recorded as both actor and entity. The result of the insert is dropped, so a
  // failed audit write is not reported from here.
  svc.SetIdleLockAudit([db](const Context& ctx, std::string_view user_id) {
    (void)audit::AuditRepo().InsertAudit(ctx, *db,
                                         {.ActorID = user_id,
                                          .EntityType = "user",
                                          .EntityID = user_id,
                                          .Action = "idle_lock",
                                          .CreatedAt = FormatRFC3339UTC(clock::Now())},
                                         nlohmann::json());
  });
  svc.SetAnonymousRootRedirect([store](const Context& ctx) -> std::string {
    auto mode = store->Get(ctx, "display.mode");
    // A failed read, an unset mode and any mode other than "self_order" all give an empty string.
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

}  // namespace

http::Handler standInHandler(const config::Config& cfg, std::shared_ptr<db::DB> db,
                             std::shared_ptr<settings::Store> settings) {
  auto deps = std::make_shared<pages::Deps>();
  // Only the address is kept, so the caller's config must outlive the returned handler.
  deps->Cfg = &cfg;
  deps->Db = db;
  deps->Settings = settings;
  deps->AuthSvc = auth::NewService(*db);
  installAuthHooks(*deps->AuthSvc, db, settings);
  int64_t idle_minutes = idleLockMinutes(Context{}, *settings);
  // The service and the page layer get the same number, so a change to how it is worked out must
  // reach both.
  deps->AuthSvc->SetIdleLockMinutes(idle_minutes);
  httpx::InitIdleLock(idle_minutes);
  publishCatalogue(cfg);

  auto mux = std::make_shared<http::ServeMux>();
  pages::registerHealth(*mux);
  pages::registerStatic(*mux);
  pages::registerExternalProxy(*mux, *deps);
  pages::registerAuth(*mux, *deps, *deps->AuthSvc);
  pages::registerSetup(*mux, *deps, *deps->AuthSvc);
  pages::registerUsers(*mux, *deps, *deps->AuthSvc);
  pages::registerPermissionSettings(*mux, *deps);

  // The handler owns the router and the dependencies, so both live as long as the server does.
  http::Handler router = [mux, deps](http::ResponseWriter& w, http::Request& r) { mux->ServeHTTP(w, r); };
  http::Handler signed_in = auth::Middleware(deps->AuthSvc, httpx::BoostedNavigation(std::move(router)));
  if (!cfg.Demo) signed_in = languard::New(languard::NetworksFromConfig(cfg.UIAllowCIDRs))(std::move(signed_in));
  return pages::recoverMiddleware(std::move(signed_in));
}

}  // namespace cv::app
