// The peripherals a check-in reports and the main till's LAN address: what
// each source contributes, that no address or device path travels, and the
// cut at 32.
#include "internal/pages/clouddirectives/peripherals.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/bluetooth/bluetooth.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/pages/deps.h"
#include "internal/settings/store.h"

namespace cv::clouddirectives {
namespace {

// Stands in for the Bluetooth service: listing and scanning return the given devices whatever
// their state, so the filter for paired devices is left to the code under test.
class FakeBluetooth final : public bluetooth::Client {
 public:
  explicit FakeBluetooth(std::vector<bluetooth::Device> d) : devices_(std::move(d)) {}
  Status Close() override { return Ok(); }
  Status Forget(const Context&, std::string_view) override { return Ok(); }
  Result<std::vector<bluetooth::Device>> ListDevices(const Context&) override { return devices_; }
  Status Pair(const Context&, std::string_view) override { return Ok(); }
  Result<std::vector<bluetooth::Device>> Scan(const Context&, std::chrono::milliseconds) override { return devices_; }

 private:
  std::vector<bluetooth::Device> devices_;
};

// Gives each test a fresh database with settings on top. fx_ is declared before deps_ and so
// destroyed after it, which keeps the database alive for as long as deps_ points at it.
class PeripheralsTest : public ::testing::Test {
 protected:
  PeripheralsTest() {
    // The deleter does nothing because fx_ owns the database; a normal shared_ptr would delete it
    // a second time.
    deps_.Db = std::shared_ptr<db::DB>(&fx_->db(), [](db::DB*) {});
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
  }
  // A failed ASSERT leaves this helper but not the calling test, which runs on with the failure
  // recorded.
  void Put(std::string_view k, std::string_view v) { ASSERT_TRUE(deps_.Settings->Set(ctx_, k, v)); }
  void Exec(const std::string& sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  nlohmann::ordered_json Report(std::vector<bluetooth::Device> devices = {}) {
    // Passing an opener even for an empty list keeps the tests away from the machine's own
    // Bluetooth. The devices are captured by value, so each call can build a client of its own.
    return remotePeripheralsReport(ctx_, deps_, [devices]() -> Result<std::unique_ptr<bluetooth::Client>> {
      return std::unique_ptr<bluetooth::Client>(std::make_unique<FakeBluetooth>(devices));
    });
  }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  pages::Deps deps_;
};

// The zero-width space and the bell vanish without a gap, while the real space before "gun" stays.
// The zero-width non-joiner between two Arabic letters must survive. The last two rows check the
// cut at 64 and the trim after it.
TEST(PeripheralNames, OneCleanLineAndNoAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Till   scanner ", "Till scanner"},
      {"00:1A:7D:DA:71:01", ""},
      {"Scanner 001a7dda7101", ""},
      {"192.168.1.50:9100", ""},
      {"[fe80::1]:9100", ""},
      {"/dev/usb/lp0", ""},
      {"Bar\u200Bcode\u0007 gun", "Barcode gun"},
      {"\u0645\u200C\u06CC", "\u0645\u200C\u06CC"},
      {std::string(70, 'a'), std::string(64, 'a')},
      {std::string(63, 'a') + " b", std::string(63, 'a')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(peripheralName(in), want) << in;
}

TEST(PeripheralConnections, ByAddressAndDevicePath) {
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.7:9100", "network"}, {"/dev/usb/lp0", "usb"},    {"/dev/ttyUSB0", "serial"},
      {"/dev/rfcomm0", "bluetooth"}, {"/dev/printer", ""},        {"/dev/bus/usb/001/printer", "usb"},
      {"  ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(connectionForAddress(in), want) << in;
}

TEST_F(PeripheralsTest, EachSourceOnceAndNoAddressTravels) {
  // The database is still unconfigured and the device list empty, so no source has anything to
  // add.
  EXPECT_EQ(Report(), nlohmann::ordered_json::array()) << "nothing configured";
  Put("printer.mode", "network");
  Put("printer.address", "192.168.1.50:9100");
  Put("printer.kitchen_addr", "10.0.0.7");
  Exec("INSERT INTO kitchen_stations (id, name, destination_type, printer_address, enabled, destination_both) VALUES "
       "('s1', 'Hot', 'printer', '10.0.0.7', 1, 1), ('s2', 'Bar', 'printer', '10.0.0.7', 1, 0), "
       "('s3', 'Pass', 'display', '10.0.0.9', 1, 0), ('s4', 'Old', 'printer', '10.0.0.8', 0, 0)");
  // One device is named by its own address, which must be blanked; one has no icon and a doubled
  // space in its name; one is not paired and must not appear.
  auto report = Report({{.Address = "00:1A:7D:DA:71:01", .Name = "00:1A:7D:DA:71:01", .Icon = "input-keyboard", .Paired = true},
                        {.Address = "00:1A:7D:DA:71:02", .Name = "Label  scale", .Paired = true, .Connected = true},
                        {.Address = "00:1A:7D:DA:71:03", .Name = "Nearby phone", .Paired = false}});
  // ordered_json compares keys in order as well, so "connection" has to stand last here, as the
  // report appends it after the other keys.
  const nlohmann::ordered_json want = nlohmann::ordered_json::parse(R"([
    {"kind":"kitchen_printer","name":"Bar","status":"unknown","connection":"network"},
    {"kind":"other","name":"Label scale","status":"ok","connection":"bluetooth"},
    {"kind":"printer","name":"","status":"unknown","connection":"network"},
    {"kind":"scanner","name":"","status":"offline","connection":"bluetooth"}])");
  EXPECT_EQ(report, want) << report.dump(1);
  // Searches the whole serialised report, so an address would be found in whichever field it
  // slipped into.
  for (std::string_view secret : {"192.168", "10.0.0", "00:1A"}) {
    EXPECT_EQ(report.dump().find(secret), std::string::npos) << secret;
  }

  std::vector<bluetooth::Device> many;
  // With the kitchen and receipt printers from above this makes 42 entries. Scanners sort last, so
  // both printers and the first 30 scanners remain. Numbering from 100 keeps text order equal to
  // number order.
  for (int i = 0; i < 40; ++i) many.push_back({.Name = "Scanner " + std::to_string(100 + i), .Icon = "scanner", .Paired = true});
  auto cut = Report(many);
  // Has to be an ASSERT, since the next check indexes into the array.
  ASSERT_EQ(cut.size(), 32u);
  EXPECT_EQ(cut[0]["name"], "Bar") << "sorted before the cut";
}

TEST_F(PeripheralsTest, TheMainTillAddressIsTheLANAddressWithTheListenPort) {
  config::Config cfg;
  // deps_ outlives this local, so the pointer may be used within this test body alone.
  deps_.Cfg = &cfg;
  auto ip = [](std::string a) { return [a]() -> Result<std::string> { return a; }; };
  cfg.ListenAddr = ":8080";
  EXPECT_EQ(mainTillLANAddress(deps_, ip("192.168.1.20")), "192.168.1.20:8080");
  EXPECT_EQ(mainTillLANAddress(deps_, ip("fd00::5")), "[fd00::5]:8080");
  EXPECT_EQ(mainTillLANAddress(deps_, ip("")), std::nullopt);
  // Port 0 and 70000 are out of range, "8080" has no colon to split at, and "http" is not a
  // number.
  for (std::string listen : {":0", ":70000", "8080", ":http"}) {
    cfg.ListenAddr = listen;
    EXPECT_EQ(mainTillLANAddress(deps_, ip("192.168.1.20")), std::nullopt) << listen;
  }
}

}  // namespace
}  // namespace cv::clouddirectives
