/*
 * Checks that raw plug-in answers are reduced to known states and that the cache in front of the
 * plug-ins asks no more often than it must. The cache tests run States against a scripted plug-in
 * that records the references of each call, so a cached answer can be told from a new ask by
 * counting calls. The age of answers is driven by an atomic clock that the tests advance by hand,
 * while deadlines and waits run on real time.
 */
#include "internal/cardreaders/state_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/eventually.h"

namespace cv::cardreaders {
namespace {

using namespace std::chrono_literals;

// State and reason are judged apart: b's unlisted state falls to unknown while its valid reason
// stays, and c keeps busy but loses its unlisted reason. The reader zz was not asked about, so it
// is left out, and of d's two entries the later one wins.
TEST(ParseAnswer, KeepsKnownStatesAndReasonsOfAskedReaders) {
  std::vector<std::string> refs = {"a", "b", "c", "d"};
  std::string body = R"({"readers":[
      {"reader_id":"a","state":"ready","reason":"reader_busy"},
      {"reader_id":"b","state":"asleep","reason":"reader_unreachable"},
      {"reader_id":"c","state":"busy","reason":"coffee"},
      {"reader_id":"zz","state":"ready"},
      {"reader_id":"d","state":"offline"},
      {"reader_id":"d","state":"needs_setup","reason":"reader_needs_setup"}]})";
  EXPECT_EQ(ParseAnswer(body, refs),
            (std::map<std::string, Answer>{{"a", {"ready", "reader_busy"}},
                                           {"b", {"unknown", "reader_unreachable"}},
                                           {"c", {"busy", ""}},
                                           {"d", {"needs_setup", "reader_needs_setup"}}}));

  std::string padded = R"({"readers":[{"reader_id":"a","state":"ready"}]})";
  // The spaces go in before the closing brace, so the text is still valid JSON and only its size,
  // 8193 bytes against a limit of 8192, can make the parser turn it down.
  padded.insert(padded.size() - 1, std::string(kMaxAnswerBytes + 1 - padded.size(), ' '));
  ASSERT_EQ(padded.size(), kMaxAnswerBytes + 1);
  for (std::string_view bad : {std::string_view(""), std::string_view("{\"readers\":"), std::string_view("[]"),
                               std::string_view(R"({"readers":{"a":1}})"), std::string_view(padded)}) {
    auto got = ParseAnswer(bad, {"a"});
    EXPECT_EQ(got, (std::map<std::string, Answer>{{"a", {}}})) << bad.substr(0, 40);
  }
}

// A plug-in that answers "ready" for every reader it is asked about and
// notes each call.
struct ScriptedAsk {
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  std::function<Result<std::string>(const Context&, const std::vector<std::string>&)> answer =
      [](const Context&, const std::vector<std::string>& refs) -> Result<std::string> {
    nlohmann::json out = {{"readers", nlohmann::json::array()}};
    for (const auto& r : refs) out["readers"].push_back({{"reader_id", r}, {"state", "ready"}});
    return out.dump();
  };
  size_t Calls() {
    std::lock_guard lk(mu);
    return calls.size();
  }
};

class StateCache : public ::testing::Test {
 protected:
  // The returned function holds its own share of the script, so a call that outlasts the wait in
  // States still has a valid object to use. The lock covers only the recording; answers run
  // outside it, so parallel asks do not queue behind each other.
  AskFunc Ask() {
    return [s = script_](const Context& ctx, std::string_view, const std::vector<std::string>& refs) {
      {
        std::lock_guard lk(s->mu);
        s->calls.push_back(refs);
      }
      return s->answer(ctx, refs);
    };
  }
  std::vector<Probe> Probes(int n, std::string method = "card") {
    std::vector<Probe> out;
    for (int i = 0; i < n; ++i) out.push_back({"id" + std::to_string(i), method, "ref" + std::to_string(i)});
    return out;
  }
  void Advance(std::chrono::nanoseconds d) { *now_ += d.count(); }

  std::shared_ptr<ScriptedAsk> script_ = std::make_shared<ScriptedAsk>();
  std::shared_ptr<std::atomic<int64_t>> now_ = std::make_shared<std::atomic<int64_t>>(1'000'000'000'000'000'000);
  std::function<Time()> clock_ = [n = now_] { return Time(std::chrono::nanoseconds(n->load())); };
  Context ctx_;
};

TEST_F(StateCache, AnswersAreServedForTenSecondsOrUntilReset) {
  Cache cache(10s, 60s, clock_);
  auto probes = Probes(2);
  EXPECT_EQ(cache.States(ctx_, probes, Ask()),
            (std::map<std::string, Answer>{{"id0", {"ready", ""}}, {"id1", {"ready", ""}}}));
  // One nanosecond short of the lifetime the answer is still served; at exactly ten seconds it has
  // expired and the next look asks again.
  Advance(10s - 1ns);
  cache.States(ctx_, probes, Ask());
  EXPECT_EQ(script_->Calls(), 1u);
  Advance(1ns);
  cache.States(ctx_, probes, Ask());
  EXPECT_EQ(script_->Calls(), 2u);
  cache.Reset();
  cache.States(ctx_, probes, Ask());
  EXPECT_EQ(script_->Calls(), 3u);
}

