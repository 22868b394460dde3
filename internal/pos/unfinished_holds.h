#pragma once
// Refund and void holds that no refund or void will finish. A refund or void
// gives its own hold up once it knows no money went out; a till stopped in
// between (a crash, a power cut) leaves its hold behind, and the goods and
// money it holds stay out of every till's reach. At its next start a till
// settles its own: a hold whose return it never stored and whose payout is
// not of open outcome, and the hold of a void it never made, are given up;
// a hold whose payout may have paid the money back stays until a person says
// what happened (the payments needing attention). On the main till, a hold
// another till took and never finished (it stopped for good, was withdrawn,
// or lost its data folder) is listed once it is older than any refund or void
// runs, and a manager ends it. Holds nothing; safe from any thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/payments/payment_attempts_repo.h"

namespace cv::db {
class DB;
class Querier;
}  // namespace cv::db

namespace cv::pos {

// The key, in a refund's payment attempt's detail, of the id of the hold
// (the return's id) the refund holds.
inline constexpr std::string_view kRefundHoldDetailKey = "return_id";

// The hold a refund's payment attempt names; "" when it names none.
std::string RefundHoldOf(const payments::PaymentAttempt& a);

struct OwnHoldsSettled {
  std::vector<std::string> Released;       // refund holds given up, by id
  std::vector<std::string> VoidsReleased;  // void holds given up, by sale
  std::vector<std::string> Kept;           // refund holds whose payout is of open outcome
};
// This till's own holds (till "") settled as above, in one transaction. A
// refund attempt of open outcome that names no hold keeps every hold of its
// sale. With owe_releases (the till follows a main till, which holds them
// too) each release is owed to the main till as well (sales::RefundHoldsRepo
// OweRelease; a void's under VoidHoldReleaseID). Run before the till takes
// any refund or void: a hold being worked on now looks just like one left.
Result<OwnHoldsSettled> SettleOwnHolds(const Context& ctx, db::DB& db, bool owe_releases);

// Longer than any refund or void holds: a refund's payout may run for 180 s.
inline constexpr std::chrono::minutes kStuckHoldAge{10};

struct StuckHold {
  bool Void = false;     // a void's hold; else a refund's
  std::string ID;        // the refund hold's id (its return's), or the sale's for a void
  std::string SaleID;
  std::string ReceiptNo;  // of the sale, when these books hold it
  std::string TillID;
  int64_t Amount = 0;    // what the refund pays back, or what the voided sale took
  std::string Method;    // a refund's
  std::string CreatedAt;  // RFC 3339, UTC
  bool operator==(const StuckHold&) const = default;
};
// The holds of other tills older than kStuckHoldAge at now, oldest first.
Result<std::vector<StuckHold>> StuckHoldsOfOtherTills(const Context& ctx, db::Querier& q, Time now);

extern const Error ErrHoldNotStuck;  // "no hold of that till is that old"
// Ends till_id's stuck hold (a void's when is_void, by its sale; else a
// refund's, by its id) as a manager's word that its refund or void never
// went through; what it held can be refunded or voided again. Gives the hold
// as it was. A hold that is gone, is this till's own or is younger than
// kStuckHoldAge at now: ErrHoldNotStuck.
Result<StuckHold> EndStuckHold(const Context& ctx, db::DB& db, Time now, bool is_void, std::string_view id,
                               std::string_view till_id);

}  // namespace cv::pos
