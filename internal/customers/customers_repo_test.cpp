/*
 * Runs the customer repository against the sales fixture's database, seeded with four customers,
 * and judges it both by its answers and by the rows it leaves behind. The search tests check
 * results, limits and order; some of them also capture the SQL a search ran and ask for its query
 * plan, so that a lost index fails a test though the answers stay right. One long test plays a
 * chain of writes and compares each search with a plain scan after every step. The erasure tests
 * seed the linked tables, erase, and read those tables back. The last test covers the clock label
 * of held sales on its own.
 */
#include "internal/customers/customers_repo.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/base/text.h"
#include "internal/customers/customer_import_repo.h"
#include "internal/customers/held_sales_customer.h"
#include "internal/db/search_fold.h"
#include "internal/db/sql_like.h"
#include "internal/db/statement_log.h"
#include "internal/dbtest/query_plans.h"
#include "internal/sales/sales_fixture_test.h"

namespace cv::customers {
namespace {

class Customers : public sales::salestest::SalesTest {
 protected:
  void SetUp() override {
    SalesTest::SetUp();
    // Each row carries an edge the tests lean on: Bob has LIKE's wildcards "_" and "%" in his
    // e-mail and no loyalty number, Zoë has NULL contacts and a lower-case loyalty number, and the
    // nameless shell shares Bob's phone, so a search that dropped the name condition would return
    // two customers for "0161".
    Exec(
        "INSERT INTO customers (id, name, phone, email, loyalty_no) VALUES "
        "('c-anna', 'Anna Müller', '+44 7700 900123', 'anna@example.com', 'LOY-100'), "
        "('c-bob', 'Bob', '0161 496 0000', 'bob_50%@example.com', NULL), "
        "('c-zoe', 'Zoë', NULL, NULL, 'loy-200'), "
        "('c-shell', '', '0161 496 0000', NULL, 'LOY-300')");
  }
  // Keeps the order of the answer, so comparing with a list also checks the sorting. A failed
  // search is recorded as a test failure and then reads as an empty list, which lets the calling
  // test go on to its other cases.
  std::vector<std::string> SearchIDs(std::string_view q, int limit = 25) {
    std::vector<std::string> ids;
    auto found = repo_.SearchCustomers(ctx_, DB(), q, limit);
    EXPECT_TRUE(found) << found.error();
    for (const auto& c : found.value_or(std::vector<CustomerSummary>{})) ids.push_back(c.ID);
    return ids;
  }

  customers::CustomersRepo repo_;
};

// The wildcard cases are chosen so that an unescaped pattern would hit: "9%3" would find Anna's
// 900123, and "0161_496" would find Bob's number with its blank. Where several customers are
// wanted they stand in name order.
TEST_F(Customers, SearchMatchesNamesFoldedAndContactsLiterally) {
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"müller", {"c-anna"}},
      {"MULLER", {}},  // folding is case and form, not accents away
      {"zoë", {"c-zoe"}},
      {"ZOË", {"c-zoe"}},
      {"7700", {"c-anna"}},
      {"50%", {"c-bob"}},  // a literal "%"
      {"9%3", {}},         // not "a 9, anything, a 3"
      {"0161_496", {}},    // "_" matches only an underscore, not the blank
      {"bob_", {"c-bob"}},
      {"EXAMPLE.COM", {"c-anna", "c-bob"}},  // LIKE ignores ASCII case
      {"  ", {"c-anna", "c-bob", "c-zoe"}},  // blank lists the live customers by name
      {"0161", {"c-bob"}},                   // never the erased shell
  };
  for (const auto& c : cases) EXPECT_EQ(SearchIDs(c.query), c.want) << Quote(c.query);

  // Comparing the whole summary catches columns read in the wrong order, which the id lists above
  // cannot see.
  auto anna = repo_.SearchCustomers(ctx_, DB(), "anna", 25).value();
  ASSERT_EQ(anna.size(), 1u);
  EXPECT_EQ(anna[0], (CustomerSummary{"c-anna", "Anna Müller", "+44 7700 900123", "anna@example.com"}));
  EXPECT_EQ(repo_.SearchCustomers(ctx_, DB(), "zo", 25).value().at(0).Email, "") << "NULL reads as empty";
}

