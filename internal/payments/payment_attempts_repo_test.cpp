// The card payment attempts store on a real migrated database with a pinned
// clock.

#include "internal/payments/payment_attempts_repo.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/clock/clock.h"
#include "internal/dbtest/store_test.h"
#include "tests/support/times.h"

namespace cv::payments {
namespace {

using namespace std::chrono_literals;

using testsupport::At;

// Runs each test with the clock pinned at a quarter past a second, so times compare exactly and
// move only through pin_.Advance.
class AttemptsTest : public dbtest::StoreTest {
 protected:
  // Kind is left at its default, tap. The currency is in capitals, so what Begin answers differs
  // from this in that field.
  PaymentAttempt Attempt(std::string key = "k1") {
    return {.Key = std::move(key), .Provider = "acme", .AmountMinor = 1250, .Currency = "GBP",
            .TenderRef = "tender-1", .Deadline = clock::Now() + 120s};
  }
  // A failed Begin is reported, and an empty attempt lets the test run on to its other checks.
  PaymentAttempt MustBegin(PaymentAttempt a) {
    auto got = repo_.Begin(ctx_, DB(), std::move(a));
    EXPECT_TRUE(got) << got.error();
    return got.value_or(PaymentAttempt{});
  }
  // Puts the attempt straight into a state, facts included.
  void Force(std::string_view key, std::string_view state) {
    // Goes round Mark, which would refuse to leave a settled state or to set "pending". updated_at
    // and run are left as they were.
    auto r = DB().Exec(ctx_,
                       "UPDATE payment_attempts SET state = ?, pi_id = 'pi_1', card_brand = 'visa', last4 = '4242', "
                       "reason = 'r' WHERE idempotency_key = ?",
                       state, key);
    ASSERT_TRUE(r) << r.error();
  }
  // "(none)" stands for an absent row and for a failed read alike; the failed read is also
  // reported as a test failure.
  std::string State(std::string_view key) {
    auto a = repo_.Get(ctx_, DB(), key);
    EXPECT_TRUE(a) << a.error();
    return a && *a ? (*a)->State : "(none)";
  }

  clock::ScopedPin pin_{At("2026-03-01T12:00:00.25Z")};
  PaymentAttemptRepo repo_;
};

// The last case checks the offset as well as the fraction: 13:00 at +01:00 is written as 12:00Z,
// and a single nanosecond keeps all nine digits.
TEST(AttemptTimes, AreUTCWithTheFractionTrimmed) {
  EXPECT_EQ(ts(At("2025-03-01T12:00:00.250Z")), "2025-03-01T12:00:00.25Z");
  EXPECT_EQ(ts(At("2025-03-01T12:00:00Z")), "2025-03-01T12:00:00Z");
  EXPECT_EQ(ts(At("2025-03-01T13:00:00.000000001+01:00")), "2025-03-01T12:00:00.000000001Z");
}

TEST_F(AttemptsTest, BeginStoresANewPendingAttempt) {
  auto a = MustBegin(Attempt());
  EXPECT_EQ(a.State, "pending");
  EXPECT_EQ(a.Currency, "gbp") << "stored in lower case";
  EXPECT_EQ(a.TenderRef, "tender-1");
  EXPECT_EQ(a.CreatedAt, clock::Now());
  EXPECT_EQ(a.UpdatedAt, clock::Now());
  EXPECT_EQ(a.Deadline, clock::Now() + 120s);
  // Read as raw text, because the parsed times above would be equal even if the store wrote the
  // fraction in another form.
  EXPECT_EQ(Text("SELECT created_at FROM payment_attempts"), "2026-03-01T12:00:00.25Z");

  auto no_deadline = Attempt("k2");
  no_deadline.Deadline = {};
  EXPECT_EQ(MustBegin(no_deadline).Deadline, clock::Now()) << "without a deadline the call's own time is it";
}

// Each case spoils one field of an otherwise valid attempt, so a refusal can only come from that
// field.
TEST_F(AttemptsTest, BeginRefusesWhatIsNotAPayment) {
  struct Case {
    std::string name;
    PaymentAttempt a;
  } cases[] = {
      {"no key", [&] { auto a = Attempt(); a.Key = ""; return a; }()},
      {"no provider", [&] { auto a = Attempt(); a.Provider = ""; return a; }()},
      {"zero amount", [&] { auto a = Attempt(); a.AmountMinor = 0; return a; }()},
      {"negative amount", [&] { auto a = Attempt(); a.AmountMinor = -5; return a; }()},
      {"four letters", [&] { auto a = Attempt(); a.Currency = "GBPX"; return a; }()},
      {"not letters", [&] { auto a = Attempt(); a.Currency = "G1P"; return a; }()},
      {"no such kind", [&] { auto a = Attempt(); a.Kind = "voucher"; return a; }()},
  };
  for (const auto& c : cases) {
    auto got = repo_.Begin(ctx_, DB(), c.a);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), ErrAttemptInvalid)) << c.name << ": " << got.error();
  }
  // Counted after all the cases, so a refusal that came only after an insert would show here.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM payment_attempts"), 0);
}

