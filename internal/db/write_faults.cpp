#include "internal/db/write_faults.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "internal/db/write_faults_internal.h"

namespace cv::db {

namespace {

enum class Mode : int { kOff = 0, kNthWrite = 1, kCommitSync = 2 };

std::atomic<int> mode{0};
std::atomic<uint64_t> fail_at{0};
std::atomic<uint64_t> writes{0};
std::atomic<bool> hit{false};

void arm(Mode m, uint64_t n) {
  writes.store(0);
  hit.store(false);
  fail_at.store(n);
  mode.store(static_cast<int>(m), std::memory_order_release);
}

// Whether the statement's text starts with one of the words.
bool startsWith(sqlite3_stmt* stmt, std::initializer_list<std::string_view> words) {
  const char* sql = sqlite3_sql(stmt);
  if (!sql) return false;
  while (*sql == ' ' || *sql == '\t' || *sql == '\n') ++sql;
  for (std::string_view w : words) {
    if (strncasecmp(sql, w.data(), w.size()) == 0) return true;
  }
  return false;
}

bool isCommit(sqlite3_stmt* stmt) { return startsWith(stmt, {"COMMIT", "END"}); }

// BEGIN IMMEDIATE takes the write lock, so SQLite counts it no read-only
// statement; it writes nothing.
bool isTransactionControl(sqlite3_stmt* stmt) {
  return startsWith(stmt, {"BEGIN", "COMMIT", "END", "ROLLBACK", "SAVEPOINT", "RELEASE"});
}

}  // namespace

WriteFault WriteFault::NthWrite(uint64_t n) {
  arm(Mode::kNthWrite, n);
  return WriteFault(true);
}

WriteFault WriteFault::CommitSync() {
  arm(Mode::kCommitSync, 0);
  return WriteFault(true);
}

WriteFault::WriteFault(WriteFault&& other) noexcept : armed_(other.armed_) { other.armed_ = false; }

WriteFault::~WriteFault() {
  if (armed_) mode.store(static_cast<int>(Mode::kOff), std::memory_order_release);
}

bool WriteFault::Hit() const { return hit.load(); }
uint64_t WriteFault::Writes() const { return writes.load(); }

int injectedFault(sqlite3_stmt* stmt) {
  const auto m = static_cast<Mode>(mode.load(std::memory_order_acquire));
  if (m == Mode::kOff) [[likely]] return SQLITE_OK;
  // A statement already under way was counted at its first step.
  if (!stmt || sqlite3_stmt_busy(stmt)) return SQLITE_OK;
  if (m == Mode::kCommitSync && isCommit(stmt)) {
    hit.store(true);
    return SQLITE_IOERR_FSYNC;
  }
  if (sqlite3_stmt_readonly(stmt) || isTransactionControl(stmt)) return SQLITE_OK;
  const uint64_t n = writes.fetch_add(1) + 1;
  // A write outside a transaction is a commit of its own, and its sync fails too.
  if (m == Mode::kCommitSync && sqlite3_get_autocommit(sqlite3_db_handle(stmt))) {
    hit.store(true);
    return SQLITE_IOERR_FSYNC;
  }
  if (m != Mode::kNthWrite || n != fail_at.load()) return SQLITE_OK;
  hit.store(true);
  return SQLITE_IOERR_WRITE;
}

}  // namespace cv::db
