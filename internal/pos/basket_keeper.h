#pragma once
// The register basket kept on disk as it changes (heldsales' KeptBasketRepo),
// so that a sale in progress when the till stops is found again at the next
// start, where the page layer parks it under its cashier: an orderly stop
// (an update, a restart) writes the last change once no request runs
// (Flush); a kill loses at most the changes of the moment before it. The
// basket wakes the keeper at every change (Changed); a task of the process
// writes the basket as it stands kGather after that change, skipping a state
// it wrote already, so a burst of scans costs a write or two, never one per
// scan.
// A write is what changed since the last one: the basket's own row and the
// lines added, changed or removed, each line a row of its own, so that a
// scan into a basket of 200 lines writes one line, not 200. Its commit is
// not synced to the disk (db::DB::BeginUnsynced): the write is in the file
// once it returns, so a process that dies after it still finds it, and the
// log reaches the disk with the next synced commit (a sale, a payment's
// record) or checkpoint; a power cut may lose the changes since. A write
// that changes the basket's payment (a card's leg under way, asked of its
// plug-in next; the lock and legs of a payment of open outcome) is synced
// with its commit: that outlives a power cut too. Each write
// carries the basket's change number, and a stored sale settles the kept
// basket in its own transaction (tender_steps.cpp), so the basket of a sale
// the till stored is never found again as one still open. A write the
// storage refuses is logged once and tried again (whole) at the next
// change: selling never waits for the kept copy.
//
// Thread-safety: Changed may be called from any thread, under the basket's
// lock (it takes only the keeper's own); Run and Flush may run at once (one
// write at a time).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/heldsales/kept_basket_repo.h"
#include "internal/pos/hold.h"

namespace cv::db {
class DB;
class Querier;
}

namespace cv::pos {

class Service;
class UnrecordedSteps;

class BasketKeeper {
 public:
  // How long the task gathers the changes that follow one before it writes.
  static constexpr std::chrono::milliseconds kGather{25};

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
  // The lines to write against what is on disk, and whether nothing changed.
  struct lineWrite;
  void write(Service& basket);
  lineWrite linesAgainstDisk(const heldsales::KeptBasket& head, const std::vector<SnapshotLine>& snaps) const;
  // One write in a transaction of its own, synced to the disk when asked;
  // answers whether it was taken.
  Result<bool> commit(const heldsales::KeptBasket& head, const heldsales::KeptLineChanges& changes, bool synced);

  const std::shared_ptr<db::DB> db_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  bool dirty_ = false;  // guarded by mu_
  // One write at a time; guards what follows.
  std::mutex write_mu_;
  // What is on disk as the last write left it, the number and time of its
  // row aside; none when that is not known (the next write is whole).
  struct onDisk {
    heldsales::KeptBasket head;
    std::vector<heldsales::KeptLine> lines;  // in the basket's order, with their places
    std::vector<SnapshotLine> snaps;         // each as the basket held it (lines[i]'s)
    int64_t next_ord = 0;
  };
  std::optional<onDisk> written_;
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
// as the basket held it then, less what of it is over (Service::RestoreKeptTender,
// TenderToTakeUp): such a sale stays in the basket, any other is the
// caller's to park. unrecorded (may be null): the payment steps the storage
// refused, read before, so that money given back or a card declined while
// the disk was full counts as it does once written. Nothing for a kept
// basket with no sale open; a payload that does not read is the error, and
// the basket is left as it was.
Result<KeptTakeUp> TakeUpKeptBasket(const Context& ctx, db::Querier& q, Service& basket,
                                    const heldsales::KeptBasket& kept, const UnrecordedSteps* unrecorded);

}  // namespace cv::pos
