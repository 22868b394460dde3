/*
 * Tests the settings catalogue as data and the describe view against a test database. The
 * catalogue tests check texts, uniqueness, flags and boolean parsing without a store. The describe
 * tests share a fixture that writes rows through the settings repository, runs the view and
 * returns its rows by key, so each test can compare the state before and after a change. The last
 * test also covers reading the backup retention days.
 */
#include "internal/settings/agent_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "internal/config/embedded_catalogue_test.h"
#include "internal/dbtest/store_test.h"
#include "internal/settings/backup_retention.h"
#include "internal/settings/settings_repo.h"

namespace cv::settings {
namespace {

// The assistant's confirmation card names a setting by these texts: a key
// the catalogue lacks would show as the raw key.
TEST(AgentSettingsCatalogue, EveryLabelAndHelpIsAText) {
  // Asserted, not just expected, because the loop dereferences the result.
  auto cat = config::testing::EmbeddedCatalogue();
  ASSERT_TRUE(cat) << cat.error();
  for (const auto& s : AgentSettings()) {
    for (std::string_view key : {s.LabelKey, s.HelpKey}) {
      if (key.empty()) continue;
      for (std::string_view locale : {"en", "ar", "fa", "tr"}) {
        // The entry, message key and locale go into the failure text, since one run covers many
        // combinations.
        EXPECT_TRUE((*cat)->Lookup(locale, key)) << s.Key << ": " << key << " in " << locale;
      }
    }
  }
}

TEST(AgentSettingsCatalogue, OrderLookupsAndRemoteKeys) {
  auto all = AgentSettings();
  // Asserted first because the lines below index into the span.
  ASSERT_EQ(all.size(), 31u);
  EXPECT_EQ(all.front().Key, "pos.allow_negative_inventory");
  EXPECT_EQ(all[8].Key, "barcode_enabled_symbologies");
  EXPECT_EQ(all.back().Key, "receipt.footer");
  std::set<std::string_view> keys;
  for (const auto& s : all) {
    // The second part of the insert result is false for a key already in the set. A duplicate
    // would hide the later entry from lookups.
    EXPECT_TRUE(keys.insert(s.Key).second) << s.Key << " twice";
    EXPECT_TRUE(s.Sensitivity == "normal" || s.Sensitivity == "sensitive") << s.Key;
    // Comparing the two empty() results for inequality passes only when exactly one of anchor and
    // link is set.
    EXPECT_NE(s.Anchor.empty(), s.Link.empty()) << s.Key << ": an anchor or a link";
  }
  const AgentSetting* idle = LookupAgentSetting("auth.idle_lock_minutes");
  ASSERT_NE(idle, nullptr);
  EXPECT_EQ(idle->ValueType, "int");
  EXPECT_EQ(idle->Min, 0);
  EXPECT_EQ(idle->Max, 480);
  EXPECT_EQ(idle->Unit, "minutes");
  EXPECT_EQ(idle->Default, "10");
  EXPECT_THAT(LookupAgentSetting("sale.order_type_prompt")->Allowed,
              ::testing::ElementsAre("top", "before_item", "at_pay", "off"));
  // Lookup is exact: a different case or an empty key finds nothing.
  EXPECT_EQ(LookupAgentSetting("AUTH.idle_lock_minutes"), nullptr);
  EXPECT_EQ(LookupAgentSetting(""), nullptr);

  auto remote = RemoteWritableKeys();
  // The exact count makes the test fail when an entry is opened to the cloud, or closed to it,
  // without this number being changed on purpose.
  EXPECT_EQ(remote.size(), 20u);
  for (const char* k : {"pos.allow_negative_inventory", "barcode_enabled_symbologies", "invoice.seller_vat_no",
                        "store.locale", "receipt.footer", "kiosk.payment_mode"}) {
    EXPECT_TRUE(remote.contains(k)) << k;
  }
  for (const char* k : {"store.name", "store.currency", "registration.stopped", "marketplace.telemetry_opt_in"}) {
    EXPECT_FALSE(remote.contains(k)) << k;
  }
}

TEST(AgentSettingsCatalogue, BoolStateReadsTheStoredTextThenTheDefault) {
  const AgentSetting& negative = *LookupAgentSetting("pos.allow_negative_inventory");  // default "false"
  const AgentSetting& stopped = *LookupAgentSetting("registration.stopped");          // no default
  struct Case {
    const AgentSetting* s;
    std::string stored;
    bool found;
    // The cases separate three paths. " TRUE " and "\t1\n" parse after trimming. "yes", "on" and
    // "junk" do not parse and fall to the default, or to false where there is none. "1" with found
    // false is ignored, although it would parse as true.
    bool want;
  } cases[] = {
      {&negative, " TRUE ", true, true}, {&negative, "True", true, true},  {&negative, "t", true, true},
      {&negative, "yes", true, false},   {&negative, "on", true, false},   {&negative, "1", false, false},
      {&negative, "0", true, false},     {&stopped, "", false, false},     {&stopped, "junk", true, false},
      {&stopped, "\t1\n", true, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.s->BoolState(c.stored, c.found), c.want) << c.s->Key << " " << c.stored;
}

class DescribeTest : public dbtest::StoreTest {
 protected:
  // Returns the rows by key and so loses their order.
  std::map<std::string, AgentSettingViewRow> Describe(const AgentSettingsTranslator& text = {}) {
    auto rows = runSettingsDescribe(ctx_, DB(), text);
    EXPECT_TRUE(rows) << rows.error();
    std::map<std::string, AgentSettingViewRow> out;
    // A fatal assertion cannot be used in a function that returns a value, so a failed view is
    // reported above and an empty map is returned without touching the missing rows.
    if (!rows) return out;
    // Counted on the vector, because the map would merge rows with equal keys.
    EXPECT_EQ(rows->size(), 31u);
    for (auto& r : *rows) out.emplace(r.Key, r);
    return out;
  }
  // Goes through the repository, as a real write would, and not through raw SQL. A failed
  // assertion here ends only this helper, not the calling test.
  void Set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(SettingsRepo(DB()).Set(ctx_, DB(), key, value));
  }
};

TEST_F(DescribeTest, ValuesOnlyWhereTheyMayBeShown) {
  // With no rows left, the values checked next can come only from defaults: the booleans read
  // "off", the texts stay empty.
  Exec("DELETE FROM settings");
  auto unset = Describe();
  EXPECT_EQ(unset["pos.allow_negative_inventory"].Value, "off");
  EXPECT_EQ(unset["marketplace.telemetry_opt_in"].Value, "off");
  EXPECT_EQ(unset["store.name"].Value, "");
  EXPECT_EQ(unset["sale.order_type_prompt"].Value, "") << "a text default is not shown as a value";
  // Without a translator the texts are the message keys.
  EXPECT_EQ(unset["store.name"].Label, "settings.store_name.title");
  EXPECT_EQ(unset["store.name"].Help, "settings.store_name.help");
  EXPECT_EQ(unset["store.name"].Link, "/settings#settings-store-name");
  EXPECT_EQ(unset["update.auto_enabled"].Help, "");
  for (const char* k : {"receipt.header1", "receipt.header2", "receipt.header3", "receipt.footer"}) {
    EXPECT_EQ(unset[k].Link, "/receipt-designer") << k;
  }

  // The name is 199 + 2 + 49 = 250 bytes. Cutting at 200 keeps the first byte of "é" and drops the
  // second, which is the edge case wanted here.
  std::string name(199, 'a');
  name += "é";  // two bytes across byte 200
  name += std::string(49, 'b');
  ASSERT_EQ(name.size(), 250u);
  std::string hidden_keys[] = {"registration.stopped", "update.auto_enabled", "barcode_enabled_symbologies",
                               "reports.cloud_staff_breakdown", "notices.enabled", "invoice.seller_name",
                               "invoice.seller_address", "invoice.seller_vat_no"};
  // Each hidden key gets a stored value, so an empty result later shows that the value was
  // withheld and not simply missing.
  for (const auto& k : hidden_keys) Set(k, "true");
  Set("pos.allow_negative_inventory", " TRUE ");
  Set("catalog_import_barcode_from_sku_default", "1");
  // "yes" is not read as a boolean, so the default "0" applies and the row must say "off".
  Set("catalog_pre_pack_unit_price_enabled", "yes");
  // The spaces show the order of the steps: cutting before trimming would leave only 198 bytes of
  // the name.
  Set("store.name", "  " + name + "  ");
  Set("auth.idle_lock_minutes", " 15 ");
  auto set = Describe();
  for (const auto& k : hidden_keys) EXPECT_EQ(set[k].Value, "") << k << " is never shown";
  EXPECT_EQ(set["pos.allow_negative_inventory"].Value, "on");
  EXPECT_TRUE(set["pos.allow_negative_inventory"].Writable);
  EXPECT_EQ(set["catalog_import_barcode_from_sku_default"].Value, "on");
  EXPECT_EQ(set["catalog_pre_pack_unit_price_enabled"].Value, "off");
  EXPECT_EQ(set["auth.idle_lock_minutes"].Value, "15");
  // The cloud may set this key, but Writable in the row speaks only for the assistant.
  EXPECT_FALSE(set["auth.idle_lock_minutes"].Writable);
  EXPECT_EQ(set["store.name"].Value, name.substr(0, 200));

  // The half character comes out as U+FFFD, and the JSON stays valid.
  nlohmann::json j = set["store.name"];
  // By default dump throws on invalid UTF-8, so the replace handler is required for the half
  // character left by the cut.
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  EXPECT_EQ(nlohmann::json::parse(text)["value"], std::string(199, 'a') + "\xEF\xBF\xBD");
  // Seven members, because both optional ones, help and value, are filled in this row.
  EXPECT_EQ(j.size(), 7u);
  nlohmann::json bare = unset["update.auto_enabled"];
  // The JSON object sorts its keys, so the text is alphabetical and not in the order to_json sets
  // them. Help and value are absent, not empty strings.
  EXPECT_EQ(bare.dump(), R"({"key":"update.auto_enabled","kind":"bool","label":"settings.update.auto_enabled",)"
                         R"("link":"/settings#settings-update","writable":false})");
}

TEST_F(DescribeTest, TheGivenTranslatorLabelsTheRows) {
  auto rows = Describe([](std::string_view key) { return "T:" + std::string(key); });
  EXPECT_EQ(rows["store.name"].Label, "T:settings.store_name.title");
  EXPECT_EQ(rows["store.name"].Help, "T:settings.store_name.help");
  // The same row without a translator, to show that the prefix came from the function passed in.
  EXPECT_EQ(Describe()["store.name"].Label, "settings.store_name.title");
}

TEST_F(DescribeTest, AReadErrorFailsTheView) {
  // A missing table gives an error other than "no rows", so it must come back as a failure and not
  // as an unset value.
  Exec("DROP TABLE settings");
  EXPECT_FALSE(runSettingsDescribe(ctx_, DB()));
  EXPECT_FALSE(AgentSettingRaw(ctx_, DB(), "store.name"));
}

TEST_F(DescribeTest, RawReadsAndRetentionForScreens) {
  EXPECT_EQ(AgentSettingRaw(ctx_, DB(), "no.such.key").value(), std::nullopt);
  Set("shop.type", "");
  // A stored empty text differs from the missing row above: it gives an optional that holds "".
  EXPECT_EQ(AgentSettingRaw(ctx_, DB(), "shop.type").value(), std::optional<std::string>(""));

  EXPECT_EQ(BackupRetentionDays(ctx_, &DB()), 7);
  // Stored with spaces, so the result 30 also shows that the number is read despite them.
  Set("backup.retention_days", " 30 ");
  EXPECT_EQ(BackupRetentionDays(ctx_, &DB()), 30);
  Set("backup.retention_days", "-5");
  EXPECT_EQ(BackupRetentionDays(ctx_, &DB()), 7) << "a bad value shows the default";
  // A null database pointer is accepted and gives the default, even though a row is stored.
  EXPECT_EQ(BackupRetentionDays(ctx_, nullptr), 7);
}

}  // namespace
}  // namespace cv::settings