// Covers the ways in which Begin answers or refuses a stored attempt without writing. The "other
// amount" case is on a declined attempt, to show that a mismatch is refused before a restart is
// considered.
TEST_F(AttemptsTest, BeginAgainForTheSameKey) {
  struct Case {
    std::string name;
    std::string state;  // of the stored attempt
    std::function<void(PaymentAttempt&)> change;
    std::optional<Error> error;
    std::string state_after;
  } cases[] = {
      {"pending, other deadline and tender", "pending",
       [](PaymentAttempt& a) {
         a.Deadline += 300s;
         a.TenderRef = "tender-2";
       },
       std::nullopt, "pending"},
      {"unknown", "unknown", [](PaymentAttempt&) {}, std::nullopt, "unknown"},
      {"currency in other letters", "pending", [](PaymentAttempt& a) { a.Currency = "gBp"; }, std::nullopt,
       "pending"},
      {"other provider", "pending", [](PaymentAttempt& a) { a.Provider = "other"; }, ErrAttemptKeyElsewhere,
       "pending"},
      {"other amount", "declined", [](PaymentAttempt& a) { a.AmountMinor = 99; }, ErrAttemptKeyElsewhere,
       "declined"},
      {"other currency", "pending", [](PaymentAttempt& a) { a.Currency = "eur"; }, ErrAttemptKeyElsewhere,
       "pending"},
      {"approved", "approved", [](PaymentAttempt&) {}, ErrAttemptAlreadySettled, "approved"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A key of its own for each case, so that no case meets the row an earlier one left.
    std::string key = fmt::format("again-{}", n++);
    auto first = MustBegin(Attempt(key));
    Force(key, c.state);
    // Taken after Force, so that it holds the forced state and facts that the later comparison
    // expects.
    auto before = repo_.Get(ctx_, DB(), key);
    // Without this step a Begin that wrongly wrote the row again would store the same updated_at,
    // and the comparison with before could miss it.
    pin_.Advance(5s);
    auto again = Attempt(key);
    c.change(again);
    auto got = repo_.Begin(ctx_, DB(), again);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), *c.error)) << got.error();
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, **before) << "the open attempt is answered as it is";
    }
    auto after = repo_.Get(ctx_, DB(), key);
    EXPECT_EQ(**after, **before) << "nothing was written";
    EXPECT_EQ((*after)->State, c.state_after);
    EXPECT_EQ(first.CreatedAt, (*after)->CreatedAt);
  }
}

// The state's name doubles as the key, which gives each round its own row.
TEST_F(AttemptsTest, BeginRestartsASettledAttemptThatTookNoMoney) {
  for (std::string state : {"declined", "cancelled", "resolved_not_charged"}) {
    SCOPED_TRACE(state);
    auto first = MustBegin(Attempt(state));
    Force(state, state);
    // Sets the restart apart from the first Begin, so that the checks below can tell the kept
    // CreatedAt from the new UpdatedAt.
    pin_.Advance(30s);
    auto again = Attempt(state);
    again.TenderRef = "tender-2";
    auto got = MustBegin(again);
    EXPECT_EQ(got.State, "pending");
    EXPECT_EQ(got.PIID, "");
    EXPECT_EQ(got.CardBrand, "");
    EXPECT_EQ(got.Last4, "");
    EXPECT_EQ(got.Reason, "");
    EXPECT_EQ(got.TenderRef, "tender-2");
    EXPECT_EQ(got.Deadline, again.Deadline);
    EXPECT_EQ(got.CreatedAt, first.CreatedAt);
    EXPECT_EQ(got.UpdatedAt, clock::Now());
  }
}

