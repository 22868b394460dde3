/*
 * Runs the tender queries and the mirroring against the fixture's database. SetUp builds a small
 * set of tenders and entries and mirrors it once, so the tests start from a settled
 * payment_methods. They then check the conflict answers, change rows by SQL and mirror again, or
 * make a step fail to see the rollback.
 */
#include "internal/pluginreg/tenders_repo.h"

#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "internal/pluginreg/registry_fixture_test.h"

namespace cv::pluginreg {
namespace {

// The till's own tenders (cash, card, gift, voucher), a shop tender "Wallet",
// a tender left by an uninstalled plug-in, and two plug-ins: "pay" with a
// mirrored tender "twint", and "rival" with an inactive payment entry and a
// page.
class Tenders : public RegistryTest {
 protected:
  // The base fixture has to be set up first, since the plug-ins and entries are written to its
  // database.
  void SetUp() override {
    RegistryTest::SetUp();
    Plugin({.id = "pay"});
    Plugin({.id = "rival"});
    // The config text carries its own single quotes because it is an SQL literal, as is the route
    // further down. Sort order 5 and the kind "cash" differ from the defaults, so the mirrored row
    // shows that both were read.
    Entry({.plugin = "pay",
           .type = "payment",
           .key = "twint",
           .label = "TWINT",
           .sort = 5,
           .config = R"('{"method_type":"cash"}')"});
    Entry({.plugin = "rival", .type = "payment", .key = "klarna", .label = "Klarna", .active = false});
    Entry({.plugin = "rival", .type = "page", .key = "orders", .label = "Orders", .route = "'/orders'"});
    // "left" names a plug-in that has no row in plugins, which is what an uninstall leaves behind.
    Exec(
        "INSERT INTO payment_methods (id, name, type, sort_order, plugin_id) VALUES "
        "('wallet', 'Wallet', 'card', 10, NULL), ('left', 'Left Pay', 'card', 100, 'uninstalled')");
    // This first run creates the "twint" row and switches "left" off; "Wallet" has no owner and
    // stays as it is.
    ASSERT_TRUE(repo_.SyncPluginPaymentMethods(ctx_, DB()));
  }
  // Joins the row into one text, name|type|active|sort order|owner, with "-" for no owner, so a
  // single comparison covers all five columns. A missing row reads "(no row)".
  std::string method(std::string_view id) {
    return Text(
        fmt::format("SELECT name || '|' || type || '|' || is_active || '|' || sort_order || '|' || "
                    "coalesce(plugin_id, '-') FROM payment_methods WHERE id = '{}'",
                    id));
  }
  PluginTendersRepo repo_;
};

TEST_F(Tenders, PaymentKeyAndNameConflicts) {
  using C = PaymentKeyConflict;
  struct Case {
    std::string_view name;
    // Chooses the query: true asks by name with labels as values, false by key.
    bool by_label;
    std::string plugin;
    std::vector<std::string> values;
    std::vector<C> want;
  } cases[] = {
      {"the till's own tenders have no owner",
       false,
       "new",
       {"cash", "card", "gift", "voucher"},
       {{"cash", "", false}, {"card", "", false}, {"gift", "", false}, {"voucher", "", false}}},
      {"a shop tender", false, "new", {"wallet"}, {{"wallet", "", false}}},
      {"the tender of an uninstalled plug-in", false, "new", {"left"}, {{"left", "uninstalled", false}}},
      {"another installed plug-in's tender", false, "new", {"twint"}, {{"twint", "pay", true}}},
      {"its own mirrored tender is free on reinstall", false, "pay", {"twint"}, {}},
      {"an inactive entry of another plug-in", false, "new", {"klarna"}, {{"klarna", "rival", true}}},
      {"a key taken twice conflicts twice",
       false,
       "new",
       {"twint", "free", "twint"},
       {{"twint", "pay", true}, {"twint", "pay", true}}},
      {"names of the till's tenders", true, "new", {"tender.cash"}, {{"tender.cash", "", false}}},
      {"its own names never count", true, "pay", {"TWINT"}, {}},
      {"another plug-in's mirrored name", true, "new", {"TWINT"}, {{"TWINT", "pay", true}}},
      {"a name only an inactive entry declares", true, "new", {"Klarna"}, {{"Klarna", "rival", true}}},
      {"names compare byte for byte", true, "new", {"twint", "wallet"}, {}},
      {"nothing asked", false, "new", {}, {}},
  };
  for (const auto& c : cases) {
    auto got = c.by_label ? repo_.FindPaymentNameConflicts(ctx_, DB(), c.plugin, c.values)
                          : repo_.FindPaymentKeyConflicts(ctx_, DB(), c.plugin, c.values);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    // Must stop the test on a mismatch, as the loop below indexes got by the length of want.
    ASSERT_EQ(got->size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].Key, c.want[i].Key) << c.name;
      EXPECT_EQ((*got)[i].Owner, c.want[i].Owner) << c.name;
      EXPECT_EQ((*got)[i].OwnerInstalled, c.want[i].OwnerInstalled) << c.name;
    }
  }
}

