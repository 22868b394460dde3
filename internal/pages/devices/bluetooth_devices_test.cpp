// The Bluetooth devices screen on the real server: its routes against the
// real client over a private bus daemon with a fake Bluetooth service (the
// statuses and codes, the body limit, the content type, permissions and
// audit rows), the one-at-a-time rule against a client that holds a pairing,
// and the page in each state in which Bluetooth cannot be used.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "internal/base/html_escape.h"
#include "internal/bluetooth/bluetooth_internal.h"
#include "internal/bluetooth/fake_bluez_test.h"
#include "internal/pages/devices/bluetooth_devices.h"
#include "internal/pages/pages_fixture_test.h"
#include "tests/support/log_capture.h"

namespace cv::pages::devices {
namespace {

namespace bt = ::cv::bluetooth;

// A text as the page writes it.
std::string onPage(std::string_view key) { return EscapeHTML(l10n::T("en", key).str()); }

// The number is decimal here and hexadecimal in addr: dev(3) ends in "dev_03" and addr(3) in
// ":03", but 10 would give "dev_10" and ":0A".
std::string dev(int n) { return fmt::format("/org/bluez/hci0/dev_{:02}", n); }
std::string addr(int n) { return fmt::format("AA:BB:CC:00:00:{:02X}", n); }

// A client whose answers the test sets; Pair waits on release when it is set.
class scriptedClient final : public bt::Client {
 public:
  Result<std::vector<bt::Device>> list = std::vector<bt::Device>{};
  // A shared_future, so that the test can keep its copy while the client waits on another. A
  // default one is not valid and Pair returns at once.
  std::shared_future<void> release;
  // Not owned. A promise can be set just once, so a test must give it to a single client that
  // pairs once.
  std::promise<void>* entered = nullptr;
  Status Close() override { return Ok(); }
  Status Forget(const Context&, std::string_view) override { return Ok(); }
  Result<std::vector<bt::Device>> ListDevices(const Context&) override { return list; }
  Status Pair(const Context&, std::string_view) override {
    if (entered) entered->set_value();
    if (release.valid()) release.wait();
    return Ok();
  }
  Result<std::vector<bt::Device>> Scan(const Context&, std::chrono::milliseconds) override { return std::vector<bt::Device>{}; }
};

// Runs the routes on a served router and replaces two process-wide things, the client factory and
// the log output. Both are put back after each test, so that later tests do not inherit them.
class BluetoothDevices : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    saved_ = bluetoothClients();
    logging::SetStdOutput(log_);
    // Registered before serving. The handlers fetch the factory anew for each request, so a test
    // can still swap it between requests without registering again.
    registerBluetoothDevices(router_, deps_);
    Serve();
  }
  void TearDown() override {
    // Also lets go of a test's factory, which may hold references to locals of the test body.
    bluetoothClients() = saved_;
    logging::SetStdOutput(saved_log_);
    PagesTest::TearDown();
  }

  void UseFakeService() {
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
    // One adapter and five devices, each for one outcome: 1 is paired, connected and has markup in
    // its name; 2 is paired but nameless; 3 can be paired; 4 refuses with a pairing error; 5 fails
    // with a bus error that has no code of its own.
    fake_ = std::make_unique<bt::testing::FakeBluez>(
        bus_.address(), std::vector<bt::testing::FakeAdapter>{{"/org/bluez/hci0", false}},
        std::vector<bt::testing::FakeDevice>{
            {.path = dev(1), .address = addr(1), .alias = "<b>Till scanner</b>", .icon = "input-keyboard", .paired = true,
             .connected = true, .adapter = "/org/bluez/hci0"},
            {.path = dev(2), .address = addr(2), .paired = true, .adapter = "/org/bluez/hci0"},
            {.path = dev(3), .address = addr(3), .name = "Scale", .adapter = "/org/bluez/hci0"},
            {.path = dev(4), .address = addr(4), .name = "Refuses", .adapter = "/org/bluez/hci0",
             .pair = "error:org.bluez.Error.AuthenticationFailed"},
            {.path = dev(5), .address = addr(5), .name = "Busy", .adapter = "/org/bluez/hci0", .pair = "error:org.bluez.Error.InProgress"},
        });
    // Uses the real client with the platform given by name and the private bus's address, so the
    // test does not touch the host's own Bluetooth service.
    bluetoothClients() = [address = bus_.address()] { return bt::newDBusClientFor("linux", address); };
  }