TEST_F(Customers, SearchLimits) {
  // Names run from N000 to N119, and the zero padding makes text order equal number order. "n0" is
  // held by N000 to N099, exactly 100 customers, so a limit of 100 must return all of them while 0
  // and 500 fall back to 25.
  for (int i = 0; i < 120; ++i) Exec(fmt::format("INSERT INTO customers (id, name) VALUES ('n{0}', 'N{0:03}')", i));
  EXPECT_EQ(SearchIDs("n0", 0).size(), 25u);
  EXPECT_EQ(SearchIDs("n0", 500).size(), 25u);
  EXPECT_EQ(SearchIDs("n0", 100).size(), 100u);
  EXPECT_EQ(SearchIDs("n0", 3), (std::vector<std::string>{"n0", "n1", "n2"}));
}

// The lists walk the customers in name order and stop at their last row:
// nothing sorted, no customer read but from the index.
TEST_F(Customers, SearchesWalkTheNameIndex) {
  // The log is created just before the two searches and must hold two statements, one for each, so
  // an extra query in either fails the test. "an" has only two characters, too few for a trigram,
  // so the picker has to walk the name index as the blank search does.
  db::StatementLog log;
  ASSERT_TRUE(repo_.SearchCustomers(ctx_, DB(), "", 25));
  ASSERT_TRUE(repo_.SearchCustomersForPicker(ctx_, DB(), "an", 25));
  ASSERT_EQ(log.Texts().size(), 2u);
  for (const auto& text : log.Texts()) {
    auto plan = dbtest::QueryPlan(ctx_, DB(), text);
    ASSERT_TRUE(plan) << plan.error();
    const std::string lines = fmt::format("{}", fmt::join(*plan, "\n"));
    // A covering index holds every column the statement reads, so the table itself is not visited.
    EXPECT_NE(lines.find("USING COVERING INDEX idx_customers_name"), std::string::npos) << text << "\n" << lines;
    // SQLite reports a temporary B-tree when it has to sort; its absence shows that the index
    // already delivers the order, and the walk can stop at the limit.
    EXPECT_EQ(lines.find("TEMP B-TREE"), std::string::npos) << text << "\n" << lines;
  }
}

// A fragment of three characters or more is looked up in the trigram index
// (customer_search): only the customers holding it are read and sorted,
// never every customer in name order.
TEST_F(Customers, FragmentSearchesReadOnlyTheCustomersHoldingIt) {
  // No seeded customer holds "1234", one holds "müller" and two hold "EXAMPLE.COM" in their
  // e-mail. The plan belongs to the statement, so it can be checked even where nothing is found.
  for (std::string_view q : {"1234", "müller", "EXAMPLE.COM"}) {
    db::StatementLog log;
    ASSERT_TRUE(repo_.SearchCustomers(ctx_, DB(), q, 25));
    ASSERT_TRUE(repo_.SearchCustomersForPicker(ctx_, DB(), q, 25));
    // Guards against an empty success: if the log held nothing but the count, the loop would skip
    // it and check no plan at all.
    bool searched = false;
    for (const auto& text : log.Texts()) {
      if (text.find("count(*)") != std::string::npos) continue;  // the index's own count of holders
      searched = true;
      auto plan = dbtest::QueryPlan(ctx_, DB(), text);
      ASSERT_TRUE(plan) << plan.error();
      const std::string lines = fmt::format("{}", fmt::join(*plan, "\n"));
      EXPECT_NE(lines.find("SCAN customer_search VIRTUAL TABLE"), std::string::npos) << q << "\n" << text << "\n"
                                                                                     << lines;
      // The blank after "SCAN c" matters, since the wanted line "SCAN customer_search" begins with
      // the same letters. A bare prefix test would reject the right plan.
      for (const auto& line : *plan) EXPECT_FALSE(line == "SCAN c" || line.starts_with("SCAN c ")) << q << "\n" << lines;
      // Each index hit leads to its customer by the primary key, one row at a time.
      EXPECT_NE(lines.find("SEARCH c USING INDEX sqlite_autoindex_customers_1 (id=?)"), std::string::npos)
          << q << "\n" << text << "\n" << lines;
    }
    EXPECT_TRUE(searched) << q;
  }
}

