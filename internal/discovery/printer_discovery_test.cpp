/*
 * Runs whole searches against fake devices on loopback addresses and a scripted mDNS browser, then
 * compares the list and what the fakes recorded. Each test puts its hooks in place through Use
 * before it searches. Hooks, demo mode and the LAN switch belong to the process, so the teardown
 * resets all three for the next test.
 */
#include "internal/discovery/printer_discovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/discovery/fake_browser_test.h"
#include "internal/discovery/fake_lan_test.h"
#include "internal/discovery/hooks.h"
#include "internal/discovery/lan_switch.h"
#include "internal/netaccess/netaccess.h"

namespace cv::discovery {
namespace {

using namespace std::chrono_literals;

// Port indexes of FakeLan: the swept raw port, the IPP port, two more for
// printers that only mDNS tells of.
constexpr int kRaw = 0;
constexpr int kIPP = 1;
constexpr int kOther = 2;

class PrinterDiscovery : public ::testing::Test {
 protected:
  // Only the first call saves what it replaced. A test that calls this in a loop replaces its own
  // hooks from the second round on, and those must not be what the teardown puts back.
  void Use(Hooks hooks) {
    Hooks replaced = SetHooksForTest(std::move(hooks));
    if (!saved_) saved_ = std::move(replaced);
  }
  void TearDown() override {
    if (saved_) SetHooksForTest(*saved_);
    netaccess::SetDemo(false);
    SetLANDisabled(false);
  }

  // Three ports, one for each index above.
  FakeLan lan_{3};

 private:
  // Empty until the first Use, so a test that never calls it restores nothing.
  std::optional<Hooks> saved_;
};

// One network holds every reason to list or drop a printer at once, so the rows also show that
// devices do not disturb each other.
TEST_F(PrinterDiscovery, KeepsReceiptPrintersMergedAndInAddressOrder) {
  // PDF beside the raw format is what marks this one as an office printer; the next fake lists the
  // raw format alone.
  FakeIPP office([](const std::string&, const std::string&) {
    return HTTPAnswer(200, IPPFormatsBody({"application/octet-stream", "application/pdf"}));
  });
  FakeIPP raw_only([](const std::string&, const std::string&) {
    return HTTPAnswer(200, IPPFormatsBody({"application/octet-stream"}));
  });
  // One listener or announcement per row. A host may take several rows, as host 5 does with its
  // raw, IPP and extra ports.
  struct Device {
    std::string what;
    int host, port;
    FakeLan::Handler serve;  // empty: nothing listens
    std::optional<MDNSAnswer> announced;
    // The entry expected in the result; empty when the row must add none.
    std::optional<PrinterCandidate> listed;
  };
  const std::vector<Device> devices = {
      {"status 0x12 on the raw port, found by the sweep alone", 2, kRaw, StatusByte(0x12), {},
       PrinterCandidate{.Address = lan_.addr(2, kRaw)}},
      {"status 0x16, announced too: listed once, with its mDNS name", 3, kRaw, StatusByte(0x16),
       Announced("kitchen", "127.0.0.3", lan_.port(kRaw), {"ty=Kitchen TM"}),
       PrinterCandidate{.Name = "Kitchen TM", .Address = lan_.addr(3, kRaw)}},
      {"its IPP answer lists raw printing only: not an office printer", 3, kIPP, raw_only.Handler(), {}, {}},
      {"takes the status request and hangs up without a byte", 4, kRaw, HangUp(), {}, {}},
      {"announced, but nothing listens", 4, kOther, {}, Announced("Gone", "127.0.0.4", lan_.port(kOther)), {}},
      {"answers the status request, but its IPP answer lists PDF", 5, kRaw, StatusByte(0x12), {}, {}},
      {"the office printer's IPP port", 5, kIPP, office.Handler(), {}, {}},
      {"announced as raw on the office printer's host: its IPP answer is not asked", 5, kOther, StatusByte(0x12),
       Announced("Receipt", "127.0.0.5", lan_.port(kOther), {"pdl=application/octet-stream"}),
       PrinterCandidate{.Name = "Receipt", .Address = lan_.addr(5, kOther), .PDL = "application/octet-stream"}},
      {"announced with PDF and images only: dropped, though it answers the status request", 6, kRaw,
       StatusByte(0x12), Announced("Label", "127.0.0.6", lan_.port(kRaw), {"pdl=application/pdf, image/urf"}), {}},
      {"announced, answers status 0x13", 6, kOther, StatusByte(0x13), Announced("Bar", "127.0.0.6", lan_.port(kOther)),
       {}},
  };
  std::vector<MDNSAnswer> answers;
  std::vector<PrinterCandidate> want;
  // The listed rows stand in host order (2, 3, 5), so want is already in the order the search has
  // to return.
  for (const auto& d : devices) {
    if (d.serve) lan_.Serve(d.host, d.port, d.serve);
    if (d.announced) answers.push_back(*d.announced);
    if (d.listed) want.push_back(*d.listed);
  }
  auto browser = std::make_shared<FakeBrowser>(std::vector<BrowseReply>{{.answers = answers}});
  Use(LanHooks(lan_, browser));

  auto got = DiscoverPrinters(Context(), 10min);

  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, want);
  // Asked once, by the sweep's find on its raw port; the printer announced as
  // raw on the same host skipped the question.
  EXPECT_EQ(office.Paths(), std::vector<std::string>{"/ipp/print"});
  // A browse that succeeds is not repeated, so one query is the whole count.
  ASSERT_EQ(browser->Queries().size(), 1u);
  EXPECT_EQ(browser->Queries()[0].service, "_pdl-datastream._tcp");
  // A third of 10 minutes, 200 s: the browse's share of the budget.
  EXPECT_EQ(browser->Queries()[0].timeout, std::chrono::nanoseconds(10min) / 3);

