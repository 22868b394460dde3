// The service client with its real D-Bus transport, against a private bus
// daemon with a fake Bluetooth service: two adapters, devices with odd names
// and bad addresses, scripted pairings that call the client's agent back.
#include <gtest/gtest.h>

#include <future>

#include "internal/base/text.h"
#include "internal/bluetooth/bluetooth_internal.h"
#include "internal/dbtest/print.h"
#include "internal/bluetooth/fake_bluez_test.h"

namespace cv::bluetooth {
namespace {

using testing::FakeAdapter;
using testing::FakeBluez;
using testing::FakeDevice;

// Runs the service client through a real D-Bus connection to a private daemon on which a fake
// Bluetooth service answers. The fixture starts the daemon for each test, and a test then sets up
// the fake with the adapters and devices it needs. The fake records the calls it receives, and
// most checks compare that record with the exact sequence expected, which also catches calls that
// should not have been made. Tests that cancel a request first wait until the fake has seen the
// call in question, so the cancellation lands at a known step.
std::string dev(std::string_view adapter, int n) { return fmt::format("/org/bluez/{}/dev_{:02}", adapter, n); }
// The number is written in hex here but in decimal in the object path: device 10 is "dev_10" with
// an address ending in "0A".
std::string addr(int n) { return fmt::format("AA:BB:CC:00:00:{:02X}", n); }

// An unpaired device on hci0. pair scripts what the fake does when asked to pair it, and is left
// empty where a test does not pair the device.
FakeDevice candidate(int n, std::string name, std::string pair = "") {
  return {.path = dev("hci0", n), .address = addr(n), .name = std::move(name), .adapter = "/org/bluez/hci0", .pair = std::move(pair)};
}

class BluezClient : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes the test framework skip the test body, so no test runs against
  // a daemon that is not there.
  void SetUp() override { ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start"; }

  // The common stock: devices 1 to 4 are paired, two of them without a usable address, and 5 to 12
  // are candidates, most with a scripted pairing outcome. Both adapters start switched off.
  void Shop() {
    std::vector<FakeDevice> devices{
        {.path = dev("hci0", 1), .address = "aa:bb:cc:00:00:01", .alias = "Keyboard", .name = "KB-100", .icon = "input-keyboard",
         .paired = true, .trusted = true, .connected = true, .adapter = "/org/bluez/hci0"},
        // No "Adapter" property: removal goes to the adapter its path names.
        {.path = dev("hci1", 2), .address = addr(2), .name = "\u202eScale\x07", .paired = true},
        {.path = dev("hci0", 3), .address = std::nullopt, .name = "no address", .paired = true},
        {.path = dev("hci0", 4), .address = "AA-BB-CC-00-00-04", .name = "dashes", .paired = true},
        candidate(5, "Printer", "confirm"),
        candidate(6, "Refuses", "error:org.bluez.Error.AuthenticationFailed"),
        candidate(7, "Stranger's friend", "confirm-other:" + dev("hci0", 99)),
        candidate(8, "Wants a PIN", "pin"),
        candidate(9, "Silent", "hang"),
        candidate(10, "Already", "error:org.bluez.Error.AlreadyExists"),
        candidate(11, "Busy", "error:org.bluez.Error.InProgress"),
        candidate(12, ""),
    };
    // hci1 is listed first but hci0 sorts first.
    fake_ = std::make_unique<FakeBluez>(bus_.address(), std::vector<FakeAdapter>{{"/org/bluez/hci1", false}, {"/org/bluez/hci0", false}},
                                        std::move(devices));
  }

  // Connects to the private daemon by address; an empty address would mean the machine's own
  // system bus.
  std::unique_ptr<Client> Dial() {
    auto c = newDBusClientFor("linux", bus_.address());
    EXPECT_TRUE(c) << c.error();
    return c ? std::move(*c) : nullptr;
  }

  // The calls the fake received from index from on.
  std::vector<std::string> CallsSince(size_t from) {
    auto all = fake_->Calls();
    // The start is held to the size of the log, so an index past the end gives an empty list and
    // not an invalid range.
    return {all.begin() + std::min(from, all.size()), all.end()};
  }

  // Declared before fake_ so that it is destroyed after it: the fake leaves the bus before the
  // daemon goes.
  testing::PrivateBus bus_;
  std::unique_ptr<FakeBluez> fake_;
  Context ctx_;
};

TEST_F(BluezClient, ListsPairedDevicesWithValidAddressesByName) {
  Shop();
  auto c = Dial();
  auto list = c->ListDevices(ctx_);
  ASSERT_TRUE(list) << list.error();
  // Four devices are paired, but one has no address and one has dashes in it, which leaves two.
  ASSERT_EQ(list->size(), 2u);
  // The alias wins over the name "KB-100", and the lower-case address the fake reports comes out
  // in upper case.
  EXPECT_EQ((*list)[0], (Device{.Address = addr(1), .Name = "Keyboard", .Icon = "input-keyboard", .Paired = true,
                               .Trusted = true, .Connected = true}));
  // The direction mark and the bell character around "Scale" are gone.
  EXPECT_EQ((*list)[1], (Device{.Address = addr(2), .Name = "Scale", .Paired = true}));
  EXPECT_TRUE(c->Close());
}

TEST_F(BluezClient, NoServiceNoAdapterOrNoBusIsNotAvailable) {
  {
    // No fake has been created yet, so the daemon itself answers that the service's name is
    // unknown.
    auto c = Dial();
    auto list = c->ListDevices(ctx_);
    ASSERT_FALSE(list) << "nobody owns the service's name";
    EXPECT_TRUE(Is(list.error(), ErrNotAvailable)) << list.error();
    EXPECT_NE(list.error().message().find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos) << list.error();
  }
  // A device without any adapter: the device must not hide that there is nothing to reach it with.
  fake_ = std::make_unique<FakeBluez>(bus_.address(), std::vector<FakeAdapter>{}, std::vector<FakeDevice>{candidate(1, "x")});
  auto c = Dial();
  auto list = c->ListDevices(ctx_);
  ASSERT_FALSE(list);
  EXPECT_TRUE(Is(list.error(), ErrNotAvailable));
  EXPECT_NE(list.error().message().find("no Bluetooth adapter"), std::string::npos) << list.error();
  auto scan = c->Scan(ctx_, std::chrono::milliseconds(1));
  EXPECT_TRUE(!scan && Is(scan.error(), ErrNotAvailable));
}

TEST_F(BluezClient, ScanPowersTheFirstAdapterDiscoversAndStops) {
  Shop();
  auto c = Dial();
  auto found = c->Scan(ctx_, std::chrono::milliseconds(10));
  ASSERT_TRUE(found) << found.error();
  // hci0 is chosen although the fake was given hci1 first, because the client takes the first
  // adapter by path. Reading the object tree does not appear in this log.
  EXPECT_EQ(CallsSince(0), (std::vector<std::string>{"Set Powered true /org/bluez/hci0", "StartDiscovery /org/bluez/hci0",
                                                     "StopDiscovery /org/bluez/hci0"}));
  EXPECT_TRUE(fake_->Powered("/org/bluez/hci0"));
  EXPECT_FALSE(fake_->Powered("/org/bluez/hci1"));
  std::vector<std::string> names;
  for (const auto& d : *found) {
    EXPECT_FALSE(d.Paired) << d.Address;
    names.push_back(d.Name);
  }
  // Devices 5 to 12 by name, with the nameless one last and not first, where an empty string would
  // sort.
  EXPECT_EQ(names, (std::vector<std::string>{"Already", "Busy", "Printer", "Refuses", "Silent", "Stranger's friend",
                                             "Wants a PIN", ""}));

  // Powered now: no second switch-on; a refused discovery is classified.
  size_t mark = fake_->Calls().size();
  fake_->FailNext("StartDiscovery", "org.freedesktop.DBus.Error.AccessDenied");
  auto denied = c->Scan(ctx_, std::chrono::milliseconds(10));
  ASSERT_FALSE(denied);
  EXPECT_TRUE(Is(denied.error(), ErrAccessDenied)) << denied.error();
  // Discovery never started, so no stop may follow.
  EXPECT_EQ(CallsSince(mark), (std::vector<std::string>{"StartDiscovery /org/bluez/hci0"}));

  // A failed stop fails the whole scan, even though discovery itself ran. The name is none of the
  // mapped ones, so it stays at the front of the text.
  fake_->FailNext("StopDiscovery", "org.bluez.Error.Failed");
  auto stop_failed = c->Scan(ctx_, std::chrono::milliseconds(1));
  ASSERT_FALSE(stop_failed);
  EXPECT_TRUE(stop_failed.error().message().starts_with("org.bluez.Error.Failed: ")) << stop_failed.error();
}

TEST_F(BluezClient, ScanReturnsAtMost64CandidatesByName) {
  std::vector<FakeDevice> devices;
  // Names run against the paths: dev_00 is "Device 69" and dev_69 is "Device 00". Cutting to 64
  // before sorting would lose "Device 00" to "Device 05".
  for (int i = 0; i < 70; ++i) devices.push_back(candidate(i, fmt::format("Device {:02}", 69 - i)));
  // Sorts right behind "Device 00". If the cap were applied before paired devices are removed,
  // this one would take a place and the list would end at "Device 62".
  devices.push_back({.path = dev("hci0", 80), .address = addr(80), .name = "Device 00 paired", .paired = true});
  fake_ = std::make_unique<FakeBluez>(bus_.address(), std::vector<FakeAdapter>{{"/org/bluez/hci0", true}}, std::move(devices));
  auto c = Dial();
  auto found = c->Scan(ctx_, std::chrono::milliseconds(1));
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 64u);
  EXPECT_EQ(found->front().Name, "Device 00");
  EXPECT_EQ(found->back().Name, "Device 63");
  EXPECT_EQ(fake_->Calls().front(), "StartDiscovery /org/bluez/hci0") << "a powered adapter is left alone";
}

TEST_F(BluezClient, ACancelledScanStillStopsDiscovery) {
  Shop();
  auto c = Dial();
  auto [ctx, cancel] = WithCancel(Context{});
  // An hour's scan on a thread of its own: if cancelling did not cut the wait short, the test
  // would hang visibly.
  auto scan = std::async(std::launch::async, [&, ctx = ctx] { return c->Scan(ctx, std::chrono::hours(1)); });
  // Cancelling before discovery has started could end the scan without any stop to check for.
  ASSERT_TRUE(fake_->WaitForCall("StartDiscovery"));
  cancel();
  auto got = scan.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrCanceled)) << got.error();
  // The stop reached the service although the request's context had already ended.
  EXPECT_EQ(fake_->Calls().back(), "StopDiscovery /org/bluez/hci0");
}