// Every way a customer is written keeps the trigram index exact in its own
// statement: after each write the index holds each customer's folded texts,
// and every search answers what the plain scan of today's rules answers.
TEST_F(Customers, EveryWriteKeepsTheSearchIndexExact) {
  Exec("INSERT INTO settings (key, value) VALUES ('store.country', 'gb')");
  // Fragments of three characters and more are mixed with two-character ones and a blank, and with
  // characters special to LIKE or GLOB. Some match only after a certain write, such as "SCHMIDT"
  // after the rename, so an index that missed the write gives a different answer from the scan.
  const std::vector<std::string> queries = {
      "anna",   "müller", "MÜLLER", "Müll",    "7700",      "900123",  "0161 496", "example.com", "EXAMPLE",
      "bob_5",  "50%",    "[*]",    "a*b",     "x?y",       "strasse", "STRASSE", "ßtr",         "ñúñ",
      "shop.e", "smith",  "jones",  "+44 77",  "zoë",       "c-new",   "kunde",   "0999",        "@x.ex",
      "999",    "1 high", "petra",  "SCHMIDT", "9%3",       "an",      "zo",      "  ",          "1234",
  };
  CustomerImportRepo import;
  // Set by the "imported" step and used by the step after it and by the last check, so those steps
  // must keep their order.
  std::string imported;
  struct Write {
    std::string what;
    std::function<void()> run;
  };
  // Wraps a statement for later: the closure owns its copy of the text and runs it only when the
  // loop reaches that step.
  auto sql = [this](std::string text) { return [this, text] { Exec(text); }; };
  // The steps build on each other, each starting from the state the one before left. "another
  // column" touches none of the indexed texts, and "new id" changes the key that ties a customer
  // to its index row. "replace" is a case of its own because SQLite fires delete triggers for a
  // REPLACE only with recursive triggers on. In "the demo's seed" c-anna exists already and is
  // ignored, while c-demo is added.
  const std::vector<Write> writes = {
      {"as set up", [] {}},
      {"insert", sql("INSERT INTO customers (id, name, phone, email) VALUES "
                     "('c-new', 'Petra Smith', '07123 456789', 'Petra@Shop.example')")},
      {"rename", sql("UPDATE customers SET name = 'Anna Schmidt' WHERE id = 'c-anna'")},
      {"new phone", sql("UPDATE customers SET phone = '+44 7700 912345' WHERE id = 'c-bob'")},
      {"e-mail gone", sql("UPDATE customers SET email = NULL WHERE id = 'c-anna'")},
      {"another column", sql("UPDATE customers SET address = '1 High St' WHERE id = 'c-zoe'")},
      {"new id", sql("UPDATE customers SET id = 'c-zoe2' WHERE id = 'c-zoe'")},
      {"replace", sql("INSERT OR REPLACE INTO customers (id, name, phone) VALUES "
                      "('c-bob', 'Robert Ñúñez', '0161 496 0999')")},
      {"the sync's upsert", sql("INSERT INTO customers (id, name, email) VALUES ('c-new', 'Petra Jones', "
                                "'pj@x.example'), ('c-sync', 'Straße Kunde', NULL) ON CONFLICT (id) DO UPDATE "
                                "SET name = excluded.name, email = excluded.email")},
      {"left a shell", sql("UPDATE customers SET name = '', phone = NULL, email = NULL WHERE id = 'c-new'")},
      {"the sync's delete", sql("DELETE FROM customers WHERE id = 'c-sync'")},
      {"the demo's seed", sql("INSERT OR IGNORE INTO customers (id, name, phone) VALUES ('c-anna', 'Nobody', '1'), "
                              "('c-demo', 'Demo Jones', '020 7946 1234')")},
      {"rolled back",
       [this] {
         // The scope is left without a commit, so both changes are undone, and the index has to
         // return to its earlier state with them. A failed assertion in here leaves only this
         // lambda; the loop still runs its checks.
         auto tx = db::TxScope::Begin(ctx_, DB());
         ASSERT_TRUE(tx) << tx.error();
         ASSERT_TRUE(tx->Exec(ctx_, "UPDATE customers SET name = 'Gone Astray' WHERE id = 'c-demo'"));
         ASSERT_TRUE(tx->Exec(ctx_, "DELETE FROM customers WHERE id = 'c-bob'"));
       }},
      {"imported",
       [&] {
         auto id = import.Create(ctx_, DB(), "GB", {.Name = "Hana Smith", .Email = "HANA@example.com",
                                                    .Phone = "07700 901234"});
         ASSERT_TRUE(id) << id.error();
         imported = *id;
       }},
      {"updated by the import",
       [&] {
         ASSERT_TRUE(import.SetFields(ctx_, DB(), imported, {{"name", "Hana Jones"}, {"phone", ""}}, "GB"));
       }},
      {"erased", [this] { ASSERT_TRUE(repo_.EraseCustomer(ctx_, DB(), "c-anna", "system", "").value()); }},
  };
  // Today's rules read as a scan of every customer: the reference.
  auto scanned = [this](std::string_view q, bool picker) {
    // Trimming comes before the blank test, so a query of two spaces counts as empty and the
    // picker answers nothing for it.
    const std::string_view t = TrimUnicodeSpace(q);
    std::vector<std::string> ids;
    if (picker && t.empty()) return ids;
    // NOT INDEXED keeps SQLite from using an index on the table, so the reference does not rest on
    // what is being tested. Ordering by name, phone, email and then id leaves no ties, which makes
    // the exact list comparison below valid, and the limit equals the one the searches are given.
    auto rows = DB().Query(
        ctx_,
        picker ? "SELECT id FROM customers NOT INDEXED WHERE name <> '' AND (instr(cv_search_fold(name), ?1) > 0 "
                 "OR phone LIKE ?2 ESCAPE '\\') ORDER BY name, phone, email, id LIMIT 25"
               : "SELECT id FROM customers NOT INDEXED WHERE name <> '' AND (instr(cv_search_fold(name), ?1) > 0 "
                 "OR phone LIKE ?2 ESCAPE '\\' OR email LIKE ?2 ESCAPE '\\') ORDER BY name, phone, email, id LIMIT 25",
        db::SearchFold(t), db::LikeContains(t));
    EXPECT_TRUE(rows) << rows.error();
    while (rows && rows->Next()) ids.emplace_back(rows->stmt().Text(0));
    return ids;
  };
  for (const auto& w : writes) {
    w.run();
    // Counts customers whose index text is absent or differs. IS NOT is needed for the absent
    // ones: with <> a missing row would compare as NULL and drop out of the count. The expected
    // body is three lines, for Bob as seeded "bob", "0161 496 0000" and "bob_50%@example.com"; a
    // NULL contact leaves its line empty.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM customers c LEFT JOIN customer_search_rows r ON r.customer_id = c.id "
                    "LEFT JOIN customer_search s ON s.rowid = r.n WHERE s.body IS NOT cv_search_fold(c.name) || "
                    "char(10) || lower(COALESCE(c.phone, '')) || char(10) || lower(COALESCE(c.email, ''))"),
              0)
        << w.what;
    // The join above starts from the customers and cannot see index rows that outlived their
    // customer or were written twice. Equal totals rule those out, here and for the table that
    // maps ids to index rows.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM customer_search"), Count("SELECT COUNT(*) FROM customers")) << w.what;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM customer_search_rows"), Count("SELECT COUNT(*) FROM customers")) << w.what;
    // A command to the full-text index, written as an insert into the column named like the table;
    // it fails when the index does not agree with its content.
    EXPECT_TRUE(DB().Exec(ctx_, "INSERT INTO customer_search (customer_search) VALUES ('integrity-check')"))
        << w.what;
    for (const auto& q : queries) {
      // Both sides fold and escape the query with the same rules, so no expected answers have to
      // be kept by hand for each step.
      EXPECT_EQ(SearchIDs(q), scanned(q, false)) << w.what << ": " << Quote(q);
      std::vector<std::string> picked;
      const auto found = repo_.SearchCustomersForPicker(ctx_, DB(), q, 25);
      ASSERT_TRUE(found) << found.error();
      for (const auto& c : *found) picked.push_back(c.ID);
      EXPECT_EQ(picked, scanned(q, true)) << w.what << ": " << Quote(q) << " (picker)";
    }
  }
  // "Petra Jones" became a shell on the way, so Demo Jones and Hana Jones are left, in that order
  // by name.
  EXPECT_EQ(SearchIDs("jones"), (std::vector<std::string>{"c-demo", imported}));
}

