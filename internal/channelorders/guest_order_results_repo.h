#pragma once
// The outcome of each guest order (a guest at a table ordering through the
// cloud) that the main till applied or refused, keyed by the cloud's guest
// order id. A directive that arrives again gets the stored outcome back
// instead of a second order; an outcome the cloud has not acknowledged stays
// unposted and is posted again at each later check-in. Each write prunes:
// posted outcomes after 24 hours, unposted ones after 48 (the cloud forgets a
// guest order a day after it is final, so a later post could only be
// answered "not found"). This till's own bookkeeping, never copied.
//
// GuestOrderResultsRepo holds nothing and may be used from any thread; each
// operation is one statement (Save: the insert, then the prune). Times are
// clock::Now in UTC, RFC 3339 to the second. Failures come back wrapped with
// the operation's text; the one line logged here is a prune that failed
// after its Save had stored the outcome.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace cv::channelorders {

struct GuestOrderResult {
  std::string GuestOrderID;
  std::string DirectiveID;
  std::string Status;     // "applied" or "failed", as posted to the cloud
  std::string Message;    // "order <display no> placed", or the refusal code
  std::string DisplayNo;  // empty for a refusal
  int64_t TotalMinor = 0;  // 0 for a refusal
  std::string Currency;    // ISO 4217; empty for a refusal
  bool Posted = false;     // the cloud acknowledged it, or refused it for good
  std::string CreatedAt;   // as stored
  bool operator==(const GuestOrderResult&) const = default;
};

class GuestOrderResultsRepo {
 public:
  // Stores r unposted, stamped now (its Posted and CreatedAt are not read).
  // The first stored outcome of a guest order wins: a second Save changes
  // nothing of it. Then prunes; a prune that fails is logged at WARN and the
  // Save still succeeds, since the outcome is stored and the next Save prunes
  // again. Errors: "save guest order result: empty guest order id" (nothing
  // written), "save guest order result: ...".
  Status Save(const Context& ctx, db::Querier& q, const GuestOrderResult& r) const;
  // nullopt when no outcome is stored for the id. Errors: "get guest order
  // result: ...".
  Result<std::optional<GuestOrderResult>> Get(const Context& ctx, db::Querier& q,
                                              std::string_view guest_order_id) const;
  // The oldest unposted outcomes (ties by guest order id), at most limit
  // (none for a limit below 1). Errors: "list unposted guest order results:
  // ...", "scan unposted guest order result: ...".
  Result<std::vector<GuestOrderResult>> ListUnposted(const Context& ctx, db::Querier& q, int limit) const;
  // An unknown id changes nothing and is no error. Errors: "mark guest order
  // result posted: ...".
  Status MarkPosted(const Context& ctx, db::Querier& q, std::string_view guest_order_id) const;
  // Removes posted outcomes stored more than 24 hours ago and unposted ones
  // stored more than 48 hours ago. Errors: "prune guest order results: ...".
  Status Prune(const Context& ctx, db::Querier& q) const;
};

}  // namespace cv::channelorders
