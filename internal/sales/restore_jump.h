#pragma once
// Moving the legal numbers on after a backup was restored: receipts and Z
// reports may have been issued after the backup was taken, so the first boot
// after a restore raises the receipt floor and each report kind's Z floor
// above everything the restored database knows, by a margin from the days
// since its last activity and its busiest day. Once per restore (its jump
// token); the marker it leaves is carried by the next end-of-day report,
// which then clears it.
//
// RestoreJumpRepo holds nothing. The jump is one transaction (joining the
// caller's when given one): a failure leaves no floor, marker, token or audit
// row behind.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::db {
class Querier;
}

namespace cv::sales {

struct RestoreMarker {
  std::string RestoredAt;      // RFC 3339 UTC
  std::string LastActivityAt;  // "" when the restored database had none
  std::string ReceiptPrefix;
  std::string LastReceipt;  // "" when the base was 0
  std::string NextReceipt;
  int64_t LastZ = 0;
  int64_t NextZ = 0;
  bool operator==(const RestoreMarker&) const = default;
};

struct RestoreJump {
  bool AlreadyApplied = false;  // the token was applied before; nothing else is set
  RestoreMarker Marker;
  int64_t Days = 0;
  int64_t PeakPerDay = 0;
  int64_t ReceiptFrom = 0;
  int64_t ReceiptFloor = 0;
  std::map<std::string, int64_t> ZFrom;
  std::map<std::string, int64_t> ZFloor;
};

// The marker as stored: keys "restored_at", "last_activity_at",
// "receipt_prefix", "last_receipt", "next_receipt", "last_z", "next_z" in
// this order.
std::string restoreMarkerJSON(const RestoreMarker& m);
// The jump as its audit row records it: "marker", "days", "peak_per_day",
// "receipt_from", "receipt_floor", "z_from", "z_floor".
std::string restoreJumpJSON(const RestoreJump& j);

class RestoreJumpRepo {
 public:
  // An empty token always applies and records none.
  Result<RestoreJump> JumpNumbersAfterRestore(const Context& ctx, db::Querier& q, Time now,
                                              std::string_view token) const;
  Result<std::optional<RestoreMarker>> PendingRestoreMarker(const Context& ctx, db::Querier& q) const;
  Status ClearRestoreMarker(const Context& ctx, db::Querier& q) const;
  // "" when no jump with a token was applied.
  Result<std::string> AppliedRestoreJumpToken(const Context& ctx, db::Querier& q) const;
};

}  // namespace cv::sales
