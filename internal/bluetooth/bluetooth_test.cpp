// The rules of the Bluetooth client that need no bus: addresses, the order
// of lists, what a device's texts may hold, the pairing agent's answers, the
// classification of bus and bridge errors and the bridge's list decoding.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/bluetooth/bluetooth_internal.h"
#include "internal/dbtest/print.h"

namespace cv::bluetooth {
namespace {

// Checks the parts of the Bluetooth client that can be called directly with plain values, mostly
// as tables of input and expected result run in a loop. Address and text cleaning come first,
// since list decoding relies on both, then the agent's answers and the two error classifications.
// Where an error should pass through untouched, the tests ask for the same error object and not
// merely an equal text. The last test builds clients by operating system name and needs the bridge
// slot to be empty.
TEST(Address, Normalises) {
  // The refused inputs differ from a good address in one way each: separator, too few pairs, too
  // many, a digit that is not hex. "AAB:B:CC:DD:EE:FF" has the right length and five colons, so
  // counting alone would let it through.
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"aa:bb:cc:dd:ee:0f", "AA:BB:CC:DD:EE:0F"},
      {"  00:1a:7D:da:71:13 \t", "00:1A:7D:DA:71:13"},
      {"AA-BB-CC-DD-EE-FF", std::nullopt},
      {"AA:BB:CC:DD:EE", std::nullopt},
      {"AA:BB:CC:DD:EE:FF:00", std::nullopt},
      {"AA:BB:CC:DD:EE:FG", std::nullopt},
      {"AAB:B:CC:DD:EE:FF", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeAddress(c.in), c.out) << c.in;
}

TEST(Devices, SortNamedFirstCaseInsensitiveThenByAddress) {
  // The addresses are chosen so that no single key gives the expected order. "Apple" at 03 comes
  // before "apple" at 02: among names equal when lower-cased the exact spelling decides first,
  // upper case ahead, and the address settles only identical names, as with 01 and 03.
  std::vector<Device> list{{.Address = "00:00:00:00:00:05"}, {.Address = "00:00:00:00:00:04", .Name = "zebra"},
                           {.Address = "00:00:00:00:00:03", .Name = "Apple"}, {.Address = "00:00:00:00:00:02", .Name = "apple"},
                           {.Address = "00:00:00:00:00:01", .Name = "Apple"}, {.Address = "00:00:00:00:00:00"}};
  sortDevicesByName(list);
  std::vector<std::string> order;
  // An address has 17 characters, so position 15 starts its last pair: "00:00:00:00:00:04" with
  // "zebra" becomes "04zebra".
  for (const auto& d : list) order.push_back(d.Address.substr(15) + d.Name);
  EXPECT_EQ(order, (std::vector<std::string>{"01Apple", "03Apple", "02apple", "04zebra", "00", "05"}));
}

TEST(Devices, TextsLoseControlAndDirectionCharactersAndAreCutOnACharacter) {
  // Only the escape character itself goes. The "[31m" behind it is ordinary printable text and
  // stays, harmless without its lead.
  EXPECT_EQ(cleanDeviceText("Scan\x1b[31mner\u202e\u2066 X\x7f"), "Scan[31mner X");
  // A byte that is not valid UTF-8 is dropped without a replacement, which leaves the two spaces
  // around it side by side.
  EXPECT_EQ(cleanDeviceText("bad \xff byte"), "bad  byte");
  std::string arabic;
  for (int i = 0; i < 200; ++i) arabic += "\u0628";  // two bytes each
  std::string cut = cleanDeviceText(arabic);
  // The 400 bytes are cut to 248, which is 124 whole two-byte characters.
  EXPECT_EQ(cut.size(), 248u);
  EXPECT_EQ(cleanDeviceText(std::string(300, 'a') + "\u0628").size(), 248u);
  // The ordered JSON type keeps insertion order, so comparing the dumped text also pins the order
  // of the keys and that empty and false fields are written.
  nlohmann::ordered_json j = Device{.Address = "AA:BB:CC:DD:EE:FF", .Name = "Pad", .Paired = true};
  EXPECT_EQ(j.dump(), R"({"address":"AA:BB:CC:DD:EE:FF","name":"Pad","icon":"","paired":true,"trusted":false,"connected":false})");
}

TEST(Agent, AcceptsOnlyTheDeviceBeingPaired) {
  agent a("/org/bluez/hci0/dev_1");
  // Release and Cancel carry no device and succeed. The PIN and passkey calls are refused even for
  // the agent's own device, because it has nobody to show a code to or ask for one.
  struct Case {
    std::string method, device, answer;
  } cases[] = {
      {"Release", "", ""},
      {"Cancel", "", ""},
      {"RequestConfirmation", "/org/bluez/hci0/dev_1", ""},
      {"RequestAuthorization", "/org/bluez/hci0/dev_1", ""},
      {"AuthorizeService", "/org/bluez/hci0/dev_1", ""},
      {"RequestConfirmation", "/org/bluez/hci0/dev_2", "org.bluez.Error.Rejected"},
      {"RequestAuthorization", "/org/bluez/hci0/dev_2", "org.bluez.Error.Rejected"},
      {"AuthorizeService", "/org/bluez/hci0/dev_2", "org.bluez.Error.Rejected"},
      {"RequestPinCode", "/org/bluez/hci0/dev_1", "org.bluez.Error.Rejected"},
      {"DisplayPinCode", "/org/bluez/hci0/dev_1", "org.bluez.Error.Rejected"},
      {"RequestPasskey", "/org/bluez/hci0/dev_1", "org.bluez.Error.Rejected"},
      {"DisplayPasskey", "/org/bluez/hci0/dev_1", "org.bluez.Error.Rejected"},
  };
  for (const auto& c : cases) EXPECT_EQ(a.Answer(c.method, c.device), c.answer) << c.method << " " << c.device;
  // An agent made for no device must not accept a call that names none, although the two empty
  // paths are equal.
  EXPECT_EQ(agent("").Answer("RequestConfirmation", ""), "org.bluez.Error.Rejected");
}

TEST(Classify, BusErrorsByName) {
  struct Case {
    std::string name;
    const Error* fixed;  // nullptr: passed on with its name in front
  } cases[] = {
      {"org.freedesktop.DBus.Error.NoReply", &ErrNotAvailable},
      {"org.freedesktop.DBus.Error.Disconnected", &ErrNotAvailable},
      {"org.freedesktop.DBus.Error.NameHasNoOwner", &ErrNotAvailable},
      {"org.freedesktop.DBus.Error.ServiceUnknown", &ErrNotAvailable},
      {"org.freedesktop.DBus.Error.AccessDenied", &ErrAccessDenied},
      {"org.bluez.Error.AuthenticationFailed", &ErrPairingFailed},
      {"org.bluez.Error.AuthenticationTimeout", &ErrPairingFailed},
      {"org.bluez.Error.AuthenticationCanceled", &ErrPairingFailed},
      {"org.bluez.Error.AuthenticationRejected", &ErrPairingFailed},
      {"org.bluez.Error.ConnectionAttemptFailed", &ErrPairingFailed},
      {"org.bluez.Error.InProgress", nullptr},
      {"org.bluez.Error.AlreadyExists", nullptr},
  };
  const Error* fixed_errors[] = {&ErrNotAvailable, &ErrAccessDenied, &ErrPairingFailed};
  for (const auto& c : cases) {
    // The reply is wrapped before it is classified, as happens on the way up through callers, so
    // the name must be found in the error's detail and not at the start of its text.
    Error got = classify(Wrap(dbusError(c.name, "the text"), "call"));
    // Every fixed error is tried, not just the expected one, so a result matching two of them
    // fails. With a null expectation none may match.
    for (const Error* f : fixed_errors) EXPECT_EQ(Is(got, *f), f == c.fixed) << c.name << " vs " << f->message();
    if (c.fixed) {
      EXPECT_TRUE(got.message().starts_with(c.fixed->message() + ": ")) << got.message();
    } else {
      EXPECT_TRUE(got.message().starts_with(c.name + ": ")) << got.message();
    }
    EXPECT_NE(got.message().find("the text"), std::string::npos) << got.message();
  }
  Error plain("socket closed");
  EXPECT_TRUE(classify(plain).SameAs(plain)) << "an error that is no bus reply passes unchanged";
  EXPECT_TRUE(isBluezError(dbusError("org.bluez.Error.AlreadyExists", ""), "AlreadyExists"));
  // The ending alone is not enough; the name must also belong to the Bluetooth service.
  EXPECT_FALSE(isBluezError(dbusError("org.other.Error.AlreadyExists", ""), "AlreadyExists"));
  EXPECT_NE(ErrAccessDenied.message().find("/etc/dbus-1/system.d/corvane-bluetooth.conf"), std::string::npos);
}

TEST(Classify, BridgeErrorsByCodePrefix) {
  // The code must match in upper case and be followed by a colon and a space. "NOT_FOUND gone" and
  // "not_found: gone" each miss one of these and come back as the same error.
  struct Case {
    std::string text;
    const Error* fixed;
  } cases[] = {
      {"ACCESS_DENIED: no", &ErrAccessDenied},          {"UNAVAILABLE: no adapter", &ErrNotAvailable},
      {"NOT_FOUND: gone", &ErrDeviceNotFound},          {"PAIRING_FAILED: refused", &ErrPairingFailed},
      {"ADAPTER_OFF: off", &ErrAdapterOff},             {"PERMISSION_REQUIRED: ask", &ErrPermissionRequired},
      {"FORGET_UNSUPPORTED: android", &ErrForgetUnsupported},
      {"NOT_FOUND gone", nullptr},                      {"not_found: gone", nullptr},
      {"SOMETHING: else", nullptr},
  };
  for (const auto& c : cases) {
    Error in(c.text);
    Error got = classifyBridgeErr(in);
    if (!c.fixed) {
      EXPECT_TRUE(got.SameAs(in)) << c.text;
      continue;
    }
    EXPECT_TRUE(Is(got, *c.fixed)) << c.text;
    // The code is cut off together with its separator, so "NOT_FOUND: gone" becomes the fixed
    // message followed by ": gone".
    EXPECT_EQ(got.message(), c.fixed->message() + ": " + c.text.substr(c.text.find(": ") + 2));
  }
}

TEST(BridgeLists, DecodeCleanSortAndCap) {
  auto got = decodeDevices("Scan", R"([
    {"address":"aa:bb:cc:dd:ee:02","name":"Zed","icon":"input-keyboard","paired":false},
    {"address":"AA-BB-CC-DD-EE-03","name":"dropped"},
    {"address":"AA:BB:CC:DD:EE:01","name":"\u202eAlpha","trusted":true,"extra":[1,2]},
    {"name":"no address"}])", 0);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], (Device{.Address = "AA:BB:CC:DD:EE:01", .Name = "Alpha", .Trusted = true}));
  EXPECT_EQ((*got)[1], (Device{.Address = "AA:BB:CC:DD:EE:02", .Name = "Zed", .Icon = "input-keyboard"}));

