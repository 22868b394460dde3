// What became of the issue reports the cloud took: pages of their delivery
// status and ticket, each applied to the till's record of the report; a
// failure that repeats is logged once at WARN.
#include <mutex>

#include "internal/base/percent.h"
#include "internal/base/text.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/issue_reports_repo.h"
#include "internal/cloud/agent/pushes.h"
#include "internal/logging/logger.h"

namespace cv::cloudsync {

namespace {

// Copies the cloud's view of a store's issue reports into the till's repository, one page per
// request. pullIssueReportStatuses runs the loop and pullIssueReportStatusesPage makes a single
// request, returning how many entries came and the total, from which the loop works out the next
// offset. Failed requests and answers other than 200 pass through logPullFailure, which compares
// them with the last failure text, process-wide state behind a mutex. A page that decodes clears
// that text.
constexpr int kStatusPage = 200, kStatusPages = 10;

std::mutex pull_failure_mu;
std::string pull_failure;

// Only the latest text is remembered, so two different failures that alternate are each logged at
// WARN every time. The text is returned as the Error, so callers can log and fail in one
// expression.
Error logPullFailure(std::string text) {
  std::lock_guard lock(pull_failure_mu);
  if (text == pull_failure) {
    logging::L().Debugf("cloudsync: {}", text);
  } else {
    logging::L().Warnf("cloudsync: {}", text);
    pull_failure = text;
  }
  return Error(std::move(text));
}

}  // namespace

void clearIssueReportPullFailure() {
  std::lock_guard lock(pull_failure_mu);
  pull_failure.clear();
}

Result<std::pair<int64_t, int64_t>> pullIssueReportStatusesPage(const Context& ctx, const config::Config& cfg,
                                                                db::DB& db, int limit, int64_t offset) {
  config::Config eff = enroll::Effective(cfg);
  if (!enroll::CredentialsComplete(eff.Marketplace)) return Fail(Error("not registered"));
  auto base = endpointBase(eff);
  if (!base) {
    logging::L().Warnf("cloudsync: issue-report status pull: {}", base.error());
    return Fail(base.error());
  }
  // The body limit is one byte above 4 MiB, so the size check after the call can tell an oversized
  // answer from one of exactly 4 MiB.
  netaccess::Request req{.method = "GET",
                         .url = fmt::format("{}/v1/stores/issue-reports?store_id={}&limit={}&offset={}", *base,
                                            PercentEncode(eff.Marketplace.StoreID), limit, offset),
                         .headers = {{"Authorization", "Bearer " + eff.Marketplace.MerchantToken}},
                         .max_response_body = (4u << 20) + 1};
  auto resp = storeClient().Do(ctx, req);
  if (!resp) return Fail(logPullFailure(fmt::format("issue-report status pull: {}", resp.error())));
  if (resp->status != 200) return Fail(logPullFailure(fmt::format("issue-report status pull returned {}", resp->status)));
  // An oversized body becomes a discarded value, which is not an object, so it ends in the same
  // decode error as malformed JSON.
  json j = resp->body.size() > (4u << 20) ? json(json::value_t::discarded) : parseCapped(resp->body);
  const json* data = j.is_object() ? memberOf(j, "data") : nullptr;
  const json* reports = data && data->is_object() ? memberOf(*data, "reports") : nullptr;
  const json* total = data && data->is_object() ? memberOf(*data, "total") : nullptr;
  if (!reports || !reports->is_array() || !total || !total->is_number_integer()) {
    Error err("not an object with data.reports and data.total");
    logging::L().Warnf("cloudsync: decode issue-report statuses: {}", err);
    return Fail(err);
  }
  cloud::IssueReportsRepo repo(db);
  for (const json& r : *reports) {
    std::string id = r.is_object() ? strOf(r, "id") : "";
    if (id.empty()) continue;
    // A status that cannot be stored is only logged: the rest of the page is still applied and the
    // page counts as a success.
    if (auto st = repo.UpdateStatus(ctx, id, strOf(r, "status"), strOf(r, "github_issue_url"),
                                    strOf(r, "github_issue_state"));
        !st) {
      logging::L().Warnf("cloudsync: issue report {} status not applied: {}", id, st.error());
    }
  }
  clearIssueReportPullFailure();
  // The count is of entries received, including those skipped for lack of an id, because the
  // offset runs over the cloud's list and not over what was stored.
  return std::pair<int64_t, int64_t>{static_cast<int64_t>(reports->size()), total->get<int64_t>()};
}

void pullIssueReportStatuses(const Context& ctx, const config::Config& cfg, db::DB& db) {
  // An unregistered till leaves here quietly, before the page call would turn the same condition
  // into an error.
  if (!enroll::CredentialsComplete(enroll::Effective(cfg).Marketplace)) return;
  int64_t offset = 0, total = 0;
  for (int page = 0; page < kStatusPages; ++page) {
    auto got = pullIssueReportStatusesPage(ctx, cfg, db, kStatusPage, offset);
    if (!got) return;
    // The offset grows by what arrived, not by the page size, so a short page skips nothing. With
    // a total of 450 it goes 200, 400, 450 and stops; an empty page also stops the loop, whatever
    // the total says.
    offset += got->first;
    total = got->second;
    if (offset >= total || got->first == 0) return;
  }
  logging::L().Warnf("cloudsync: issue-report status pull hit the {}-page safety cap ({}/{} reports applied this "
                     "tick) — status refresh incomplete, will continue next tick",
                     kStatusPages, offset, total);
}

}  // namespace cv::cloudsync