TEST_F(StateCache, SeventeenReadersOfOneMethodAreAskedInTwoCalls) {
  Cache cache(10s, 60s, clock_);
  auto probes = Probes(17);
  probes.push_back({"other", "tap", "t1"});
  auto got = cache.States(ctx_, probes, Ask());
  EXPECT_EQ(got.size(), 18u);
  for (const auto& [id, a] : got) EXPECT_EQ(a.State, "ready") << id;
  // The calls may run in parallel, so their order is not fixed and only the sorted sizes are
  // compared: 17 card readers split into 16 and 1, and the single tap reader gets a call of its
  // own.
  std::vector<size_t> sizes;
  for (const auto& c : script_->calls) sizes.push_back(c.size());
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 1, 16}));
}

TEST_F(StateCache, AMalformedAnswerIsCachedAsUnknownButAFailureIsNot) {
  Cache cache(10s, 60s, clock_);
  script_->answer = [](const Context&, const std::vector<std::string>&) -> Result<std::string> {
    return std::string("not json");
  };
  EXPECT_EQ(cache.States(ctx_, Probes(1), Ask()), (std::map<std::string, Answer>{{"id0", {}}}));
  cache.States(ctx_, Probes(1), Ask());
  EXPECT_EQ(script_->Calls(), 1u);

  // Without the reset the cached malformed answer would be served and the failing script never
  // reached. That answer was call one; the two failing looks make calls two and three.
  cache.Reset();
  script_->answer = [](const Context&, const std::vector<std::string>&) -> Result<std::string> {
    return Fail(Error("plug-in down"));
  };
  EXPECT_EQ(cache.States(ctx_, Probes(1), Ask()), (std::map<std::string, Answer>{{"id0", {}}}));
  cache.States(ctx_, Probes(1), Ask());
  EXPECT_EQ(script_->Calls(), 3u);
}

TEST_F(StateCache, ALatePlugInLeavesItsReadersUnknownAndUncached) {
  // The deadline ends the wait; the plug-in only returns once its ask is
  // cancelled, which the cache does as it gives up.
  Cache cache(10s, 50ms, clock_);
  auto slow = std::make_shared<std::atomic<bool>>(true);
  script_->answer = [slow, fast = script_->answer](const Context& ctx,
                                                   const std::vector<std::string>& refs) -> Result<std::string> {
    if (!slow->load()) return fast(ctx, refs);
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    // The predicate is never true, so only the end of ctx can finish this wait.
    WaitUntil(ctx, cv, lk, [] { return false; });
    return fast(ctx, refs);
  };
  EXPECT_EQ(cache.States(ctx_, Probes(1), Ask()), (std::map<std::string, Answer>{{"id0", {}}}));
  *slow = false;
  // Not cached: a later look asks again and gets the answer (the cache's
  // clock stands still, so a cached "unknown" would stay for good). On a
  // busy machine one look may still join the cancelled ask or miss the short
  // deadline; it is looked again then.
  std::map<std::string, Answer> got;
  EXPECT_TRUE(testsupport::Eventually([&] {
    got = cache.States(ctx_, Probes(1), Ask());
    return got == std::map<std::string, Answer>{{"id0", {"ready", ""}}};
  })) << "still " << got.at("id0").State;
}

TEST_F(StateCache, ConcurrentPickersShareOneAsk) {
  Cache cache(10s, 120s, clock_);
  constexpr int kPickers = 8;
  // The one ask answers once every other picker waits on it.
  script_->answer = [&cache, fast = script_->answer](const Context& ctx,
                                                     const std::vector<std::string>& refs) -> Result<std::string> {
    auto until = std::chrono::steady_clock::now() + 60s;
    // Seven joins mean that the other pickers are all waiting on this ask. The 60 s limit, half
    // the cache's deadline, makes broken sharing fail the assertions below instead of hanging the
    // test.
    while (cache.JoinedAsks() < kPickers - 1 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    return fast(ctx, refs);
  };
  std::vector<std::map<std::string, Answer>> got(kPickers);
  std::vector<std::thread> pickers;
  for (int i = 0; i < kPickers; ++i) {
    pickers.emplace_back([&, i] { got[i] = cache.States(ctx_, Probes(3), Ask()); });
  }
  for (auto& t : pickers) t.join();
  EXPECT_EQ(script_->Calls(), 1u);
  for (const auto& g : got) EXPECT_EQ(g.at("id2").State, "ready");
}

TEST_F(StateCache, TheThirtyThirdAnswerPushesOutTheOldest) {
  Cache cache(10s, 60s, clock_);
  auto probes = Probes(33);
  for (const auto& p : probes) {
    cache.States(ctx_, {p}, Ask());
    // Gives each answer a distinct age, so the oldest is well defined. The 33 steps add up to 33
    // ms, far below the ten-second lifetime, so the later miss on the first reader comes from the
    // size limit and not from expiry.
    Advance(1ms);
  }
  ASSERT_EQ(script_->Calls(), 33u);
  // These two were never asked together, yet no call is expected: answers are found per reader,
  // whatever batch fetched them.
  cache.States(ctx_, {probes[1], probes[32]}, Ask());
  EXPECT_EQ(script_->Calls(), 33u);
  cache.States(ctx_, {probes[0]}, Ask());
  EXPECT_EQ(script_->Calls(), 34u);
}

}  // namespace
}  // namespace cv::cardreaders
