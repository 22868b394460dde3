/*
 * Tests scan() through fake browsers that replay prepared replies and record the queries made.
 * Printers() fixes the service, converter and 3 s timeout, and BrowseHooks() supplies the browser
 * and the IPv6 setting, so a test varies just the context, the replies and the address family.
 * Covered are the cap on results, the IPv4 retry, the LAN switch and cancellation before and
 * during a browse.
 */
#include "internal/discovery/scan.h"

#include <gtest/gtest.h>

#include "internal/discovery/fake_browser_test.h"
#include "internal/discovery/lan_switch.h"
#include "internal/discovery/printer_candidate.h"

namespace cv::discovery {
namespace {

using namespace std::chrono_literals;

// Sets just the browser and the IPv6 answer; the other hooks keep their defaults.
Hooks BrowseHooks(std::shared_ptr<MDNSBrowser> browser, bool ipv6) {
  Hooks h;
  h.browser = std::move(browser);
  h.ipv6_supported = [ipv6] { return ipv6; };
  return h;
}

Result<std::vector<PrinterCandidate>> Printers(const Context& ctx, const Hooks& hooks) {
  return scan<PrinterCandidate>(ctx, hooks, 3s, "_pdl-datastream._tcp", printerCandidateFromEntry);
}

TEST(Scan, KeepsTheFirst64ConvertedAnswersOfTheService) {
  std::vector<MDNSAnswer> answers;
  // Neither this answer, which belongs to another service, nor the next, which has port 0, may
  // appear in the result or use up one of the 64 places.
  answers.push_back({.full_name = "Office._ipp._tcp.local.", .ipv4 = "10.0.0.1", .port = 631});
  answers.push_back(Announced("No port", "10.0.0.2", 0));
  for (int i = 0; i < 70; ++i) answers.push_back(Announced("P" + std::to_string(i), "10.0.1." + std::to_string(i), 9100));
  auto browser = std::make_shared<FakeBrowser>(std::vector<BrowseReply>{{.answers = answers}});

  auto got = Printers(Context(), BrowseHooks(browser, false));

  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 64u);
  EXPECT_EQ(got->front().Address, "10.0.1.0:9100");
  EXPECT_EQ(got->back().Address, "10.0.1.63:9100");
  ASSERT_EQ(browser->Queries().size(), 1u);
  EXPECT_EQ(browser->Queries()[0].domain, "local");
  EXPECT_EQ(browser->Queries()[0].timeout, 3s);
}

TEST(Scan, RetriesOverIPv4Only) {
  const Error first("no route for the IPv6 group");
  const Error second("socket closed");
  const MDNSAnswer kitchen = Announced("Kitchen", "10.0.0.5", 9100);
  struct Case {
    std::string what;
    bool ipv6;
    std::vector<BrowseReply> replies;
    // One entry per query in the order asked; true means IPv6 was included.
    std::vector<bool> asked_ipv6;  // the queries made
    std::string err;               // empty: succeeds
    size_t found = 0;
  };
  const std::vector<Case> cases = {
      {"both families fail, IPv4 alone finds nothing: no error", true,
       {{.err = first}, {}}, {true, false}, "", 0},
      {"an error beside answers is dropped", true, {{.answers = {kitchen}, .err = first}}, {true}, "", 1},
      {"both queries fail", true, {{.err = first}, {.err = second}}, {true, false},
       "lan scan failed (v4+v6: no route for the IPv6 group; v4-only retry: socket closed)"},
      {"without IPv6 one IPv4 query", false, {{.err = second}}, {false},
       "lan scan failed (v4-only, no IPv6 support: socket closed)"},
  };
  for (const auto& c : cases) {
    auto browser = std::make_shared<FakeBrowser>(c.replies);
    auto got = Printers(Context(), BrowseHooks(browser, c.ipv6));
    std::vector<bool> asked;
    // Comparing the whole list checks both how many queries were made and their order.
    for (const auto& q : browser->Queries()) asked.push_back(q.ipv6);
    EXPECT_EQ(asked, c.asked_ipv6) << c.what;
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message();
      EXPECT_EQ(got->size(), c.found) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().message(), c.err) << c.what;
      // In both failing cases the last IPv4 error is `second`, and it must stay reachable through
      // the wrapped error.
      EXPECT_TRUE(Is(got.error(), second)) << c.what;
    }
  }
}

TEST(Scan, AnswersNothingWithoutAskingWhileLANDiscoveryIsOff) {
  auto browser = std::make_shared<FakeBrowser>(
      std::vector<BrowseReply>{{.answers = {Announced("Kitchen", "10.0.0.5", 9100)}}});
  SetLANDisabled(true);
  auto got = Printers(Context(), BrowseHooks(browser, true));
  // Switched back before the assertions: a failing ASSERT returns from the test and would leave
  // discovery off for the tests after it.
  SetLANDisabled(false);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(browser->Queries().empty());
}

TEST(Scan, AnEndedContextEndsTheWaitWithItsError) {
  // Before the browse: not asked at all.
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  auto browser = std::make_shared<FakeBrowser>();
  auto got = Printers(ended, BrowseHooks(browser, true));
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrCanceled));
  EXPECT_TRUE(browser->Queries().empty());

  // During the browse: the wait ends though the query goes on.
  auto gate = std::make_shared<GatedBrowser>();
  auto [ctx, stop] = WithCancel(Context());
  // Written by the thread and read only after join().
  std::optional<Result<std::vector<PrinterCandidate>>> during;
  std::thread waiting([&, ctx = ctx] { during = Printers(ctx, BrowseHooks(gate, false)); });
  // Kept for an assertion after the join: returning here with the thread still joinable would
  // terminate the process.
  bool started = gate->WaitStarted();
  stop();
  // The gate is still closed here, so the join returns only if cancelling alone ended the wait.
  waiting.join();
  gate->Release();
  ASSERT_TRUE(started);
  ASSERT_FALSE(*during);
  EXPECT_TRUE(Is(during->error(), ErrCanceled));
}

}  // namespace
}  // namespace cv::discovery
