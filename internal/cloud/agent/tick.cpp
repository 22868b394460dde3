// One tick of the sync loop: uploads, the exchange, the directives in the
// answer's order, and the after-sync work.
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/cloud/agent/agent_internal.h"
#include "internal/cloud/change_events.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/link/cloudlink.h"
#include "internal/cloud/agent/pushes.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"

namespace cv::cloudsync {

namespace {

// What a step of the tick works with.
struct TickEnv {
  const Context& ctx;
  const config::Config& cfg;
  db::DB& db;
  enroll::Settings& settings;
  const Services& services;
  // tick() goes on filling this set through its own name after the struct is built, so a step run
  // after the directives sees the ids they added. The members are references into tick()'s frame
  // and must not be kept past it.
  const std::set<std::string, std::less<>>& guest_orders_seen;
};

// A step; a failure is logged under its name and the tick goes on. The
// cloud catalogue hand-off answers whether the catalogue changed.
using StepFn = Result<bool> (*)(const TickEnv&);
struct TickStep {
  std::string_view name;
  StepFn run;
};

Result<bool> catalogueHandOff(const TickEnv& e) { return pullCloudCatalog(e.ctx, e.cfg, e.db, e.services); }

// Turns a plain Status into a step's answer: success means "the catalogue did not change", and an
// error is kept so that runStep can log it.
Result<bool> unchanged(const Status& st) {
  if (!st) return Fail(st.error());
  return false;
}
Result<bool> snapshotPush(const TickEnv& e) {
  return unchanged(pushSnapshotIfChanged(e.ctx, e.cfg, e.db, e.services.Tiles.get()));
}
Result<bool> orderTrackingPush(const TickEnv& e) { return unchanged(pushOrderTrackingIfChanged(e.ctx, e.cfg, e.db)); }
// Answers false without an error whatever the push did, so runStep has nothing to log under this
// step's name. The other steps written this way behave the same.
Result<bool> salesAggregatesPush(const TickEnv& e) {
  pushSalesAggregates(e.ctx, e.cfg, e.db);
  return false;
}
Result<bool> reportArchivesPush(const TickEnv& e) {
  pushReportArchives(e.ctx, e.cfg, e.db);
  return false;
}
Result<bool> issueReportUploads(const TickEnv&) {
  wakeIssueReportUploads();
  return false;
}
Result<bool> diagnosticsUploads(const TickEnv& e) {
  uploadPendingDiagnostics(e.ctx, e.cfg, e.db);
  return false;
}
Result<bool> issueReportStatuses(const TickEnv& e) {
  pullIssueReportStatuses(e.ctx, e.cfg, e.db);
  return false;
}
Result<bool> guestOrderRetries(const TickEnv& e) {
  retryGuestOrderResults(e.ctx, e.cfg, e.db, e.guest_orders_seen);
  return false;
}
Result<bool> channelActions(const TickEnv& e) {
  uploadChannelOrderActions(e.ctx, e.cfg, e.db, e.services);
  return false;
}
Result<bool> stockUpload(const TickEnv& e) {
  (void)uploadCloudStock(e.ctx, e.cfg, e.db);  // the check-in ignores the loop's back-off and its outcome
  return false;
}

// The after-sync work. Each step's owner replaces its no-op here.
constexpr TickStep kIssueReportUploads{"issue-report uploads", issueReportUploads};
constexpr TickStep kDiagnosticsUploads{"diagnostics uploads", diagnosticsUploads};
constexpr TickStep kSnapshotPush{"snapshot push", snapshotPush};
constexpr TickStep kOrderTrackingPush{"order tracking push", orderTrackingPush};
constexpr TickStep kSalesAggregates{"sales aggregates push", salesAggregatesPush};
constexpr TickStep kChannelActions{"channel-order actions upload", channelActions};
constexpr TickStep kReportArchives{"report archives push", reportArchivesPush};
constexpr TickStep kGuestOrderRetries{"guest-order result retries", guestOrderRetries};
constexpr TickStep kCatalogueHandOff{"cloud catalogue hand-off", catalogueHandOff};
constexpr TickStep kStockUpload{"stock upload", stockUpload};
// Runs the same function as kSnapshotPush under a second name, so a logged failure tells which of
// the tick's two snapshot pushes it was.
constexpr TickStep kSnapshotAfter{"snapshot push after directives", snapshotPush};
constexpr TickStep kIssueReportStatuses{"issue-report status pull", issueReportStatuses};

// False stands both for a failed step and for one that changed nothing. A caller that acts on
// true, as the catalogue hand-off's does, therefore treats a failure as no change.
bool runStep(const TickStep& step, const TickEnv& env) {
  auto r = step.run(env);
  if (!r) {
    logPushError(step.name, r.error());
    return false;
  }
  return *r;
}

// Allocated once and never deleted, so what it holds outlives a single tick and no destructor runs
// at exit. Each reason for passing over a directive has a log of its own, so an id noted for one
// reason does not silence another.
skipOnceLog& mainTillSkips() {
  static auto* f = new skipOnceLog();
  return *f;
}
skipOnceLog& targetSkips() {
  static auto* f = new skipOnceLog();
  return *f;
}
skipOnceLog& refusedIDs() {
  static auto* f = new skipOnceLog();
  return *f;
}

// Only a 401 that carries a Replaced part is recorded; other errors leave the settings alone. The
// write gets a fresh Context, so a cancelled ctx cannot stop it.
void recordReplaced([[maybe_unused]] const Context& ctx, enroll::Settings& settings, const std::optional<Error>& err) {
  if (!err) return;
  const StatusError* s = asStatusError(*err);
  if (!s || s->StatusCode != 401 || !s->Replaced) return;
  // The refusal ended the tick; its record must not end with it.
  enroll::MarkReplaced(Context(), settings, s->Replaced->By, s->Replaced->At);
}

}  // namespace

// Accepts 1 to 128 bytes without ASCII control characters. The loop reads unsigned char on
// purpose: where char is signed, a UTF-8 byte such as 0xC3 would be negative, fall below 0x20 and
// be refused.
bool acceptableDirectiveID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// An empty answer means the directive may run here. An unknown own id is reported before the
// addresses are compared, and a device-targeted directive without a device_id counts as addressed
// to another till.
std::string deviceTargetSkipReason(const directive& d, std::string_view own_device_id) {
  if (!deviceTargeted(d.Type)) return "";
  std::string target = strOf(d.Payload, "device_id");
  std::string_view own = TrimSpace(own_device_id);
  if (own.empty()) return "this till's own device id is not known yet";
  if (!target.empty() && target == own) return "";
  return "addressed to another till";
}

// The result has three outcomes: err is set when the exchange failed, completed is set when the
// end was reached, and neither is set when the till has no complete credentials.
TickResult tick(const Context& ctx, const config::Config& cfg, db::DB& db, const Services& services) {
  enroll::DBSettings settings(db);
  std::set<std::string, std::less<>> seen;
  TickEnv env{ctx, cfg, db, settings, services, seen};
  TickResult result;
  // Declared after settings and result so that it is destroyed before them, as its destructor uses
  // both.
  struct Finally {
    const Context& ctx;
    enroll::Settings& settings;
    TickResult& result;
    ~Finally() { recordReplaced(ctx, settings, result.err); }
  } finally{ctx, settings, result};

  // These two steps stand before the credentials check, so they run even on a till whose
  // marketplace credentials are incomplete.
  runStep(kIssueReportUploads, env);
  runStep(kDiagnosticsUploads, env);
  if (!enroll::CredentialsComplete(enroll::Effective(cfg).Marketplace)) return result;

  auto ex = runExchange(ctx, cfg, db, settings, services);
  if (!ex) {
    result.err = ex.error();
    return result;
  }
  if (services.Till) services.Till->ShopCurrency(ctx);
  // The till counts as a replica only when the setting was read and is not blank. A failed read
  // leaves it on the main till's path.
  auto primary = settings.Get(ctx, "sync.primary_url");
  bool replica = primary && !TrimSpace(primary->value_or("")).empty();
  if (!replica) {
    runStep(kSnapshotPush, env);
    runStep(kOrderTrackingPush, env);
    runStep(kSalesAggregates, env);
  }
  runStep(kChannelActions, env);
  runStep(kReportArchives, env);

  // Collects what the directives ask for; the steps after the loop read it, so one snapshot push
  // or device report serves the whole answer.
  effectFlags flags;
  bool image_latch = false;
  flags.fetch_image = [&](const Context& c, const CatalogImageRef& ref) -> Result<std::string> {
    // Once one fetch finds the image host unreachable, later fetches of this tick fail at once
    // without another request. If the first of 30 images hits this, the other 29 do not wait.
    // Other fetch errors leave the latch open. The lambda refers to tick()'s locals and must not
    // be called after it returns.
    if (image_latch) {
      flags.image_unreachable = true;
      return Fail(ErrImageUnreachable);
    }
    auto bytes = fetchCatalogImage(c, cfg, ref);
    if (!bytes && Is(bytes.error(), ErrImageUnreachable)) image_latch = flags.image_unreachable = true;
    return bytes;
  };

  std::string own = enroll::CurrentStatus().DeviceID;
  int guest_orders = 0;
  // Re-delivered directives are the common case: their stored results are
  // read in one go. A directive id seen twice in one answer is looked up
  // again, as its first delivery may just have stored it.
  std::vector<std::string> ids;
  for (const directive& d : ex->directives) ids.push_back(d.ID);
  auto known = cloud::DirectiveResultsRepo(db).GetMany(ctx, ids);
  // A failed read does not stop the loop: known stays in error, and the handlers get a null pre
  // instead of the stored results.
  if (!known) logging::L().Warnf("cloudsync: stored directive results not read together: {}", known.error());
  std::set<std::string, std::less<>> handled;
  for (const directive& d : ex->directives) {
    if (!acceptableDirectiveID(d.ID)) {
      if (refusedIDs().first(d.ID)) {
        logging::L().Warnf("cloudsync: a directive ({}) with an unusable id of {} bytes was not answered",
                           Quote(d.Type.substr(0, 32)), d.ID.size());
      }
      continue;
    }
    if (replica && mainTillOnly(d.Type)) {
      if (mainTillSkips().first(d.ID)) {
        logging::L().Infof("cloudsync: directive {} ({}) skipped: main till only", d.ID, d.Type);
      }
      continue;
    }
    if (std::string why = deviceTargetSkipReason(d, own); !why.empty()) {
      // While the own id is unknown the skip is logged each time and targetSkips is not asked, so
      // the id is still fresh there when the real reason can be named.
      if (TrimSpace(own).empty() || targetSkips().first(d.ID)) {
        logging::L().Infof("cloudsync: directive {} ({}) skipped: {}", d.ID, d.Type, why);
      }
      continue;
    }
    // For the ids A, B, A, the first A and B get the shared results and the second A gets null.
    // Ids enter handled only after passing the checks above.
    const auto* pre = known && handled.insert(d.ID).second ? &*known : nullptr;
    if (d.Type == "import_customers") {
      handleImportCustomers(ctx, cfg, db, d, services, pre);
    } else if (d.Type != "guest_order") {
      handleGenericDirective(ctx, cfg, db, flags, d, services, pre);
    } else if (guest_orders < 10) {
      // At most ten guest orders are taken up per tick. Of 14, the first ten are handled and the
      // last four are passed over without entering seen.
      ++guest_orders;
      if (std::string id(TrimSpace(strOf(d.Payload, "guest_order_id"))); !id.empty()) seen.insert(id);
      handleGuestOrder(ctx, cfg, db, d, services);
    }
  }

  if (!replica) {
    runStep(kGuestOrderRetries, env);
    // The order matters: the hand-off runs only after a posted exchange and can set
    // catalogue_changed, which decides whether the second snapshot push below runs. Directives may
    // have set the flag already.
    if (ex->posted && runStep(kCatalogueHandOff, env)) flags.catalogue_changed = true;
    runStep(kStockUpload, env);
    if (flags.catalogue_changed) runStep(kSnapshotAfter, env);
  }
  if (flags.device_report_due) {
    if (auto st = pushDeviceReportIfChanged(ctx, cfg, settings, ex->sum_valid, services, ex->sum); !st) {
      logPushError("device report after directives", st.error());
      if (services.Till) services.Till->ReportPostFailed();
    }
  }
  if (ex->posted) runStep(kIssueReportStatuses, env);
  // Steps that failed were only logged, so completed means the tick reached its end, not that each
  // upload succeeded.
  result.completed = true;
  return result;
}

}  // namespace cv::cloudsync
