/*
 * Exercises the errors, contexts, text helpers and time conversions of the base library through
 * their public functions. Most text and time tests walk a table of inputs and expected results,
 * printing the input or a name when a case fails. The context tests run on the real steady clock
 * and share the one deadline thread of the process, so entries left by one test are still there
 * for the next. Their long sleeps are upper bounds: a working context ends them early and SleepFor
 * returns false.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "tests/support/eventually.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

// Is matches this object and what wraps it, not its text, so the tests must all refer to this one
// instance.
const Error kErrNotFound("not found");

TEST(Error, IsFindsSentinelThroughWrapsAndJoins) {
  Error wrapped = Wrap(Wrap(kErrNotFound, "load user"), "sign in");
  EXPECT_EQ(wrapped.message(), "sign in: load user: not found");
  EXPECT_TRUE(Is(wrapped, kErrNotFound));
  EXPECT_FALSE(Is(Error("not found"), kErrNotFound)) << "same text is not the same error";

  Error other("other");
  // The sentinel sits two wraps deep in the second branch, so Is has to search past the first
  // cause and down the chain.
  Error joined = Errorw("both", {other, wrapped});
  EXPECT_TRUE(Is(joined, kErrNotFound));
  EXPECT_TRUE(Is(joined, other));
}

TEST(Error, CodeAndDetailTravelThroughWraps) {
  struct Conflict {
    int current_version;
  };
  Error base = Error("version conflict", "conflict").WithDetail(Conflict{7});
  Error wrapped = Wrap(base, "save item");
  EXPECT_EQ(wrapped.code(), "conflict");
  const Conflict* c = As<Conflict>(wrapped);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->current_version, 7);
  // The detail is found by its exact type: Conflict holds an int, but asking for an int gives
  // null.
  EXPECT_EQ(As<int>(wrapped), nullptr);
}

TEST(Context, CancelReachesChildrenButNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);

  // request_stop runs the grandchild's stop callback on this thread before it returns, so the
  // checks below need no wait. The parent holds no link down to be read back: its reason stays 0.
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(*grandchild.Err(), ErrCanceled));
  EXPECT_TRUE(grandchild.Token().stop_requested());

  cancel_parent();
  EXPECT_TRUE(parent.Done());
  // A parent that is already done has its reason copied into the new child at once, and no stop
  // callback is registered.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done()) << "a child of a done context starts done";
}

TEST(Context, DeadlineFiresTheTokenAndWakesSleepers) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  // Only the stop token can end this sleep early. The timer cancels with reason 2, which Err turns
  // into ErrDeadlineExceeded.
  EXPECT_FALSE(ctx.SleepFor(testsupport::kHangLimit));
  EXPECT_TRUE(ctx.Token().stop_requested());
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));

  // A child inherits the earlier deadline of its parent.
  auto [outer, c1] = WithTimeout(Context::Background(), 40ms);
  // One hour is later than the inherited 40ms, so inner keeps outer's deadline and gets no timer
  // entry. When outer fires, its stop callback hands reason 2 on to inner.
  auto [inner, c2] = WithTimeout(outer, 1h);
  EXPECT_LE(*inner.Deadline(), *outer.Deadline());
  EXPECT_FALSE(inner.SleepFor(testsupport::kHangLimit));
  EXPECT_TRUE(Is(*inner.Err(), ErrDeadlineExceeded));
}

TEST(Context, EveryDeadlineFiresWhateverOrderTheyCameIn) {
  // The timer sleeps toward its earliest entry: an earlier one arriving later
  // must wake it, a later one must still fire after the earlier, and one
  // cancelled before its time leaves the others alone.
  auto [far, cancel_far] = WithTimeout(Context::Background(), 1h);
  // This becomes the earliest entry, ahead of far. Cancelling it erases the entry without waking
  // the thread, which may go on sleeping toward these 20ms.
  auto [dropped, cancel_dropped] = WithTimeout(Context::Background(), 20ms);
  cancel_dropped();
  auto [near, cancel_near] = WithTimeout(Context::Background(), 40ms);
  auto [later, cancel_later] = WithTimeout(Context::Background(), 80ms);
  EXPECT_FALSE(near.SleepFor(testsupport::kHangLimit));  // only the timer ends this sleep early
  EXPECT_FALSE(later.SleepFor(testsupport::kHangLimit));
  EXPECT_TRUE(Is(*later.Err(), ErrDeadlineExceeded));
  // The 20ms have long passed, yet the reason is still 1: it is set only while it is 0, so the
  // first cause stands.
  EXPECT_TRUE(Is(*dropped.Err(), ErrCanceled));
  // Dropping far does not cancel it. Its entry stays with the timer, holding a weak pointer that
  // no longer leads anywhere.
  EXPECT_FALSE(far.Done());
}

TEST(Context, ADeadlineAfterACancelledOneStillFires) {
  // The timer is not woken for a deadline later than the one it sleeps
  // toward, even when that one has left meanwhile: it must still wake then
  // and go on to the later one.
  for (int round = 0; round < 3; ++round) {
    auto [first, cancel_first] = WithTimeout(Context::Background(), 30ms);
    std::this_thread::sleep_for(5ms);  // the timer now sleeps toward first
    cancel_first();
    // This deadline falls about 65ms into the round, after the 30ms the thread sleeps toward, so
    // Add sends no wake-up. The thread wakes at 30ms, finds second in front and sleeps again until
    // its time.
    auto [second, cancel_second] = WithTimeout(Context::Background(), 60ms);
    EXPECT_FALSE(second.SleepFor(testsupport::kHangLimit));
    EXPECT_TRUE(Is(*second.Err(), ErrDeadlineExceeded));
  }
}

TEST(Context, CancelWakesAWaiterOnAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The copy shares the context's state, so calling it on this thread cancels the same context.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_FALSE(ctx.SleepFor(10s));
  // A thread still joinable when destroyed ends the program. The check above does not return on
  // failure, so the join is reached either way.
  t.join();
  // Background has no state and takes the plain sleep, which runs its full time and returns true.
  EXPECT_TRUE(Context::Background().SleepFor(1ms));
}

TEST(Text, QuoteEscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"yes", R"("yes")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl", R"("tab\there\nnl")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x80\xae", R"("\u202e")"},
      {"\x7f", R"("\x7f")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Below one second the unit shrinks to ms, µs or ns. From a minute up the smaller units stay even
// when zero: 150s is 2m30s, and 1h is 1h0m0s.
TEST(Text, FormatDurationLikeGo) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},           {1500ms, "1.5s"},      {10s, "10s"},           {150s, "2m30s"},
      {1h, "1h0m0s"},        {250ms, "250ms"},      {1500ns, "1.5\u00b5s"}, {999ns, "999ns"},
      {-1500ms, "-1.5s"},    {90min, "1h30m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Text, ParseBoolAcceptsOnlyTheUsualSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Starting from the opposite value proves that ParseBool wrote the result; the loop for false
    // starts from true for the same reason.
    bool b = false;
    EXPECT_TRUE(ParseBool(t, b) && b) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool b = true;
    EXPECT_TRUE(ParseBool(f, b) && !b) << f;
  }
  for (const char* bad : {"yes", "no", "tRUE", "", " true"}) {
    bool b = false;
    EXPECT_FALSE(ParseBool(bad, b)) << bad;
  }
}

TEST(Text, ParseDigitsReadsPlainDigitsAlone) {
  EXPECT_EQ(ParseDigits("0"), 0);
  EXPECT_EQ(ParseDigits("007"), 7);
  // Eighteen digits are the most accepted. The nineteen-digit number below is refused although it
  // would fit in 64 bits.
  EXPECT_EQ(ParseDigits("999999999999999999"), 999999999999999999);
  for (const char* bad : {"", "-1", "+1", " 1", "1 ", "1.0", "1e3", "0x1", "1000000000000000000", "١٢"}) {
    EXPECT_EQ(ParseDigits(bad), std::nullopt) << bad;
  }
}

TEST(Text, TrimUnicodeSpace) {
  // Each end mixes a two-byte space with a plain one, so trimming must go on after the first kind
  // and remove whole characters.
  EXPECT_EQ(TrimUnicodeSpace("\xc2\xa0 name\xc2\x85 "), "name");
  EXPECT_EQ(TrimUnicodeSpace("\xe3\x80\x80x\xe3\x80\x80"), "x");  // ideographic space
  EXPECT_EQ(TrimUnicodeSpace("\xef\xbb\xbfx"), "\xef\xbb\xbfx");  // a byte-order mark is not white space
  EXPECT_EQ(TrimUnicodeSpace("   "), "");
}

TEST(Text, RuneCountCountsEveryInvalidByteOnce) {
  struct Case {
    std::string_view text;
    size_t runes;
  } cases[] = {
      {"", 0},          {"abc", 3},         {"\xd8\xa3\xd9\x84\xd9\x81", 3},  // Arabic, two bytes each
      {"\xe2\x82\xac", 1},  // the euro sign
      {"\x80", 1},      {"\xe2\x82", 2},    // a stray continuation byte, a cut-off sequence
      {"\xc0\xaf", 2},  // an overlong slash
  };
  // Quote keeps the invalid bytes readable in a failure message.
  for (const auto& c : cases) EXPECT_EQ(RuneCount(c.text), c.runes) << Quote(c.text);
}

// The limit counts bytes. The text has 2 + 3 = 5, so a limit of 4 falls back to 2 and a limit of 5
// keeps everything.
TEST(Text, CutUTF8NeverSplitsACharacter) {
  EXPECT_EQ(CutUTF8("ab\xE2\x82\xAC", 4), "ab");  // the euro sign's three bytes stay whole
  EXPECT_EQ(CutUTF8("ab\xE2\x82\xAC", 5), "ab\xE2\x82\xAC");
  EXPECT_EQ(CutUTF8("abc", 3), "abc");
}

// Slash and backslash both separate, whichever comes last, and a path that ends in one has an
// empty base name.
TEST(Text, BaseNameTakesWhatFollowsTheLastSeparator) {
  struct Case {
    std::string_view path, base;
  } cases[] = {
      {"ui/pages/login.html", "login.html"}, {"login.html", "login.html"}, {"C:\\shop\\logo.png", "logo.png"},
      {"a\\b/c", "c"},                        {"folder/", ""},             {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BaseName(c.path), c.base) << c.path;
}

TEST(Time, RFC3339RoundTripsAndRefusesOtherForms) {
  auto p = ParseRFC3339("2026-03-14T21:05:09.25+01:30");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->offset_seconds, 5400);
  // 21:05:09 less the offset of 1:30 is 19:35:09. This form drops the fraction, while the Nano
  // form below keeps .25 without trailing zeros.
  EXPECT_EQ(FormatRFC3339UTC(p->time), "2026-03-14T19:35:09Z");
  EXPECT_EQ(FormatRFC3339Nano(p->time, p->offset_seconds), "2026-03-14T21:05:09.25+01:30");
  EXPECT_EQ(FormatRFC3339(p->time, -3600), "2026-03-14T18:35:09-01:00");

  auto leap = ParseRFC3339("2024-02-29T00:00:00Z");
  ASSERT_TRUE(leap);
  EXPECT_EQ(FormatRFC3339UTC(leap->time + std::chrono::hours(24)), "2024-03-01T00:00:00Z");

  for (const char* bad : {"2026-03-14", "2026-03-14 21:05:09Z", "2026-03-14T21:05:09", "2026-02-30T00:00:00Z",
                          "2026-03-14T21:05:09+0100", "2026-03-14T25:00:00Z", "2026-03-14T21:05:09Zjunk",
                          "2026-03-14T21:05:09.Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

// 29 February only in leap years: every fourth, not every hundredth, again
// every four hundredth.
// Each field padded to its width, the offset in both directions and across
// midnight and the year's turn, and the first and last instants a Time holds.
TEST(Time, RFC3339TextOfEveryField) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  const Time epoch{};
  struct Case {
    const char* name;
    Time t;
    int offset;
    std::string text;
  } cases[] = {
      {"the epoch", epoch, 0, "1970-01-01T00:00:00Z"},
      {"single digits padded", epoch + hours(24 * 31 + 1) + minutes(2) + seconds(3), 0, "1970-02-01T01:02:03Z"},
      {"a second before the epoch", epoch - seconds(1), 0, "1969-12-31T23:59:59Z"},
      {"east across midnight", epoch + hours(23), 5400, "1970-01-02T00:30:00+01:30"},
      {"west into the year before", epoch, -3600, "1969-12-31T23:00:00-01:00"},
      {"the turn of the year 2000", epoch + seconds(946684799), 0, "1999-12-31T23:59:59Z"},
      {"the first instant", Time::min(), 0, "1677-09-21T00:12:43Z"},
      {"the last instant", Time::max(), 0, "2262-04-11T23:47:16Z"},
      {"the first instant, west", Time::min(), -12 * 3600, "1677-09-20T12:12:43-12:00"},
      {"the last instant, east", Time::max(), 14 * 3600, "2262-04-12T13:47:16+14:00"},
  };
  // At both ends the shifted local time lies outside 64-bit nanoseconds, so the offset cannot
  // simply be added to the Time. Times before the epoch round down: the first instant is
  // 43.145224192 seconds past the minute and prints 43.
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(c.t, c.offset), c.text) << c.name;
  EXPECT_EQ(FormatRFC3339UTC(epoch + seconds(1767225600)), "2026-01-01T00:00:00Z");
}

TEST(Time, DatesNameDaysThatExist) {
  for (const char* good : {"2024-02-29", "2000-02-29", "2026-12-31", "2026-04-30", "0001-01-01"}) {
    EXPECT_TRUE(ParseDate(good)) << good;
  }
  for (const char* bad : {"2023-02-29", "1900-02-29", "2026-04-31", "2026-13-01", "2026-00-10", "2026-01-00",
                          "2026-1-01", "20260101", "+026-01-01", "2026-01-01T", " 2026-01-01"}) {
    EXPECT_FALSE(ParseDate(bad)) << bad;
  }
  auto d = ParseDate("2024-02-29");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, std::chrono::year{2024} / 2 / 29);
  EXPECT_TRUE(ValidDate(2024, 2, 29));
  EXPECT_FALSE(ValidDate(2100, 2, 29));
  EXPECT_FALSE(ValidDate(2026, 6, 31));
  // std::chrono::year ends at 32767, so 40000 must be refused, not narrowed into some other year.
  EXPECT_FALSE(ValidDate(40000, 1, 1));
}

// A Time is 64-bit nanoseconds: the texts at its two ends read as themselves,
// one a nanosecond (or a zone) beyond is refused instead of wrapping round.
TEST(Time, RFC3339OutsideTheSpanOfATimeIsRefused) {
  struct Case {
    const char* text;
    std::optional<int64_t> nanos;  // since the epoch; none: refused
  } cases[] = {
      {"2262-04-11T23:47:16.854775807Z", std::numeric_limits<int64_t>::max()},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"2262-04-12T00:00:00Z", std::nullopt},
      {"2262-04-12T01:00:00+02:00", int64_t{9223369200000000000}},
      {"2262-04-11T23:00:00-01:00", std::nullopt},
      {"2300-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"1677-09-21T00:12:43.145224192Z", std::numeric_limits<int64_t>::min()},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},
  };
  // The zone counts before the range is judged: 01:00+02:00 on 12 April is 23:00 UTC on the 11th
  // and fits, while 23:00-01:00 on the 11th is midnight and does not. At the lower end the whole
  // second alone is already below the minimum, and only its fraction brings it back into range.
  for (const auto& c : cases) {
    auto p = ParseRFC3339(c.text);
    ASSERT_EQ(p.has_value(), c.nanos.has_value()) << c.text;
    if (p) {
      EXPECT_EQ(p->time.time_since_epoch().count(), *c.nanos) << c.text;
    }
  }
}

TEST(Time, CivilFieldsBeforeTheEpoch) {
  auto p = ParseRFC3339("1969-12-31T23:59:59Z");
  ASSERT_TRUE(p);
  // This instant is -1 second. Division that rounds toward zero would put it on 1 January 1970, so
  // the day has to be rounded down.
  auto c = Civil(p->time, 0);
  EXPECT_EQ(c.year, 1969);
  EXPECT_EQ(c.second, 59);
  EXPECT_EQ(FromCivil(c, 0), p->time);
}

}  // namespace
}  // namespace cv