  // Runs make once per request, since a handler owns its client and closes it at the end.
  // Returning one shared client would not fit that ownership.
  void UseClient(std::function<std::unique_ptr<bt::Client>()> make) {
    bluetoothClients() = [make]() -> Result<std::unique_ptr<bt::Client>> { return make(); };
  }

  http::testing::CurlResult Call(const std::string& method, const std::string& path, const std::string& token,
                                 const std::string& body = "", const std::string& type = "application/json") {
    std::vector<std::string> headers{Cookie(token), "Origin: " + Origin()};
    // An empty type adds no Content-Type header, which is how the "form scan" case gets its 415.
    if (!type.empty()) headers.push_back("Content-Type: " + type);
    return client_.Do(method, URL(path), body, headers);
  }
  // Gives "" when the body is not a JSON object or its error is null, so "" alone does not prove
  // success; the cases compare the status as well.
  static std::string Code(const http::testing::CurlResult& res) {
    auto j = nlohmann::json::parse(res.body, nullptr, false);
    if (!j.is_object() || !j["error"].is_object()) return "";
    return j["error"].value("code", "");
  }

  bt::testing::PrivateBus bus_;
  std::unique_ptr<bt::testing::FakeBluez> fake_;
  bluetoothClientFactory saved_;
  std::shared_ptr<testsupport::LogCapture> log_ = std::make_shared<testsupport::LogCapture>();
  // Taken when the fixture is constructed, before SetUp redirects the log, so it holds the earlier
  // output.
  std::shared_ptr<logging::Writer> saved_log_ = logging::StdOutput();
};

TEST_F(BluetoothDevices, RoutesAnswerWithTheStatusAndCodeOfEachOutcome) {
  UseFakeService();
  const std::string pair = "/api/bluetooth-devices/pair", forget = "/api/bluetooth-devices/forget";
  // The cases run in order against one fake service, and what they change carries over: the list
  // and audit checks after the loop rely on device 3 having been paired by the third case.
  struct Case {
    std::string name, method, path, body, type;
    long status;
    std::string code;  // "" for success
  } cases[] = {
      {"list", "GET", "/api/bluetooth-devices", "", "", 200, ""},
      {"scan", "POST", "/api/bluetooth-devices/scan", "", "application/json", 200, ""},
      {"pair in lower case", "POST", pair, R"({"address":" aa:bb:cc:00:00:03 "})", "application/json; charset=utf-8", 200, ""},
      {"dashes", "POST", pair, R"({"address":"AA-BB-CC-00-00-03"})", "application/json", 400, "bluetooth_bad_address"},
      {"no address", "POST", pair, R"({"addr":"AA:BB:CC:00:00:03"})", "application/json", 400, "bluetooth_bad_address"},
      {"not JSON", "POST", pair, "address=AA:BB:CC:00:00:03", "application/json", 400, "bluetooth_bad_address"},
      {"over 4096 bytes", "POST", pair, R"({"address":"AA:BB:CC:00:00:03","pad":")" + std::string(4100, 'x') + "\"}",
       "application/json", 400, "bluetooth_bad_address"},
      {"form post", "POST", pair, "address=AA:BB:CC:00:00:03", "application/x-www-form-urlencoded", 415, "bluetooth_bad_request"},
      {"form scan", "POST", "/api/bluetooth-devices/scan", "", "", 415, "bluetooth_bad_request"},
      {"unknown", "POST", pair, R"({"address":"11:22:33:44:55:66"})", "application/json", 404, "bluetooth_not_found"},
      {"refused", "POST", pair, R"({"address":"AA:BB:CC:00:00:04"})", "application/json", 409, "bluetooth_pairing_failed"},
      {"other bus error", "POST", pair, R"({"address":"AA:BB:CC:00:00:05"})", "application/json", 500, "bluetooth_error"},
      {"forget", "POST", forget, R"({"address":"aa:bb:cc:00:00:01"})", "application/json", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted anew for each case, because the successful ones add calls of their own.
    size_t calls_before = fake_->Calls().size();
    auto res = Call(c.method, c.path, manager_token_, c.body, c.type);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.Header("Content-Type"), "application/json");
    EXPECT_EQ(Code(res), c.code) << res.body;
    // These two statuses come from the content type and address checks, which run before a client
    // is made.
    if (c.status == 400 || c.status == 415) {
      EXPECT_EQ(fake_->Calls().size(), calls_before) << "nothing reached Bluetooth";
    }
  }

  auto list = nlohmann::ordered_json::parse(Call("GET", "/api/bluetooth-devices", manager_token_).body);
  EXPECT_EQ(list["error"], nullptr);
  // Compared as text, so the order of keys and devices counts as well. Device 3 is now paired and
  // also trusted, which the fixture did not set: pairing did both. The connected device leads and
  // the nameless one comes last.
  EXPECT_EQ(list["data"]["devices"].dump(),
            R"([{"address":"AA:BB:CC:00:00:01","name":"<b>Till scanner</b>","icon":"input-keyboard","paired":true,"trusted":false,"connected":true},)"
            R"({"address":"AA:BB:CC:00:00:03","name":"Scale","icon":"","paired":true,"trusted":true,"connected":false},)"
            R"({"address":"AA:BB:CC:00:00:02","name":"","icon":"","paired":true,"trusted":false,"connected":false}])");

  auto paired = AuditRows("bluetooth_device_pair");
  // Several cases asked to pair but one succeeded, so a single row shows that failures are not
  // audited.
  ASSERT_EQ(paired.size(), 1u);
  EXPECT_EQ(paired[0].EntityType, "bluetooth_device");
  EXPECT_EQ(paired[0].EntityID, addr(3)) << "the normalised address";
  EXPECT_EQ(paired[0].ActorID, manager_);
  auto forgotten = AuditRows("bluetooth_device_forget");
  ASSERT_EQ(forgotten.size(), 1u);
  EXPECT_EQ(forgotten[0].EntityID, addr(1));
  EXPECT_NE(log_->text().find("[bluetooth] pair AA:BB:CC:00:00:05 failed: org.bluez.Error.InProgress: "), std::string::npos)
      << log_->text();

  // A denied bus reads as its own state.
  fake_->FailNext("StartDiscovery", "org.freedesktop.DBus.Error.AccessDenied");
  auto denied = Call("POST", "/api/bluetooth-devices/scan", manager_token_);
  EXPECT_EQ(denied.status, 503);
  EXPECT_EQ(Code(denied), "bluetooth_access_denied");

  // A cashier may do none of it.
  size_t calls_before = fake_->Calls().size();
  auto page = Call("GET", "/bluetooth-devices", cashier_token_, "", "");
  EXPECT_EQ(page.status, 403);
  // The address and content type are good, so the 403 can come from the permission alone. The
  // unchanged call and row counts then show that nothing was attempted.
  auto cashier = Call("POST", pair, cashier_token_, R"({"address":"AA:BB:CC:00:00:03"})");
  EXPECT_EQ(cashier.status, 403);
  EXPECT_NE(cashier.body.find(l10n::T("en", "common.error.manager_or_admin_required").str()), std::string::npos);
  EXPECT_EQ(fake_->Calls().size(), calls_before);
  EXPECT_EQ(AuditRows("bluetooth_device_pair").size(), 1u);
}

