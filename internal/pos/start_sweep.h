#pragma once
// What a start owes the payment attempts the last run left: every attempt
// still "pending" turns "unknown" ("till_restarted": it was in flight when
// the till stopped), and every card or tap leg charged for a sale that was
// never stored becomes card money owed back to its customer (an open
// reversal, OweReversal), both listed under the payments needing attention.
// Legs the register basket holds (a sale taken up with its payment, see
// TakeUpKeptBasket) are the sale screen's, never owed back here. A start on
// storage that takes no writes (a full disk) cannot do it at once: the
// sweep stays owed and is run again as soon as the storage takes writes, by
// the task that writes the unrecorded payment steps, and first by whoever
// reads the payments needing attention or tenders a basket; meanwhile
// Overlay shows what it would write.
//
// Thread-safety: safe from any thread; one run at a time.

#include <mutex>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/payments/payment_attempts_repo.h"

namespace cv::db {
class DB;
}

namespace cv::pos {

class Service;
class UnrecordedSteps;

class StartSweep {
 public:
  // boot: when this run started; what it began or restarted since is its own.
  explicit StartSweep(Time boot) : boot_(boot) {}
  StartSweep(const StartSweep&) = delete;
  StartSweep& operator=(const StartSweep&) = delete;

  // From now on Run sweeps: the start has taken up the sale the last run
  // kept, so the register basket holds the legs that are its own. Until
  // then the sweep stays owed.
  void Arm();
  // Runs the sweep unless it went through already; answers whether it has.
  // basket: the register basket, whose held legs are left alone (may be
  // null); kept: the unrecorded payment steps, whose reversals not yet
  // written are not owed a second time (may be null). A failure is logged
  // once and leaves the sweep owed.
  bool Run(const Context& ctx, db::DB& db, const Service* basket, const UnrecordedSteps* kept);
  bool Owed() const;
  // The payments needing attention (oldest first) as the sweep would leave
  // them, while it is owed: attempts the last run left pending count as
  // "unknown" ("till_restarted"), and its charges without a sale as their
  // reversals owed ("no_sale_stored"). Read on q; as given when nothing is
  // owed or the storage cannot be read.
  std::vector<payments::PaymentAttempt> Overlay(const Context& ctx, db::DB& db, const Service* basket,
                                                std::vector<payments::PaymentAttempt> open) const;

 private:
  const Time boot_;
  mutable std::mutex mu_;
  bool armed_ = false;    // guarded by mu_
  bool done_ = false;     // guarded by mu_
  bool told_ = false;     // a failure was logged
  bool marked_ = false;   // the pending attempts are unknown now
};

}  // namespace cv::pos
