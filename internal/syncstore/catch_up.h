#pragma once
// On a main till: the tills its books may lack records of (table
// till_catch_up). A main till put back from a backup lost what its tills sent
// after the backup was taken; a promoted till took the other tills' sales
// from a copy that may lag behind what they did. Until such a till has sent
// what it made since (its push reaches its own newest outbox entry, or its
// re-join's replay ends), what it gave back of its sales may be missing
// here, so they are refunded, voided and held nowhere here (the decisions
// ask WaitFor in their own transaction). A manager lets a till gone for
// good go. Every operation runs on the querier it is given; safe from any
// thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/querier.h"

namespace cv::syncstore {

inline constexpr std::string_view kCatchUpRestore = "restore";
inline constexpr std::string_view kCatchUpPromotion = "promotion";

struct TillWait {
  std::string TillID;
  std::string Name;       // as the books knew the till when the wait began
  std::string Cause;      // kCatchUpRestore or kCatchUpPromotion
  std::string Since;      // RFC 3339 UTC: when the wait began
  std::string HeldUntil;  // RFC 3339 UTC: the till's newest record these books hold; "" for none
  bool operator==(const TillWait&) const = default;
};

// A main till put back from a backup: every additional till of its roster is
// waited for (on a till that follows a main till, none). A till whose journal these books never marked is marked as
// held through nothing, so its push sends again all it has rather than be
// taken at its word from where its cursor stands.
Result<std::vector<TillWait>> AwaitRosterAfterRestore(const Context& ctx, db::Querier& q, Time now);
// Waits for these tills (one already waited for keeps its wait).
Status AwaitTills(const Context& ctx, db::Querier& q, const std::vector<TillWait>& tills);
// Every wait, by name.
Result<std::vector<TillWait>> TillWaits(const Context& ctx, db::Querier& q);
// The wait a record of till_id meets here: one for that till, for an id it
// had before it joined again, or for the till that had it before.
Result<std::optional<TillWait>> WaitFor(const Context& ctx, db::Querier& q, std::string_view till_id);
// till_id has sent what it holds: the waits for it and for the ids it had
// before end. Answers those that ended.
Result<std::vector<TillWait>> EndWaitsOf(const Context& ctx, db::Querier& q, std::string_view till_id);
// A manager lets the till go; none when it was not waited for.
Result<std::optional<TillWait>> ReleaseWait(const Context& ctx, db::Querier& q, std::string_view till_id);

// The number of the newest entry of the kind in this till's push outbox; 0
// when there is none.
Result<int64_t> OutboxHead(const Context& ctx, db::Querier& q, std::string_view kind);

}  // namespace cv::syncstore
