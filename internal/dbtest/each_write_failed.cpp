/*
 * Runs the operation once with commits failing, then with write 1, 2 and so on failing, until a
 * run finishes without meeting its fault.
 */
#include "internal/dbtest/each_write_failed.h"

#include "internal/db/write_faults.h"

namespace cv::dbtest {

uint64_t EachWriteFailedInTurn(const std::function<void()>& setup, const std::function<void()>& op,
                               const std::function<void(const FaultedRun&)>& check) {
  constexpr uint64_t kMostWrites = 1000;
  {
    FaultedRun run{.fault = "the commit's sync"};
    if (setup) setup();
    {
      // Disarmed before check runs, so that check's own database work cannot fail.
      auto fault = db::WriteFault::CommitSync();
      op();
      run.hit = fault.Hit();
    }
    check(run);
  }
  for (uint64_t n = 1; n <= kMostWrites; ++n) {
    FaultedRun run{.fault = "write " + std::to_string(n)};
    uint64_t writes = 0;
    if (setup) setup();
    {
      auto fault = db::WriteFault::NthWrite(n);
      op();
      run.hit = fault.Hit();
      writes = fault.Writes();
    }
    if (!run.hit) run.fault = "none";
    check(run);
    // For an operation of two writes, n = 3 meets no fault and 2 is returned.
    if (!run.hit) return writes;
  }
  return kMostWrites;
}

}  // namespace cv::dbtest
