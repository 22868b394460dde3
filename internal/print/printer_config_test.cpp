/*
 * Checks how stored settings become a Config, using the real settings store over a fresh database.
 * The table tests cover defaults, trimming, the legacy switch, plug-in lists and shadow mode;
 * another test makes reads fail midway and at the start. The fixture's getter reads through the
 * store on every call, and a test adds a plug-in asker or a suppression rule to its dependencies
 * when it needs one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/dbtest/fresh_db.h"
#include "internal/print/fake_bus_test.h"
#include "internal/print/printer_config.h"
#include "internal/print/receipt_policy.h"
#include "internal/settings/store.h"

namespace cv::print {
namespace {

using ::testing::HasSubstr;

// The resolver over the settings table of a real database.
class PrinterConfig : public ::testing::Test {
 protected:
  void Put(const std::map<std::string, std::string>& rows) {
    for (const auto& [k, v] : rows) ASSERT_TRUE(store_.Set(ctx_, k, v)) << k;
  }
  // The getter captures the fixture and not the store's present value, so it also works after a
  // test has assigned a new store. Policy and DocumentsSuppressed stay empty, which means no
  // restriction.
  ConfigDeps Deps() {
    return ConfigDeps{.Settings = [this](const Context& ctx, std::string_view key) { return store_.Get(ctx, key); }};
  }

  Context ctx_;
  // Must be declared before store_, whose initializer uses it; the store is then also destroyed
  // first.
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  settings::Store store_{fx_->db()};
};

TEST_F(PrinterConfig, SettingsRows) {
  // A case names only the fields that matter to it, and the rest are compared with Config's own
  // defaults. "drawer pin 7", for example, leaves DrawerPin out, so it holds only while Config's
  // default pin is the resolver's fallback of 2.
  struct {
    const char* name;
    std::map<std::string, std::string> rows;
    Config want;
  } cases[] = {
      {"nothing set",
       {},
       {.Mode = "off", .Charset = "utf8", .ReceiptPolicy = "always", .AutoPrint = true, .DrawerPin = 2}},
      {"network printer, trimmed values",
       {{"printer.mode", " network "},
        {"printer.address", " 10.0.0.7 "},
        {"printer.charset", "win1254"},
        {"printer.kitchen_addr", " /dev/usb/lp1 "},
        {"printer.drawer_pin", " 5 "},
        {"printer.voucher_slip", "true"},
        {"printer.receipt_policy", "ask"}},
       {.Mode = "network",
        .Address = "10.0.0.7",
        .Charset = "win1254",
        .ReceiptPolicy = "ask",
        .DrawerPin = 5,
        .KitchenAddress = "/dev/usb/lp1",
        .VoucherSlip = true}},
      {"character set from currency and language",
       {{"store.currency", "EUR"}, {"store.locale", "de-DE"}, {"printer.charset", "  "}},
       {.Mode = "off", .Charset = "cp858", .ReceiptPolicy = "always", .AutoPrint = true}},
      {"Always is not a policy: the legacy switch decides",
       {{"printer.receipt_policy", "Always"}, {"printer.auto_print", "false"}},
       {.Mode = "off", .Charset = "utf8", .ReceiptPolicy = "never"}},
      {"legacy switch on",
       {{"printer.receipt_policy", "sometimes"}, {"printer.auto_print", "true"}},
       {.Mode = "off", .Charset = "utf8", .ReceiptPolicy = "always", .AutoPrint = true}},
      {"legacy switch read exactly",
       {{"printer.auto_print", "TRUE"}},
       {.Mode = "off", .Charset = "utf8", .ReceiptPolicy = "never"}},
      {"a stored policy wins over the legacy switch",
       {{"printer.receipt_policy", "never"}, {"printer.auto_print", "true"}},
       {.Mode = "off", .Charset = "utf8", .ReceiptPolicy = "never"}},
      {"drawer pin 05 and slips TRUE",
       {{"printer.drawer_pin", "05"}, {"printer.voucher_slip", "TRUE"}},
       {.Mode = "off", .Charset = "utf8", .ReceiptPolicy = "always", .AutoPrint = true}},
      {"drawer pin 7", {{"printer.drawer_pin", "7"}}, {.Mode = "off", .Charset = "utf8", .ReceiptPolicy = "always", .AutoPrint = true}},
      {"mode kept as stored otherwise",
       {{"printer.mode", "OFF"}},
       {.Mode = "OFF", .Charset = "utf8", .ReceiptPolicy = "always", .AutoPrint = true}},
  };
  for (const auto& c : cases) {
    // A new database for each case, since rows left from the one before would hide the defaults.
    // The store has to be rebuilt with it before Put writes anything.
    fx_ = dbtest::FreshDB::MustMake();
    store_ = settings::Store(fx_->db());
    Put(c.rows);
    ConfigRead got = resolvePrinterConfig(ctx_, Deps(), true);
    // Defaults also appear after a failed read, so the absence of an error shows that these values
    // were really resolved.
    EXPECT_FALSE(got.err) << c.name;
    const Config& g = got.config;
    EXPECT_EQ(g.Mode, c.want.Mode) << c.name;
    EXPECT_EQ(g.Address, c.want.Address) << c.name;
    EXPECT_EQ(g.Device, c.want.Device) << c.name;
    EXPECT_EQ(g.Charset, c.want.Charset) << c.name;
    EXPECT_EQ(g.ReceiptPolicy, c.want.ReceiptPolicy) << c.name;
    EXPECT_EQ(g.AutoPrint, c.want.AutoPrint) << c.name;
    EXPECT_EQ(g.DrawerPin, c.want.DrawerPin) << c.name;
    EXPECT_EQ(g.KitchenAddress, c.want.KitchenAddress) << c.name;
    EXPECT_EQ(g.VoucherSlip, c.want.VoucherSlip) << c.name;
  }
}

TEST_F(PrinterConfig, PluginAllowListsAndShadowMode) {
  // A stored policy that the list permits is kept. Otherwise "always" is taken if listed, even
  // behind another entry, and failing that the first one: "never" with ["ask","always"] gives
  // "always", with ["ask"] it gives "ask". An empty list restricts nothing.
  struct {
    const char* name;
    const char* stored;
    std::string answer;
    bool suppressed;
    bool customer_facing;
    const char* want;
  } cases[] = {
      {"only never permitted", "always", R"({"allowed_policies":["never"]})", false, true, "never"},
      {"always preferred over the first", "never", R"({"allowed_policies":["ask","always"]})", false, true, "always"},
      {"first when always is not permitted", "never", R"({"allowed_policies":["ask"]})", false, true, "ask"},
      {"permitted choice kept", "ask", R"({"allowed_policies":["always","ask"]})", false, true, "ask"},
      {"unrestricted answer", "ask", R"({"allowed_policies":[]})", false, true, "ask"},
      {"shadow mode for printing", "always", "", true, true, "never"},
      {"shadow mode on the settings page", "always", "", true, false, "always"},
      {"shadow mode after the plug-in", "ask", R"({"allowed_policies":["ask"]})", true, true, "never"},
  };
  for (const auto& c : cases) {
    // One database serves all the cases here, because each writes the same single key and so
    // replaces the value before it.
    Put({{"printer.receipt_policy", c.stored}});
    auto bus = std::make_shared<FakeBus>();
    bus->body = c.answer;
    pluginReceiptPolicyAsker asker(bus);
    ConfigDeps deps = Deps();
    deps.Policy = &asker;
    // Captures the case by reference, which is enough because the resolver calls it within this
    // iteration.
    deps.DocumentsSuppressed = [&](const Context&) { return c.suppressed; };
    ConfigRead got = resolvePrinterConfig(ctx_, deps, c.customer_facing);
    EXPECT_EQ(got.config.ReceiptPolicy, c.want) << c.name;
    // AutoPrint must follow the final policy, not the stored one: "always" narrowed to "never"
    // gives false.
    EXPECT_EQ(got.config.AutoPrint, std::string(c.want) == "always") << c.name;
  }
}

TEST_F(PrinterConfig, FailedReadLeavesDefaultsFromThereOn) {
  // The stored values differ from the defaults, so each check below can tell a value that was read
  // from one that was not.
  Put({{"printer.mode", "network"},
       {"printer.address", "10.0.0.7"},
       {"printer.charset", "cp858"},
       {"printer.receipt_policy", "never"},
       {"printer.drawer_pin", "5"},
       {"printer.auto_print", "false"}});
  auto bus = std::make_shared<FakeBus>();
  bus->body = R"({"allowed_policies":["ask"]})";
  pluginReceiptPolicyAsker asker(bus);
  ConfigDeps deps{.Settings = [this](const Context& ctx, std::string_view key) -> Result<std::optional<std::string>> {
                    // The character set is the fourth key read, after mode, address and device.
                    // Those keep their stored values and the later keys do not, so changing the
                    // order of reads in the resolver changes what this test sees.
                    if (key == "printer.charset") return Fail(Error("get setting printer.charset: disk I/O error"));
                    return store_.Get(ctx, key);
                  },
                  .Policy = &asker};
  ConfigRead got = printerConfigChecked(ctx_, deps);
  ASSERT_TRUE(got.err);
  EXPECT_THAT(got.err->message(), HasSubstr("disk I/O error"));
  EXPECT_EQ(got.config.Mode, "network");
  EXPECT_EQ(got.config.Address, "10.0.0.7");
  // The stored cp858 is lost with the failed read. The resolver then turns to currency and locale,
  // which are empty by now, and their character set is utf8.
  EXPECT_EQ(got.config.Charset, "utf8") << "no currency or language could be read either";
  // The unread policy is empty and so unknown, and the legacy switch takes its default "true",
  // which gives "always" although both stored rows say otherwise.
  EXPECT_EQ(got.config.ReceiptPolicy, "always") << "the stored policy and the legacy switch were not read";
  EXPECT_EQ(got.config.DrawerPin, 2);
  // The bus would have permitted only "ask", so asking it would have changed the policy above as
  // well.
  EXPECT_EQ(bus->asks, 0) << "no plug-in is asked after a failed read";
  EXPECT_EQ(printerConfig(ctx_, deps).Mode, "network") << "printerConfig drops the error and keeps the record";

  // Every read fails here, starting with printer.mode, so the whole record consists of defaults
  // and its mode is "off": a till whose settings cannot be read does not print.
  ConfigDeps first_fails{.Settings = [](const Context&, std::string_view key) -> Result<std::optional<std::string>> {
    return Fail(Errorf("get setting {}: database is locked", key));
  }};
  ConfigRead none = printerConfigChecked(ctx_, first_fails);
  EXPECT_TRUE(none.err);
  EXPECT_EQ(none.config.Mode, "off");
  EXPECT_FALSE(none.config.Enabled());
}

TEST(ConfigModes, EnabledAndKitchenEnabled) {
  struct {
    const char* mode;
    bool enabled;
  } cases[] = {{"network", true}, {"device", true}, {"system", true}, {"off", false},
               {"", false},       {"OFF", false},   {" network", false}, {"Network", false}};
  // Enabled compares the mode exactly and does no trimming of its own. " network" is therefore not
  // enabled here, though the same text stored as a setting would be, because the resolver trims it
  // first.
  for (const auto& c : cases) EXPECT_EQ(Config{.Mode = c.mode}.Enabled(), c.enabled) << c.mode;
  // The kitchen printer depends on its address alone, whatever the mode; an address of nothing but
  // white space counts as none.
  EXPECT_TRUE(Config{.KitchenAddress = " 10.0.0.9 "}.KitchenEnabled());
  EXPECT_FALSE(Config{.KitchenAddress = " \t "}.KitchenEnabled());
}

}  // namespace
}  // namespace cv::print
