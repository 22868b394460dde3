#include "internal/server/server.h"

#include <optional>

#include "internal/catalog/code_index.h"
#include "internal/config/config.h"
#include "internal/lantls/cert.h"
#include "internal/lantls/sniff_listener.h"
#include "internal/logging/logger.h"
#include "internal/offsite/service.h"
#include "internal/paths/paths.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/server/browser.h"
#include "internal/server/http_server.h"
#include "internal/server/listen.h"
#include "internal/server/plugin_jobs.h"
#include "internal/server/related_items_task.h"
#include "internal/issuereport/bundle.h"
#include "internal/server/upkeep.h"
#include "internal/tasks/group.h"
#include "internal/wasmrt/egress.h"
#include "platform/http/server.h"

namespace cv::server {

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(5);

// What the server accepts from: the plain listener, or the one that tells TLS
// from plain HTTP per connection.
struct Front {
  std::optional<http::Listener> plain;
  std::shared_ptr<lantls::SniffListener> sniff;
};

Front withLANTLS(http::Listener l, const std::string& tls_dir, bool demo) {
  if (demo) {
    // Set for the life of the process: what was served before is not put back.
    (void)lantls::SetServing(nullptr);
    return {.plain = std::move(l)};
  }
  auto cert = lantls::LoadOrCreate(tls_dir);
  if (!cert) {
    // Set for the life of the process: what was served before is not put back.
    (void)lantls::SetServing(nullptr);
    logging::Printf("[LAN TLS] serving plain HTTP only: {}", cert.error());
    return {.plain = std::move(l)};
  }
  logging::Printf("[LAN TLS] serving TLS on the same port");
  // Set for the life of the process: what was served before is not put back.
  (void)lantls::SetServing(*cert);
  return {.sniff = lantls::Listen(std::move(l), **cert)};
}

Status serveSniffed(http::Server& server, lantls::SniffListener& l) {
  // The listener's thread hands each new connection to the server itself.
  const std::function<void(std::unique_ptr<http::Transport>)> take = [&](std::unique_ptr<http::Transport> t) {
    server.ServeConn(std::move(t));
  };
  for (;;) {
    auto st = l.Serve(take);
    if (st) return Ok();
    // Closed by the shutdown task: serving ended in order.
    if (Is(st.error(), lantls::ErrListenerClosed)) return Ok();
    // The listener backs off by itself and goes on accepting.
    if (lantls::IsTemporary(st.error())) {
      logging::Printf("http: Accept error: {}; retrying", st.error());
      continue;
    }
    return Fail(st.error());
  }
}

// Unsent issue reports older than the sweep's age limit.
housekeeping::Pruned pruneIssueReports(Time cutoff) {
  auto pruned = issuereport::PruneOlderThan(cutoff);
  if (!pruned) return {.Err = pruned.error()};
  return {.Removed = static_cast<int>(pruned->removed), .Freed = pruned->bytes};
}

// Installer attempt folders the Windows road left, older than the sweep's age limit.
housekeeping::Pruned pruneUpdateDownloads(Time cutoff) {
  auto pruned = selfupdate::PruneStaleAttempts(cutoff);
  if (!pruned) return {.Err = pruned.error()};
  return {.Removed = pruned->folders, .Freed = pruned->bytes};
}

}  // namespace

Status Start(const Context& ctx, const config::Config& cfg, http::Handler handler, std::shared_ptr<db::DB> db,
             tasks::Group& wg, PluginHooks plugin_hooks, LoopWarmUp warm_up) {
  // 1. Marketplace telemetry and revocation checks, only with a marketplace.
  if (db && !cfg.Marketplace.EndpointURL.empty() && !cfg.Demo) {
    BackgroundJobs(db, cfg, std::move(plugin_hooks)).Start(ctx, wg);
  }
  // 2. Upkeep that needs the database.
  if (db) {
    startHousekeeping(ctx, wg,
                      UpkeepDeps{.db = db,
                                 .db_path = cfg.DBPath,
                                 .photo_dir = paths::Data({"public", "assets"}),
                                 .pruners = {.IssueReports = pruneIssueReports,
                                             .UpdateDownloads = pruneUpdateDownloads,
                                             .StagedUploads = pruneStagedUploads}});
    // Off-site backups for the life of the server, on the one service the
    // backup screens share.
    if (auto svc = cfg.Demo ? nullptr : offsite::Shared(cfg, db)) {
      wg.Go("server.offsitebackup", [ctx, svc] { svc->Run(ctx); });
    }
    startRelatedItems(ctx, wg, db);
    // Scans find their codes in an index built off the request path.
    wg.Go("server.codeIndex", [ctx, db] { catalog::KeepCodeIndex(ctx, *db); });
  }
  // 3. The server. Shared with the shutdown task, which may outlive this call.
  std::shared_ptr<http::Server> server = New(std::move(handler));
  server->Start();
  if (warm_up.run && !server->RunOnFirstLoops(warm_up.loops, std::move(warm_up.run), warm_up.until)) {
    logging::L().Debugf("http: not every event loop to warm up did before the port was bound");
  }
  // 4. The port.
  auto bound = bindListener(cfg.ListenAddr, cfg.Demo);
  if (!bound) return Fail(bound.error());
  std::string addr = bound->addr;
  // Nothing is answered before this: an update's guard takes the new
  // version as started from here on.
  selfupdate::NoteAnswering();
  // 5.
  if (movedOffConfiguredAddr(cfg.ListenAddr, addr)) {
    logging::Printf("port {} was busy — listening on {} instead", cfg.ListenAddr, addr);
  }
  // 6. Plug-ins are kept off the port actually bound.
  wasmrt::SetTillListenAddr(addr);
  // 7.
  Front front = withLANTLS(std::move(bound->listener), paths::Data({"tls"}), cfg.Demo);
  // 8. The shutdown task. Requests do not run under ctx: ending it stops
  // accepting, and the requests in flight get their grace.
  wg.Go("server.shutdown", [ctx, server, sniff = front.sniff] {
    while (ctx.SleepFor(std::chrono::hours(24))) {
    }
    logging::Printf("shutting down HTTP server...");
    auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
    if (sniff) sniff->Close().Ignore("the server's own shutdown below says what went wrong");
    if (auto st = server->Shutdown(deadline); !st) logging::L().Debugf("{}", st.error());
    // The plug-in supervisor stops its processes when the boot unwinds,
    // after serving has ended, within 5 s of its own.
  });
  // 9.
  logging::Printf("listening on {}", addr);
  // 10.
  if (!cfg.Demo && shouldOpenBrowser()) openBrowserFor(addr);
  // 11.
  if (front.sniff) return serveSniffed(*server, *front.sniff);
  return server->Serve(std::move(*front.plain));
}

}  // namespace cv::server
