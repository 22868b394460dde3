/*
 * Serves reader states from a short-lived cache and fetches the rest through a function given by
 * the caller, under one deadline. States groups uncached probes by method, cuts each group into
 * chunks and starts a detached thread for each; Inner::ask lets identical concurrent requests
 * share one call. Threads hand results back through a queue, and the thread that called States
 * writes them to the cache. Threads hold Inner and the queue by shared pointer because they may
 * outlive the call.
 */
#include "internal/cardreaders/state_cache.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/logging/logger.h"

namespace cv::cardreaders {

namespace {

// Matches exactly, so "Ready" becomes "unknown"; no other plug-in text gets through. keptReason
// does the same but falls back on an empty string.
std::string normalState(std::string_view s) {
  for (std::string_view k : {"ready", "busy", "offline", "unknown", "needs_setup"}) {
    if (s == k) return std::string(k);
  }
  return "unknown";
}
std::string keptReason(std::string_view s) {
  for (std::string_view k : {"reader_busy", "reader_unreachable", "reader_needs_setup"}) {
    if (s == k) return std::string(k);
  }
  return "";
}

using Answers = std::map<std::string, Answer>;  // by reference

// mu guards done and res. A separate done flag is needed because an empty res is also a valid
// outcome: the ask failed.
struct Flight {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  std::optional<Answers> res;
};

struct Cached {
  Answer ans;
  Time at;
};

// What one chunk's task hands back.
struct ChunkResult {
  // The probes travel with the answers, which are keyed by reference, so the receiver can map them
  // back to reader ids.
  std::vector<Probe> probes;
  Answers ans;
  bool ok = false;
};

// One per States call. A thread that finishes late still pushes here, and its result is dropped
// with the queue.
struct Queue {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<ChunkResult> results;
  size_t finished = 0;
};

}  // namespace

// Each requested reference gets a default entry first, so a malformed, empty or oversized answer
// yields defaults instead of an error. References nobody asked for are ignored, and the last of
// several entries for one reader wins.
Answers ParseAnswer(std::string_view answer, const std::vector<std::string>& refs) {
  Answers out;
  for (const auto& r : refs) out[r] = Answer{};
  if (answer.empty() || answer.size() > kMaxAnswerBytes) return out;
  // With exceptions turned off, bad JSON gives a discarded value, which fails the is_object test.
  auto j = nlohmann::json::parse(answer, nullptr, false);
  if (!j.is_object() || !j.contains("readers") || !j["readers"].is_array()) return out;
  for (const auto& e : j["readers"]) {
    if (!e.is_object() || !e.contains("reader_id") || !e["reader_id"].is_string()) continue;
    auto it = out.find(e["reader_id"].get<std::string>());
    if (it == out.end()) continue;
    auto text = [&](const char* k) { return e.contains(k) && e[k].is_string() ? e[k].get<std::string>() : ""; };
    it->second = Answer{normalState(text("state")), keptReason(text("reason"))};
  }
  return out;
}

struct Cache::Inner {
  // Guards m and flights. The durations and now are set once by the constructor and then only
  // read.
  std::mutex mu;
  std::chrono::nanoseconds ttl, deadline;
  std::function<Time()> now;
  std::map<std::string, Cached> m;                          // by reader id
  std::map<std::string, std::shared_ptr<Flight>> flights;  // by method|refs
  std::atomic<size_t> joined{0};

