/*
 * Lends a connection's prepared statements by SQL text. The list holds them in order of use and
 * the map finds them; an entry is in use from Take or Keep until Return, and only free ones are
 * dropped.
 */
#include "internal/db/stmt_cache.h"

namespace cv::db {

void StmtCache::Clear() {
  // The map goes first because its keys view the entries' texts.
  by_sql_.clear();
  for (auto& e : entries_) sqlite3_finalize(e.stmt);
  entries_.clear();
}

StmtCache::Lent StmtCache::Take(std::string_view sql) {
  auto it = by_sql_.find(sql);
  if (it == by_sql_.end() || it->second->in_use) return {};
  // Splicing moves the node without copying it, so the map's iterator and key stay valid.
  entries_.splice(entries_.begin(), entries_, it->second);
  Entry& e = entries_.front();
  e.in_use = true;
  return {e.stmt, &e};
}

StmtCache::Lent StmtCache::Keep(std::string_view sql, sqlite3_stmt* st) {
  if (bound_ == 0 || by_sql_.contains(sql)) return {st, nullptr};
  if (entries_.size() >= bound_) {
    auto victim = entries_.end();
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (!it->in_use) {
        // A reverse iterator's base is one element further on, hence the prev.
        victim = std::prev(it.base());
        break;
      }
    }
    // Every kept statement is out: this one stays its user's.
    if (victim == entries_.end()) return {st, nullptr};
    // Must precede the list erase, which frees the key's text.
    by_sql_.erase(victim->sql);
    sqlite3_finalize(victim->stmt);
    entries_.erase(victim);
  }
  entries_.push_front(Entry{std::string(sql), st, true});
  by_sql_.emplace(entries_.front().sql, entries_.begin());
  return {st, &entries_.front()};
}

void StmtCache::Return(Lent lent) {
  if (!lent.stmt) return;
  if (!lent.entry) {
    sqlite3_finalize(lent.stmt);
    return;
  }
  // The code reset answers is the last run's, which that run already reported.
  sqlite3_reset(lent.stmt);
  sqlite3_clear_bindings(lent.stmt);
  lent.entry->in_use = false;
}

}  // namespace cv::db
