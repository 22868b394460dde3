/*
 * Tables of cases pin the status rules, the time parsing, the tracking window and the JSON text,
 * while the queue and broadcaster are driven through real subscriptions and threads. Takes that
 * must not wait pass the current time as their deadline. Takes that must be ended by a close, a
 * change or a cancelled context pass Forever() instead, so a missed wake-up shows as a hang rather
 * than as a passing timeout.
 */
#include "internal/pos/order_status.h"

#include <gtest/gtest.h>

#include <array>
#include <latch>
#include <thread>
#include <vector>

#include "internal/base/text.h"
#include "tests/support/times.h"

namespace cv::pos {
namespace {

using testsupport::At;


// A wait that only the event under test can end (the test's own time limit
// ends it otherwise).
std::chrono::steady_clock::time_point Forever() { return std::chrono::steady_clock::now() + std::chrono::hours(24); }

// --- Vocabulary and transitions ------------------------------------------------

TEST(OrderStatusVocabulary, RanksValidityAndEndStates) {
  // Rank and validity are separate columns because rank 0 does not settle validity: "cancelled"
  // ranks 0 and is valid, "done" ranks 0 and is not.
  struct Case {
    std::string_view status;
    int rank;
    bool valid, terminal;
  };
  // "Ready" and "ready " show that names match exactly, with no case folding or trimming.
  const Case cases[] = {
      {"", 0, false, false},          {"new", 1, true, false},      {"preparing", 2, true, false},
      {"ready", 3, true, false},      {"collected", 4, true, true}, {"cancelled", 0, true, true},
      {"done", 0, false, false},      {"Ready", 0, false, false},   {"ready ", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(OrderStatusRank(c.status), c.rank);
    EXPECT_EQ(ValidOrderStatus(c.status), c.valid);
    EXPECT_EQ(IsTerminalOrderStatus(c.status), c.terminal);
  }
}

// Covers the full grid of 7 current statuses by 7 targets. In the row for "preparing", "....xxx"
// refuses the first four targets, including "preparing" itself, and allows "ready", "collected"
// and "cancelled". The rows for "" and "done" are equal because both rank 0.
TEST(OrderStatusAllowed, EveryCurrentStatusAgainstEveryTarget) {
  constexpr std::array<std::string_view, 7> kTargets{"", "done", "new", "preparing", "ready", "collected", "cancelled"};
  struct Row {
    std::string_view current;
    std::string_view allowed;  // one mark per target: 'x' allowed, '.' refused
  };
  // Marks in the order of kTargets: "", "done", "new", "preparing", "ready", "collected", "cancelled".
  const Row table[] = {
      {"", "..xxxxx"},
      {"done", "..xxxxx"},
      {"new", "...xxxx"},
      {"preparing", "....xxx"},
      {"ready", ".....xx"},
      {"collected", "......."},
      {"cancelled", "......."},
  };
  for (const auto& row : table) {
    // A row of the wrong length would shift marks or be indexed past its end, so the test stops
    // here first.
    ASSERT_EQ(row.allowed.size(), kTargets.size()) << row.current;
    for (size_t i = 0; i < kTargets.size(); ++i) {
      EXPECT_EQ(OrderStatusAllowed(row.current, kTargets[i]), row.allowed[i] == 'x')
          << "from " << Quote(row.current) << " to " << Quote(kTargets[i]);
    }
  }
}

// --- Tracking window -----------------------------------------------------------

TEST(OrderTrackingTime, ReadsRFC3339AndTheDatabaseForm) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> want;  // as RFC 3339 UTC
  };
  // The refused texts fail at different steps. "2025-01-31T08:00:00" has 19 characters but no
  // space at index 10, and "2025-01-31 08:00:00Z" has 20 characters. "2025-02-30 08:00:00" and
  // "31/01/2025 08:00:00" pass that shape check and are turned down only by the second RFC 3339
  // parse.
  const Case cases[] = {
      {"2025-01-31T08:00:00Z", "2025-01-31T08:00:00Z"},
      {"2025-01-31T09:30:00+01:30", "2025-01-31T08:00:00Z"},
      {"2025-01-31 08:00:00", "2025-01-31T08:00:00Z"},
      {"", std::nullopt},
      {"2025-01-31", std::nullopt},
      {"2025-01-31 08:00", std::nullopt},
      {"2025-01-31T08:00:00", std::nullopt},
      {"2025-01-31 08:00:00Z", std::nullopt},
      {"2025-02-30 08:00:00", std::nullopt},
      {"31/01/2025 08:00:00", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseOrderTrackingTime(c.text);
    // Stops on a mismatch, so that want holds a value whenever it is dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(FormatRFC3339UTC(*got), *c.want);
    }
  }
}

// With now at 19:00, a finished order is visible from a status time of 17:00 on, and an order
// without status from a creation time of 07:00 on. Both limits are inclusive, so each is tested
// exactly on the edge and one second beyond it.
TEST(OrderTrackingVisible, TheWindowOfEachKindOfOrder) {
  const Time now = At("2025-01-31T19:00:00Z");
  struct Case {
    std::string name;
    std::string_view status, status_at, created_at;
    bool visible;
  };
  std::vector<Case> cases;
  for (std::string_view end : {kOrderStatusCollected, kOrderStatusCancelled}) {
    const std::string s(end);
    cases.push_back({s + " 1h59m ago", end, "2025-01-31T17:01:00Z", "2025-01-31 10:00:00", true});
    cases.push_back({s + " exactly 2h ago", end, "2025-01-31T17:00:00Z", "2025-01-31 10:00:00", true});
    // Created only an hour before now, so a mix-up of the creation time with the status time would
    // show as visible.
    cases.push_back({s + " 2h and 1s ago", end, "2025-01-31T16:59:59Z", "2025-01-31 18:00:00", false});
    cases.push_back({s + " 2h ago by its offset", end, "2025-01-31T18:00:00+01:00", "", true});
    cases.push_back({s + " without a status time", end, "", "2025-01-31 18:59:00", false});
    cases.push_back({s + " with an unreadable status time", end, "just now", "2025-01-31 18:59:00", false});
    // 18:30 lies inside the two hours; the order is hidden because the status time, unlike the
    // creation time, is not read in the database form.
    cases.push_back({s + " with a status time in the database form", end, "2025-01-31 18:30:00", "", false});
    cases.push_back({s + " in the future", end, "2025-01-31T20:00:00Z", "", true});
  }
  // Any non-empty status that is not an end status is visible whatever its times say, even the
  // unknown "done". With an empty status only the creation time counts, in either of its two
  // forms.
  const std::vector<Case> others = {
      {"ready without times", kOrderStatusReady, "", "", true},
      {"ready days old", kOrderStatusReady, "2025-01-01T00:00:00Z", "2025-01-01 00:00:00", true},
      {"ready with unreadable times", kOrderStatusReady, "soon", "never", true},
      {"preparing days old", kOrderStatusPreparing, "2025-01-01T00:00:00Z", "2025-01-01 00:00:00", true},
      {"an unknown status", "done", "", "2020-01-01 00:00:00", true},
      {"no status, 11h old, database form", "", "", "2025-01-31 08:00:00", true},
      {"no status, exactly 12h old", "", "", "2025-01-31 07:00:00", true},
      {"no status, 12h and 1s old, database form", "", "", "2025-01-31 06:59:59", false},
      {"no status, 11h old, RFC 3339", "", "", "2025-01-31T08:00:00Z", true},
      {"no status, 12h and 1s old, RFC 3339", "", "", "2025-01-31T06:59:59Z", false},
      {"no status, a recent status time does not count", "", "2025-01-31T18:59:00Z", "2025-01-30 08:00:00", false},
      {"no status, unreadable creation time", "", "", "yesterday", false},
      {"no status, no creation time", "", "", "", false},
      {"no status, created in the future", "", "", "2025-02-01 08:00:00", true},
  };
  cases.insert(cases.end(), others.begin(), others.end());
  for (const auto& c : cases) {
    EXPECT_EQ(OrderTrackingVisible(c.status, c.status_at, c.created_at, now), c.visible) << c.name;
  }
}

// --- The change as the stream sends it -----------------------------------------

TEST(OrderStatusChangedJSON, KeysInOrderAndTextEscaped) {
  struct Case {
    std::string name;
    OrderStatusChanged change;
    std::string want;
  };
  const Case cases[] = {
      {"plain",
       {"R-000000012", "ready", "u-ann", "2026-03-14T10:05:00Z"},
       R"({"receipt_no":"R-000000012","status":"ready","actor_id":"u-ann","at":"2026-03-14T10:05:00Z"})"},
      {"empty fields are written", {}, R"({"receipt_no":"","status":"","actor_id":"","at":""})"},
      {"quotes, backslashes and control characters",
       {"R\"1\\", "new", "till\n2\x01", "t\t"},
       R"({"receipt_no":"R\"1\\","status":"new","actor_id":"till\n2\u0001","at":"t\t"})"},
      {"a script end tag and non-ASCII text", {"</script>", "new", "Zoë", ""},
       R"({"receipt_no":"</script>","status":"new","actor_id":"Zoë","at":""})"},
      {"invalid UTF-8 is replaced, not thrown", {"R\xff", "new", "", ""},
       "{\"receipt_no\":\"R\xef\xbf\xbd\",\"status\":\"new\",\"actor_id\":\"\",\"at\":\"\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(OrderStatusChangedJSON(c.change), c.want) << c.name;
}

// --- Queue and broadcaster -----------------------------------------------------

TEST(OrderStatusBroadcaster, AListenerThatNeverReadsMissesWhatItsQueueCannotHold) {
  // Both subscribers get the same 20 offers. The reader empties its queue after each one, so it
  // never holds more than one change and misses none, while the idle queue fills at the 16th.
  OrderStatusBroadcaster b;
  auto idle = b.Subscribe();
  auto reader = b.Subscribe();
  ASSERT_EQ(b.Subscribers(), 2u);
  std::vector<std::string> read;
  for (int i = 1; i <= 20; ++i) {
    b.Publish("R-" + std::to_string(i), "new", "u1", "2026-03-14T10:00:00Z");
    // A deadline of now makes this a take without waiting: Publish has already queued the change
    // on this same thread.
    auto c = reader.Queue->PopUntil(Context(), std::chrono::steady_clock::now());
    ASSERT_TRUE(c) << "change " << i;
    read.push_back(c->ReceiptNo);
  }
  std::vector<std::string> want;
  for (int i = 1; i <= 20; ++i) want.push_back("R-" + std::to_string(i));
  EXPECT_EQ(read, want);

  b.Close();
  std::vector<std::string> kept;
  while (auto c = idle.Queue->PopUntil(Context(), std::chrono::steady_clock::now())) kept.push_back(c->ReceiptNo);
  // Cuts the expected list from 20 to 16 entries, leaving R-1 to R-16, since a full queue refuses
  // the new change and does not push out the oldest.
  want.resize(OrderStatusQueue::kCapacity);
  EXPECT_EQ(kept, want) << "the first 16 stay, in order; the 17th and later are lost";
  EXPECT_TRUE(idle.Queue->Closed());
}

TEST(OrderStatusBroadcaster, APublisherNeverWaitsForAFullQueue) {
  OrderStatusBroadcaster b;
  auto idle = b.Subscribe();
  // Nothing reads the queue, so 16 changes are kept and 984 dropped; a publisher that waited for
  // room would never leave this loop.
  for (int i = 0; i < 1000; ++i) b.Publish("R-1", "new", "", "");
  auto first = idle.Queue->PopUntil(Context(), std::chrono::steady_clock::now());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ReceiptNo, "R-1");
}

// The second call finds the id already gone and returns. The other subscriber shows that only the
// one queue was closed and removed.
TEST(OrderStatusBroadcaster, UnsubscribeClosesTheQueueOnceAndStopsDelivery) {
  OrderStatusBroadcaster b;
  auto gone = b.Subscribe();
  auto stays = b.Subscribe();
  gone.Unsubscribe();
  gone.Unsubscribe();
  EXPECT_TRUE(gone.Queue->Closed());
  EXPECT_FALSE(stays.Queue->Closed());
  EXPECT_EQ(b.Subscribers(), 1u);

  b.Publish("R-1", "ready", "u1", "2026-03-14T10:00:00Z");
  // Empty because the subscriber was removed before the publish, so its queue was not offered the
  // change.
  EXPECT_FALSE(gone.Queue->PopUntil(Context(), std::chrono::steady_clock::now()));
  auto c = stays.Queue->PopUntil(Context(), std::chrono::steady_clock::now());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Status, "ready");
  EXPECT_FALSE(gone.Queue->TryPush({"R-2", "new", "", ""})) << "a closed queue takes nothing";
}

