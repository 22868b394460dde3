/*
 * Checks a cache of rendered pages keyed by text and a pair of version counters, along with the
 * memory probe, key builder and response replay used with it. The fixture's caches read their time
 * from one variable, so expiry, price boundaries and the memory probe's interval are stepped by
 * hand instead of slept through. The concurrent tests use real threads and hold a render open
 * until the expected callers are seen waiting, which fixes the order of events without relying on
 * timing. The last tests need no fixture and call the free functions, or a cache with default
 * options, directly.
 */
#include "internal/tilegrid/sell_screen_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/dbtest/fresh_db.h"
#include "tests/support/eventually.h"

namespace cv::tilegrid {
namespace {

using namespace std::chrono_literals;

class SellScreenCacheTest : public ::testing::Test {
 protected:
  // The clock handed to the cache reads now_ through this fixture, so moving now_ moves the time
  // of every cache made here, even after it is built. tune runs last and can override any option,
  // the clock included.
  SellScreenCache Make(std::function<void(sellScreenCacheOptions&)> tune = {}) {
    sellScreenCacheOptions o;
    o.now = [this] { return now_; };
    if (tune) tune(o);
    return SellScreenCache(o);
  }
  // Returns what the cache's own Put says: whether the entry was stored. The default boundary,
  // Time{}, means no price change lies ahead, so only the normal lifetime limits the entry.
  bool Put(SellScreenCache& c, const std::string& key, std::string body = "<p>grid</p>", Time boundary = {},
           SellScreenVersion v = {1, 1}) {
    http::Header h;
    h.Set("Content-Type", "text/html; charset=utf-8");
    return c.Put(key, v, boundary, 200, h, std::make_shared<const std::string>(std::move(body)));
  }

  // Must differ from Time{}, which stands for "no boundary"; a clock starting there would blur the
  // two.
  Time now_ = Time(std::chrono::hours(24 * 365 * 50));
};

TEST_F(SellScreenCacheTest, HitsUntilTheCountersMoveOrTheEntryExpires) {
  auto c = Make();
  ASSERT_TRUE(Put(c, "k"));
  auto hit = c.Get("k", {1, 1});
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit->Body, "<p>grid</p>");
  // Asking with another version does more than miss: it removes the entry, which is why the next
  // line misses even with the version it was stored under.
  EXPECT_FALSE(c.Get("k", {1, 2})) << "the sell counter moved";
  EXPECT_FALSE(c.Get("k", {1, 1})) << "a stale entry is dropped";