// A bus daemon that answers nothing, not even the connection's handshake:
// each request still ends with its own deadline, and the client closes at once.
TEST_F(BluezClient, ABusThatNeverAnswersEndsEachRequestAtItsDeadline) {
  Shop();
  {
    auto connected = Dial();
    // A completed call proves the connection is up, so the freeze that follows hits an established
    // connection and not the handshake.
    ASSERT_TRUE(connected->ListDevices(ctx_));
    bus_.Freeze(true);
    auto [ctx, cancel] = WithTimeout(Context{}, std::chrono::milliseconds(300));
    auto scan = connected->Scan(ctx, std::chrono::milliseconds(1));
    ASSERT_FALSE(scan);
    EXPECT_TRUE(Is(scan.error(), ErrDeadlineExceeded)) << scan.error();
    // Closing must succeed while the daemon is still frozen, so it cannot depend on an answer from
    // it.
    EXPECT_TRUE(connected->Close());
  }
  // Dialled while the daemon is frozen. This returns at once, and the wait for the handshake falls
  // to the first call, within that call's deadline.
  auto fresh = Dial();
  ASSERT_TRUE(fresh);
  auto [ctx, cancel] = WithTimeout(Context{}, std::chrono::milliseconds(300));
  auto scan = fresh->Scan(ctx, std::chrono::milliseconds(1));
  ASSERT_FALSE(scan);
  EXPECT_TRUE(Is(scan.error(), ErrDeadlineExceeded)) << scan.error();
  EXPECT_TRUE(fresh->Close());
  // Thawed before the last client is dialled, because that one uses a context without a deadline
  // and would otherwise wait on.
  bus_.Freeze(false);
  // The abandoned connection is dropped by its own task; the bus serves on.
  auto later = Dial()->ListDevices(ctx_);
  EXPECT_TRUE(later) << later.error();
}

