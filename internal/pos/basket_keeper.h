#pragma once
// The register basket kept on disk as it changes (heldsales' KeptBasketRepo),
// so that a sale in progress when the till stops is found again at the next
// start, where the page layer parks it under its cashier: an orderly stop
// (an update, a restart) writes the last change once no request runs
// (Flush); a kill or a power cut loses at most the changes of the moments
// before it. The basket wakes the keeper at every change (Changed); a task of
// the process writes the basket as it then stands, skipping a state it wrote
// already, so a burst of scans costs a write or two, never one per request's
// wait. Each write carries the basket's change number, and a stored sale
// settles the kept basket in its own transaction (tender_steps.cpp), so the
// basket of a sale the till stored is never found again as one still open.
// A write the storage refuses is logged once and tried again at the next
// change: selling never waits for the kept copy.
//
// Thread-safety: Changed may be called from any thread, under the basket's
// lock (it takes only the keeper's own); Run and Flush may run at once (one
// write at a time).

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/heldsales/kept_basket_repo.h"

namespace cv::db {
class DB;
class Querier;
}

namespace cv::pos {

class Service;

class BasketKeeper {
 public:
  explicit BasketKeeper(std::shared_ptr<db::DB> db);
  BasketKeeper(const BasketKeeper&) = delete;
  BasketKeeper& operator=(const BasketKeeper&) = delete;

  // The basket changed.
  void Changed();
  // Writes the basket after its changes until ctx ends.
  void Run(const Context& ctx, Service& basket);
  // Writes the basket now, if it changed since the last write.
  void Flush(Service& basket);

 private:
  void write(Service& basket);

  const std::shared_ptr<db::DB> db_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  bool dirty_ = false;  // guarded by mu_
  // One write at a time; guards what follows.
  std::mutex write_mu_;
  // The last state written, its number and time aside; none when unknown.
  std::optional<heldsales::KeptBasket> written_;
  bool failing_ = false;  // a failure was logged and no write has gone through since
};

// What a start made of the sale the last run kept.
struct KeptTakeUp {
  bool Restored = false;    // the kept sale is in the basket again
  bool HeldOnPayment = false;  // ... locked on a card payment under way or of open outcome
  size_t Lines = 0;
  size_t OpenLegs = 0;      // of open outcome
  size_t TakenLegs = 0;     // taken before the till stopped
};

// Puts the sale the last run kept (its lines, where it came from, who held
// it) back in basket, with a payment that was under way or of open outcome
// as the basket held it then (Service::RestoreKeptTender, TenderToTakeUp):
// such a sale stays in the basket, any other is the caller's to park.
// Nothing for a kept basket with no sale open; a payload that does not read
// is the error, and the basket is left as it was.
Result<KeptTakeUp> TakeUpKeptBasket(const Context& ctx, db::Querier& q, Service& basket,
                                    const heldsales::KeptBasket& kept);

}  // namespace cv::pos
