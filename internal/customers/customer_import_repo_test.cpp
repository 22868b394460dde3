/*
 * Checks the customer import store and the till's look-up of a caller by phone number by writing
 * rows with plain SQL, calling the repos on the same database handle and comparing results or
 * stored columns. The fold functions are tested alone, without a database. ImportStore sets the
 * store country before each test that uses it, and CallerLookup builds on it with helpers that
 * insert customers and sales. Within a test the steps share their rows, so later expectations
 * depend on earlier writes and their order.
 */
#include "internal/customers/customer_import_repo.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/customers/customers_repo.h"
#include "internal/sales/sales_fixture_test.h"

namespace cv::customers {
namespace {

using Ids = std::vector<std::string>;

class ImportStore : public sales::salestest::SalesTest {
 protected:
  void SetUp() override {
    SalesTest::SetUp();
    // Padded and in lower case, so a reader has to trim and upper-case it to get "GB". The import
    // repo calls below are handed their region directly.
    Exec("INSERT INTO settings (key, value) VALUES ('store.country', ' gb ')");
  }
  CustomerImportRepo repo_;
};

TEST(CustomerFolds, MapOnlyWhatTheDatabaseIndexesMap) {
  // The third row tells the folds apart: the e-mail fold leaves inner white space alone, the
  // postcode fold drops the two plain spaces but keeps the tab, the no-break space and the small
  // ë, and the text fold turns each run into one blank. The last row shows that all three trim
  // Unicode white space, not just ASCII.
  struct Case {
    std::string in, email, postcode, text;
  } cases[] = {
      {"  Anna@Example.COM ", "anna@example.com", "ANNA@EXAMPLE.COM", "anna@example.com"},
      {"sw1a 1aa", "sw1a 1aa", "SW1A1AA", "sw1a 1aa"},
      {"Zoë  Müller\t\u00a0Jr", "zoë  müller\t\u00a0jr", "ZOëMüLLER\t\u00a0JR", "zoë müller jr"},
      {"\u3000 ", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FoldEmail(c.in), c.email) << Quote(c.in);
    EXPECT_EQ(FoldPostcode(c.in), c.postcode) << Quote(c.in) << ": spaces only, ASCII case only";
    EXPECT_EQ(FoldText(c.in), c.text) << Quote(c.in);
  }
}

TEST_F(ImportStore, LookUpsSkipShellsStopAtThreeAndListPendingPhones) {
  // Each row has a part: c1 and c2 agree in name and postcode only once folded, c3 has a phone
  // with no E.164 form yet, c4 is a fourth holder of the e-mail, c5 is a shell that shares the
  // others' values, and c6 has c1's number written differently.
  Exec(
      "INSERT INTO customers (id, name, email, phone, phone_e164, postcode) VALUES "
      "('c1', 'Anna Müller', 'ANNA@example.com', '07700 900123', '+447700900123', 'sw1a 1aa'), "
      "('c2', 'anna  müller', 'anna@Example.com', NULL, '', 'SW1A1AA'), "
      "('c3', 'Anna', 'anna@example.com', '07700 900123', NULL, 'SW1A 1AA'), "
      "('c4', 'Anna', 'anna@example.com', NULL, '', NULL), "
      "('c5', '', 'anna@example.com', '07700 900123', NULL, 'SW1A 1AA'), "
      "('c6', 'Bob', NULL, '+44 7700 900123', '+447700900123', NULL)");

  // c4 matches too but falls to the limit of three.
  EXPECT_EQ(repo_.FindByEmail(ctx_, DB(), " Anna@EXAMPLE.com").value(), (Ids{"c1", "c2", "c3"}));
  EXPECT_EQ(repo_.FindByEmail(ctx_, DB(), " ").value(), Ids{});

  auto pending = repo_.PendingPhoneIndex(ctx_, DB(), "GB");
  ASSERT_TRUE(pending) << pending.error();
  // c2 and c4 are absent because their E.164 form is an empty string, which counts as computed;
  // only NULL is pending.
  EXPECT_EQ(*pending, (PendingPhones{{"+447700900123", {"c3"}}})) << "the shell c5 is not pending";
  // c3 comes after c6 despite its lower id, since pending matches are appended to the stored ones.
  EXPECT_EQ(repo_.FindByPhone(ctx_, DB(), "+447700900123", *pending).value(), (Ids{"c1", "c6", "c3"}));
  // An empty key must match nobody, or c2 and c4, which store '', would be taken for the same
  // person.
  EXPECT_EQ(repo_.FindByPhone(ctx_, DB(), "", *pending).value(), Ids{});

  EXPECT_EQ(repo_.FindByNamePostcode(ctx_, DB(), "ANNA MÜLLER ", "sw1a1aa").value(), (Ids{"c1", "c2"}));
  // c4 is called Anna and has no postcode, yet a blank postcode is no evidence of a match.
  EXPECT_EQ(repo_.FindByNamePostcode(ctx_, DB(), "Anna", " ").value(), Ids{});
  // The shell c5 has both an empty name and this postcode, so a blank name must not find it.
  EXPECT_EQ(repo_.FindByNamePostcode(ctx_, DB(), " ", "SW1A 1AA").value(), Ids{});

  EXPECT_EQ(repo_.Get(ctx_, DB(), "c5").value(), std::nullopt) << "a shell reads as missing";
  EXPECT_EQ(repo_.Get(ctx_, DB(), "nope").value(), std::nullopt);
  EXPECT_EQ(repo_.Get(ctx_, DB(), "c6").value(), (CustomerFields{"Bob", "", "+44 7700 900123", "", ""}));
}

TEST_F(ImportStore, WritesStoreNullForEmptyAndThePhoneWithItsE164Form) {
  auto id = repo_.Create(ctx_, DB(), "GB", {.Name = "Cem", .Phone = "07700 900456"});
  ASSERT_TRUE(id) << id.error();
  // In SQL, joining NULL with || gives NULL, so this text can only come out if phone and
  // phone_e164 are both set. The closing 111 is the three IS NULL tests, each true.
  EXPECT_EQ(Text("SELECT phone || '|' || phone_e164 || '|' || (email IS NULL) || (address IS NULL) || "
                 "(postcode IS NULL) FROM customers WHERE id = '" + *id + "'"),
            "07700 900456|+447700900456|111");
  auto bare = repo_.Create(ctx_, DB(), "GB", {.Name = "Dee"});
  ASSERT_TRUE(bare);
  EXPECT_EQ(Text("SELECT (phone IS NULL) || '|' || phone_e164 FROM customers WHERE id = '" + *bare + "'"), "1|")
      << "no phone stores an empty E.164 form, so the back-fill never reads it";
  EXPECT_TRUE(Is(repo_.Create(ctx_, DB(), "GB", {.Name = " \t"}).error(), ErrCustomerNameRequired));

  // The number carries its own country code, so region GB does not alter it. The unknown key
  // "notes" is skipped without failing the call.
  ASSERT_TRUE(repo_.SetFields(ctx_, DB(), *id,
                              {{"phone", "+49 30 1234567"}, {"email", "cem@example.com"}, {"notes", "ignored"}}, "GB"));
  EXPECT_EQ(Text("SELECT phone || '|' || phone_e164 || '|' || email FROM customers WHERE id = '" + *id + "'"),
            "+49 30 1234567|+49301234567|cem@example.com");
  ASSERT_TRUE(repo_.SetFields(ctx_, DB(), *id, {{"email", ""}}, "GB"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM customers WHERE email IS NULL AND id = '" + *id + "'"), 1);
  EXPECT_TRUE(Is(repo_.SetFields(ctx_, DB(), *id, {{"name", " "}}, "GB").error(), ErrCustomerNameRequired));
  // The refused blank name left the stored one in place.
  EXPECT_EQ(repo_.Get(ctx_, DB(), *id).value()->Name, "Cem");
}

TEST_F(ImportStore, ALinkIsLiveTombstonedAndLiveAgain) {
  EXPECT_EQ(repo_.LinkGet(ctx_, DB(), "crm", "e1").value(), std::nullopt);
  // A live link must name a customer, so an empty local id is refused.
  EXPECT_FALSE(repo_.LinkPut(ctx_, DB(), "crm", "e1", "", "b"));
  ASSERT_TRUE(repo_.LinkPut(ctx_, DB(), "crm", "e1", "c1", "base-1"));
  EXPECT_EQ(repo_.LinkGet(ctx_, DB(), "crm", "e1").value(), (CustomerLink{"c1", "base-1", false}));
  EXPECT_EQ(repo_.LinkGet(ctx_, DB(), "other", "e1").value(), std::nullopt) << "links are per source";

  ASSERT_TRUE(repo_.LinkTombstone(ctx_, DB(), "crm", "e1"));
  // The tombstone drops both the customer id and the baseline, leaving just the key and the erased
  // mark.
  EXPECT_EQ(repo_.LinkGet(ctx_, DB(), "crm", "e1").value(), (CustomerLink{"", "", true}));
  ASSERT_TRUE(repo_.LinkTombstone(ctx_, DB(), "crm", "e2"));
  EXPECT_EQ(repo_.LinkGet(ctx_, DB(), "crm", "e2").value(), (CustomerLink{"", "", true})) << "a tombstone of a new key";

  ASSERT_TRUE(repo_.LinkPut(ctx_, DB(), "crm", "e1", "c9", "base-2"));
  EXPECT_EQ(repo_.LinkGet(ctx_, DB(), "crm", "e1").value(), (CustomerLink{"c9", "base-2", false}));
  // Put and tombstone rewrite the row of their key: e1 went through three writes and is still one
  // row, beside e2.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM import_source_links"), 2);
}

class CallerLookup : public ImportStore {
 protected:
  // An absent phone or e164 is stored as NULL and an empty one as '', a difference the look-up
  // depends on. The notes carry the id, so a test can tell whose notes came back.
  void Customer(std::string_view id, std::string_view name, std::optional<std::string_view> phone,
                std::optional<std::string_view> e164) {
    Exec(fmt::format("INSERT INTO customers (id, name, phone, phone_e164, notes) VALUES ('{}', '{}', {}, {}, 'n-{}')",
                     id, name, phone ? "'" + std::string(*phone) + "'" : "NULL",
                     e164 ? "'" + std::string(*e164) + "'" : "NULL", id));
  }
  // Sales differ in completion time while created_at stays fixed, so only the former can order
  // them. The number of lines shows up as the item count; the total is 500 whatever it is.
  void Sale(std::string_view id, std::string_view customer, std::string_view completed, std::string_view status = "completed",
            std::string_view type = "sale", int lines = 1) {
    Exec(fmt::format(
        "INSERT INTO sales (id, receipt_no, status, sale_type, customer_id, subtotal, total, created_at, completed_at) "
        "VALUES ('{0}', 'R-{0}', '{1}', '{2}', '{3}', 500, 500, '2026-01-01T00:00:00Z', '{4}')",
        id, status, type, customer, completed));
    for (int i = 0; i < lines; ++i) {
      Exec(fmt::format("INSERT INTO sale_lines (id, sale_id, line_no, item_id, name_snapshot, quantity, unit_price, "
                       "tax_rate_bp, tax_amount, total_before_tax, total_after_tax) "
                       "VALUES ('{0}-{1}', '{0}', {1}, 'item-1', 'Tea', 1, 250, 0, 0, 250, 250)",
                       id, i));
    }
  }
  std::vector<std::string> Found(std::string_view number) {
    // A failed look-up is reported by EXPECT, as ASSERT cannot be used in a function that returns
    // a value, and then reads as an empty list.
    auto got = CustomersRepo().LookupCustomersByPhone(ctx_, DB(), number);
    EXPECT_TRUE(got) << got.error();
    std::vector<std::string> ids;
    for (const auto& c : got.value_or(std::vector<CallerCustomer>{})) ids.push_back(c.ID);
    return ids;
  }
};

TEST_F(CallerLookup, AnExactNumberBringsOnlyUnnormalisedTrailingMatchesBesideIt) {
  // All but the last end in the digits 700900123. "exact" and "abroad" hold full international
  // forms, "pending" has none, and "digits" holds bare digits without a plus, which also counts as
  // not normalised.
  Customer("exact", "Ann", "07700 900123", "+447700900123");
  Customer("pending", "Pat", "+44 7700 900123", std::nullopt);
  Customer("abroad", "Abe", "+33 7 00 90 01 23", "+33700900123");
  Customer("digits", "Dot", "700-900-123x", "700900123");
  Customer("shell", "", "07700 900123", "+447700900123");
  Customer("none", "Nia", "", "");

  EXPECT_EQ(Found("+44 7700 900123"), (Ids{"exact", "digits", "pending"}))
      << "by name; the other country's number ending alike is left out";
  EXPECT_EQ(Found("700 900 123"), (Ids{"abroad", "exact", "digits", "pending"}))
      << "a number that does not normalise matches every number ending in its nine digits";
  EXPECT_EQ(Found("90123"), Ids{}) << "fewer than six digits match nothing";
  EXPECT_EQ(Found("no digits"), Ids{});

  auto full = CustomersRepo().LookupCustomersByPhone(ctx_, DB(), "07700900123").value();
  ASSERT_FALSE(full.empty());
  // The phone comes back as it was typed in, not in its E.164 form.
  EXPECT_EQ(full[0], (CallerCustomer{"exact", "Ann", "07700 900123", "", "n-exact", {}}));
}

TEST_F(CallerLookup, TenCustomersAtMostEachWithTheirFiveLatestCompletedSales) {
  // Names run against the ids, c10 being N00 and c00 N10, so an order by id would show up as a
  // wrong first and last entry.
  for (int i = 0; i < 11; ++i) Customer(fmt::format("c{:02}", i), fmt::format("N{:02}", 10 - i), "07700 900123", "+447700900123");
  // Sale s1 to s6 complete on successive days and have as many lines as their number, so the item
  // counts also prove which sale is which; s1, the oldest, is the one cut.
  for (int i = 1; i <= 6; ++i) Sale(fmt::format("s{}", i), "c10", fmt::format("2026-02-0{}T10:00:00Z", i), "completed", "sale", i);
  // The return and the open sale are dated after s6 and would head the list if type or status were
  // not checked.
  Sale("refund", "c10", "2026-03-01T10:00:00Z", "completed", "return");
  Sale("open", "c10", "2026-03-02T10:00:00Z", "open");

  auto got = CustomersRepo().LookupCustomersByPhone(ctx_, DB(), "07700 900123");
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 10u);
  EXPECT_EQ(got->front().ID, "c10") << "the first by name";
  EXPECT_EQ(got->back().ID, "c01") << "the eleventh by name, c00, is cut";
  std::vector<std::pair<std::string, int64_t>> sales;
  for (const auto& s : got->front().RecentSales) sales.emplace_back(s.SaleID, s.ItemCount);
  EXPECT_EQ(sales, (std::vector<std::pair<std::string, int64_t>>{{"s6", 6}, {"s5", 5}, {"s4", 4}, {"s3", 3}, {"s2", 2}}));
  EXPECT_EQ(got->front().RecentSales[0], (CallerSale{"s6", "R-s6", "2026-02-06T10:00:00Z", 500, 6}));
  EXPECT_TRUE((*got)[1].RecentSales.empty());
}

}  // namespace
}  // namespace cv::customers
