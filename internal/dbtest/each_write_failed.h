#pragma once
// Test support: an operation run with each of its database writes failing in
// turn, as SQLite's own tests fail each of their I/O calls in turn
// (db::WriteFault): first with every commit's sync failing, then with its
// 1st, 2nd, ... write failing, until a run meets no write to fail, which is
// the clean run. After each run the case's check looks at what the run left
// in the books and what its caller was told.

#include <cstdint>
#include <functional>
#include <string>

namespace cv::dbtest {

struct FaultedRun {
  std::string fault;  // "the commit's sync", "write 3", or "none" for the clean run
  bool hit = false;   // the run met its fault (false only for the clean run)
};

// setup (when given) sets the scene before each run, its own writes not
// counted; op runs the operation; check follows each run, the clean run last.
// Returns how many writes the clean run made; a run that never ends clean
// stops after 1,000 writes.
uint64_t EachWriteFailedInTurn(const std::function<void()>& setup, const std::function<void()>& op,
                               const std::function<void(const FaultedRun&)>& check);

}  // namespace cv::dbtest