// Tries 6 stored states against 7 targets, 42 pairs in all. The 12 pairs with a target of
// "pending" or "charged" are invalid, 20 meet a settled attempt, and the 10 from pending or
// unknown to a real target succeed.
TEST_F(AttemptsTest, MarkFollowsTheTransitionTable) {
  const std::string states[] = {"pending", "approved", "declined", "cancelled", "unknown", "resolved_not_charged"};
  const std::string targets[] = {"approved", "declined", "cancelled", "unknown", "resolved_not_charged", "pending",
                                 "charged"};
  int n = 0;
  for (const auto& from : states) {
    for (const auto& to : targets) {
      SCOPED_TRACE(from + " -> " + to);
      std::string key = fmt::format("mark-{}", n++);
      MustBegin(Attempt(key));
      Force(key, from);
      auto st = repo_.Mark(ctx_, DB(), key, to, {.Reason = "manager_override"});
      bool target = to != "pending" && to != "charged";
      bool open = from == "pending" || from == "unknown";
      // Checked first because Mark looks at the target before it reads the row: approved to
      // pending is answered as invalid, not as already settled.
      if (!target) {
        ASSERT_FALSE(st);
        EXPECT_TRUE(Is(st.error(), ErrAttemptInvalid)) << st.error();
        EXPECT_EQ(State(key), from);
      } else if (!open) {
        ASSERT_FALSE(st);
        EXPECT_TRUE(Is(st.error(), ErrAttemptAlreadySettled)) << st.error();
        EXPECT_EQ(State(key), from);
      } else {
        EXPECT_TRUE(st) << st.error();
        EXPECT_EQ(State(key), to);
      }
    }
  }
  auto missing = repo_.Mark(ctx_, DB(), "nobody", "approved", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrAttemptNotFound));
}

TEST_F(AttemptsTest, MarkKeepsStoredFactsAnEmptyUpdateLeaves) {
  MustBegin(Attempt());
  // "unknown" still counts as open, which is what lets the second Mark below land on the same
  // attempt.
  ASSERT_TRUE(repo_.Mark(ctx_, DB(), "k1", "unknown", {.PIID = "pi_9", .CardBrand = "visa", .Last4 = "4242"}));
  pin_.Advance(10s);
  // Gives only two of the four facts: Last4 replaces "4242" with "1111", while PIID and CardBrand
  // have to keep their stored values.
  ASSERT_TRUE(repo_.Mark(ctx_, DB(), "k1", "approved", {.Last4 = "1111", .Reason = "manager_override"}));
  auto a = **repo_.Get(ctx_, DB(), "k1");
  EXPECT_EQ(a.State, "approved");
  EXPECT_EQ(a.PIID, "pi_9");
  EXPECT_EQ(a.CardBrand, "visa");
  EXPECT_EQ(a.Last4, "1111");
  EXPECT_EQ(a.Reason, "manager_override");
  EXPECT_EQ(a.UpdatedAt, clock::Now());
}

TEST_F(AttemptsTest, TwoSettlersOfOneAttemptOneWins) {
  MustBegin(Attempt());
  std::atomic<int> won = 0, settled = 0;
  std::vector<std::thread> threads;
  for (std::string target : {"approved", "cancelled", "declined", "unknown"}) {
    threads.emplace_back([&, target] {
      // "unknown" is swapped for a settled state because it would leave the attempt open, and a
      // second settler could then win as well. With four settled targets exactly one can succeed.
      auto st = repo_.Mark(ctx_, DB(), "k1", target == "unknown" ? "resolved_not_charged" : target, {});
      if (st) {
        ++won;
      } else if (Is(st.error(), ErrAttemptAlreadySettled)) {
        ++settled;
      }
    });
  }
  // The counters are read only after every thread has ended; before that, a late settler could
  // still change them.
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(settled.load(), 3);
}

TEST_F(AttemptsTest, AttentionFromSixtySecondsPastTheDeadline) {
  auto pending = Attempt("pending");
  // Due at once, so the 60 seconds of grace run from the pinned time itself.
  pending.Deadline = clock::Now();
  MustBegin(pending);
  MustBegin(Attempt("unknown"));
  ASSERT_TRUE(repo_.Mark(ctx_, DB(), "unknown", "unknown", {}));
  auto other = Attempt("other-provider");
  other.Provider = "elsewhere";
  other.Deadline = clock::Now();
  MustBegin(other);
  MustBegin(Attempt("approved"));
  ASSERT_TRUE(repo_.Mark(ctx_, DB(), "approved", "approved", {}));
  // Card money of a sale that did not go through, whose way back is open:
  // a manager's, never a reason to refuse the provider's tap payments.
  auto reversal = Attempt("reversal");
  reversal.Kind = std::string(kKindReversal);
  MustBegin(reversal);
  ASSERT_TRUE(repo_.Mark(ctx_, DB(), "reversal", "unknown", {}));

  auto keys = [&](Time now, std::string_view provider, int limit) {
    auto list = repo_.ListNeedingAttention(ctx_, DB(), now, provider, limit);
    EXPECT_TRUE(list) << list.error();
    std::vector<std::string> out;
    for (const auto& a : list.value_or(std::vector<PaymentAttempt>{})) out.push_back(a.Key);
    return out;
  };
  Time start = clock::Now();
  // The pinned clock gives all the rows one created_at, so the order here is that of the keys. At
  // 59 seconds the two pending attempts are still within their grace, and the two unknown ones
  // show regardless of it.
  EXPECT_EQ(keys(start + 59s, "", 10), (std::vector<std::string>{"reversal", "unknown"}));
  EXPECT_EQ(keys(start + 60s, "", 10),
            (std::vector<std::string>{"other-provider", "pending", "reversal", "unknown"}));
  // "other-provider" drops out by its provider, and "reversal" by its kind although its provider
  // is "acme".
  EXPECT_EQ(keys(start + 60s, "acme", 10), (std::vector<std::string>{"pending", "unknown"}));
  EXPECT_EQ(keys(start + 60s, "", 1), std::vector<std::string>{"other-provider"});
}