TEST(OrderStatusBroadcaster, CloseEndsEveryQueueAndLaterSubscribersAreClosedAtOnce) {
  OrderStatusBroadcaster b;
  auto one = b.Subscribe();
  auto two = b.Subscribe();
  b.Publish("R-1", "new", "", "");
  b.Close();
  EXPECT_EQ(b.Subscribers(), 0u);
  EXPECT_TRUE(one.Queue->Closed());
  EXPECT_TRUE(two.Queue->Closed());
  // What a queue held before the close is still taken, then it reports the end.
  auto held = one.Queue->PopUntil(Context(), Forever());
  ASSERT_TRUE(held);
  EXPECT_EQ(held->ReceiptNo, "R-1");
  // Closed and drained, the queue answers at once despite the distant deadline.
  EXPECT_FALSE(one.Queue->PopUntil(Context(), Forever()));
  one.Unsubscribe();  // after Close: nothing happens

  // The late subscriber receives a queue closed before it was handed over and is not counted, so
  // the next publish has nobody to reach.
  auto late = b.Subscribe();
  EXPECT_TRUE(late.Queue->Closed());
  EXPECT_EQ(b.Subscribers(), 0u);
  b.Publish("R-2", "new", "", "");
  EXPECT_FALSE(late.Queue->PopUntil(Context(), Forever()));
  late.Unsubscribe();
  b.Close();
}