// The added page entry is seen only through the open transaction, which is never committed.
// Passing *tx to the queries is therefore part of what is tested.
TEST_F(Tenders, PageConflictsRunInTheInstallTransaction) {
  auto tx = DB().Begin(ctx_);
  ASSERT_TRUE(tx);
  // Inactive on purpose: a switched-off page still holds its key and route.
  ASSERT_TRUE(tx->Exec(ctx_,
                       "INSERT INTO plugin_entries (id, plugin_id, type, key, label, route, is_active) VALUES "
                       "('x', 'pay', 'page', 'stats', 'Stats', '/stats', 0)"));
  // "orders" is listed twice and must be reported twice, while the free "none" leaves no gap in
  // the result.
  std::vector<std::string> keys{"orders", "stats", "none", "orders"};
  auto k = repo_.FindPageKeyConflicts(ctx_, *tx, "new", keys).value();
  EXPECT_EQ(k, (std::vector<PageKeyConflict>{{"orders", "rival"}, {"stats", "pay"}, {"orders", "rival"}}));
  // "/Orders" differs from rival's "/orders" only in case and must count as free.
  std::vector<std::string> routes{"/stats", "/Orders"};
  EXPECT_EQ(repo_.FindPageRouteConflicts(ctx_, *tx, "new", routes).value(),
            (std::vector<PageRouteConflict>{{"/stats", "pay"}}));
  // The same routes asked for "pay" give nothing, since "/stats" is its own.
  EXPECT_TRUE(repo_.FindPageRouteConflicts(ctx_, *tx, "pay", routes).value().empty());
}