  // A price that changes in two minutes ends the entry then; without one it lives 300 s.
  ASSERT_TRUE(Put(c, "soon", "x", now_ + 2min));
  ASSERT_TRUE(Put(c, "later", "x"));
  now_ += 2min;
  // The clock now equals the boundary exactly, and that already counts as expired.
  EXPECT_FALSE(c.Get("soon", {1, 1}));
  EXPECT_TRUE(c.Get("later", {1, 1}));
  // 120 s and 181 s make 301 s since the put, one past the lifetime.
  now_ += 181s;
  EXPECT_FALSE(c.Get("later", {1, 1}));
  EXPECT_FALSE(Put(c, "past", "x", now_ - 1s)) << "a boundary already reached stores nothing";
}

// A boundary read at one version stands for a read at any later moment of it
// until the boundary comes: a grid drawn past it with the old prices, or
// for another version's rows, would show a price not in force.
TEST_F(SellScreenCacheTest, AKnownPriceBoundaryHoldsForItsVersionUntilItComes) {
  const Time read = now_;
  struct Case {
    const char* what;
    Time boundary;                // as read at version {1, 1}
    SellScreenVersion asked;
    std::chrono::seconds later;   // the clock when asked, from the read
    // Two kinds of "none": nullopt means nothing usable is remembered and the boundary must be
    // read again, while an optional holding Time{} means it was read and no change is ahead.
    std::optional<Time> known;
  } cases[] = {
      {"the same version before the change", read + 2min, {1, 1}, 119s, read + 2min},
      {"the change has come", read + 2min, {1, 1}, 120s, std::nullopt},
      {"past the change", read + 2min, {1, 1}, 1h, std::nullopt},
      {"the sell counter moved", read + 2min, {1, 2}, 1s, std::nullopt},
      {"the admin counter moved", read + 2min, {2, 1}, 1s, std::nullopt},
      {"none ahead stays none at that version", Time{}, {1, 1}, 24h, Time{}},
      {"none ahead, but for another version", Time{}, {1, 2}, 1s, std::nullopt},
      {"the clock went back before the read", read + 2min, {1, 1}, -1s, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    now_ = read;
    // A new cache for each case, so the check that nothing is known yet holds and no boundary
    // carries over from the case before.
    auto c = Make();
    EXPECT_FALSE(c.KnownPriceBoundary({1, 1})) << "nothing read yet";
    c.KeepPriceBoundary({1, 1}, tc.boundary);
    now_ = read + tc.later;
    EXPECT_EQ(c.KnownPriceBoundary(tc.asked), tc.known);
  }
  // A later read replaces the one before.
  now_ = read;
  auto c = Make();
  c.KeepPriceBoundary({1, 1}, read + 2min);
  c.KeepPriceBoundary({1, 2}, read + 5min);
  // Only one boundary is held at a time: the first is lost although its two minutes have not
  // passed.
  EXPECT_FALSE(c.KnownPriceBoundary({1, 1}));
  EXPECT_EQ(c.KnownPriceBoundary({1, 2}), read + 5min);
}

TEST_F(SellScreenCacheTest, KeepsToItsBudgetsLeastRecentlyUsedFirst) {
  auto c = Make();
  EXPECT_FALSE(Put(c, "big", std::string(4194304, 'x'))) << "a 4 MiB body never fits with its key and overhead";
  // Fills the cache to its limit of 64 entries, k0 to k63, so that the next put has to evict one.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(Put(c, "k" + std::to_string(i)));
  // Without this Get, k0 would be the oldest and go first; with it, k1 is the oldest when k64
  // comes in.
  ASSERT_TRUE(c.Get("k0", {1, 1}));  // k0 is now the most recent
  ASSERT_TRUE(Put(c, "k64"));
  EXPECT_EQ(c.EntriesForTest(), 64u);
  EXPECT_TRUE(c.Get("k0", {1, 1}));
  EXPECT_FALSE(c.Get("k1", {1, 1})) << "the least recently used went";

  // The two bodies total only 800 bytes, yet the second put evicts the first: key, headers and
  // overhead count too, so an entry here is charged more than 500 of the 1000 bytes.
  auto tiny = Make([](sellScreenCacheOptions& o) { o.budgetBytes = 1000; });
  ASSERT_TRUE(Put(tiny, "a", std::string(400, 'a')));
  ASSERT_TRUE(Put(tiny, "b", std::string(400, 'b')));
  EXPECT_FALSE(tiny.Get("a", {1, 1})) << "evicted to make room in bytes";
}

TEST_F(SellScreenCacheTest, LowMemoryEmptiesTheCacheAndIsProbedAtMostEveryFiveSeconds) {
  dbtest::TempDir dir;
  std::string meminfo = dir.Join("meminfo");
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // the next probe reads it. Each call replaces the file's content.
  auto write = [&](std::string_view kib) {
    std::ofstream(meminfo) << "MemTotal:        8000000 kB\nMemAvailable:   " << kib << " kB\n";
  };
  write("900000");
  int probes = 0;
  auto c = Make([&](sellScreenCacheOptions& o) {
    o.memAvailable = [&] {
      ++probes;
      return readMemAvailable(meminfo);
    };
  });
  ASSERT_TRUE(Put(c, "a"));
  write("60000");
  // Exactly 5 s after the first probe is enough for a new one. It finds 60000 kB, refuses the put
  // and drops the entry stored while there was 900000 kB.
  now_ += 5s;
  EXPECT_FALSE(Put(c, "b"));
  EXPECT_EQ(c.EntriesForTest(), 0u);
  EXPECT_FALSE(Put(c, "c"));
  EXPECT_EQ(probes, 2) << "the second put within 5 s used the remembered verdict";
}

// A fill result with no headers and no price boundary; storable tells GetOrFill whether it may
// keep the answer.
FilledResponse answer(std::string body, bool storable = true, int status = 200) {
  return {CachedResponse{status, {}, std::make_shared<const std::string>(std::move(body))}, storable, Time{}};
}

// kAskers callers ask for key at once; the render that one of them runs
// ends (with what finish gives) only once all the others wait for it, so
// every one of them asked while it ran.
constexpr size_t kAskers = 16;
struct Crowd {
  // One slot for each asker, sized up front, so the threads write to separate elements and need no
  // lock.
  std::vector<Result<FilledResponse>> got = std::vector<Result<FilledResponse>>(kAskers);
  int renders = 0;
  int threw = 0;
};
// Starts the askers together, all with the same key and version, and returns once every one has
// finished. finish runs inside the render and may throw.
Crowd askAtOnce(SellScreenCache& c, const std::string& key, SellScreenVersion v,
                const std::function<FilledResponse()>& finish) {
  Crowd out;
  std::atomic<int> renders{0}, threw{0};
  {
    // Leaving this scope joins the threads, so the counters and slots are read only after all
    // writes to them are done.
    std::vector<std::jthread> askers;
    for (size_t i = 0; i < kAskers; ++i) {
      // i is copied because the loop goes on changing it while the thread runs.
      askers.emplace_back([&, i] {
        try {
          out.got[i] = c.GetOrFill(Context(), key, v, [&] {
            ++renders;
            EXPECT_TRUE(testsupport::Eventually([&] { return c.WaitingForTest(key) == kAskers - 1; }));
            return finish();
          });
        } catch (const std::runtime_error&) {
          // The slot of an asker that threw is never assigned and keeps its default value.
          ++threw;
        }
      });
    }
  }
  out.renders = renders;
  out.threw = threw;
  return out;
}

TEST_F(SellScreenCacheTest, OneRenderAnswersEveryoneWhoAskedWhileItRan) {
  auto c = Make();
  struct Step {
    const char* name;
    SellScreenVersion version;
    std::string body;
  } steps[] = {
      {"the first fill", {1, 1}, "grid 1"},
      {"the refill after a catalogue change", {1, 2}, "grid 2"},
  };
  // The second round uses the same key at a new version, so the stored "grid 1" cannot answer it
  // and one more render is needed.
  for (const auto& s : steps) {
    Crowd crowd = askAtOnce(c, "k", s.version, [&] { return answer(s.body); });
    EXPECT_EQ(crowd.renders, 1) << s.name;
    for (const auto& g : crowd.got) {
      ASSERT_TRUE(g) << s.name << ": " << g.error();
      EXPECT_EQ(*g->Resp.Body, s.body) << s.name;
      EXPECT_TRUE(g->Storable);
    }
  }
  int renders = 0;
  auto again = c.GetOrFill(Context(), "k", {1, 2}, [&] {
    ++renders;
    return answer("grid 3");
  });
  ASSERT_TRUE(again);
  EXPECT_EQ(renders, 0) << "stored";
  EXPECT_EQ(*again->Resp.Body, "grid 2");

  // Another key is another render: it never waits for this one.
  auto other = c.GetOrFill(Context(), "other", {1, 2}, [&] {
    EXPECT_EQ(c.WaitingForTest("other"), 0u);
    return answer("other grid");
  });
  ASSERT_TRUE(other);
  EXPECT_EQ(*other->Resp.Body, "other grid");
}

TEST_F(SellScreenCacheTest, AFailedRenderReachesItsWaitersAndTheNextAskRendersAgain) {
  auto c = Make();
  // Counts only the renders made through fresh, not those inside askAtOnce.
  int renders = 0;
  auto fresh = [&] {
    ++renders;
    return answer("grid");
  };

  // An answer that may not be stored is still shared: all 16 get the 500 as a value, not as an
  // error.
  Crowd failed = askAtOnce(c, "k", {1, 1}, [] { return answer("<div class=\"error\">", false, 500); });
  EXPECT_EQ(failed.renders, 1);
  for (const auto& g : failed.got) {
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(g->Resp.Status, 500);
    EXPECT_FALSE(g->Storable);
  }
  EXPECT_EQ(c.EntriesForTest(), 0u);
  ASSERT_TRUE(c.GetOrFill(Context(), "k", {1, 1}, fresh));
  EXPECT_EQ(renders, 1) << "the next ask rendered again";

  // The version moves on because the grid just stored for {1, 1} would answer without rendering.
  // The return type is spelled out since a body that only throws would deduce void, which does not
  // fit the std::function.
  Crowd threw = askAtOnce(c, "k", {1, 2}, []() -> FilledResponse { throw std::runtime_error("render broke"); });
  EXPECT_EQ(threw.threw, 1) << "the render's own caller sees its exception";
  int errors = 0;
  // The thrower's untouched slot counts as no error, so 16 slots give 15 errors.
  for (const auto& g : threw.got) errors += g ? 0 : 1;
  EXPECT_EQ(errors, static_cast<int>(kAskers) - 1) << "every waiter was let go with an error";
  ASSERT_TRUE(c.GetOrFill(Context(), "k", {1, 2}, fresh));
  EXPECT_EQ(renders, 2);

  // A waiter whose request ends stops waiting; the render goes on.
  std::atomic<bool> release{false}, rendering{false};
  std::jthread renderer([&] {
    auto got = c.GetOrFill(Context(), "k", {1, 3}, [&] {
      rendering = true;
      EXPECT_TRUE(testsupport::Eventually([&] { return release.load(); }));
      return answer("grid 3");
    });
    EXPECT_TRUE(got && *got->Resp.Body == "grid 3");
  });
  // The waiter may start only once the render is running; otherwise it could become the renderer
  // itself.
  ASSERT_TRUE(testsupport::Eventually([&] { return rendering.load(); }));
  auto [ctx, cancel] = WithCancel(Context());
  std::jthread waiter([&, ctx = ctx] {
    auto got = c.GetOrFill(ctx, "k", {1, 3}, fresh);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrCanceled)) << got.error();
  });
  // Cancelling before the waiter is counted would test a request that was over before it asked,
  // not one ended while waiting.
  ASSERT_TRUE(testsupport::Eventually([&] { return c.WaitingForTest("k") == 1; }));
  cancel();
  // Joined before release is set, so the waiter must return while the render is still held open.
  waiter.join();
  release = true;
  renderer.join();
  EXPECT_EQ(renders, 2) << "the waiter rendered nothing";