TEST_F(BluetoothDevices, OneAdapterChangeAtATimeWhileListingGoesOn) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  bool first = true;
  UseClient([&]() {
    auto c = std::make_unique<scriptedClient>();
    // True for the first client made, the one that serves the held pairing; later clients answer
    // at once. Requests that are refused as busy make no client at all.
    if (std::exchange(first, false)) {
      c->entered = &entered;
      c->release = released;
    }
    return c;
  });
  // Runs on its own thread because the request does not return until release is set, and with its
  // own CurlClient because the test thread goes on using client_.
  auto held = std::async(std::launch::async, [&] {
    http::testing::CurlClient own;
    return own.Do("POST", URL("/api/bluetooth-devices/pair"), R"({"address":"AA:BB:CC:00:00:01"})",
                  {Cookie(manager_token_), "Origin: " + Origin(), "Content-Type: application/json"});
  });
  // Waits until Pair has been entered. By then the request holds the turn, so the busy answers
  // below do not depend on timing.
  entered.get_future().wait();
  for (std::string path : {"/api/bluetooth-devices/scan", "/api/bluetooth-devices/forget", "/api/bluetooth-devices/pair"}) {
    // Sent by another user, since the turn belongs to the process and not to a session. The
    // address must be valid: pair and forget check it before the turn and would answer 400.
    auto busy = Call("POST", path, admin_token_, R"({"address":"AA:BB:CC:00:00:02"})");
    EXPECT_EQ(busy.status, 409) << path;
    EXPECT_EQ(Code(busy), "bluetooth_busy") << path;
  }
  EXPECT_EQ(Call("GET", "/api/bluetooth-devices", admin_token_).status, 200) << "listing needs no turn";
  // Must come before held.get(), which would otherwise wait for a pairing that cannot end.
  release.set_value();
  EXPECT_EQ(held.get().status, 200);
  EXPECT_EQ(Call("POST", "/api/bluetooth-devices/scan", admin_token_).status, 200) << "the turn is free again";
}

