/*
 * Drives the asker through a FakeBus whose body, failure and generation each test sets, then
 * checks the answer, the number of asks that reached the bus and the captured log lines. The ask
 * count shows whether the cache was used. The last test feeds narrowReceiptPolicy directly,
 * without a bus.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dbtest/log_capture.h"
#include "internal/print/fake_bus_test.h"
#include "internal/print/receipt_policy.h"

namespace cv::print {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

TEST(ReceiptPolicyAsk, NoSubscriberIsUnrestrictedWithoutAsking) {
  auto bus = std::make_shared<FakeBus>();
  bus->subscribed = false;
  // The body would restrict the receipt to "never" if it were read, so an unrestricted result
  // shows that the subscriber check comes first.
  bus->body = R"({"allowed_policies":["never"]})";
  pluginReceiptPolicyAsker asker(bus);
  receiptPolicyAnswer a = asker.AskReceiptPolicy(Context());
  EXPECT_FALSE(a.answered);
  EXPECT_THAT(a.allowed, IsEmpty());
  EXPECT_EQ(bus->asks, 0);
  EXPECT_FALSE(pluginReceiptPolicyAsker(NoPluginsBus()).AskReceiptPolicy(Context()).answered)
      << "a till without plug-ins is unrestricted";
}

// In the first case "Never" becomes "never", " ask " is trimmed, the second "never" is a duplicate
// and "paper" is unknown, which leaves never and ask with one warning.
TEST(ReceiptPolicyAsk, Answers) {
  struct {
    const char* name;
    std::string body;
    bool fail;
    std::vector<std::string> allowed;
    bool answered;
    int asks_for_two_calls;  // 1 when the answer is kept until the generation changes
    int log_lines;
  } cases[] = {
      {"normalised", R"({"allowed_policies":["Never"," ask ","never","paper"]})", false, {"never", "ask"}, true, 1, 1},
      {"other keys ignored", R"({"allowed_policies":["always"],"v":2})", false, {"always"}, true, 1, 0},
      {"empty list", R"({"allowed_policies":[]})", false, {}, false, 1, 0},
      {"empty object", "{}", false, {}, false, 1, 0},
      {"only unknown", R"({"allowed_policies":["paper"]})", false, {}, false, 1, 1},
      {"no answer", "", false, {}, false, 1, 0},
      {"not JSON", "allowed: never", false, {}, false, 2, 2},
      {"wrong shape", R"({"allowed_policies":"never"})", false, {}, false, 2, 2},
      {"ask failed", "", true, {}, false, 2, 0},
  };
  for (const auto& c : cases) {
    dbtest::LogCapture log;
    auto bus = std::make_shared<FakeBus>();
    bus->body = c.body;
    bus->fail = c.fail;
    pluginReceiptPolicyAsker asker(bus);
    // Both calls use the same asker. One ask means the first result was cached, even an empty one;
    // two asks mean it was not, and then a bad body is also logged twice.
    for (int call = 0; call < 2; ++call) {
      receiptPolicyAnswer a = asker.AskReceiptPolicy(Context());
      EXPECT_THAT(a.allowed, ElementsAreArray(c.allowed)) << c.name;
      EXPECT_EQ(a.answered, c.answered) << c.name;
    }
    EXPECT_EQ(bus->asks, c.asks_for_two_calls) << c.name;
    EXPECT_EQ(bus->last_payload, "{}") << c.name;
    EXPECT_THAT(log.Matching("receipt.policy.ask:"), SizeIs(c.log_lines)) << c.name;
    for (const auto& line : log.Matching("receipt.policy.ask:")) EXPECT_THAT(line, HasSubstr("[WARN]")) << c.name;
  }
}

// Each call uses a new asker with an empty cache, so the second body is really asked for although
// the generation stays the same.
TEST(ReceiptPolicyAsk, LogLinesKeepTheirTexts) {
  dbtest::LogCapture log;
  auto bus = std::make_shared<FakeBus>();
  // In the raw string \n is a JSON escape that decodes to a line feed. Trimming removes it for the
  // comparison, but the log quotes the entry as it came, with the line feed escaped.
  bus->body = R"({"allowed_policies":["paper\n"]})";
  // The log lines of the two answers are what the test checks.
  (void)pluginReceiptPolicyAsker(bus).AskReceiptPolicy(Context());
  bus->body = "<html>";
  (void)pluginReceiptPolicyAsker(bus).AskReceiptPolicy(Context());
  EXPECT_THAT(log.Matching("receipt.policy.ask"),
              ElementsAre(HasSubstr("receipt.policy.ask: plugin answer declared unknown policy \"paper\\n\" — dropped"),
                          HasSubstr("receipt.policy.ask: plugin answer is not valid JSON — treated as unrestricted")));
}

TEST(ReceiptPolicyAsk, AsksAgainWhenThePluginsChange) {
  auto bus = std::make_shared<FakeBus>();
  bus->body = R"({"allowed_policies":["never"]})";
  pluginReceiptPolicyAsker asker(bus);
  EXPECT_THAT(asker.AskReceiptPolicy(Context()).allowed, ElementsAre("never"));
  // A new body alone changes nothing for the asker; only the generation bump below makes it ask
  // again, so three calls cost two asks.
  bus->body = R"({"allowed_policies":["ask","always"]})";
  EXPECT_THAT(asker.AskReceiptPolicy(Context()).allowed, ElementsAre("never")) << "kept for this generation";
  ++bus->generation;
  EXPECT_THAT(asker.AskReceiptPolicy(Context()).allowed, ElementsAre("ask", "always"));
  EXPECT_EQ(bus->asks, 2);
}

// The cases cover a fall back to "always" even when it is not listed first, a fall back to the
// first permitted policy, a choice that is permitted, and no restriction.
TEST(NarrowReceiptPolicy, ChosenWithinThePermitted) {
  struct {
    const char* chosen;
    std::vector<std::string> allowed;
    const char* want;
  } cases[] = {
      {"always", {"never"}, "never"},      {"never", {"ask", "always"}, "always"}, {"never", {"ask"}, "ask"},
      {"ask", {"never", "ask"}, "ask"},    {"ask", {}, "ask"},
  };
  for (const auto& c : cases) {
    // Sets answered as AskReceiptPolicy does: true exactly when the list is not empty.
    receiptPolicyAnswer a{.allowed = c.allowed, .answered = !c.allowed.empty()};
    EXPECT_EQ(narrowReceiptPolicy(c.chosen, a), c.want) << c.chosen;
  }
}

}  // namespace
}  // namespace cv::print