  // A render whose own request ended half-way leaves its waiter to render.
  auto [gone, leave] = WithCancel(Context());
  // Still true from the render before; left so, the wait below would pass at once and this thread
  // might render first.
  rendering = false;
  std::jthread leaving([&, gone = gone, leave = leave] {
    auto got = c.GetOrFill(gone, "k", {1, 4}, [&] {
      rendering = true;
      EXPECT_TRUE(testsupport::Eventually([&] { return c.WaitingForTest("k") == 1; }));
      // Ends the request while its render runs. Unlike the shared 500 above, this answer goes only
      // to its own caller.
      leave();
      return answer("cut short", false);
    });
    EXPECT_TRUE(got && *got->Resp.Body == "cut short");
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return rendering.load(); }));
  auto stayed = c.GetOrFill(Context(), "k", {1, 4}, fresh);
  leaving.join();
  ASSERT_TRUE(stayed) << stayed.error();
  EXPECT_EQ(*stayed->Resp.Body, "grid");
  EXPECT_EQ(renders, 3) << "the waiter rendered it itself";
}

// The result is in bytes: 2048 kB gives 2097152, and a figure without a unit is read as kB as
// well. The first MemAvailable line decides, so an unreadable one is not made good by a later one.
TEST(ReadMemAvailable, ParsesKibibytesOrNothing) {
  dbtest::TempDir dir;
  struct Case {
    std::string text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"MemTotal: 1 kB\nMemAvailable:   2048 kB\n", 2048 * 1024},
      {"MemAvailable: 7\n", 7 * 1024},
      {"MemTotal: 1 kB\n", std::nullopt},
      {"MemAvailable:\n", std::nullopt},
      {"MemAvailable: lots kB\nMemAvailable: 5 kB\n", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string path = dir.Join("m");
    std::ofstream(path) << c.text;
    EXPECT_EQ(readMemAvailable(path), c.want) << c.text;
  }
  EXPECT_EQ(readMemAvailable(dir.Join("missing")), std::nullopt);
}