TEST_F(BluetoothDevices, ThePageShowsEachStateAsANoticeAndTheDevices) {
  // No bus at all: the normal state of a till without Bluetooth.
  bluetoothClients() = [] { return bt::newDBusClientFor("linux", "unix:path=/nonexistent/cv-bus"); };
  auto none = Call("GET", "/bluetooth-devices", manager_token_, "", "");
  ASSERT_EQ(none.status, 200) << none.body;
  std::string shown = testing::ShownText(none.body);
  EXPECT_NE(shown.find(onPage("bluetoothdevices.bluez_unavailable")), std::string::npos);
  EXPECT_NE(shown.find(l10n::T("en", "bluetoothdevices.none_paired").str()), std::string::npos);
  EXPECT_NE(Between(none.body, "id=\"bt-scan\"", ">").find("disabled"), std::string::npos) << "no scan while a notice shows";
  // Checked before the API call below, because reportFailure logs the same words, "[bluetooth]
  // list failed", for the API even when Bluetooth is merely unavailable.
  EXPECT_EQ(log_->text().find("[bluetooth] list failed"), std::string::npos) << "not a fault";
  auto api = Call("GET", "/api/bluetooth-devices", manager_token_);
  EXPECT_EQ(api.status, 503);
  EXPECT_EQ(Code(api), "bluetooth_unavailable");

  struct Case {
    Error err;
    std::string key;
    bool logged;
  } cases[] = {
      {Wrap(bt::ErrAccessDenied, "list"), "bluetoothdevices.access_denied", true},
      {bt::ErrNotSupported, "bluetoothdevices.platform_unsupported", false},
      {bt::ErrAdapterOff, "bluetoothdevices.adapter_off", false},
      {bt::ErrPermissionRequired, "bluetoothdevices.permission_required", false},
      {Error("org.bluez.Error.Failed: odd"), "bluetoothdevices.list_error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Copies the error into the factory, which the server calls later and once per request.
    UseClient([err = c.err] {
      auto client = std::make_unique<scriptedClient>();
      client->list = Fail(err);
      return client;
    });
    size_t logged_before = log_->text().size();
    auto res = Call("GET", "/bluetooth-devices", manager_token_, "", "");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_NE(testing::ShownText(res.body).find(onPage(c.key)), std::string::npos);
    // The four known states disable the scan button. After an unknown list error it stays enabled,
    // so the user can still try a scan.
    bool notice = c.key != "bluetoothdevices.list_error";
    EXPECT_EQ(Between(res.body, "id=\"bt-scan\"", ">").find("disabled") != std::string::npos, notice);
    // The captured text grows only when something was logged, so comparing lengths is enough here.
    EXPECT_EQ(log_->text().size() > logged_before, c.logged);
  }

  UseClient([] {
    auto client = std::make_unique<scriptedClient>();
    // The second device has no name and must be shown under the generic one; the first has a
    // script as its name, which must appear as text.
    client->list = std::vector<bt::Device>{{.Address = addr(1), .Name = "<script>alert(1)</script>", .Connected = true},
                                           {.Address = addr(2)}};
    return client;
  });
  auto page = Call("GET", "/bluetooth-devices", manager_token_, "", "");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("<script>alert(1)"), std::string::npos) << "a device's name is escaped";
  // The order ties each name, address and state to its own device, which separate searches would
  // not.
  EXPECT_TRUE(testing::AppearInOrder(testing::ShownText(page.body),
                                     {"&lt;script&gt;alert(1)&lt;/script&gt;", addr(1), l10n::T("en", "bluetoothdevices.connected").str(),
                                      l10n::T("en", "bluetoothdevices.generic_name").str(), addr(2),
                                      l10n::T("en", "bluetoothdevices.disconnected").str()}));
  EXPECT_NE(page.body.find("data-bt-forget=\"" + addr(2) + "\""), std::string::npos);
  EXPECT_EQ(Between(page.body, "id=\"bt-scan\"", ">").find("disabled"), std::string::npos);
}

}  // namespace
}  // namespace cv::pages::devices