TEST_F(AttemptsTest, AttentionListsAtMostFiveHundredOldestFirst) {
  // Inserts 520 rows a second apart, from k0001 at 00:00:01 to k0520 at 00:08:40. All are unknown,
  // so each of them needs attention and only the bound of 500 can shorten the list.
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 520) "
      "INSERT INTO payment_attempts (idempotency_key, provider, amount_minor, currency, state, created_at, "
      "updated_at, deadline_at) SELECT printf('k%04d', i), 'acme', 100, 'gbp', 'unknown', "
      "printf('2026-01-01T00:%02d:%02dZ', i / 60, i % 60), '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM n");
  for (int limit : {0, -1, 1000, 500}) {
    auto list = repo_.ListNeedingAttention(ctx_, DB(), clock::Now(), "", limit);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 500u) << limit;
    EXPECT_EQ(list->front().Key, "k0001");
    EXPECT_EQ(list->back().Key, "k0500");
  }
}

// The two old attempts date from day 0, and the approval falls on day 89. Begin on day 91 prunes
// what was last updated before day 1, which takes the declined attempt and leaves the approved
// one.
TEST_F(AttemptsTest, SettledAttemptsGoAfterNinetyDaysOpenOnesStay) {
  MustBegin(Attempt("old-declined"));
  ASSERT_TRUE(repo_.Mark(ctx_, DB(), "old-declined", "declined", {}));
  MustBegin(Attempt("old-unknown"));
  ASSERT_TRUE(repo_.Mark(ctx_, DB(), "old-unknown", "unknown", {}));
  MustBegin(Attempt("recent-approved"));
  pin_.Advance(std::chrono::hours(24 * 89));
  ASSERT_TRUE(repo_.Mark(ctx_, DB(), "recent-approved", "approved", {}));
  pin_.Advance(std::chrono::hours(24 * 2));  // 91 days after the first two
  MustBegin(Attempt("new"));
  EXPECT_EQ(State("old-declined"), "(none)");
  EXPECT_EQ(State("old-unknown"), "unknown");
  EXPECT_EQ(State("recent-approved"), "approved");

  // Now it is day 181 and the cutoff is day 91, so the approval of day 89 goes. "new" and
  // "old-unknown" are open and stay, hence a count of 1.
  pin_.Advance(std::chrono::hours(24 * 90));
  auto pruned = repo_.PruneSettled(ctx_, DB(), clock::Now());
  ASSERT_TRUE(pruned) << pruned.error();
  EXPECT_EQ(*pruned, 1);
  EXPECT_EQ(State("recent-approved"), "(none)");
}

TEST_F(AttemptsTest, ARestartLeavesPendingAttemptsUnknownWithTheirFacts) {
  MustBegin(Attempt("p1"));
  // Written directly, because Begin stores no card facts and Mark would move the attempt out of
  // pending.
  Exec("UPDATE payment_attempts SET pi_id = 'pi_1', card_brand = 'visa', last4 = '4242' WHERE idempotency_key = 'p1'");
  MustBegin(Attempt("p2"));
  MustBegin(Attempt("done"));
  ASSERT_TRUE(repo_.Mark(ctx_, DB(), "done", "approved", {}));
  pin_.Advance(1h);
  // The run is left at its default of 0, so both pending attempts change whichever run wrote them.
  auto n = repo_.MarkPendingUnknownAtBoot(ctx_, DB(), clock::Now());
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2);
  auto p1 = **repo_.Get(ctx_, DB(), "p1");
  EXPECT_EQ(p1.State, "unknown");
  EXPECT_EQ(p1.Reason, "till_restarted");
  EXPECT_EQ(p1.UpdatedAt, clock::Now());
  EXPECT_EQ(p1.PIID, "pi_1");
  EXPECT_EQ(p1.CardBrand, "visa");
  EXPECT_EQ(p1.Last4, "4242");
  EXPECT_EQ(State("done"), "approved");
}

