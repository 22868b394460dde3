#pragma once
// The voucher reservations a till that follows a main till asked the main
// till for: written before the request goes out, removed once the sale is
// stored or the main till confirmed the release. What is left names the
// reservations that still have to be released (a tender that gave up, an
// answer that got lost, a till that stopped mid-tender).

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::db {
class Querier;
}

namespace cv::vouchers {

struct OutgoingReservation {
  std::string VoucherID;
  std::string SaleID;
  int64_t AmountMinor = 0;
  bool SaleStored = false;  // the sale is in this till's books: the main till keeps the debit
  std::string ActorID;      // who the tender was for; "" for a record from before it was kept
  bool operator==(const OutgoingReservation&) const = default;
};

// On the main till: what another till reserved for a sale whose journal
// never arrived.
struct StrandedReservation {
  std::string VoucherID;
  std::string SaleID;
  int64_t AmountMinor = 0;
  std::string ReservedAt;
  bool operator==(const StrandedReservation&) const = default;
};
// The reservations made before `before` with no sale behind them, oldest first.
Result<std::vector<StrandedReservation>> ListStrandedReservations(const Context& ctx, db::Querier& q, Time before);

class VoucherReservationsOutRepo {
 public:
  // Before the request: the reservation as being made (again, for a retry)
  // for the actor.
  Status Record(const Context& ctx, db::Querier& q, std::string_view voucher_id, std::string_view sale_id,
                int64_t amount_minor, Time at, std::string_view actor_id = {}) const;
  // The tender gave up: the reservation is to be released.
  Status MarkRelease(const Context& ctx, db::Querier& q, std::string_view voucher_id, std::string_view sale_id) const;
  // The main till holds nothing for it (refused, or released).
  Status Forget(const Context& ctx, db::Querier& q, std::string_view voucher_id, std::string_view sale_id) const;
  // The sale is stored: its reservations stand on the main till.
  Status ForgetSale(const Context& ctx, db::Querier& q, std::string_view sale_id) const;
  // Those marked for release, and those still being made since before
  // stale_before (no tender takes that long: the till stopped mid-tender).
  Result<std::vector<OutgoingReservation>> Pending(const Context& ctx, db::Querier& q, Time stale_before) const;
};

}  // namespace cv::vouchers
