/*
 * Answers figures from a map guarded by one mutex and renews them in the background. The lock is
 * held only to copy or change an entry, never while the database is read or a figure computed. A
 * first ask computes in the caller's thread; a later one returns its copy and may hand one refresh
 * to spawn.
 */
#include "internal/keptfigures/kept_figures.h"

#include <map>
#include <mutex>
#include <utility>

#include "internal/clock/clock.h"

namespace cv::keptfigures {

struct KeptFigures::State {
  Spawn spawn;
  Rule rule;
  size_t capacity;

  struct Entry {
    std::any value;
    ChangeMarks marks;
    Time made;
    bool refreshing = false;
    // The value of asks at the last ask or store; the smallest is evicted first.
    uint64_t asked = 0;
  };
  std::mutex mu;
  std::map<std::string, Entry, std::less<>> kept;
  uint64_t asks = 0;

  // Under mu.
  void keep(const std::string& key, std::any value, ChangeMarks marks, Time made) {
    Entry& e = kept[key];
    e.value = std::move(value);
    // This count was taken against empty marks and means nothing for later comparisons.
    marks.other_movements = 0;
    e.marks = std::move(marks);
    e.made = made;
    e.refreshing = false;
    e.asked = ++asks;
    // The entry just stored has the highest asked and capacity is at least 1, so it is never the
    // one erased.
    while (kept.size() > capacity) {
      auto oldest = kept.begin();
      for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (it->second.asked < oldest->second.asked) oldest = it;
      }
      kept.erase(oldest);
    }
  }
};

KeptFigures::KeptFigures(Spawn spawn, Rule rule, size_t capacity)
    : state_(std::make_shared<State>(std::move(spawn), rule, capacity == 0 ? 1 : capacity)) {}

Result<std::any> KeptFigures::get(const Context& ctx, const std::shared_ptr<db::DB>& db, const std::string& key,
                                  Time at, AnyCompute compute) {
  ChangeMarks then;
  Time made;
  std::any value;
  bool have = false;
  {
    std::lock_guard lock(state_->mu);
    if (auto it = state_->kept.find(key); it != state_->kept.end()) {
      have = true;
      then = it->second.marks;
      made = it->second.made;
      value = it->second.value;
      it->second.asked = ++state_->asks;
    }
  }
  if (!have) {
    // Marks read before the figure, so that what lands while it is computed
    // counts as after it.
    auto marks = ReadChangeMarks(ctx, *db, {});
    if (!marks) return Fail(marks.error());
    auto fresh = compute(ctx, *db);
    if (!fresh) return Fail(fresh.error());
    std::lock_guard lock(state_->mu);
    state_->keep(key, *fresh, std::move(*marks), at);
    return std::move(*fresh);
  }

  // Marks that cannot be read leave the kept copy standing.
  auto now = ReadChangeMarks(ctx, *db, then);
  if (!now || !Behind(state_->rule, then, made, *now, at)) return value;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->kept.find(key);
    // The lock was released in between, so the entry may have been evicted or another ask may have
    // started the refresh.
    if (it == state_->kept.end() || it->second.refreshing) return value;
    it->second.refreshing = true;
  }
  // The body holds the state and the database by shared pointer and uses a Context of its own, so
  // it can outlast both the request and this object.
  state_->spawn("keptfigures.refresh", [state = state_, db, key, compute = std::move(compute)] {
    Context bg;
    auto marks = ReadChangeMarks(bg, *db, {});
    Result<std::any> fresh = marks ? compute(bg, *db) : Result<std::any>(Fail(marks.error()));
    std::lock_guard lock(state->mu);
    if (fresh) {
      state->keep(key, std::move(*fresh), std::move(*marks), clock::Now());
    } else if (auto it = state->kept.find(key); it != state->kept.end()) {
      // Clearing the flag lets the next ask try again; the old value and marks stay.
      it->second.refreshing = false;
    }
  });
  return value;
}

}  // namespace cv::keptfigures