  // The caller holds mu.
  void put(const std::string& id, const Answer& a) {
    // Expired entries go first; the oldest are evicted only if the map is still full, which leaves
    // room for the new one.
    Time t = now();
    std::erase_if(m, [&](const auto& kv) { return t - kv.second.at >= ttl; });
    while (m.size() >= kMaxCachedAnswers) {
      auto oldest = std::min_element(m.begin(), m.end(),
                                     [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
      m.erase(oldest);
    }
    m[id] = Cached{a, t};
  }

  std::optional<Answers> ask(const Context& ctx, const std::string& method, const std::vector<std::string>& refs,
                             const AskFunc& fn) {
    // For example "card|r1,r2". Order counts: the same references in another order start a
    // separate call.
    std::string key = method + "|";
    for (size_t i = 0; i < refs.size(); ++i) key += (i ? "," : "") + refs[i];
    std::unique_lock lk(mu);
    if (auto it = flights.find(key); it != flights.end()) {
      auto f = it->second;
      // Waiting with the map lock held would block the thread that has to finish this flight. The
      // waiter obeys its own context and can give up without disturbing the call.
      lk.unlock();
      ++joined;
      std::unique_lock fl(f->mu);
      if (!WaitUntil(ctx, f->cv, fl, [&] { return f->done; })) return std::nullopt;
      return f->res;
    }
    auto f = std::make_shared<Flight>();
    flights[key] = f;
    lk.unlock();
    std::optional<Answers> res;
    // The steps below must run even if fn throws; otherwise the key would stay in flights and
    // later requests would join a call that never completes.
    logging::RecoverAndLog("cardreaders.readers", [&] {
      auto got = fn(ctx, method, refs);
      if (got) res = ParseAnswer(*got, refs);
    });
    lk.lock();
    // Removed before the result is published, so a later request starts a fresh call. Those
    // already waiting hold the flight by their own pointer.
    flights.erase(key);
    lk.unlock();
    {
      std::lock_guard fl(f->mu);
      f->res = res;
      f->done = true;
    }
    f->cv.notify_all();
    return res;
  }
};

Cache::Cache(std::chrono::nanoseconds ttl, std::chrono::nanoseconds deadline, std::function<Time()> now)
    : in_(std::make_shared<Inner>()) {
  in_->ttl = ttl;
  in_->deadline = deadline;
  in_->now = std::move(now);
}

size_t Cache::JoinedAsks() const { return in_->joined.load(); }

// Clears stored answers only; calls in progress go on and may fill the cache again.
void Cache::Reset() {
  std::lock_guard lk(in_->mu);
  in_->m.clear();
}

std::map<std::string, Answer> Cache::States(const Context& ctx, const std::vector<Probe>& probes,
                                            const AskFunc& ask) {
  std::map<std::string, Answer> out;
  std::map<std::string, std::vector<Probe>> groups;  // sorted by method
  {
    Time t = in_->now();
    std::lock_guard lk(in_->mu);
    for (const auto& p : probes) {
      if (auto it = in_->m.find(p.ID); it != in_->m.end() && t - it->second.at < in_->ttl) {
        out[p.ID] = it->second.ans;
      } else {
        groups[p.Method].push_back(p);
      }
    }
  }
  if (groups.empty()) return out;
  // One deadline covers all chunks together, not each in turn.
  auto [dctx, cancel] = WithTimeout(ctx, std::chrono::duration_cast<Context::Clock::duration>(in_->deadline));
  auto queue = std::make_shared<Queue>();
  size_t chunks = 0;
  for (const auto& [method, list] : groups) {
    for (size_t i = 0; i < list.size(); i += kReadersPerAsk) {
      std::vector<Probe> chunk(list.begin() + static_cast<std::ptrdiff_t>(i),
                               list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), i + kReadersPerAsk)));
      ++chunks;
      // The task may outlive this call (a plug-in past the deadline), so it
      // holds everything it touches.
      std::thread([in = in_, queue, c = dctx, method = method, chunk = std::move(chunk), ask]() mutable {
        ChunkResult res{std::move(chunk), {}, false};
        logging::RecoverAndLog("cardreaders.readers", [&] {
          std::vector<std::string> refs;
          for (const auto& p : res.probes) refs.push_back(p.Ref);
          if (auto a = in->ask(c, method, refs, ask)) {
            res.ans = std::move(*a);
            res.ok = true;
          }
        });
        {
          std::lock_guard lk(queue->mu);
          queue->results.push_back(std::move(res));
          ++queue->finished;
        }
        queue->cv.notify_all();
      }).detach();
    }
  }
  auto apply = [&](const ChunkResult& r) {
    std::lock_guard lk(in_->mu);
    for (const auto& p : r.probes) {
      auto it = r.ans.find(p.Ref);
      // Only an ask that returned is cached, including the defaults parsed from a malformed
      // answer. After a failed ask nothing is stored, so the next States call tries again.
      if (r.ok && it != r.ans.end()) {
        out[p.ID] = it->second;
        in_->put(p.ID, it->second);
      } else {
        out[p.ID] = Answer{};
      }
    }
  };
  size_t applied = 0;
  std::unique_lock lk(queue->mu);
  while (applied < chunks) {
    // Past the deadline nothing more is applied, even a result that came in
    // with the expiry itself.
    if (!WaitUntil(dctx, queue->cv, lk, [&] { return !queue->results.empty(); }) || dctx.Done()) break;
    ChunkResult r = std::move(queue->results.front());
    queue->results.pop_front();
    // Released so that other threads can deliver while this result is applied under the cache
    // lock.
    lk.unlock();
    apply(r);
    ++applied;
    lk.lock();
  }
  lk.unlock();
  cancel();
  // Covers probes whose chunk missed the deadline; entries already present are left alone.
  for (const auto& p : probes) out.try_emplace(p.ID, Answer{});
  return out;
}

// Shared by the whole process and built on first use: answers live 10 seconds, and a States call
// waits at most about 3.
Cache& readerStateCache() {
  static Cache c(std::chrono::seconds(10), std::chrono::seconds(3), [] { return clock::Now(); });
  return c;
}

}  // namespace cv::cardreaders
