/*
 * Keeps a bounded local table of notices in step with the cloud's list and answers the pages'
 * queries from it. Mirror writes the rows in one transaction and ends with evict, which trims the
 * table. The mark methods stamp times on rows, and PendingAcks compares those stamps with
 * reported_at to find what is still to be sent. Times enter the SQL as text from FormatNoticeTime,
 * so filters and sorting hold only while every writer uses that format.
 */
#include "internal/cloud/notice_repo.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/db/db.h"
#include "internal/db/errors.h"

namespace cv::cloud {

namespace {

// scanNotice reads these by position, so a change here needs the same change there.
constexpr std::string_view kColumns =
    "id, sender_kind, sender_name, severity, lang, title, body, rev, link_json, starts_at, expires_at, created_at, "
    "received_at, read_at, dismissed_at, acked_at, toasted_at";

// Current at now: started, not yet expired. Two parameters: now, now.
constexpr std::string_view kCurrent = "starts_at <= ? AND expires_at > ?";

// Critical first, then important, then the rest; newest first, then by id.
constexpr std::string_view kListOrder =
    "CASE severity WHEN 'critical' THEN 0 WHEN 'important' THEN 1 ELSE 2 END, created_at DESC, id";

// NULL or empty text means the mark is not set. Text that does not parse gives the zero time, not
// an empty value, so the notice still counts as marked.
std::optional<Time> optionalTime(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  if (auto t = ParseRFC3339(*text)) return t->time;
  return Time{};
}

Time storedTime(const std::string& text) {
  if (auto t = ParseRFC3339(text)) return t->time;
  return Time{};
}

Status scanNotice(db::Rows& rows, CloudNotice& n) {
  std::string starts, expires, created, received;
  std::optional<std::string> read, dismissed, acked, toasted;
  auto st = rows.Scan(n.ID, n.SenderKind, n.SenderName, n.Severity, n.Lang, n.Title, n.Body, n.Rev, n.LinkJSON, starts,
                      expires, created, received, read, dismissed, acked, toasted);
  if (!st) return st;
  n.StartsAt = storedTime(starts);
  n.ExpiresAt = storedTime(expires);
  n.CreatedAt = storedTime(created);
  n.ReceivedAt = storedTime(received);
  n.ReadAt = optionalTime(read);
  n.DismissedAt = optionalTime(dismissed);
  n.AckedAt = optionalTime(acked);
  n.ToastedAt = optionalTime(toasted);
  return Ok();
}

Result<std::vector<CloudNotice>> readNotices(Result<db::Rows> rows) {
  if (!rows) return Fail(rows.error());
  std::vector<CloudNotice> out;
  while (rows->Next()) {
    CloudNotice n;
    if (auto st = scanNotice(*rows, n); !st) return Fail(st.error());
    out.push_back(std::move(n));
  }
  // Next also returns false when reading breaks off; without this check a cut-short list would
  // pass for a complete one.
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

// Keeps a failed read (an error) apart from an empty list (success without a value).
Result<std::optional<CloudNotice>> firstNotice(Result<std::vector<CloudNotice>> list) {
  if (!list) return Fail(list.error());
  if (list->empty()) return std::optional<CloudNotice>();
  return std::optional<CloudNotice>(std::move(list->front()));
}

// One row as evict weighs it; the lowest rank is deleted first.
struct Candidate {
  std::string id;
  int64_t size = 0;
  int rank = 0;
  std::string created;
};

// Drops notices until the table is within both caps: read or dismissed ones
// first, then expired ones, then the other unread ones, critical unread last;
// the oldest first among equals.
Status evict(const Context& ctx, db::Querier& tx, Time now, size_t max_rows, size_t max_bytes) {
  std::string now_text = FormatNoticeTime(now);
  // length of a BLOB counts bytes, while length of text counts characters, so a title of one
  // two-byte letter adds 2.
  auto rows = tx.Query(ctx,
                       "SELECT id, length(CAST(title AS BLOB)) + length(CAST(body AS BLOB)) + "
                       "length(CAST(link_json AS BLOB)) + length(CAST(sender_name AS BLOB)), severity, "
                       "(read_at IS NOT NULL OR dismissed_at IS NOT NULL), expires_at <= ?, created_at "
                       "FROM cloud_notices",
                       now_text);
  if (!rows) return Fail(Wrap(rows.error(), "notices evict"));
  std::vector<Candidate> all;
  int64_t total = 0;
  while (rows->Next()) {
    Candidate c;
    std::string severity;
    bool seen = false, expired = false;
    if (auto st = rows->Scan(c.id, c.size, severity, seen, expired, c.created); !st) return Fail(st.error());
    // Seen outweighs the rest: a dismissed critical notice gets 0 and goes before an unread info
    // notice with 2. An expired unread critical one gets 1, not 3.
    c.rank = seen ? 0 : expired ? 1 : severity == "critical" ? 3 : 2;
    total += c.size;
    all.push_back(std::move(c));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  size_t count = all.size();
  if (count <= max_rows && total <= static_cast<int64_t>(max_bytes)) return Ok();
  std::sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.created < b.created;
  });
  for (const Candidate& c : all) {
    // Tested before each delete, so no more rows go than needed: with 101 small rows and a cap of
    // 100, one is deleted and the second pass stops. A lone notice larger than max_bytes is
    // deleted too.
    if (count <= max_rows && total <= static_cast<int64_t>(max_bytes)) break;
    if (auto r = tx.Exec(ctx, "DELETE FROM cloud_notices WHERE id = ?", c.id); !r) {
      return Fail(Wrap(r.error(), "notices evict"));
    }
    --count;
    total -= c.size;
  }
  return Ok();
}

}  // namespace

// Zero padding makes text order equal time order; unpadded, 9:05 would sort after 10:00. The
// division cuts to microseconds without rounding, so 7999 ns gives .000007Z.
std::string FormatNoticeTime(Time t) {
  CivilTime c = Civil(t, 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     c.nanos / 1000);
}

std::string NoticeAck::JSON() const {
  // Makes an object with one key, not an array. Keys are written in alphabetical order, so
  // delivered_at comes before id.
  nlohmann::json j = {{"id", ID}};
  if (!DeliveredAt.empty()) j["delivered_at"] = DeliveredAt;
  if (!ReadAt.empty()) j["read_at"] = ReadAt;
  if (!DismissedAt.empty()) j["dismissed_at"] = DismissedAt;
  if (!AckedAt.empty()) j["acked_at"] = AckedAt;
  return j.dump();
}

// Upserts each listed notice, deletes held ones missing from kept, then evicts. An early return
// skips Commit, so none of it is kept. An empty list empties the table.
Status CloudNoticeRepo::Mirror(const Context& ctx, std::span<const CloudNotice> listed, Time now) const {
  auto tx = db::TxScope::Begin(ctx, *db_);
  if (!tx) return Fail(Wrap(tx.error(), "notices mirror"));
  std::string now_text = FormatNoticeTime(now);
  std::set<std::string> kept;
  for (const CloudNotice& n : listed) {
    // Not entering kept means a copy already held is deleted below, though the cloud still lists
    // it. Expiry exactly at now counts as expired, as in kCurrent.
    if (n.ExpiresAt <= now) continue;
    kept.insert(n.ID);
    std::optional<int64_t> stored;
    {
      int64_t rev = 0;
      // Only ErrNoRows means a new notice; other errors must stop here, or a held row could be
      // taken for missing. An id listed twice finds its own first insert and is updated, so the
      // later entry wins.
      auto st = tx->QueryRow(ctx, "SELECT rev FROM cloud_notices WHERE id = ?", n.ID).Scan(rev);
      if (st) {
        stored = rev;
      } else if (!Is(st.error(), db::ErrNoRows)) {
        return Fail(Wrap(st.error(), "notices mirror"));
      }
    }
    Result<db::ExecResult> r;
    if (!stored) {
      r = tx->Exec(ctx,
                   "INSERT INTO cloud_notices (id, rev, sender_kind, sender_name, severity, lang, title, body, "
                   "link_json, starts_at, expires_at, created_at, received_at) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   n.ID, n.Rev, n.SenderKind, n.SenderName, n.Severity, n.Lang, n.Title, n.Body, n.LinkJSON,
                   FormatNoticeTime(n.StartsAt), FormatNoticeTime(n.ExpiresAt), FormatNoticeTime(n.CreatedAt),
                   now_text);
    } else {
      // A new revision counts as a new notice for this till's marks; the
      // acknowledgement of a critical notice stands.
      bool revised = *stored != n.Rev;
      // received_at and acked_at are not set and so keep their values. Stored rev 1 and listed rev
      // 2 make revised true and clear four columns; an equal rev refreshes the text and leaves the
      // marks. A cleared reported_at brings the notice back into PendingAcks.
      r = tx->Exec(ctx,
                   "UPDATE cloud_notices SET rev = ?, sender_kind = ?, sender_name = ?, severity = ?, lang = ?, "
                   "title = ?, body = ?, link_json = ?, starts_at = ?, expires_at = ?, created_at = ?, "
                   "read_at = CASE WHEN ? THEN NULL ELSE read_at END, "
                   "dismissed_at = CASE WHEN ? THEN NULL ELSE dismissed_at END, "
                   "toasted_at = CASE WHEN ? THEN NULL ELSE toasted_at END, "
                   "reported_at = CASE WHEN ? THEN NULL ELSE reported_at END WHERE id = ?",
                   n.Rev, n.SenderKind, n.SenderName, n.Severity, n.Lang, n.Title, n.Body, n.LinkJSON,
                   FormatNoticeTime(n.StartsAt), FormatNoticeTime(n.ExpiresAt), FormatNoticeTime(n.CreatedAt),
                   revised, revised, revised, revised, n.ID);
    }
    if (!r) return Fail(Wrap(r.error(), "notices mirror"));
  }
  auto held = tx->Query(ctx, "SELECT id FROM cloud_notices");
  if (!held) return Fail(Wrap(held.error(), "notices mirror"));
  // Collected first and deleted after the loop, so no row goes while the query is still being
  // read.
  std::vector<std::string> gone;
  while (held->Next()) {
    std::string id;
    if (auto st = held->Scan(id); !st) return Fail(st.error());
    if (!kept.contains(id)) gone.push_back(std::move(id));
  }
  if (auto st = held->Err(); !st) return Fail(Wrap(st.error(), "notices mirror"));
  for (const std::string& id : gone) {
    if (auto r = tx->Exec(ctx, "DELETE FROM cloud_notices WHERE id = ?", id); !r) {
      return Fail(Wrap(r.error(), "notices mirror"));
    }
  }
  if (auto st = evict(ctx, *tx, now, max_rows_, max_bytes_); !st) return st;
  return tx->Commit();
}

Result<int64_t> CloudNoticeRepo::PurgeExpired(const Context& ctx, Time now) const {
  auto r = db_->Exec(ctx, "DELETE FROM cloud_notices WHERE expires_at <= ?", FormatNoticeTime(now));
  if (!r) return Fail(Wrap(r.error(), "notices purge"));
  return r->rows_affected;
}

Result<std::vector<NoticePair>> CloudNoticeRepo::Pairs(const Context& ctx) const {
  auto rows = db_->Query(ctx, "SELECT id, rev FROM cloud_notices");
  if (!rows) return Fail(rows.error());
  std::vector<NoticePair> out;
  while (rows->Next()) {
    NoticePair p;
    if (auto st = rows->Scan(p.ID, p.Rev); !st) return Fail(st.error());
    out.push_back(std::move(p));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

// A row qualifies when never reported or when a mark is strictly later than reported_at; a missing
// mark becomes '', which sorts before any time. Reported at 09:01 and read at 09:02, it returns
// with read_at and an empty DeliveredAt. toasted_at is not compared, so a toast causes no report.
Result<std::vector<NoticeAck>> CloudNoticeRepo::PendingAcks(const Context& ctx, int limit) const {
  auto rows = db_->Query(ctx,
                         "SELECT id, CASE WHEN reported_at IS NULL THEN received_at ELSE '' END, "
                         "COALESCE(read_at, ''), COALESCE(dismissed_at, ''), COALESCE(acked_at, '') "
                         "FROM cloud_notices WHERE reported_at IS NULL OR COALESCE(read_at, '') > reported_at "
                         "OR COALESCE(dismissed_at, '') > reported_at OR COALESCE(acked_at, '') > reported_at "
                         "ORDER BY created_at, id LIMIT ?",
                         limit);
  if (!rows) return Fail(rows.error());
  std::vector<NoticeAck> out;
  while (rows->Next()) {
    NoticeAck a;
    if (auto st = rows->Scan(a.ID, a.DeliveredAt, a.ReadAt, a.DismissedAt, a.AckedAt); !st) return Fail(st.error());
    out.push_back(std::move(a));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

// Overwrites the earlier time, unlike mark, because PendingAcks compares with the latest report.
// An id not held changes nothing and is no error.
Status CloudNoticeRepo::MarkReported(const Context& ctx, std::span<const std::string> ids, Time now) const {
  std::string now_text = FormatNoticeTime(now);
  for (const std::string& id : ids) {
    if (auto r = db_->Exec(ctx, "UPDATE cloud_notices SET reported_at = ? WHERE id = ?", now_text, id); !r) {
      return Fail(r.error());
    }
  }
  return Ok();
}

Result<std::vector<CloudNotice>> CloudNoticeRepo::List(const Context& ctx, Time now, bool unread_only) const {
  std::string now_text = FormatNoticeTime(now);
  return readNotices(db_->Query(
      ctx,
      fmt::format("SELECT {} FROM cloud_notices WHERE {} {} ORDER BY {}", kColumns, kCurrent,
                  unread_only ? "AND read_at IS NULL AND dismissed_at IS NULL" : "", kListOrder),
      now_text, now_text));
}

// Has no time filter, so a held notice is found before its start and after its expiry too.
Result<std::optional<CloudNotice>> CloudNoticeRepo::Get(const Context& ctx, std::string_view id) const {
  return firstNotice(readNotices(db_->Query(ctx, fmt::format("SELECT {} FROM cloud_notices WHERE id = ?", kColumns), id)));
}

Result<UnreadNotices> CloudNoticeRepo::UnreadCount(const Context& ctx, Time now) const {
  std::string now_text = FormatNoticeTime(now);
  UnreadNotices out;
  // MAX over the comparison is 1 once any unread notice is critical. Over no rows it is NULL,
  // which COALESCE turns into 0 for the scan.
  auto st = db_->QueryRow(ctx,
                          fmt::format("SELECT COUNT(*), COALESCE(MAX(severity = 'critical'), 0) FROM cloud_notices "
                                      "WHERE {} AND read_at IS NULL AND dismissed_at IS NULL",
                                      kCurrent),
                          now_text, now_text)
                .Scan(out.count, out.critical);
  if (!st) return Fail(st.error());
  return out;
}

// read_at and dismissed_at are not tested, so reading or dismissing a notice does not take it off
// the strip.
Result<std::vector<CloudNotice>> CloudNoticeRepo::Strip(const Context& ctx, Time now) const {
  std::string now_text = FormatNoticeTime(now);
  return readNotices(
      db_->Query(ctx,
                 fmt::format("SELECT {} FROM cloud_notices WHERE {} AND severity = 'critical' AND "
                             "sender_kind = 'platform' AND acked_at IS NULL ORDER BY created_at DESC, id",
                             kColumns, kCurrent),
                 now_text, now_text));
}

// Stamps nothing itself, so the caller must mark what it showed with MarkToasted, or the same
// notice can come back.
Result<std::optional<CloudNotice>> CloudNoticeRepo::NextToast(const Context& ctx, Time now) const {
  std::string now_text = FormatNoticeTime(now);
  return firstNotice(readNotices(db_->Query(
      ctx,
      fmt::format("SELECT {} FROM cloud_notices WHERE {} AND severity = 'important' AND toasted_at IS NULL AND "
                  "read_at IS NULL AND dismissed_at IS NULL ORDER BY created_at DESC, id LIMIT 1",
                  kColumns, kCurrent),
      now_text, now_text)));
}

// The IS NULL test keeps the first time. The row count is not looked at, so an update that matches
// nothing succeeds.
Status CloudNoticeRepo::mark(const Context& ctx, std::string_view column, std::string_view id, Time now) const {
  // column is one of the three mark columns, chosen by the callers below.
  auto r = db_->Exec(ctx, fmt::format("UPDATE cloud_notices SET {0} = ? WHERE id = ? AND {0} IS NULL", column),
                     FormatNoticeTime(now), id);
  if (!r) return Fail(r.error());
  return Ok();
}

Status CloudNoticeRepo::MarkRead(const Context& ctx, std::string_view id, Time now) const {
  return mark(ctx, "read_at", id, now);
}
Status CloudNoticeRepo::Dismiss(const Context& ctx, std::string_view id, Time now) const {
  return mark(ctx, "dismissed_at", id, now);
}
Status CloudNoticeRepo::MarkToasted(const Context& ctx, std::string_view id, Time now) const {
  return mark(ctx, "toasted_at", id, now);
}

Status CloudNoticeRepo::Acknowledge(const Context& ctx, std::string_view id, Time now) const {
  // COALESCE keeps the first time and still counts the row as matched.
  auto r = db_->Exec(ctx,
                     "UPDATE cloud_notices SET acked_at = COALESCE(acked_at, ?) WHERE id = ? AND severity = 'critical'",
                     FormatNoticeTime(now), id);
  if (!r) return Fail(r.error());
  // Zero rows means the id is not held or not critical; both get the same error.
  if (r->rows_affected == 0) return Fail(Error("notices: only a held critical notice can be acknowledged"));
  return Ok();
}

// Marks go with the rows, so the next Mirror inserts what is listed as new and unreported.
Status CloudNoticeRepo::Reset(const Context& ctx) const {
  if (auto r = db_->Exec(ctx, "DELETE FROM cloud_notices"); !r) return Fail(r.error());
  return Ok();
}

}  // namespace cv::cloud