TEST_F(Tenders, Mirroring) {
  // Sort order 105 is 100 plus the entry's 5, and the kind comes from its config.
  EXPECT_EQ(method("twint"), "TWINT|cash|1|105|pay");
  EXPECT_EQ(method("left"), "Left Pay|card|0|100|uninstalled");
  // An inactive entry gets no row at all, not an inactive one.
  EXPECT_EQ(method("klarna"), "(no row)");
  EXPECT_EQ(repo_.FindOrphanedPaymentMethods(ctx_, DB()).value(),
            (std::vector<OrphanedPaymentMethod>{{"left", "Left Pay", "uninstalled"}}));

  // The steps build on each other and must stay in this order. After the label is set to "Wallet",
  // for example, the entry keeps that label, yet the row goes on as "Twint Pay" through all later
  // steps.
  struct Step {
    std::string_view name;
    std::string_view sql;  // applied before the next mirroring run
    std::string_view id;
    std::string_view want;
  } steps[] = {
      {"a plug-in recorded as owner of a till tender loses it",
       "UPDATE payment_methods SET plugin_id = 'pay', "
       "is_active = 0 WHERE id = 'card'",
       "card", "tender.card|card|1|2|-"},
      {"a new sort order or type does not reach an existing row",
       R"(UPDATE plugin_entries SET sort_order = 7, config_json = '{"method_type":"card"}' WHERE key = 'twint')",
       "twint", "TWINT|cash|1|105|pay"},
      {"a label change reaches the name", "UPDATE plugin_entries SET label = 'Twint Pay' WHERE key = 'twint'", "twint",
       "Twint Pay|cash|1|105|pay"},
      {"a label another tender carries is not taken", "UPDATE plugin_entries SET label = 'Wallet' WHERE key = 'twint'",
       "twint", "Twint Pay|cash|1|105|pay"},
      {"a disabled plug-in's tenders go inactive", "UPDATE plugins SET is_active = 0 WHERE id = 'pay'", "twint",
       "Twint Pay|cash|0|105|pay"},
      {"and come back on the same row", "UPDATE plugins SET is_active = 1 WHERE id = 'pay'", "twint",
       "Twint Pay|cash|1|105|pay"},
      {"a config that is no JSON gives a card tender",
       "INSERT INTO plugin_entries (id, plugin_id, type, key, label, config_json) VALUES "
       "('n', 'rival', 'payment', 'nfc', 'NFC', 'oops')",
       "nfc", "NFC|card|1|100|rival"},
      {"a null method type gives a card tender",
       "INSERT INTO plugin_entries (id, plugin_id, type, key, label, config_json) VALUES "
       "('m', 'rival', 'payment', 'mob', 'Mobile', '{\"method_type\":null}')",
       "mob", "Mobile|card|1|100|rival"},
      {"an entry whose label another tender carries gets no row",
       "INSERT INTO plugin_entries (id, plugin_id, type, key, label) VALUES ('w', 'rival', 'payment', 'w2', 'Wallet')",
       "w2", "(no row)"},
      {"another plug-in's entry with a mirrored key takes nothing",
       "INSERT INTO plugin_entries (id, plugin_id, type, key, label) VALUES ('t', 'rival', 'payment', 'twint', 'T2')",
       "twint", "Twint Pay|cash|1|105|pay"},
  };
  // Mirroring after each change shows the effect of that change alone on the row named by id.
  for (const auto& s : steps) {
    Exec(s.sql);
    ASSERT_TRUE(repo_.SyncPluginPaymentMethods(ctx_, DB())) << s.name;
    EXPECT_EQ(method(s.id), s.want) << s.name;
  }
}

// Only the blocked entry is listed: "klarna" is inactive, and no other tender carries the name of
// "twint".
TEST_F(Tenders, SuppressedEntriesNameTheirBlocker) {
  Exec("INSERT INTO plugin_entries (id, plugin_id, type, key, label) VALUES ('w', 'rival', 'payment', 'w2', 'Wallet')");
  ASSERT_TRUE(repo_.SyncPluginPaymentMethods(ctx_, DB()));
  EXPECT_EQ(repo_.FindSuppressedPaymentNameEntries(ctx_, DB()).value(),
            (std::vector<SuppressedPaymentNameEntry>{{"rival", "w2", "Wallet", "wallet"}}));
}

TEST_F(Tenders, AFailedMirroringChangesNothing) {
  // Gives the first step something to undo: it clears this owner before the later step fails.
  Exec("UPDATE payment_methods SET plugin_id = 'pay' WHERE id = 'cash'");
  // With "pay" off, "twint" has to be deactivated, which is the update the trigger refuses. "left"
  // is already inactive and is not updated again.
  Exec("UPDATE plugins SET is_active = 0 WHERE id = 'pay'");
  // The deactivation step is refused: everything before it must roll back.
  Exec(
      "CREATE TRIGGER t_refuse BEFORE UPDATE OF is_active ON payment_methods WHEN NEW.is_active = 0 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto st = repo_.SyncPluginPaymentMethods(ctx_, DB());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sync plugin payment methods (deactivate): refused");
  // The owner is back to "pay", so the first step, which had succeeded, was rolled back with the
  // rest.
  EXPECT_EQ(method("cash"), "tender.cash|cash|1|1|pay");
  EXPECT_EQ(method("twint"), "TWINT|cash|1|105|pay");
}

}  // namespace
}  // namespace cv::pluginreg