// A fragment many customers hold walks the name order as before, which finds
// its first page after a few rows; the answer is the same either way.
TEST_F(Customers, AFragmentManyHoldFindsItsPageInNameOrder) {
  // Ids and names run in opposite directions: s1200 is "Smith 0000" and s0001 is "Smith 1199". A
  // page in id order would therefore show the wrong names, and "smith 0123" belongs to s1077, as
  // 1200 - 1077 = 123.
  Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
       "INSERT INTO customers (id, name, phone) SELECT printf('s%04d', i), printf('Smith %04d', 1200 - i), "
       "printf('0700 %06d', i) FROM n");
  db::StatementLog log;
  auto page = repo_.SearchCustomers(ctx_, DB(), "smith", 25);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->size(), 25u);
  EXPECT_EQ(page->front().Name, "Smith 0000");
  EXPECT_EQ(page->back().Name, "Smith 0024");
  auto few = repo_.SearchCustomers(ctx_, DB(), "smith 0123", 25);
  ASSERT_TRUE(few) << few.error();
  ASSERT_EQ(few->size(), 1u);
  EXPECT_EQ(few->front().ID, "s1077");
  int walks = 0;
  for (const auto& text : log.Texts()) {
    // Picks out the statements that read the customers directly in name order; other logged
    // statements are passed over.
    if (text.find("FROM customers c WHERE") == std::string::npos) continue;
    ++walks;
    auto plan = dbtest::QueryPlan(ctx_, DB(), text);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_NE(fmt::format("{}", fmt::join(*plan, "\n")).find("USING COVERING INDEX idx_customers_name"),
              std::string::npos);
  }
  EXPECT_EQ(walks, 1) << "\"smith 0123\" is held by one customer: looked up in the index";
}

