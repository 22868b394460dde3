#pragma once
// A test seam for failing each write in turn, as SQLite's own tests fail each
// of their I/O calls in turn: while a WriteFault is armed, the writes stepped
// on every connection of this package are counted (a statement that changes
// the database, counted once however many rows it steps through; BEGIN,
// COMMIT, ROLLBACK, SAVEPOINT and RELEASE are no writes), and the chosen one
// fails before it runs as a write to a failing disk does
// (SQLITE_IOERR_WRITE, "disk I/O error"), or every commit fails before it
// runs as a failed sync does (SQLITE_IOERR_FSYNC): a COMMIT, whose
// transaction is then rolled back, and a write outside a transaction, which
// is a commit of its own. Nothing in the program arms it; one WriteFault at a
// time.
// Thread-safe.

#include <cstdint>

namespace cv::db {

class WriteFault {
 public:
  // The n-th write from now fails (the first is 1).
  static WriteFault NthWrite(uint64_t n);
  // Every commit from now fails as its sync would (a COMMIT, and every write
  // outside a transaction).
  static WriteFault CommitSync();
  WriteFault(WriteFault&& other) noexcept;
  WriteFault& operator=(WriteFault&&) = delete;
  WriteFault(const WriteFault&) = delete;
  // Disarms the seam.
  ~WriteFault();

  // Whether a write or commit failed for it.
  bool Hit() const;
  // The writes counted while it was armed, the failed one included.
  uint64_t Writes() const;

 private:
  explicit WriteFault(bool armed) : armed_(armed) {}
  bool armed_;
};

}  // namespace cv::db