  nlohmann::json printers = *got;
  // Index 1 is host 3, after host 2. The JSON form leaves the formats out.
  EXPECT_EQ(printers[1], (nlohmann::json{{"name", "Kitchen TM"}, {"address", lan_.addr(3, kRaw)}}));
}

TEST_F(PrinterDiscovery, AListenerThatNeverAnswersDoesNotHoldTheSearchPastItsBudget) {
  // The probes' own limits lie an hour away: only the budget can end them.
  lan_.Serve(2, kRaw, Silent());
  // The IPP port is silent as well, so the office printer question cannot end a probe early
  // either.
  lan_.Serve(2, kIPP, Silent());
  lan_.Serve(3, kRaw, Silent());
  // Not on the swept port: this one is known from mDNS alone, so it is the merge's check that has
  // to give up in time.
  lan_.Serve(4, kOther, Silent());
  auto browser = std::make_shared<FakeBrowser>(
      std::vector<BrowseReply>{{.answers = {Announced("Quiet", "127.0.0.4", lan_.port(kOther))}}});
  Use(LanHooks(lan_, browser));

  auto got = DiscoverPrinters(Context(), 1s);

  // Nothing was confirmed. Should the machine stall past the budget before
  // the browse and the sweep even begin, both fail with it.
  if (got) {
    EXPECT_TRUE(got->empty());
  } else {
    // scanAnswers passes the context's own error on without wrapping it, and the browse's error is
    // the one reported when both sides fail.
    EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded)) << got.error().message();
  }
}

// The gated browser holds the first search open for as long as the test needs, without sleeps.
TEST_F(PrinterDiscovery, OneSearchAtATime) {
  auto gate = std::make_shared<GatedBrowser>();
  Use(LanHooks(lan_, gate));
  // Filled by the other thread and read only after the join.
  std::optional<Result<std::vector<PrinterCandidate>>> first;
  std::thread running([&] { first = DiscoverPrinters(Context(), 1h); });
  // The browse begins after the search has taken the flag, so once it has started the second call
  // is sure to find the flag set.
  bool started = gate->WaitStarted();
  auto second = DiscoverPrinters(Context(), 1h);
  // Release and join come before the assertions: a failed ASSERT returns at once, and destroying a
  // thread that is still joinable would end the process.
  gate->Release();
  running.join();

  ASSERT_TRUE(started);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrDiscoveryBusy));
  ASSERT_TRUE(*first) << first->error().message();
  // The flag went with the first search.
  auto third = DiscoverPrinters(Context(), 1h);
  EXPECT_TRUE(third) << third.error().message();
}

TEST_F(PrinterDiscovery, LANDiscoveryOffAnswersAnEmptyListWithoutTouchingTheNetwork) {
  // A printer that would pass stands on the network and is announced too, so an empty list can
  // only come from the switch.
  lan_.Serve(2, kRaw, StatusByte(0x12));
  auto browser = std::make_shared<FakeBrowser>(
      std::vector<BrowseReply>{{.answers = {Announced("Kitchen", "127.0.0.2", lan_.port(kRaw))}}});
  Hooks hooks = LanHooks(lan_, browser);
  // Counts how often the interfaces are listed; zero shows that the sweep did not even begin.
  int listed = 0;
  hooks.interfaces = [&listed] {
    ++listed;
    return Result<std::vector<NetInterface>>(std::vector<NetInterface>{});
  };
  Use(hooks);
  SetLANDisabled(true);

  auto got = DiscoverPrinters(Context(), 1h);

  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(listed, 0);
  EXPECT_TRUE(browser->Queries().empty());
  // No connection reached the printer either.
  EXPECT_EQ(lan_.Accepted(2, kRaw), 0);
}