// "example" occurs in two seeded e-mails and in no name or phone, so an empty answer shows that
// the picker leaves e-mails out.
TEST_F(Customers, PickerSearch) {
  EXPECT_TRUE(repo_.SearchCustomersForPicker(ctx_, DB(), " ", 10).value().empty());
  EXPECT_EQ(repo_.SearchCustomersForPicker(ctx_, DB(), "900123", 10).value(),
            (std::vector<CustomerPick>{{"c-anna", "Anna Müller", "+44 7700 900123"}}));
  EXPECT_TRUE(repo_.SearchCustomersForPicker(ctx_, DB(), "example", 10).value().empty()) << "no e-mail in the picker";
}

// Ids and loyalty numbers match in either case and with blanks around them, but a phone must be
// typed as stored: the same digits without blanks find nobody. Bob's number is also the shell's
// and must still give Bob; the shell's own id and loyalty number find no one.
TEST_F(Customers, LookUpByOneCode) {
  struct Case {
    std::string code;
    std::string want;  // "" for none
  } cases[] = {
      {"c-anna", "c-anna"},
      {"C-ANNA", "c-anna"},
      {"loy-100", "c-anna"},
      {" LOY-200 ", "c-zoe"},
      {"0161 496 0000", "c-bob"},
      {"01614960000", ""},
      {"LOY-300", ""},
      {"", ""},
      {"c-shell", ""},
  };
  for (const auto& c : cases) {
    auto m = repo_.LookupCustomer(ctx_, DB(), c.code);
    EXPECT_EQ(m ? m->ID : "", c.want) << c.code;
  }
  // The existence check follows the same rule: a row without a name does not count as a customer.
  auto live = liveCustomerExists(ctx_, fx_->db(), "c-shell");
  ASSERT_TRUE(live);
  EXPECT_FALSE(*live);
  EXPECT_TRUE(liveCustomerExists(ctx_, fx_->db(), "c-bob").value());
  EXPECT_FALSE(liveCustomerExists(ctx_, fx_->db(), "nobody").value());
}

