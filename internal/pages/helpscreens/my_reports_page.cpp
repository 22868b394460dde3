/*
 * Builds the list of reports from two places: the delivered ones of an installed source and the
 * bundles still pending on this till. The handler turns both into the same row type, leaves out
 * pending bundles that are also listed as delivered, trims to a common limit and sorts by capture
 * time before rendering. The source sits in one process-wide atomic pointer, set by
 * SetSentReportsSource and loaded once per request. A failing list of delivered reports ends in an
 * error page, while a failing count or pending list is logged and the page still appears.
 */
#include "internal/pages/helpscreens/my_reports_page.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/cloud/issue_reports_repo.h"
#include "internal/cloudid/cloudid.h"
#include "internal/l10n/dateformat.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/issuereport/bundle.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/shell_page.h"
#include "platform/http/http.h"

namespace cv::pages::helpscreens {

namespace {

// Limit for waiting and delivered rows together, and also the number of reports asked of the
// source.
constexpr int kShown = 100;
// Failed uploads from which a waiting report reads as failing: 4 is still pending, 5 is failing.
constexpr int64_t kFailingAfter = 5;

// The delivered reports' store, this package's own SentReportsOf over the
// database the start opened; a test puts its own list in its place.
std::atomic<std::shared_ptr<const SentReports>>& Source() {
  // Allocated once and never freed, so the pointer stays valid while other static objects are
  // destroyed at exit. Each load() gives the request its own share, so replacing the source does
  // not pull it away from a request under way.
  static auto* s = new std::atomic<std::shared_ptr<const SentReports>>();
  return *s;
}

// The field order matters, as rows are filled by position. CapturedAt is the formatted text for
// display and capturedAtTime the value to sort by; FailReasonKey stays empty when there is no
// reason to show.
struct myReportRow {
  std::string ID;
  std::string Note;
  std::string CapturedAt;
  Time capturedAtTime;
  std::string StatusKey;
  bool HadAudio = false;
  bool HadVideo = false;
  int64_t ImageCount = 0;
  bool Failing = false;
  std::string FailReasonKey;
};

// The keys are the names under which the template gets a row. The raw capture time is left out,
// since it serves the sorting alone.
tmpl::Value RowValue(const myReportRow& r) {
  return tmpl::Map{{"ID", tmpl::Value(r.ID)},
                   {"Note", tmpl::Value(r.Note)},
                   {"CapturedAt", tmpl::Value(r.CapturedAt)},
                   {"StatusKey", tmpl::Value(r.StatusKey)},
                   {"HadAudio", tmpl::Value(r.HadAudio)},
                   {"HadVideo", tmpl::Value(r.HadVideo)},
                   {"ImageCount", tmpl::Value(r.ImageCount)},
                   {"Failing", tmpl::Value(r.Failing)},
                   {"FailReasonKey", tmpl::Value(r.FailReasonKey)}};
}

// Stable, so reports with the same capture time keep their order; in the merged list a delivered
// one then stays ahead of a waiting one.
void NewestFirst(std::vector<myReportRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const myReportRow& a, const myReportRow& b) { return a.capturedAtTime > b.capturedAtTime; });
}

// The status of a report still waiting on this till.
void WaitingStatus(myReportRow& row, const issuereport::Meta& m, bool joined, bool awaiting) {
  row.StatusKey = "issuereport.status.pending";
  if (m.UploadFailReason == "not_registered") {
    // A joined till may still be waiting for its credential, so the report stays pending while
    // that lasts or while fewer than 5 uploads failed. With 5 failures and no credential awaited
    // it is failing with "joined_no_access"; a till that has not joined is failing from the first
    // "not_registered".
    if (joined && (awaiting || m.UploadFailCount < kFailingAfter)) {
      row.FailReasonKey = "issuereport.status.pending_reason.joined_awaiting_credential";
      return;
    }
    row.StatusKey = "issuereport.status.failing";
    row.Failing = true;
    row.FailReasonKey = joined ? "issuereport.status.failing_reason.joined_no_access"
                               : "issuereport.status.failing_reason.not_registered";
    return;
  }
  if (m.UploadFailCount >= kFailingAfter) {
    row.StatusKey = "issuereport.status.failing";
    row.Failing = true;
    row.FailReasonKey = "issuereport.status.failing_reason.other";
  }
}

