#pragma once
// What the till knows of payment steps whose record the storage refused (a
// full disk): a reversal sent without its attempt because the money is the
// customer's (given back, or not plainly given back), and an outcome that
// could not be marked on its attempt (a card leg charged, a reversal given
// back). Left as it is, the attempt says what it said before the step ended,
// and after a restart the payments needing attention would offer to pay out
// again money that went back. Each such step is kept here and written to the
// attempts as soon as the storage takes writes again (WriteDown), at the
// latest at the next start: a file of its own in the data folder keeps it
// over a stop, its room taken whole when it is opened, so that a disk the
// database finds full still takes it (written in place, on a filesystem
// that writes in place). Safe from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/payments/payment_attempts_repo.h"

namespace cv::db {
class Querier;
}

namespace cv::pos {

class UnrecordedSteps {
 public:
  // One step's outcome as its attempt must say it.
  struct Step {
    std::string Key;
    // The attempt no row holds yet (a reversal sent without its record);
    // none when the row exists and only its outcome is missing.
    std::optional<payments::PaymentAttempt> Begin;
    std::string State;  // the outcome: "approved", "unknown", …
    std::string Reason;
    bool operator==(const Step&) const = default;
  };

  // Keeps the steps in path (made with its full room when missing) and takes
  // over the ones a run before left there; "" keeps them in memory only, as
  // does a file that cannot be made (logged).
  static std::shared_ptr<UnrecordedSteps> Open(const std::string& path);
  ~UnrecordedSteps();
  UnrecordedSteps(const UnrecordedSteps&) = delete;
  UnrecordedSteps& operator=(const UnrecordedSteps&) = delete;

  // Keeps the step; a later step of the same key replaces it (its Begin
  // stays when the later one has none).
  void Keep(Step step);
  // Writes the kept steps to the attempts in the order kept, each as one
  // attempt's start and mark, and forgets what is written. A write the
  // storage refuses stops the round: what is left waits for the next one.
  // An attempt settled meanwhile by someone else is left as it is. Answers
  // how many steps are still kept.
  size_t WriteDown(const Context& ctx, db::Querier& q);
  // The step kept for key and not yet written.
  std::optional<Step> Kept(std::string_view key) const;
  // The attempts needing attention (oldest first) as the kept steps say: one
  // a kept step settles (given back, charged) is left out, one it leaves
  // open takes its reason, and a kept attempt no row holds yet that is open
  // (a reversal that did not plainly go back) joins them.
  std::vector<payments::PaymentAttempt> Overlay(std::vector<payments::PaymentAttempt> open) const;
  std::vector<Step> All() const;
  bool Empty() const;

 private:
  struct held {
    Step step;
    int slot = -1;  // its place in the file; -1: memory only
  };
  UnrecordedSteps() = default;
  void putSlot(held& h);
  void clearSlot(int slot);

  mutable std::mutex mu_;  // guards held_ and the file's slots
  std::mutex writing_;     // one WriteDown at a time
  std::vector<held> held_;
  int fd_ = -1;
  std::vector<bool> used_;  // by slot
  uint64_t seq_ = 0;        // the order steps were kept in, over stops too
};

}  // namespace cv::pos