  std::string many = "[";
  // Names are padded to two digits so that text order equals number order. Sorted and then cut to
  // 64, the list ends at d63.
  for (int i = 0; i < 70; ++i) many += fmt::format(R"({}{{"address":"00:00:00:00:00:{:02X}","name":"d{:02}"}})", i ? "," : "", i, i);
  auto capped = decodeDevices("Scan", many + "]", kScanCap);
  ASSERT_TRUE(capped) << capped.error();
  ASSERT_EQ(capped->size(), 64u);
  EXPECT_EQ(capped->back().Name, "d63");

  // "null" and "{}" are valid JSON but no list, and the last input is one byte over the size
  // limit. One bad element, as in "[1]", fails the whole list, unlike a bad address, which drops
  // just its entry.
  for (const std::string& bad : std::vector<std::string>{"{}", "[1]", R"([{"address":5}])", "[", "null", std::string(kBridgeJSONBytes + 1, ' ')}) {
    auto r = decodeDevices("ListDevices", bad, 0);
    ASSERT_FALSE(r) << bad.substr(0, 40);
    EXPECT_TRUE(r.error().message().starts_with("bluetooth: android bridge ListDevices returned malformed device JSON: "))
        << r.error().message();
  }
}

TEST(Platforms, ClientsByOperatingSystem) {
  auto ios = newDBusClientFor("ios");
  ASSERT_FALSE(ios);
  EXPECT_TRUE(Is(ios.error(), ErrNotSupported));
  auto android = newDBusClientFor("android");
  ASSERT_FALSE(android) << "no bridge registered";
  EXPECT_TRUE(Is(android.error(), ErrNotSupported));
  // Dialling an unreachable bus still yields a client; the failure shows up in the first call that
  // needs the connection.
  auto no_bus = newDBusClientFor("linux", "unix:path=/nonexistent/cv-bus");
  ASSERT_TRUE(no_bus) << "the bus is reached by the first call";
  auto listed = (*no_bus)->ListDevices(Context{});
  ASSERT_FALSE(listed);
  EXPECT_TRUE(Is(listed.error(), ErrNotAvailable)) << listed.error();
}

}  // namespace
}  // namespace cv::bluetooth