void myReportsPage(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  // The route itself asks for no more than a signed-in user, so the permission has to be checked
  // here before data is read.
  if (!canPerform(deps, r, "reports")) return render::RenderError(w, r, 403, "common.error.manager_or_admin_required");
  const Context& ctx = r.context();
  std::string locale = l10n::ResolveLocale(w, r);
  auto local = [&](Time t) { return l10n::FormatDateTime(l10n::ZonedTime::Local(t), locale); };
  // Loaded once, so that List and Count below come from the same source even if it is replaced
  // meanwhile.
  auto source = Source().load();

  std::vector<myReportRow> sent;
  std::set<std::string, std::less<>> sent_ids;
  std::string more;
  if (source && source->List) {
    auto list = source->List(ctx, kShown);
    if (!list) return render::RenderError(w, r, 500, "common.error.server", list.error());
    if (source->Count) {
      auto count = source->Count(ctx);
      if (!count) {
        logging::L().Warnf("my-reports: counting sent issue reports: {}", count.error());
      } else if (*count > kShown) {
        // Counts delivered reports beyond the limit: 130 stored give 30. With 100 or fewer the
        // text stays empty.
        more = l10n::TM(locale, "issuereport.my_reports.more_not_shown", {{"count", msgfmt::Value(*count - kShown)}});
      }
    }
    for (const auto& s : *list) {
      // An empty status has to become "sent" first, or the key function would answer "unknown".
      sent.push_back({s.ID, s.Note, local(s.CapturedAt), s.CapturedAt,
                      issueReportDisplayStatusKey(s.Status.empty() ? "sent" : s.Status, s.GithubIssueState),
                      s.HadAudio, s.HadVideo, s.ImageCount});
      sent_ids.insert(s.ID);
    }
  }

  std::vector<myReportRow> waiting;
  auto pending = issuereport::Pending();
  if (!pending) {
    logging::L().Warnf("my-reports: listing pending issue reports: {}", pending.error());
  } else {
    bool joined = !deps.SyncPrimaryURL(ctx).empty();
    bool awaiting = cloudid::Current().AwaitingCredential;
    for (const auto& b : *pending) {
      // A report can be in the sent list while its bundle is still on disk; the delivered row
      // wins, so it is not shown twice.
      if (sent_ids.contains(b.Meta.ID)) continue;
      myReportRow row{b.Meta.ID, b.Meta.Note, local(b.Meta.CreatedAt), b.Meta.CreatedAt};
      row.HadAudio = !b.AudioPath.empty();
      row.HadVideo = !b.VideoPath.empty();
      row.ImageCount = static_cast<int64_t>(b.ImagePaths.size());
      WaitingStatus(row, b.Meta, joined, awaiting);
      waiting.push_back(std::move(row));
    }
  }
  NewestFirst(waiting);
  NewestFirst(sent);
  // Both lists are sorted first, so the cuts drop the oldest rows. Waiting ones take their places
  // first: 3 waiting leave room for 97 delivered. This cut must come before the subtraction, which
  // is unsigned and would wrap around with more than 100 waiting.
  if (waiting.size() > kShown) waiting.resize(kShown);
  size_t room = kShown - waiting.size();
  if (sent.size() > room) sent.resize(room);
  std::vector<myReportRow> rows = std::move(sent);
  rows.insert(rows.end(), waiting.begin(), waiting.end());
  // Merges the two groups, which so far stand one after the other, by capture time.
  NewestFirst(rows);

  tmpl::List listed;
  for (const auto& row : rows) listed.push_back(RowValue(row));
  tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.my_reports").str())},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"menuItems", menuItemsValue(deps)},
                 {"Rows", tmpl::Value(std::move(listed))},
                 {"MoreNotShownText", tmpl::Value(more)}};
  renderShellPage(w, r, "ui/pages/my_reports.html", tmpl::Value(std::move(data)));
}

}  // namespace

// Both functions hold their own share of the database, which keeps it open as long as the source
// is installed. The pointer is dereferenced at each call and must not be null.
SentReports SentReportsOf(std::shared_ptr<db::DB> db) {
  return {.List = [db](const Context& ctx, int limit) -> Result<std::vector<SentReport>> {
            auto sent = cloud::IssueReportsRepo(*db).ListSent(ctx, limit);
            if (!sent) return Fail(sent.error());
            std::vector<SentReport> out;
            out.reserve(sent->size());
            for (auto& r : *sent) {
              out.push_back({.ID = std::move(r.ID),
                             .Note = std::move(r.Note),
                             .CapturedAt = r.CapturedAt,
                             .HadAudio = r.HadAudio,
                             .HadVideo = r.HadVideo,
                             .ImageCount = r.ImageCount,
                             .Status = std::move(r.Status),
                             .GithubIssueState = std::move(r.GithubIssueState)});
            }
            return out;
          },
          .Count = [db](const Context& ctx) { return cloud::IssueReportsRepo(*db).CountSent(ctx); }};
}

// A source without List counts as none, even if it has a Count, and the page then shows waiting
// reports alone. Passing {} therefore removes the source.
void SetSentReportsSource(SentReports source) {
  Source().store(source.List ? std::make_shared<const SentReports>(std::move(source)) : nullptr);
}

// The ticket state goes first: "filed" with "closed_completed" gives
// "issuereport.ticket.closed_completed". Text outside the two lists never becomes part of a key,
// so a new state needs an entry here as well as its message.
std::string issueReportDisplayStatusKey(std::string_view status, std::string_view ticket) {
  if (ticket == "open" || ticket == "closed_completed" || ticket == "closed_not_planned") {
    return "issuereport.ticket." + std::string(ticket);
  }
  for (std::string_view known : {"sent", "received", "transcribing", "ready", "filed", "discarded"}) {
    if (status == known) return "issuereport.status." + std::string(known);
  }
  return "issuereport.status.unknown";
}

// The handler keeps a reference to deps, which must therefore outlive the router.
void registerMyReportsPage(auth::Router& router, const Deps& deps) {
  router.Handle(
      "GET /my-reports", [&deps](http::ResponseWriter& w, http::Request& r) { myReportsPage(deps, w, r); },
      auth::kSignedInRoute);
}

}  // namespace cv::pages::helpscreens
