/*
 * Runs PaymentMethodsRepo against the fixture's database, preparing rows with plain SQL and
 * checking both what the repo returns and what the tables then hold. Steps within a test build on
 * each other, so their order matters: the placeholder test, for instance, retires the cash tender
 * before deleting it. The last test runs a migration's statements over hand-made rows instead of
 * calling the repo.
 */
#include "internal/sales/payment_methods_repo.h"

#include <gtest/gtest.h>

#include "internal/assets/assets.h"
#include "internal/db/migrate.h"
#include "internal/sales/sales_fixture_test.h"
#include "internal/sales/sales_internal.h"
#include "internal/sales/sales_repo.h"

namespace cv::sales {
namespace {

class PaymentMethods : public salestest::SalesTest {
 protected:
  // Lets a test tell whether a call changed the methods: the counter holds still for a known
  // active method and rises when a placeholder is stored.
  int64_t Generation() { return Count("SELECT generation FROM sync_admin_version WHERE id = 1"); }
  static std::vector<std::string> IDs(const Result<std::vector<PaymentMethod>>& list) {
    // An EXPECT, since ASSERT macros need a function returning void; a failed list is reported
    // here and then compares as empty.
    EXPECT_TRUE(list) << list.error();
    std::vector<std::string> out;
    if (list) {
      for (const auto& m : *list) out.push_back(m.ID);
    }
    return out;
  }
  std::vector<std::string> ActiveIDs() { return IDs(repo_.ListActivePaymentMethods(ctx_, DB())); }