TEST_F(PrinterDiscovery, DemoModeRefusesEveryDial) {
  lan_.Serve(2, kRaw, StatusByte(0x12));
  lan_.Serve(3, kOther, StatusByte(0x12));
  auto browser = std::make_shared<FakeBrowser>(
      std::vector<BrowseReply>{{.answers = {Announced("Bar", "127.0.0.3", lan_.port(kOther))}}});
  Hooks hooks = LanHooks(lan_, browser);
  // Records each dial that gets as far as the hook.
  std::vector<std::string> dialled;
  // Dials may come from several threads at once.
  std::mutex mu;
  // Read before Use installs the wrapper; read afterwards it would be the wrapper itself.
  auto real = currentHooks().dial;
  hooks.dial = [&](const Context& ctx, std::string_view address, std::chrono::milliseconds timeout) {
    std::lock_guard lock(mu);
    dialled.emplace_back(address);
    return real(ctx, address, timeout);
  };
  Use(hooks);
  netaccess::SetDemo(true);

  auto got = DiscoverPrinters(Context(), 1h);

  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
  // The refusal has to come before the hook is called, so not even an attempt is recorded.
  EXPECT_TRUE(dialled.empty());
  EXPECT_EQ(lan_.Accepted(2, kRaw), 0);
  EXPECT_EQ(lan_.Accepted(3, kOther), 0);
}

// The interface list fails in both rows; whether the browse fails too decides between an error and
// a list.
TEST_F(PrinterDiscovery, WhenTheSweepFails) {
  const Error mdns_down("mdns down");
  struct Case {
    std::string what;
    BrowseReply browse;
    // The full message, so that a change of the wrapping text shows up.
    std::string err;  // empty: succeeds
    std::vector<PrinterCandidate> want;
  };
  // Served once for both rows; only the second announces it.
  lan_.Serve(3, kOther, StatusByte(0x12));
  // The "no IPv6 support" text comes from the branch of scanAnswers that makes a single IPv4
  // query, so one reply for each browser is enough.
  const std::vector<Case> cases = {
      {"the browse failing too: the browse's error", {.err = mdns_down},
       "lan scan failed (v4-only, no IPv6 support: mdns down)", {}},
      {"alone: the browse's printers",
       {.answers = {Announced("Bar", "127.0.0.3", lan_.port(kOther))}},
       "",
       {{.Name = "Bar", .Address = lan_.addr(3, kOther)}}},
  };
  for (const auto& c : cases) {
    Hooks hooks = LanHooks(lan_, std::make_shared<FakeBrowser>(std::vector<BrowseReply>{c.browse}));
    // Set after LanHooks, which would otherwise supply a working list.
    hooks.interfaces = [] { return Result<std::vector<NetInterface>>(Fail(Error("no interfaces here"))); };
    Use(hooks);

    auto got = DiscoverPrinters(Context(), 1h);

    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().message(), c.err) << c.what;
      // The message is wrapped, yet the browser's own error must still be found behind it.
      EXPECT_TRUE(Is(got.error(), mdns_down)) << c.what;
    }
  }
}

// The first dial to one host fails by design; the printer must still be listed, and the counts
// show that the retry is not repeated.
TEST_F(PrinterDiscovery, AHostThatMissesTheFirstKnockIsTriedOnceMore) {
  lan_.Serve(4, kRaw, StatusByte(0x12));
  Hooks hooks = LanHooks(lan_, std::make_shared<FakeBrowser>());
  std::mutex mu;
  // Dials for each address, guarded by mu while the search runs.
  std::map<std::string, int> dials;
  auto real = currentHooks().dial;
  const std::string late = lan_.addr(4, kRaw);
  hooks.dial = [&](const Context& ctx, std::string_view address,
                   std::chrono::milliseconds timeout) -> Result<netaccess::Socket> {
    {
      // The lock covers the count only and is gone before the real dial, so slow dials do not
      // queue behind each other.
      std::lock_guard lock(mu);
      // The count stands first in the condition, so it goes up for every address and not just for
      // the late one.
      if (++dials[std::string(address)] == 1 && address == late) return Fail(Error("busy with a job"));
    }
    return real(ctx, address, timeout);
  };
  Use(hooks);

  auto got = DiscoverPrinters(Context(), 1h);

  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, std::vector<PrinterCandidate>{{.Address = late}});
  // Every host that refuses is knocked on twice, and no more.
  for (int h : {2, 3, 5, 6}) EXPECT_EQ(dials[lan_.addr(h, kRaw)], 2) << h;
  // The two knocks, then the status request.
  EXPECT_EQ(dials[late], 3);
}

}  // namespace
}  // namespace cv::discovery