TEST(SellScreenKey, DifferentPartsNeverShareAKey) {
  // Most rows change one part of the first. Those with a bar guard the joining: joined plainly by
  // "|", both {"list", "|", "en"} and {"list|", "", "en"} would give "list|||en".
  std::vector<std::vector<std::string>> parts{
      {"list", "", "en", "GBP", "1.2", "true", "category_tabs"},
      {"list", "", "ar", "GBP", "1.2", "true", "category_tabs"},
      {"list", "", "en", "EUR", "1.2", "true", "category_tabs"},
      {"list", "", "en", "GBP", "1.3", "true", "category_tabs"},
      {"list", "", "en", "GBP", "1.2", "false", "category_tabs"},
      {"list", "", "en", "GBP", "1.2", "true", "strip_overflow"},
      {"category", "", "en", "GBP", "1.2", "true", "category_tabs"},
      {"list", "|", "en", "GBP", "1.2", "true", "category_tabs"},
      {"list|", "", "en", "GBP", "1.2", "true", "category_tabs"},
      {"list", "\"", "en", "GBP", "1.2", "true", "category_tabs"},
  };
  std::set<std::string> keys;
  for (const auto& p : parts) keys.insert(sellScreenKeyText(p));
  EXPECT_EQ(keys.size(), parts.size());
}

