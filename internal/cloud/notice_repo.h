#pragma once
// The local mirror of the notices the cloud last listed for this till, with
// this till's own marks on each (read, dismissed, acknowledged, toasted) and
// which of them were reported back. The notice pages read only this copy, so
// showing a notice never waits for the cloud. Bounded in rows and bytes; a
// notice the cloud no longer lists is deleted. Every time is stored in one
// fixed width (UTC, six fraction digits, "Z"), so the SQL compares times as text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::db {
class DB;
}

namespace cv::cloud {

struct CloudNotice {
  std::string ID, SenderKind, SenderName, Severity, Lang, Title, Body;
  int64_t Rev = 0;
  std::string LinkJSON;
  Time StartsAt{}, ExpiresAt{}, CreatedAt{}, ReceivedAt{};
  std::optional<Time> ReadAt, DismissedAt, AckedAt, ToastedAt;
  bool Unread() const { return !ReadAt && !DismissedAt; }
};

// One notice's state as reported to the cloud; empty texts are left out of its JSON.
struct NoticeAck {
  std::string ID, DeliveredAt, ReadAt, DismissedAt, AckedAt;
  std::string JSON() const;
};

struct NoticePair {
  std::string ID;
  int64_t Rev = 0;
  bool operator==(const NoticePair&) const = default;
};

struct UnreadNotices {
  int64_t count = 0;
  bool critical = false;
};

// "2025-03-01T09:05:00.000000Z".
std::string FormatNoticeTime(Time t);

class CloudNoticeRepo {
 public:
  // 100 rows and 256 KiB of title, body, link and sender name.
  explicit CloudNoticeRepo(db::DB& db, size_t max_rows = 100, size_t max_bytes = 262144)
      : db_(&db), max_rows_(max_rows), max_bytes_(max_bytes) {}

  // The cloud sync agent's side.
  // In one transaction: the listed unexpired notices replace the held set
  // (a new revision clears this till's marks except the acknowledgement),
  // then eviction down to the caps.
  Status Mirror(const Context& ctx, std::span<const CloudNotice> listed, Time now) const;
  Result<int64_t> PurgeExpired(const Context& ctx, Time now) const;
  Result<std::vector<NoticePair>> Pairs(const Context& ctx) const;
  Result<std::vector<NoticeAck>> PendingAcks(const Context& ctx, int limit) const;
  // One statement per id; the first failure stops (earlier ids stay marked).
  Status MarkReported(const Context& ctx, std::span<const std::string> ids, Time now) const;

  // The pages' side.
  // Current notices: critical, important, the rest; newest first within each.
  Result<std::vector<CloudNotice>> List(const Context& ctx, Time now, bool unread_only) const;
  Result<std::optional<CloudNotice>> Get(const Context& ctx, std::string_view id) const;
  Result<UnreadNotices> UnreadCount(const Context& ctx, Time now) const;
  // Current critical platform notices not acknowledged, newest first.
  Result<std::vector<CloudNotice>> Strip(const Context& ctx, Time now) const;
  // The newest current important notice never toasted, read or dismissed.
  Result<std::optional<CloudNotice>> NextToast(const Context& ctx, Time now) const;
  // The first mark wins; an id not held is no error.
  Status MarkRead(const Context& ctx, std::string_view id, Time now) const;
  Status Dismiss(const Context& ctx, std::string_view id, Time now) const;
  Status MarkToasted(const Context& ctx, std::string_view id, Time now) const;
  // Only a held critical notice; twice keeps the first time.
  Status Acknowledge(const Context& ctx, std::string_view id, Time now) const;
  Status Reset(const Context& ctx) const;

 private:
  Status mark(const Context& ctx, std::string_view column, std::string_view id, Time now) const;
  db::DB* db_;
  size_t max_rows_;
  size_t max_bytes_;
};

}  // namespace cv::cloud
