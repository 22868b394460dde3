#pragma once
// What a start owes the payment attempts the last run left: every attempt
// still "pending" turns "unknown" ("till_restarted": it was in flight when
// the till stopped), and every card or tap leg charged for a sale that was
// never stored becomes card money owed back to its customer (an open
// reversal, OweReversal), both listed under the payments needing attention.
// The last run's attempts are told from this run's by the run number the
// database raises at every start and notes on every attempt it writes
// (payments::PaymentAttemptRepo::RaiseRun), never by the clock, which may
// stand behind the last run's (a till without a battery after a power cut).
// Legs the register basket holds (a sale taken up with its payment, see
// TakeUpKeptBasket) are the sale screen's, never owed back here. A start on
// storage that takes no writes (a full disk) cannot do it at once: the
// sweep stays owed and is run again as soon as the storage takes writes, by
// the task that writes the unrecorded payment steps, and first by whoever
// reads the payments needing attention or tenders a basket; meanwhile
// Overlay shows what it would write.
//
// Thread-safety: safe from any thread; one run at a time.

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/payments/payment_attempts_repo.h"

namespace cv::db {
class DB;
}

namespace cv::pos {

class Service;
class UnrecordedSteps;

class StartSweep {
 public:
  StartSweep() = default;
  StartSweep(const StartSweep&) = delete;
  StartSweep& operator=(const StartSweep&) = delete;

  // Numbers this run: the database raises its run number, the first thing
  // the start writes, so every attempt this run writes is its own. Refused
  // (a full disk), the number is raised by the first Run that gets through,
  // before it marks anything. Runs once; later calls do nothing.
  void BeginRun(const Context& ctx, db::DB& db);
  // From now on Run sweeps: the start has taken up the sale the last run
  // kept, so the register basket holds the legs that are its own. Until
  // then the sweep stays owed.
  void Arm();
  // Runs the sweep unless it went through already (this run numbered first
  // when BeginRun could not); answers whether it has. basket: the register
  // basket, whose held legs are left alone (may be null); kept: the
  // unrecorded payment steps, whose reversals not yet written are not owed a
  // second time (may be null). A failure is logged once and leaves the
  // sweep owed.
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
  // Raises the run number unless it is raised; false when refused.
  bool numberLocked(const Context& ctx, db::DB& db);

  mutable std::mutex mu_;
  int64_t run_ = 0;       // this run's number once raised; guarded by mu_
  std::optional<Error> unnumbered_;  // why it is not raised yet; guarded by mu_
  bool armed_ = false;    // guarded by mu_
  bool done_ = false;     // guarded by mu_
  bool told_ = false;     // a failure was logged
  bool marked_ = false;   // the pending attempts are unknown now
};

}  // namespace cv::pos