TEST_F(BluezClient, PairRegistersAnAgentThatAcceptsOnlyItsDevice) {
  Shop();
  const std::string agent = "/com/corvane/bluetooth/agent";
  // One row for each way a pairing can go. In row 7 the agent refuses a stranger's request and
  // then accepts its own device, so the refusal must not spoil the pairing. In row 10 the service
  // says the pairing already exists, which counts as success.
  struct Case {
    int n;
    const Error* fixed;      // nullptr: success
    std::string text_start;  // for errors outside the fixed ones
    std::vector<std::string> middle;  // the calls between RequestDefaultAgent and UnregisterAgent
  } cases[] = {
      {5, nullptr, "", {"Pair " + dev("hci0", 5), "agent RequestConfirmation " + dev("hci0", 5) + ": ok",
                        "Set Trusted true " + dev("hci0", 5), "Connect " + dev("hci0", 5)}},
      {6, &ErrPairingFailed, "", {"Pair " + dev("hci0", 6)}},
      {7, nullptr, "", {"Pair " + dev("hci0", 7), "agent RequestConfirmation " + dev("hci0", 99) + ": org.bluez.Error.Rejected",
                        "agent RequestConfirmation " + dev("hci0", 7) + ": ok", "Set Trusted true " + dev("hci0", 7),
                        "Connect " + dev("hci0", 7)}},
      {8, &ErrPairingFailed, "", {"Pair " + dev("hci0", 8), "agent RequestPinCode " + dev("hci0", 8) + ": org.bluez.Error.Rejected"}},
      {10, nullptr, "", {"Pair " + dev("hci0", 10), "Set Trusted true " + dev("hci0", 10), "Connect " + dev("hci0", 10)}},
      {11, nullptr, "org.bluez.Error.InProgress: ", {"Pair " + dev("hci0", 11)}},
      // Already paired: trusted and connected without pairing again.
      {1, nullptr, "", {"Set Trusted true " + dev("hci0", 1), "Connect " + dev("hci0", 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    size_t mark = fake_->Calls().size();
    auto client = Dial();
    // Lower case with blanks around it, so every row also shows that Pair normalises the address
    // it is given.
    auto st = client->Pair(ctx_, " " + ToLowerASCII(addr(c.n)) + " ");
    if (c.fixed) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(Is(st.error(), *c.fixed)) << st.error();
    } else if (!c.text_start.empty()) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with(c.text_start)) << st.error();
    } else {
      EXPECT_TRUE(st) << st.error();
    }
    // Registration and removal frame every row, failed pairings included; only the calls in
    // between differ.
    std::vector<std::string> want{"RegisterAgent " + agent + " NoInputNoOutput", "RequestDefaultAgent " + agent};
    want.insert(want.end(), c.middle.begin(), c.middle.end());
    want.push_back("UnregisterAgent " + agent);
    // Compared whole, so a failed pairing that still went on to trust or connect the device would
    // show up as extra calls.
    EXPECT_EQ(CallsSince(mark), want);
  }
  EXPECT_TRUE(fake_->Trusted(dev("hci0", 5)));
  // Trust is granted after a successful pairing only; device 6 was refused and stays untrusted.
  EXPECT_FALSE(fake_->Trusted(dev("hci0", 6)));

  size_t mark = fake_->Calls().size();
  auto unknown = Dial()->Pair(ctx_, "11:22:33:44:55:66");
  EXPECT_TRUE(!unknown && Is(unknown.error(), ErrDeviceNotFound));
  // The lookup reads the object tree, which the fake does not log, so an empty list means that
  // nothing was registered or changed.
  EXPECT_TRUE(CallsSince(mark).empty()) << "no agent for a device nobody knows";

  fake_->FailNext("RegisterAgent", "org.freedesktop.DBus.Error.AccessDenied");
  auto denied = Dial()->Pair(ctx_, addr(5));
  EXPECT_TRUE(!denied && Is(denied.error(), ErrAccessDenied));
  EXPECT_EQ(fake_->Calls().back(), "RegisterAgent " + agent + " NoInputNoOutput") << "not registered, not unregistered";
}

