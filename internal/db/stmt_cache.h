#pragma once
// Inside the database layer only: the prepared statements one connection
// keeps by their SQL text, so that running the same text again skips SQLite's
// parser and planner. The cache has a bound; past it the statement used
// longest ago goes (finalized). A kept statement is lent to one user at a
// time: while it is out, the same text gets a statement of its own, prepared
// for that use and finalized after it. Statements come back reset with their
// bindings cleared, so no user sees another's parameters or half-read rows.
// Belongs to its connection's user, like the connection itself.

#include <sqlite3.h>

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace cv::db {

class StmtCache {
 public:
  // Enough for the statements a busy till runs over and over (the sale
  // screen, a sale, the reports); a rarely run one is prepared again.
  static constexpr size_t kBound = 256;

  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  // A statement out with its user; entry is null for one that is not kept.
  struct Lent {
    sqlite3_stmt* stmt = nullptr;
    Entry* entry = nullptr;
  };

  explicit StmtCache(size_t bound = kBound) : bound_(bound) {}
  ~StmtCache() { Clear(); }
  StmtCache(const StmtCache&) = delete;
  StmtCache& operator=(const StmtCache&) = delete;

  // The kept statement for sql, now lent out; nothing when there is none or
  // it is out already.
  Lent Take(std::string_view sql);
  // A statement just prepared for sql, lent out: kept when the text is not
  // kept yet and there is room (made by dropping the free statement used
  // longest ago), else the user's alone.
  Lent Keep(std::string_view sql, sqlite3_stmt* st);
  // Back from its user: a kept statement is reset and waits for the next;
  // one of its own is finalized.
  void Return(Lent lent);

  // Finalizes every kept statement; none may be out.
  void Clear();

  size_t size() const { return entries_.size(); }
  // Whether a statement for sql is kept (lent out or not).
  bool Holds(std::string_view sql) const { return by_sql_.contains(sql); }

 private:
  size_t bound_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> by_sql_;  // keys point into entries_
};

}  // namespace cv::db