// Anna's rows stand beside rows of Bob or of nobody in the promotions, held sales and import
// links, so the test sees both that her links go and that the others stay untouched.
TEST_F(Customers, ErasureLeavesNoTrace) {
  Exec("INSERT INTO settings (key, value) VALUES ('store.country', 'gb')");
  WriteSale([] {
    auto p = sales::salestest::Sale("s1", "000000001");
    p.CustomerID = "c-anna";
    return p;
  }());
  Exec("INSERT INTO reset_batches (id, created_at) VALUES ('b1', '2026-03-13T18:30:00Z')");
  Exec("INSERT INTO sales_archive (id, receipt_no, customer_id, reset_batch_id) VALUES ('s0', '000000000', 'c-anna', 'b1')");
  Exec("INSERT INTO promotions (code, value, customer_id) VALUES ('ANNA10', 100, 'c-anna'), ('ALL5', 5, NULL)");
  // The first label is the customer's name and has to change; the second sale is Bob's. "old" is a
  // marker that only a rewritten row loses.
  Exec(R"(INSERT INTO held_sales (id, label, payload, created_at, updated_at) VALUES
       ('h1', 'Anna Müller', '{"customer_id":"c-anna","customer_name":"Anna Müller","lines":[{"item_id":"item-1"}]}',
        '2026-03-14 09:05:00', 'old'),
       ('h2', 'Table 4', '{"customer_id":"c-bob","customer_name":"Bob"}', '2026-03-14 09:06:00', 'old'))");
  // The label "Window" is not the customer's name, so it must survive although the payload is
  // stripped.
  Exec(R"(INSERT INTO held_sales_archive (id, label, payload, created_at, reset_batch_id) VALUES
       ('h0', 'Window', '{"customer_id":"c-anna","customer_name":"Anna Müller","total":500}', '2026-03-13 18:00:00',
        'b1'))");
  Exec(
      "INSERT INTO import_source_links (source, entity, external_id, local_id, updated_at, baseline_hash) VALUES "
      "('crm', 'customer', 'ext-1', 'c-anna', 'then', 'abc'), ('crm', 'customer', 'ext-2', 'c-bob', 'then', 'def')");

  auto erased = repo_.EraseCustomer(ctx_, DB(), "c-anna", "system", "");
  ASSERT_TRUE(erased) << erased.error();
  EXPECT_TRUE(*erased);

  EXPECT_EQ(Count("SELECT COUNT(*) FROM customers WHERE id = 'c-anna'"), 0);
  EXPECT_EQ(Text("SELECT COALESCE(customer_id, 'none') || total FROM sales WHERE id = 's1'"), "none1000")
      << "the sale stays, without the customer";
  EXPECT_EQ(Text("SELECT COALESCE(customer_id, 'none') FROM sales_archive"), "none");
  // A promotion with no customer is open to everybody, like ALL5. Clearing the link alone would
  // turn ANNA10 into such an offer, so it has to be switched off as well.
  EXPECT_EQ(Text("SELECT is_active || COALESCE(customer_id, 'none') FROM promotions WHERE code = 'ANNA10'"), "0none")
      << "switched off, never opened to everybody";
  EXPECT_EQ(Text("SELECT is_active FROM promotions WHERE code = 'ALL5'"), "1");

  EXPECT_EQ(Text("SELECT payload FROM held_sales WHERE id = 'h1'"), R"({"lines":[{"item_id":"item-1"}]})");
  // The expected label is computed with the same function because its hour depends on the time
  // zone of the machine running the test.
  EXPECT_EQ(Text("SELECT label FROM held_sales WHERE id = 'h1'"), heldSaleClockLabel("2026-03-14 09:05:00"));
  EXPECT_NE(Text("SELECT updated_at FROM held_sales WHERE id = 'h1'"), "old");
  EXPECT_EQ(Text("SELECT payload || label || updated_at FROM held_sales WHERE id = 'h2'"),
            R"({"customer_id":"c-bob","customer_name":"Bob"}Table 4old)");
  EXPECT_EQ(Text("SELECT payload || label FROM held_sales_archive"), R"({"total":500}Window)");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM held_sales WHERE payload LIKE '%c-anna%' OR label LIKE '%Anna%'") +
                Count("SELECT COUNT(*) FROM held_sales_archive WHERE payload LIKE '%Anna%'"),
            0);

  // The import can tell the person again without holding their details.
  auto salt = CustomerImportRepo().Salt(ctx_, fx_->db());
  ASSERT_TRUE(salt) << salt.error();
  EXPECT_EQ(salt->size(), 32u);
  // The phone is kept under two spellings, with and without the plus sign; with the e-mail that
  // makes the three rows counted below.
  for (const auto& [kind, value] : std::vector<std::pair<std::string, std::string>>{
           {"email", "anna@example.com"}, {"phone", "+447700900123"}, {"phone", "447700900123"}}) {
    EXPECT_TRUE(CustomerImportRepo().Suppressed(ctx_, fx_->db(), Hash(*salt, kind, value)).value()) << value;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM customer_erasure_hashes"), 3);
  // Only keyed hashes are kept: 64 hex digits each, never the address or
  // the number (a short run of the number's digits turns up in a hash by
  // chance now and then, so the whole number is looked for).
  EXPECT_EQ(Count("SELECT COUNT(*) FROM customer_erasure_hashes WHERE length(hash) <> 64 OR hash GLOB '*[^0-9a-f]*' "
                  "OR hash LIKE '%anna@example.com%' OR hash LIKE '%7700900123%'"),
            0);
  // The link row stays, with an empty local id, no baseline hash and a time of erasure.
  EXPECT_EQ(Text("SELECT local_id || '/' || COALESCE(baseline_hash, 'null') || '/' || (erased_at IS NOT NULL) "
                 "FROM import_source_links WHERE external_id = 'ext-1'"),
            "/null/1");
  EXPECT_EQ(Text("SELECT local_id || baseline_hash FROM import_source_links WHERE external_id = 'ext-2'"), "c-bobdef");

  // The empty blocked actor passed in is stored as NULL, which reads here as "none".
  EXPECT_EQ(Text("SELECT actor_id || '/' || COALESCE(blocked_actor_id, 'none') || '/' || entity_id FROM audit_log "
                 "WHERE entity_type = 'customer' AND action = 'customer_erased'"),
            "system/none/c-anna");

  // Erasing again, or an unknown id, finds nothing and changes nothing.
  int64_t audit = Count("SELECT COUNT(*) FROM audit_log");
  EXPECT_FALSE(repo_.EraseCustomer(ctx_, DB(), "c-anna", "system", "").value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log"), audit);
}

TEST_F(Customers, AnElevatedErasureNamesBothPeopleAndAFailureUndoesEverything) {
  Exec(
      "INSERT INTO users (id, username, display_name, role) VALUES ('m1', 'mgr', 'Manager', 'manager'), "
      "('u1', 'cash', 'Cashier', 'cashier')");
  Exec("INSERT INTO promotions (code, value, customer_id) VALUES ('BOB', 100, 'c-bob')");
  // Makes the audit insert fail, so the customer, the promotion and the erasure hashes can be
  // checked for a complete rollback.
  Exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
  auto r = repo_.EraseCustomer(ctx_, DB(), "c-bob", "m1", "u1");
  ASSERT_FALSE(r);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM customers WHERE id = 'c-bob'"), 1);
  EXPECT_EQ(Text("SELECT is_active || customer_id FROM promotions"), "1c-bob");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM customer_erasure_hashes"), 0);

  // The same call succeeds once the trigger is gone, which shows that the refused audit row was
  // what stopped it.
  Exec("DROP TRIGGER refuse_audit");
  ASSERT_TRUE(repo_.EraseCustomer(ctx_, DB(), "c-bob", "m1", "u1").value());
  EXPECT_EQ(Text("SELECT actor_id || '/' || blocked_actor_id FROM audit_log WHERE action = 'customer_erased'"),
            "m1/u1");
}

TEST(HeldSaleClockLabel, ReadsOnlyTheDatabaseTimeForm) {
  EXPECT_EQ(heldSaleClockLabel("2026-03-14 25:00:00"), "");
  EXPECT_EQ(heldSaleClockLabel("2026-03-14T09:05:00Z"), "");
  EXPECT_EQ(heldSaleClockLabel(""), "");
  std::string l = heldSaleClockLabel("2026-03-14 09:05:00");
  ASSERT_EQ(l.size(), 5u);
  // Only the minutes are compared, since the hour moves with the local zone; an offset of whole
  // hours leaves them at 05.
  EXPECT_EQ(l.substr(2), ":05");
}

}  // namespace
}  // namespace cv::customers