// Each write belongs to the run it happens in, by the number the start
// raised and never by the clock: here the clock stands an hour behind the
// last run's writes when the next run starts.
TEST_F(AttemptsTest, EachWriteBelongsToTheRunItHappensIn) {
  auto keys = [](const Result<std::vector<PaymentAttempt>>& got) {
    std::vector<std::string> out;
    EXPECT_TRUE(got) << got.error();
    for (const auto& a : got.value_or(std::vector<PaymentAttempt>{})) out.push_back(a.Key);
    return out;
  };
  auto charge = [&](std::string key) {
    PaymentAttempt a = Attempt(std::move(key));
    a.Kind = std::string(kKindCard);
    // Copied before the attempt is moved into MustBegin, since Mark still needs the key
    // afterwards.
    const std::string k = a.Key;
    MustBegin(std::move(a));
    ASSERT_TRUE(repo_.Mark(ctx_, DB(), k, kAttemptApproved, {.Reason = std::string(kReasonCharged)}));
  };
  ASSERT_EQ(repo_.RaiseRun(ctx_, DB()).value_or(0), 1);
  MustBegin(Attempt("left"));
  // An ASSERT inside the lambda returns only from the lambda, so this wrapper is what stops the
  // test when charge fails.
  ASSERT_NO_FATAL_FAILURE(charge("charged-then"));
  MustBegin(Attempt("declined-then"));
  ASSERT_TRUE(repo_.Mark(ctx_, DB(), "declined-then", kAttemptDeclined, {}));
  PaymentAttempt asked_again = Attempt("charged-when-asked-again");
  asked_again.Kind = std::string(kKindCard);
  MustBegin(asked_again);

  pin_.Advance(-1h);
  auto run = repo_.RaiseRun(ctx_, DB());
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(*run, 2);
  EXPECT_EQ(repo_.LastRun(ctx_, DB()).value_or(0), 2);
  MustBegin(Attempt("begun-now"));
  MustBegin(Attempt("declined-then"));  // tried again: a restart is this run's
  ASSERT_NO_FATAL_FAILURE(charge("charged-now"));
  // Begun by the last run, charged by this one (its sale's leg asked again).
  ASSERT_TRUE(repo_.Mark(ctx_, DB(), "charged-when-asked-again", kAttemptApproved,
                         {.Reason = std::string(kReasonCharged)}));

  // The other attempts begun in run 1 are missing for different reasons: "declined-then" was
  // restarted in run 2, "charged-when-asked-again" was approved in it, and "charged-then" is
  // approved. This has to be read before the call below makes "left" unknown.
  EXPECT_EQ(keys(repo_.LeftPending(ctx_, DB(), *run)), std::vector<std::string>{"left"});
  // "charged-now" and "charged-when-asked-again" meet every other condition but were last written
  // in run 2, so the run alone keeps them out.
  EXPECT_EQ(keys(repo_.ChargedWithoutSale(ctx_, DB(), *run)), std::vector<std::string>{"charged-then"});
  auto n = repo_.MarkPendingUnknownAtBoot(ctx_, DB(), clock::Now(), *run);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(State("left"), "unknown");
  EXPECT_EQ(State("begun-now"), "pending");
  EXPECT_EQ(State("declined-then"), "pending");
}

TEST_F(AttemptsTest, AFailedBeginLeavesNothingBehind) {
  MustBegin(Attempt("old"));
  ASSERT_TRUE(repo_.Mark(ctx_, DB(), "old", "declined", {}));
  // Makes "old" due for pruning. With no row to delete the trigger would never fire, and the Begin
  // below would succeed.
  pin_.Advance(std::chrono::hours(24 * 91));
  // The prune fails after the insert went in.
  Exec("CREATE TRIGGER fail_prune AFTER DELETE ON payment_attempts BEGIN SELECT RAISE(ABORT, 'disk gone'); END");
  auto got = repo_.Begin(ctx_, DB(), Attempt("new"));
  ASSERT_FALSE(got);
  // The message has to name the prune, which shows that Begin got past the insert and failed where
  // the test means it to.
  EXPECT_NE(got.error().message().find("prune payment attempts"), std::string::npos) << got.error();
  EXPECT_EQ(State("new"), "(none)") << "the insert was rolled back";
  EXPECT_EQ(State("old"), "declined");
}

}  // namespace
}  // namespace cv::payments