  sales::PaymentMethodsRepo repo_;
  sales::SalesRepo sales_;
};

TEST_F(PaymentMethods, ANewTillOffersTheFourBuiltInTenders) {
  EXPECT_EQ(repo_.ListActivePaymentMethods(ctx_, DB()).value(),
            (std::vector<PaymentMethod>{{"cash", "tender.cash", "cash", ""},
                                        {"card", "tender.card", "card", ""},
                                        {"gift", "tender.gift_card", "voucher", ""},
                                        {"voucher", "tender.voucher", "voucher", ""}}));
  // The four built-in tenders less cash.
  EXPECT_EQ(repo_.ListActiveNonCashPaymentMethods(ctx_, DB()).value().size(), 3u);

  // The rows cover each rule of the lists: wallet and crypto share sort order 101, so the id
  // decides between them; legacy is active but of type "unknown", so only the full list shows it;
  // off is retired by the update that follows.
  Exec(
      "INSERT INTO payment_methods (id, name, type, sort_order, plugin_id) VALUES "
      "('wallet', 'Wallet', 'card', 101, 'pay.wallet'), ('crypto', 'Crypto', 'card', 101, 'pay.crypto'), "
      "('legacy', 'legacy', 'unknown', 0, NULL), ('off', 'Off', 'card', 0, NULL)");
  Exec("UPDATE payment_methods SET is_active = 0 WHERE id = 'off'");
  EXPECT_EQ(ActiveIDs(), (std::vector<std::string>{"legacy", "cash", "card", "gift", "voucher", "crypto", "wallet"}))
      << "by sort order, then id";
  EXPECT_EQ(IDs(repo_.ListActiveNonCashPaymentMethods(ctx_, DB())),
            (std::vector<std::string>{"card", "gift", "voucher", "crypto", "wallet"}));
  EXPECT_EQ(repo_.ListActivePaymentMethods(ctx_, DB()).value().back().PluginID, "pay.wallet");
}

// A method's type by its id, as the tender's card check reads it: only an
// active method has one.
TEST_F(PaymentMethods, AnActiveMethodsTypeByItsID) {
  Exec(
      "INSERT INTO payment_methods (id, name, type, sort_order, plugin_id) VALUES "
      "('wallet', 'Wallet', ' Card ', 101, 'pay.wallet'), ('off', 'Off', 'card', 0, NULL)");
  Exec("UPDATE payment_methods SET is_active = 0 WHERE id = 'off'");
  struct Case {
    std::string id;
    std::optional<std::string> type;
  };
  // " Card " comes back with its spaces and capital, as the type is returned exactly as stored.
  // "CARD" finds nothing because ids are case-sensitive, and "off" finds nothing because it is
  // retired.
  const std::vector<Case> cases = {
      {"card", "card"},  {"cash", "cash"},       {"gift", "voucher"}, {"wallet", " Card "},
      {"off", std::nullopt}, {"CARD", std::nullopt}, {"nothing", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto type = repo_.ActiveMethodType(ctx_, DB(), c.id);
    ASSERT_TRUE(type) << type.error();
    EXPECT_EQ(*type, c.type);
  }
}

TEST_F(PaymentMethods, APushedUnknownMethodBecomesARetiredPlaceholder) {
  int64_t g0 = Generation();
  ASSERT_TRUE(repo_.EnsurePaymentMethod(ctx_, DB(), "card"));
  EXPECT_EQ(Generation(), g0) << "a known method changes nothing";

  ASSERT_TRUE(repo_.EnsurePaymentMethod(ctx_, DB(), "CASH"));
  // The second call meets its own placeholder, which is not active, so it tries the insert again
  // and must succeed without adding or changing a row.
  ASSERT_TRUE(repo_.EnsurePaymentMethod(ctx_, DB(), "CASH"));
  // quote() turns a NULL plugin_id into the text NULL; joined bare, it would make the whole string
  // NULL.
  EXPECT_EQ(Text("SELECT name || ' ' || type || ' ' || is_active || ' ' || sort_order || ' ' || quote(plugin_id) "
                 "FROM payment_methods WHERE id = 'CASH'"),
            "CASH unknown 0 0 NULL");
  EXPECT_GT(Generation(), g0);
  EXPECT_EQ(ActiveIDs(), (std::vector<std::string>{"cash", "card", "gift", "voucher"})) << "never offered";
  EXPECT_EQ(cashMethodIDs(ctx_, DB()).value(), (std::set<std::string>{"cash"})) << "never drawer cash";

  // A payment may now name it.
  ASSERT_TRUE(sales_.InsertSale(ctx_, DB(), salestest::Sale("s1", "000000001")));
  ASSERT_TRUE(sales_.InsertPayment(ctx_, DB(), salestest::Payment("p1", "s1", "CASH", 1000)));

  // Ensuring a retired method must not bring it back: the insert is skipped on the existing id, so
  // is_active keeps its 0.
  Exec("UPDATE payment_methods SET is_active = 0 WHERE id = 'cash'");
  ASSERT_TRUE(repo_.EnsurePaymentMethod(ctx_, DB(), "cash"));
  EXPECT_EQ(Text("SELECT type || is_active FROM payment_methods WHERE id = 'cash'"), "cash0") << "stays retired";

  // With the row gone the insert really runs, which tests the branch that types exactly "cash" as
  // cash. The payment above names "CASH", so it does not hold this row.
  Exec("DELETE FROM payment_methods WHERE id = 'cash'");
  ASSERT_TRUE(repo_.EnsurePaymentMethod(ctx_, DB(), "cash"));
  EXPECT_EQ(Text("SELECT type || is_active FROM payment_methods WHERE id = 'cash'"), "cash0");

  // Another method's name is taken by the id: nothing can be stored, and
  // the payment would fail, so the call says so now.
  auto clash = repo_.EnsurePaymentMethod(ctx_, DB(), "tender.card");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "ensure payment method \"tender.card\": not stored, another method is named so");
  EXPECT_EQ(repo_.EnsurePaymentMethod(ctx_, DB(), "").error().message(), "ensure payment method: method id required");
}

TEST_F(PaymentMethods, ASaleNotesTheActivePlugins) {
  EXPECT_TRUE(repo_.ListActivePluginVersions(ctx_, DB()).value().empty());
  // In SQLite the columns of a VALUES list are called column1, column2 and so on; here the first
  // serves as both id and name.
  Exec(
      "INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, min_pos_version, "
      "api_version, published_at) SELECT column1, column2, column1, 'wasm', 'p.wasm', '', '', '', '1.0.0', '' FROM "
      "(VALUES ('pay.wallet', '1.2.0'), ('a.loyalty', '0.9'), ('old', '1.0'))");
  Exec(
      "INSERT INTO plugins (id, name, version, entrypoint, is_active) VALUES ('pay.wallet', 'Wallet', '1.2.0', "
      "'p.wasm', 1), ('a.loyalty', 'Loyalty', '0.9', 'p.wasm', 1), ('old', 'Old', '1.0', 'p.wasm', 0)");
  // The list is read through a transaction here, and through the plain database handle above, as
  // the repo takes either as its querier.
  auto tx = fx_->db().Begin(ctx_);
  ASSERT_TRUE(tx);
  EXPECT_EQ(repo_.ListActivePluginVersions(ctx_, *tx).value(),
            (std::vector<PluginVersionRow>{{"a.loyalty", "0.9"}, {"pay.wallet", "1.2.0"}}));
}

// Placeholders from before 107 were typed cash and so counted as drawer cash.
TEST_F(PaymentMethods, TheLegacyPlaceholderStepRetypesOnlyPlaceholders) {
  auto text = assets::Read("migrations/107_payment_method_unknown_placeholder.sql");
  ASSERT_TRUE(text);
  // Only twint and qr look like placeholders: no plug-in, sort order 0, and a name that is the id
  // or "qr~qr". Each other row differs in one point and must keep its type: petty has a name of
  // its own, plug has a plug-in, late has sort order 5.
  Exec(
      "INSERT INTO payment_methods (id, name, type, sort_order, plugin_id) VALUES "
      "('twint', 'twint', 'cash', 0, NULL), ('qr', 'qr~qr', 'cash', 0, NULL), "
      "('petty', 'Petty Cash', 'cash', 0, NULL), ('plug', 'plug', 'cash', 0, 'p1'), ('late', 'late', 'cash', 5, NULL)");
  auto st = db::WithTx(ctx_, fx_->db(), [&](db::Tx& tx) {
    return db::execMigrationStatements(tx, 107, "107_payment_method_unknown_placeholder.sql", *text);
  });
  ASSERT_TRUE(st) << st.error();
  // The inner query sorts the ids before group_concat joins them. The built-in cash tender must be
  // among those left as cash.
  EXPECT_EQ(Text("SELECT group_concat(id, ' ') FROM (SELECT id FROM payment_methods WHERE type = 'cash' ORDER BY id)"),
            "cash late petty plug");
}

}  // namespace
}  // namespace cv::sales
