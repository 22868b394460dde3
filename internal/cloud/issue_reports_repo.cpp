/*
 * Stores and reads the sent issue reports through SQL on the shared database handle. SaveSent
 * writes a row by id, UpdateStatus later refreshes its delivery and ticket fields, and ListSent
 * and CountSent read the rows back. Both writers pass ticket addresses through the same prefix
 * filter.
 */
#include "internal/cloud/issue_reports_repo.h"

#include "internal/cloud/cloud_internal.h"
#include "internal/db/db.h"

namespace cv::cloud {

namespace {
// Only a ticket on the code host is ever linked from the report list.
std::string_view ticketURL(std::string_view url) {
  // The prefix ends in a slash, so a longer host name that merely begins like the code host's is
  // dropped too. The result views the caller's text and must not outlive it.
  return url.starts_with(kTicketURLPrefix) ? url : std::string_view();
}
}  // namespace

// Inserts or overwrites in one statement. The ticket state and sync time are in neither column
// list, which is how a repeat leaves them alone; the address is in both, so a repeat with an empty
// one clears it.
Status IssueReportsRepo::SaveSent(const Context& ctx, const SentReport& r) const {
  auto res = db_->Exec(ctx,
                       "INSERT INTO issue_reports_sent (id, note, captured_at, had_audio, had_video, image_count, "
                       "status, github_issue_url) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET "
                       "note = excluded.note, captured_at = excluded.captured_at, had_audio = excluded.had_audio, "
                       "had_video = excluded.had_video, image_count = excluded.image_count, "
                       "status = excluded.status, github_issue_url = excluded.github_issue_url",
                       r.ID, r.Note, FormatRFC3339UTC(r.CapturedAt), r.HadAudio, r.HadVideo, r.ImageCount,
                       r.Status.empty() ? std::string_view("sent") : std::string_view(r.Status), ticketURL(r.GithubIssueURL));
  if (!res) return Fail(Wrap(res.error(), "save sent report " + r.ID));
  return Ok();
}

Result<std::vector<SentReport>> IssueReportsRepo::ListSent(const Context& ctx, int limit) const {
  return readAll<SentReport>(
      db_->Query(ctx,
                 "SELECT id, note, captured_at, had_audio, had_video, image_count, status, github_issue_url, "
                 "last_synced_at, github_issue_state FROM issue_reports_sent ORDER BY captured_at DESC LIMIT ?",
                 limit),
      "issue_reports.list_sent", [](db::Rows& rows, SentReport& r) -> Status {
        std::string captured;
        std::optional<std::string> synced;
        // Scan fills by position, so this order must match the SELECT list. The sync time is read
        // as optional because SaveSent never sets it.
        auto st = rows.Scan(r.ID, r.Note, captured, r.HadAudio, r.HadVideo, r.ImageCount, r.Status,
                            r.GithubIssueURL, synced, r.GithubIssueState);
        if (!st) return st;
        r.CapturedAt = parseStoredTime(captured);
        if (synced) r.LastSyncedAt = parseStoredTime(*synced);
        return Ok();
      });
}

Result<int64_t> IssueReportsRepo::CountSent(const Context& ctx) const {
  int64_t n = 0;
  if (auto st = db_->QueryRow(ctx, "SELECT COUNT(*) FROM issue_reports_sent").Scan(n); !st) {
    return Fail(Wrap(st.error(), "issue_reports.count_sent"));
  }
  return n;
}

// Replaces address and state on every call, so passing an unknown state such as "closed" clears
// the one stored before. An id with no row matches nothing and still answers Ok.
Status IssueReportsRepo::UpdateStatus(const Context& ctx, std::string_view id, std::string_view status,
                                      std::string_view ticket_url, std::string_view ticket_state) const {
  std::string_view url = ticketURL(ticket_url);
  std::string_view state = ticket_state == "open" || ticket_state == "closed_completed" ||
                                   ticket_state == "closed_not_planned"
                               ? ticket_state
                               : std::string_view();
  auto res = db_->Exec(ctx,
                       "UPDATE issue_reports_sent SET status = ?, github_issue_url = ?, github_issue_state = ?, "
                       "last_synced_at = ? WHERE id = ?",
                       status, url, state, nowSeconds(), id);
  if (!res) return Fail(Wrap(res.error(), "update sent report " + std::string(id)));
  return Ok();
}

}  // namespace cv::cloud
