// The report archives: the archived end-of-day reports the cloud has not
// acknowledged, sent when the shop keeps its reports in the cloud; at most 50
// a run and one run per 10 minutes.
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/agent/pushes.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/reports/reports_repo.h"

namespace cv::cloudsync {

namespace {

bool wireKey(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

// The till id to send ("" on a main till), or nothing when uploads wait.
std::optional<std::string> reportArchiveTillID(const Context& ctx, enroll::Settings& s) {
  auto& log = logging::L();
  auto primary = s.Get(ctx, "sync.primary_url");
  if (!primary) {
    log.Warnf("cloudsync: report archives: read role: {}", primary.error());
    return std::nullopt;
  }
  if (TrimSpace(primary->value_or("")).empty()) return std::string();
  auto till = s.Get(ctx, "sync.till_id");
  if (!till) {
    log.Warnf("cloudsync: report archives: read till id: {}", till.error());
    return std::nullopt;
  }
  std::string id = till->value_or("");
  if (id.empty()) {
    log.Infof("cloudsync: report archives: joined till has no roster id yet, kept local");
    return std::nullopt;
  }
  if (!wireKey(id)) {
    log.Warnf("cloudsync: report archives: till id {} is not a valid cloud key, kept local", Quote(id));
    return std::nullopt;
  }
  return id;
}

}  // namespace

std::optional<std::string> reportArchiveWirePeriod(std::string_view period) {
  std::string out;
  for (char c : period) out += c == ':' ? '-' : c == '+' ? 'p' : c == '.' ? '_' : c;
  if (!wireKey(out)) return std::nullopt;
  return out;
}

void pushReportArchives(const Context& ctx, const config::Config& cfg, db::DB& db) {
  if (!passThrottle(archives_last_run)) return;
  auto& log = logging::L();
  enroll::DBSettings settings(db);
  auto mode = settings.Get(ctx, "store.report_retention_mode");
  if (!mode) {
    log.Warnf("cloudsync: report archives: read mode: {}", mode.error());
    return;
  }
  std::string m(TrimSpace(mode->value_or("")));
  if (m != "cloud" && m != "both") return;
  auto till = reportArchiveTillID(ctx, settings);
  if (!till) return;
  // A joined till's books began as a copy of its main till's, archives and
  // all: those are the main till's to send, and sent from here they would
  // reach the cloud a second time, under this till's id. Its own begin with
  // its first window, at the join.
  std::string since;
  if (!till->empty()) {
    auto floor = settings.Get(ctx, "reports.eod_window_floor");
    if (!floor) {
      log.Warnf("cloudsync: report archives: read the join's window: {}", floor.error());
      return;
    }
    since = TrimSpace(floor->value_or(""));
  }
  reports::ReportsRepo repo;
  auto pending = repo.ListUnackedReportArchives(ctx, db, 50, since);
  if (!pending) {
    log.Warnf("cloudsync: report archives: list: {}", pending.error());
    return;
  }
  int acked = 0;
  for (const auto& a : *pending) {
    auto period = reportArchiveWirePeriod(a.Period);
    if (!period) {
      log.Warnf("cloudsync: report archive {}/{} has no valid wire period, kept local", a.Kind, Quote(a.Period));
      continue;
    }
    ojson content = ojson::parse(a.Content, nullptr, false);
    if (content.is_discarded()) {
      log.Warnf("cloudsync: report archive {}/{}: encode: the stored content is not JSON", a.Kind, *period);
      continue;
    }
    ojson body = {{"store_id", enroll::Effective(cfg).Marketplace.StoreID}};
    if (!till->empty()) body["till_id"] = *till;
    body["kind"] = a.Kind;
    body["period"] = *period;
    body["content"] = std::move(content);
    if (auto r = postBody(ctx, cfg, "/v1/stores/report-archives", dumpJSON(body)); !r) {
      if (int c = rejectionStatus(r.error())) {
        log.Warnf("cloudsync: report archive {}/{} rejected ({}), kept local: {}", a.Kind, *period, c, r.error());
        continue;
      }
      log.Warnf("cloudsync: report archive {}/{} upload failed (will retry): {}", a.Kind, *period, r.error());
      return;
    }
    if (auto marked = repo.MarkReportArchiveAcked(ctx, db, a.ID, clock::Now()); !marked) {
      log.Warnf("cloudsync: report archives: mark acked: {}", marked.error());
      return;
    }
    ++acked;
  }
  if (acked > 0) log.Infof("cloudsync: report archives uploaded ({})", acked);
}

}  // namespace cv::cloudsync