// A stored answer goes out to other requests, so a cookie set for the one that rendered it must
// not travel along, while its other headers do.
TEST(CachedAnswers, ReplayWithoutTheRequestsCookie) {
  SellScreenCache c({});
  bufferedResponse render;
  render.header().Set("Set-Cookie", "cv_lang=ar; Path=/");
  render.header().Set("X-CV-Sell-Version", "7");
  // No status is set before writing, so Finish reports 200.
  ASSERT_TRUE(render.Write("<div>grid</div>"));
  CachedResponse fresh = render.Finish();
  EXPECT_EQ(fresh.Status, 200);
  EXPECT_EQ(fresh.Header.Get("Content-Type"), "text/html; charset=utf-8") << "sniffed";
  ASSERT_TRUE(c.Put("k", {1, 7}, Time{}, fresh.Status, fresh.Header, fresh.Body));
  auto hit = c.Get("k", {1, 7});
  ASSERT_TRUE(hit);
  bufferedResponse replay;
  writeCachedResponse(replay, *hit);
  CachedResponse out = replay.Finish();
  EXPECT_FALSE(out.Header.Has("Set-Cookie"));
  EXPECT_EQ(out.Header.Get("X-CV-Sell-Version"), "7");
  EXPECT_EQ(*out.Body, "<div>grid</div>");
}

}  // namespace
}  // namespace cv::tilegrid
