#include "internal/tilegrid/sell_screen_cache.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/dbtest/fresh_db.h"

namespace cv::tilegrid {
namespace {

using namespace std::chrono_literals;

class SellScreenCacheTest : public ::testing::Test {
 protected:
  SellScreenCache Make(std::function<void(sellScreenCacheOptions&)> tune = {}) {
    sellScreenCacheOptions o;
    o.now = [this] { return now_; };
    if (tune) tune(o);
    return SellScreenCache(o);
  }
  bool Put(SellScreenCache& c, const std::string& key, std::string body = "<p>grid</p>", Time boundary = {},
           SellScreenVersion v = {1, 1}) {
    http::Header h;
    h.Set("Content-Type", "text/html; charset=utf-8");
    return c.Put(key, v, boundary, 200, h, std::make_shared<const std::string>(std::move(body)));
  }

  Time now_ = Time(std::chrono::hours(24 * 365 * 50));
};

TEST_F(SellScreenCacheTest, HitsUntilTheCountersMoveOrTheEntryExpires) {
  auto c = Make();
  ASSERT_TRUE(Put(c, "k"));
  auto hit = c.Get("k", {1, 1});
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit->Body, "<p>grid</p>");
  EXPECT_FALSE(c.Get("k", {1, 2})) << "the sell counter moved";
  EXPECT_FALSE(c.Get("k", {1, 1})) << "a stale entry is dropped";

  // A price that changes in two minutes ends the entry then; without one it lives 300 s.
  ASSERT_TRUE(Put(c, "soon", "x", now_ + 2min));
  ASSERT_TRUE(Put(c, "later", "x"));
  now_ += 2min;
  EXPECT_FALSE(c.Get("soon", {1, 1}));
  EXPECT_TRUE(c.Get("later", {1, 1}));
  now_ += 181s;
  EXPECT_FALSE(c.Get("later", {1, 1}));
  EXPECT_FALSE(Put(c, "past", "x", now_ - 1s)) << "a boundary already reached stores nothing";
}

TEST_F(SellScreenCacheTest, KeepsToItsBudgetsLeastRecentlyUsedFirst) {
  auto c = Make();
  EXPECT_FALSE(Put(c, "big", std::string(4194304, 'x'))) << "a 4 MiB body never fits with its key and overhead";
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(Put(c, "k" + std::to_string(i)));
  ASSERT_TRUE(c.Get("k0", {1, 1}));  // k0 is now the most recent
  ASSERT_TRUE(Put(c, "k64"));
  EXPECT_EQ(c.EntriesForTest(), 64u);
  EXPECT_TRUE(c.Get("k0", {1, 1}));
  EXPECT_FALSE(c.Get("k1", {1, 1})) << "the least recently used went";

  auto tiny = Make([](sellScreenCacheOptions& o) { o.budgetBytes = 1000; });
  ASSERT_TRUE(Put(tiny, "a", std::string(400, 'a')));
  ASSERT_TRUE(Put(tiny, "b", std::string(400, 'b')));
  EXPECT_FALSE(tiny.Get("a", {1, 1})) << "evicted to make room in bytes";
}

TEST_F(SellScreenCacheTest, LowMemoryEmptiesTheCacheAndIsProbedAtMostEveryFiveSeconds) {
  dbtest::TempDir dir;
  std::string meminfo = dir.Join("meminfo");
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
  now_ += 5s;
  EXPECT_FALSE(Put(c, "b"));
  EXPECT_EQ(c.EntriesForTest(), 0u);
  EXPECT_FALSE(Put(c, "c"));
  EXPECT_EQ(probes, 2) << "the second put within 5 s used the remembered verdict";
}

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

TEST(CachedAnswers, ReplayWithoutTheRequestsCookie) {
  SellScreenCache c({});
  bufferedResponse render;
  render.header().Set("Set-Cookie", "cv_lang=ar; Path=/");
  render.header().Set("X-CV-Sell-Version", "7");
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