// The function and the queue are copied out of the inner block. The broadcaster's state ends with
// the block, so the weak reference finds nothing and the call returns without touching the queue,
// which lives on through the shared pointer held here.
TEST(OrderStatusBroadcaster, AnUnsubscribeMayOutliveTheBroadcaster) {
  std::function<void()> unsubscribe;
  std::shared_ptr<OrderStatusQueue> queue;
  {
    OrderStatusBroadcaster b;
    auto s = b.Subscribe();
    unsubscribe = s.Unsubscribe;
    queue = s.Queue;
  }
  unsubscribe();
  EXPECT_FALSE(queue->Closed()) << "nothing closed it: the broadcaster went without Close";
}

TEST(OrderStatusQueue, AWaitEndsWithTheChangeTheCloseOrTheContext) {
  enum class Wake { kChange, kClose, kCancel };
  for (Wake wake : {Wake::kChange, Wake::kClose, Wake::kCancel}) {
    SCOPED_TRACE(static_cast<int>(wake));
    OrderStatusQueue q;
    auto [ctx, cancel] = WithCancel(Context());
    // Counted down just before PopUntil, so the event may arrive before the listener is really
    // waiting. The outcome is the same either way, because PopUntil looks at the queue and the
    // context before it blocks.
    std::latch waiting(1);
    std::optional<OrderStatusChanged> got;
    std::thread listener([&, ctx = ctx] {
      waiting.count_down();
      got = q.PopUntil(ctx, Forever());
    });
    waiting.wait();
    switch (wake) {
      case Wake::kChange:
        EXPECT_TRUE(q.TryPush({"R-1", "ready", "", ""}));
        break;
      case Wake::kClose:
        q.Close();
        break;
      case Wake::kCancel:
        cancel();
        break;
    }
    // The join must come before got is read, since the listener's thread writes it.
    listener.join();
    EXPECT_EQ(got.has_value(), wake == Wake::kChange);
    EXPECT_EQ(q.Closed(), wake == Wake::kClose) << "Closed tells the close apart from the context's end";
  }
}

// A deadline already past and a context already cancelled each end the wait without closing the
// queue. The same queue then takes exactly 16 changes and refuses the 17th, though it is still
// open.
TEST(OrderStatusQueue, AWaitEndsAtItsTimeAndOnAnEndedContext) {
  OrderStatusQueue q;
  EXPECT_FALSE(q.PopUntil(Context(), std::chrono::steady_clock::now() - std::chrono::seconds(1)));
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_FALSE(q.PopUntil(ctx, Forever()));
  EXPECT_FALSE(q.Closed());
  for (size_t i = 0; i < OrderStatusQueue::kCapacity; ++i) EXPECT_TRUE(q.TryPush({}));
  EXPECT_FALSE(q.TryPush({})) << "full";
}

}  // namespace
}  // namespace cv::pos