TEST_F(BluezClient, APairingThatNeverAnswersEndsWithTheRequestAndUnregisters) {
  Shop();
  auto c = Dial();
  auto [ctx, cancel] = WithCancel(Context{});
  auto pair = std::async(std::launch::async, [&, ctx = ctx] { return c->Pair(ctx, addr(9)); });
  // Waits for the very step that hangs, so the agent is registered by the time the request is
  // cancelled.
  ASSERT_TRUE(fake_->WaitForCall("Pair " + dev("hci0", 9)));
  cancel();
  auto st = pair.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled)) << st.error();
  // The removal is the last call, sent after the request ended, so the cancelled pairing leaves no
  // agent in the service.
  EXPECT_EQ(fake_->Calls().back(), "UnregisterAgent /com/corvane/bluetooth/agent");
}

TEST_F(BluezClient, ForgetRemovesFromTheDevicesAdapter) {
  Shop();
  auto c = Dial();
  EXPECT_TRUE(c->Forget(ctx_, addr(1)));
  // Device 2 lists no adapter, so the expected hci1 in the log below comes from its path.
  EXPECT_TRUE(c->Forget(ctx_, addr(2)));
  auto unknown = c->Forget(ctx_, "11:22:33:44:55:66");
  EXPECT_TRUE(!unknown && Is(unknown.error(), ErrDeviceNotFound));
  // An address with dashes is turned away like an unknown one. Neither of the two leaves a removal
  // in the log.
  auto bad = c->Forget(ctx_, "11-22-33-44-55-66");
  EXPECT_TRUE(!bad && Is(bad.error(), ErrDeviceNotFound));
  // The fake still lists device 1 after its removal, so the client finds it and sends a third
  // call, which then fails. The service's own error name is passed on and not turned into
  // ErrDeviceNotFound.
  fake_->FailNext("RemoveDevice", "org.bluez.Error.DoesNotExist");
  auto gone = c->Forget(ctx_, addr(1));
  EXPECT_TRUE(!gone && gone.error().message().starts_with("org.bluez.Error.DoesNotExist: ")) << gone.error().message();
  EXPECT_EQ(CallsSince(0), (std::vector<std::string>{"RemoveDevice /org/bluez/hci0 " + dev("hci0", 1),
                                                     "RemoveDevice /org/bluez/hci1 " + dev("hci1", 2),
                                                     "RemoveDevice /org/bluez/hci0 " + dev("hci0", 1)}));
}

}  // namespace
}  // namespace cv::bluetooth
