/*
 * Runs the recovery site from start to end: Serve prepares texts, database and handler, opens the
 * address and lets a second thread serve it. The calling thread then sleeps on Events until a
 * retry, the end of the serving thread or the end of the context. Once the thread runs, each
 * return joins it first, and the read-only database is closed after that.
 */
#include <thread>

#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/config/i18n.h"
#include "internal/db/db.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/translate.h"
#include "internal/languard/languard.h"
#include "internal/logging/logger.h"
#include "internal/recovery/recovery_internal.h"
#include "internal/server/http_server.h"
#include "internal/settings/settings_repo.h"
#include "platform/http/server.h"

namespace cv::recovery {

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(5);

// The shop's own currency for the safe mode's amounts, when it can be read.
void adoptShopCurrency(const Context& ctx, db::DB& db) {
  settings::SettingsRepo repo(db);
  auto code = repo.Get(ctx, db, "store.currency");
  if (!code) {
    logging::L().Infof(
        "recovery mode: could not read the shop's configured currency, safe mode will show amounts in the default "
        "currency: {}",
        code.error());
  } else if (*code && !TrimSpace(**code).empty()) {
    // A missing or blank setting leaves the default currency in place, as a failed read does.
    l10n::InitCurrency(**code);
  }
  if (auto display = repo.Get(ctx, db, "store.currency_display"); display && *display) {
    // A stored mode that is not known falls back to "auto".
    l10n::InitCurrencyDisplay(l10n::IsCurrencyDisplayMode(**display) ? **display : "auto");
  }
}

// Safe mode is offered only after a failed migration, from a database that
// still opens read-only and still answers the journal's query.
std::shared_ptr<db::DB> openSafeMode(const Context& ctx, const config::Config& cfg, const Classification& c,
                                     const SalesJournal& journal) {
  if (c.kind != kMigration) return nullptr;
  auto opened = db::OpenReadOnly(cfg.DBPath);
  if (!opened) {
    logging::L().Infof("recovery mode: safe-mode read-only access unavailable: {}", opened.error());
    return nullptr;
  }
  std::shared_ptr<db::DB> ro(std::move(*opened));
  adoptShopCurrency(ctx, *ro);
  if (!probeSafeMode(ctx, *ro, journal)) {
    logging::L().Infof(
        "recovery mode: database opened read-only but the sales-journal query failed against its current schema — "
        "safe mode not offered");
    ro->Close();
    return nullptr;
  }
  return ro;
}

}  // namespace

Result<bool> Serve(const Context& ctx, const config::Config& cfg, const Classification& c, Options opts) {
  auto catalogue = config::NewI18nFS(*config::EmbeddedFS("locales"), "en");
  if (!catalogue) return Fail(Wrap(catalogue.error(), "recovery mode: load locales"));
  l10n::InitI18n(*catalogue, cfg.Locales.Locale.empty() ? std::string_view("en") : cfg.Locales.Locale);

  std::shared_ptr<db::DB> safe_db = openSafeMode(ctx, cfg, c, opts.journal);
  // Closes the database on each way out, including the early returns for a refused route or a busy
  // address. It refers to safe_db and so must be declared after it.
  struct CloseOnReturn {
    std::shared_ptr<db::DB>& db;
    ~CloseOnReturn() {
      if (db) db->Close();
    }
  } close_safe{safe_db};

  auto events = std::make_shared<Events>();
  auto site = SiteHandler({.c = c,
                           .safe_db = safe_db,
                           .journal = opts.journal,
                           .networks = languard::NetworksFromConfig(cfg.UIAllowCIDRs),
                           .events = events});
  if (!site) return Fail(Wrap(site.error(), "recovery mode"));

  // The address is opened before the thread starts, so a busy one is reported directly by this
  // call.
  auto listener = http::Listener::Listen(cfg.ListenAddr);
  if (!listener) {
    return Fail(Errorw(fmt::format("recovery mode: listen on {}: {}", cfg.ListenAddr, listener.error()),
                       {listener.error()}));
  }

  auto server = std::shared_ptr<http::Server>(server::New(std::move(*site)));
  std::thread serving([server, events, l = std::move(*listener)]() mutable {
    Status st = Ok();
    logging::RecoverAndLog("recovery.serve", [&] { st = server->Serve(std::move(l)); });
    {
      // The result is stored under the mutex the waiter checks with, so the wake-up below cannot
      // slip in between its check and its sleep.
      std::lock_guard lock(events->mu);
      events->served = st;
    }
    events->cv.notify_all();
  });

  logging::L().Warnf("boot failed ({}), serving recovery screen on {} — ref {}: {}", c.kind, cfg.ListenAddr,
                     c.ref_code, c.detail);

  std::unique_lock lock(events->mu);
  WaitUntil(ctx, events->cv, lock, [&] { return events->retry || events->served.has_value(); });
  std::optional<Status> served = events->served;
  // If the server has ended as well, that outcome wins over a waiting retry.
  bool retry = events->retry && !served;
  lock.unlock();

  // The server has already stopped by itself, so there is nothing to shut down. An end without an
  // error counts as no retry.
  if (served) {
    serving.join();
    if (!*served) return Fail(Errorw(fmt::format("recovery mode: serve: {}", served->error()), {served->error()}));
    return false;
  }
  if (retry) logging::L().Infof("recovery mode: retry requested, re-attempting boot");
  // Reached for a retry and for a cancelled context alike. Shutdown must come before the join,
  // since the thread ends only when the server stops serving.
  server->Shutdown(std::chrono::steady_clock::now() + kShutdownGrace)
      .Ignore("the boot is tried again either way; a request still open is cut");
  serving.join();
  return retry;
}

}  // namespace cv::recovery
