/*
 * Checks the sale store's writers against a real SQLite schema: rows go in through `SalesRepo`,
 * and plain SQL then reads back what the tables hold. The fixture supplies the context, the
 * database and the item "item-1", while `Sale`, `Line` and `Payment` build valid input that a test
 * then bends in one or two fields. Most writes go straight to `DB()`, where each statement stands
 * alone. The tests about whole sales and about single against batch writers use `db::WithTx`,
 * since they depend on rollback. The sale row has to exist before its lines, payments, charges and
 * age checks, because foreign keys are enforced as each row is written. The last test leaves the
 * sale tables aside and checks how duplicate-key errors are recognised.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/base/text.h"
#include "internal/db/unique_violation.h"
#include "internal/db/uuid.h"
#include "internal/sales/sales_fixture_test.h"
#include "internal/sales/sales_repo.h"

namespace cv::sales {
namespace {

using salestest::Line;
using salestest::Payment;
using salestest::Sale;

// One repo serves both kinds of call: the writers take the context and either `DB()` or an open
// transaction as arguments, so the caller decides what commits together.
class SaleWriters : public salestest::SalesTest {
 protected:
  sales::SalesRepo repo_;
};

// Everything the sale engine writes for one sale, in its order.
Status WriteWholeSale(const SalesRepo& repo, const Context& ctx, db::Tx& tx, int lines,
                      std::string_view last_payment_method) {
  // The amounts agree with each other: the total of 900 is paid by 500 on card and 400 by the last
  // method. Changing one means changing the others if the sale is to stay balanced.
  InsertSaleParams p = Sale("s1", "000000001", 900);
  p.CashierID = "system";
  p.ServiceCharge = 100;
  // The header goes first because the rows below refer to "s1". Each step returns on its first
  // error, so the caller's transaction sees the failure and no later writer runs.
  if (auto st = repo.InsertSale(ctx, tx, p); !st) return st;
  SaleCharge charge{.Key = "service", .Label = "Service", .Amount = 100};
  if (auto st = repo.InsertSaleCharges(ctx, tx, "s1", std::span(&charge, 1)); !st) return st;
  if (auto st = repo.InsertAgeVerification(ctx, tx, "s1", "item-1", "Flat White", "accepted", "system", p.CreatedAt);
      !st) {
    return st;
  }
  std::vector<SaleLineRow> rows;
  // Line ids run from "l1" upwards. The modifier below hangs on "l1", so `lines` has to be at
  // least 1 or its foreign key fails.
  for (int i = 1; i <= lines; ++i) rows.push_back(Line("l" + std::to_string(i), "s1", i));
  if (auto st = repo.InsertSaleLinesBatch(ctx, tx, rows); !st) return st;
  SaleLineModifierRow mod{"m1", "l1", "g1", "o1", "Milk", "Oat", 40};
  if (auto st = repo.InsertSaleLineModifiersBatch(ctx, tx, std::span(&mod, 1)); !st) return st;
  SaleDiscountRow disc{"d1", "s1", "", "fixed", 50, 50, "sale_discount"};
  if (auto st = repo.InsertSaleDiscountsBatch(ctx, tx, std::span(&disc, 1)); !st) return st;
  if (auto st = repo.InsertPayment(ctx, tx, Payment("p1", "s1", "card", 500)); !st) return st;
  // The only step steered by the caller. A method that is not in the payment methods table fails
  // here, after the header, charge, age check, lines, modifier, discount and first payment have
  // already been written.
  if (auto st = repo.InsertPayment(ctx, tx, Payment("p2", "s1", std::string(last_payment_method), 400)); !st) {
    return st;
  }
  // The audit row comes last and in the same transaction, so it can exist only if everything
  // before it succeeded.
  return audit::AuditRepo().InsertAudit(
      ctx, tx,
      {.ActorID = "system", .EntityType = "sale", .EntityID = "s1", .Action = "complete", .CreatedAt = p.CreatedAt},
      nullptr);
}

// Runs the same writer twice, once to success and once to a failure at its last payment. The
// successful run comes first to show that the zero counts at the end are due to the rollback and
// not to a writer that stores nothing.
TEST_F(SaleWriters, AWholeSaleCommitsTogetherAndAFailingLastRowLeavesNothing) {
  ASSERT_TRUE(db::WithTx(ctx_, fx_->db(), [&](db::Tx& tx) { return WriteWholeSale(repo_, ctx_, tx, 3, "cash"); }));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sale_lines WHERE sale_id = 's1'"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM payments WHERE sale_id = 's1'"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE entity_id = 's1'"), 1);

  // A second sale whose last payment names no method: the foreign key refuses
  // it, and the rollback takes every earlier row of the sale with it.
  Exec("DELETE FROM audit_log");
  // Age checks and charges have to go before the sale, since their foreign keys refuse the delete
  // while they refer to it. Lines, modifiers, discounts and payments need no statement of their
  // own: they are deleted with the sale.
  Exec("DELETE FROM age_verifications");
  Exec("DELETE FROM sale_charges");
  Exec("DELETE FROM sales");
  auto st =
      db::WithTx(ctx_, fx_->db(), [&](db::Tx& tx) { return WriteWholeSale(repo_, ctx_, tx, 3, "no-such-method"); });
  ASSERT_FALSE(st);
  // The text is the payment writer's own, which also shows that `WithTx` hands the callback's
  // error on with its message unchanged.
  EXPECT_EQ(st.error().message(), "insert payment: FOREIGN KEY constraint failed");
  for (std::string_view table : {"sales", "sale_lines", "sale_line_modifiers", "sale_discounts", "sale_charges",
                                 "payments", "age_verifications", "audit_log"}) {
    EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
  }
}

// Required fields are checked in a fixed order and before anything is written. The calls run
// outside a transaction, so a row written ahead of the check would stay and show in the final
// count.
TEST_F(SaleWriters, TheHeaderNamesTheFirstMissingFieldAndWritesNothing) {
  // Two cases empty two fields at once to pin the order of the checks: without both `ReceiptNo`
  // and `Currency` the error names `ReceiptNo`, and without both `TenderType` and `SyncStatus` it
  // names `SyncStatus`.
  struct Case {
    std::function<void(InsertSaleParams&)> change;
    std::string want;
  } cases[] = {
      {[](InsertSaleParams& p) { p.ReceiptNo.clear(), p.Currency.clear(); }, "insert sale: ReceiptNo is required"},
      {[](InsertSaleParams& p) { p.SaleID.clear(); }, "insert sale: SaleID is required"},
      {[](InsertSaleParams& p) { p.TenderType.clear(), p.SyncStatus.clear(); }, "insert sale: SyncStatus is required"},
      {[](InsertSaleParams& p) { p.TenderType.clear(); }, "insert sale: TenderType is required"},
      {[](InsertSaleParams& p) { p.CreatedAt = ""; }, "insert sale: CreatedAt is required"},
  };
  for (const auto& c : cases) {
    // Starts from a valid sale each time, so a case's own change is the only reason for its
    // refusal. The id can be reused because no earlier case leaves a row.
    InsertSaleParams p = Sale("s1", "000000001");
    c.change(p);
    auto st = repo_.InsertSale(ctx_, DB(), p);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 0);
}

// Covers the header's defaults and the difference between NULL and empty text. The fixture's
// `Text` shows a NULL as "(null)", so an expected "" means that an empty string is stored.
TEST_F(SaleWriters, TheHeaderMapsItsFields) {
  InsertSaleParams p = Sale("s1", "000000001");
  p.CompletedAt = "   ";
  p.Note = "";
  p.Offline = true;
  p.SyncStatus = "queued";
  p.SyncNextAttemptAt = "2026-03-14T10:01:00Z";
  p.DisplayNo = "A12";
  ASSERT_TRUE(repo_.InsertSale(ctx_, DB(), p));
  EXPECT_EQ(Text("SELECT completed_at FROM sales"), "2026-03-14T10:00:00Z") << "blank falls back to created_at";
  // Joining with `||` gives NULL as soon as one part is NULL. The expected "completed/0/1/|"
  // therefore proves that `till_id` is an empty string, and the closing bar makes that emptiness
  // visible.
  EXPECT_EQ(Text("SELECT status || '/' || rounding || '/' || offline || '/' || till_id || '|' FROM sales"),
            "completed/0/1/|");
  // An empty note becomes NULL, and so does the register id, unlike the till id above.
  EXPECT_EQ(Text("SELECT note FROM sales"), "(null)");
  EXPECT_EQ(Text("SELECT register_id FROM sales"), "(null)");
  EXPECT_EQ(Text("SELECT display_no FROM sales"), "A12");
  // The expected date is worked out by SQLite from the same instant, so the test holds in whatever
  // time zone it runs. A literal date would fail where 10:00 UTC falls on another local day.
  EXPECT_EQ(Text("SELECT local_date FROM sales"), Text("SELECT date('2026-03-14T10:00:00Z', 'localtime')"));
  EXPECT_EQ(Text("SELECT voided_at FROM sales"), "(null)");

  InsertSaleParams q = Sale("s2", "000000002");
  // The leading space separates two rules: blanks are ignored when deciding whether a completion
  // time was given, but a time that was given is stored as it came.
  q.CompletedAt = " 2026-03-14T10:05:00Z";
  q.CreatedAt = "sometime";
  ASSERT_TRUE(repo_.InsertSale(ctx_, DB(), q));
  EXPECT_EQ(Text("SELECT completed_at FROM sales WHERE id = 's2'"), " 2026-03-14T10:05:00Z") << "stored untrimmed";
  EXPECT_EQ(Text("SELECT local_date FROM sales WHERE id = 's2'"), "") << "an unreadable instant has no date";
}

// A statement is all or nothing, so a refused row shows where one statement
// ended and the next began when no transaction rolls the others back.
TEST_F(SaleWriters, BatchesAreCutAtEightHundredBoundValues) {
  ASSERT_TRUE(repo_.InsertSale(ctx_, DB(), Sale("s1", "000000001")));
  struct Case {
    int lines;
    // With 47 lines the bad row shares the only statement and nothing stays. With 48 it is alone
    // in the second, so 47 stay. With 95 it is alone in the third, so 2 x 47 = 94 stay.
    int64_t written;  // when the last line is refused
  } cases[] = {{47, 0}, {48, 47}, {95, 94}};
  for (const auto& c : cases) {
    // Each round reuses the ids from "l1" on, so lines left by the round before would collide and
    // give a different error.
    Exec("DELETE FROM sale_lines");
    std::vector<SaleLineRow> rows;
    for (int i = 1; i <= c.lines; ++i) rows.push_back(Line("l" + std::to_string(i), "s1", i));
    rows.back().ItemID = "";  // neither item nor variant: refused by the table
    auto st = repo_.InsertSaleLinesBatch(ctx_, DB(), rows);
    ASSERT_FALSE(st);
    // Only the start is compared, because SQLite adds the failed constraint after this text.
    EXPECT_TRUE(st.error().message().starts_with("insert sale lines batch: CHECK constraint failed")) << st.error();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM sale_lines"), c.written) << c.lines << " lines";
  }

  Exec("DELETE FROM sale_lines");
  // The modifiers need one real line to refer to. It is the missing line of the 115th modifier,
  // and not a missing "l1", that has to cause the refusal below.
  ASSERT_TRUE(repo_.InsertSaleLinesBatch(ctx_, DB(), std::vector{Line("l1", "s1", 1)}));
  std::vector<SaleLineModifierRow> mods;
  for (int i = 1; i <= 115; ++i) mods.push_back({"m" + std::to_string(i), "l1", "", "", "Milk", "Oat", 40});
  mods.back().SaleLineID = "no-such-line";
  auto st = repo_.InsertSaleLineModifiersBatch(ctx_, DB(), mods);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "insert sale line modifiers batch: FOREIGN KEY constraint failed");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sale_line_modifiers"), 114);
  // Empty group and option ids are stored as NULL, so a modifier can be kept by its name snapshots
  // alone.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sale_line_modifiers WHERE group_id IS NULL AND option_id IS NULL"), 114);

  std::vector<SaleDiscountRow> discounts;
  // 229 is 2 x 114 + 1, which takes two full statements and a third with a single row. This time
  // all rows are valid, so the count shows that no row is lost or doubled at the cuts.
  for (int i = 1; i <= 229; ++i) discounts.push_back({"d" + std::to_string(i), "s1", "", "fixed", 1, 1, ""});
  ASSERT_TRUE(repo_.InsertSaleDiscountsBatch(ctx_, DB(), discounts));
  // The two empty strings are treated differently: an empty line id becomes NULL, meaning a
  // discount on the whole sale, while an empty reason stays empty text.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sale_discounts WHERE line_id IS NULL AND reason = ''"), 229);

  // An empty batch has to succeed without writing, as an INSERT with no rows is not valid SQL. The
  // unary plus turns each lambda into a plain function pointer, which gives the braced list the
  // single element type it needs.
  for (auto* empty :
       {+[](const SalesRepo&r, const Context&c, db::DB&d) { return r.InsertSaleLinesBatch(c, d, {}); },
        +[](const SalesRepo&r, const Context&c, db::DB&d) { return r.InsertSaleLineModifiersBatch(c, d, {}); },
        +[](const SalesRepo&r, const Context&c, db::DB&d) { return r.InsertSaleDiscountsBatch(c, d, {}); },
        +[](const SalesRepo&r, const Context&c, db::DB&d) { return r.InsertSaleCharges(c, d, "s1", {}); }}) {
    EXPECT_TRUE(empty(repo_, ctx_, DB()));
  }
}

// Reads back the columns where an empty input could become NULL, empty text or a default. The
// choice differs from column to column, so each expectation records a rule of its own.
TEST_F(SaleWriters, LinesPaymentsAndChargesMapTheirColumns) {
  Exec("INSERT INTO item_variants (id, item_id, name, price) VALUES ('var-1', 'item-1', 'Variant one', 100)");
  ASSERT_TRUE(repo_.InsertSale(ctx_, DB(), Sale("s1", "000000001")));
  // The empty last argument leaves the item id blank, because a line may name an item or a variant
  // but not both.
  SaleLineRow variant = Line("l2", "s1", 2, "");
  variant.VariantID = "var-1";
  variant.SKU = "";
  variant.Qty = 0.25;
  SaleLineRow refund = Line("l3", "s1", 3);
  refund.RefundOfLineID = "l1";
  refund.OrderType = "takeaway";
  ASSERT_TRUE(repo_.InsertSaleLinesBatch(ctx_, DB(), std::vector{Line("l1", "s1", 1), variant, refund}));
  // `quote()` prints NULL as the word NULL and empty text as two quote marks. Without it, one NULL
  // column would turn the whole joined string into NULL and hide the others.
  EXPECT_EQ(Text("SELECT quote(item_id) || ' ' || variant_id || ' ' || quote(sku_snapshot) || ' ' || quantity "
                 "FROM sale_lines WHERE id = 'l2'"),
            "NULL var-1 '' 0.25");
  EXPECT_EQ(Text("SELECT refund_of_line_id || ' ' || order_type FROM sale_lines WHERE id = 'l3'"), "l1 takeaway");
  EXPECT_EQ(Text("SELECT quote(refund_of_line_id) FROM sale_lines WHERE id = 'l1'"), "NULL");

  InsertPaymentParams card = Payment("p1", "s1", "card", 1000);
  card.MaskedPAN = "************4242";
  card.TipRecipient = "";
  ASSERT_TRUE(repo_.InsertPayment(ctx_, DB(), card));
  EXPECT_EQ(Text("SELECT masked_pan || ' ' || quote(reference) || ' ' || quote(voucher_id) || ' ' || "
                 "quote(tip_recipient) FROM payments"),
            "************4242 NULL NULL ''")
      << "an empty tip recipient stays empty, not the column default";
  EXPECT_EQ(Text("SELECT local_date FROM payments"), Text("SELECT date('2026-03-14T10:00:00Z', 'localtime')"));

  // A charge's `seq` is its position in the list, counted from 0. The second charge gives no base
  // and is read back with "net_lines", while its empty label stays empty.
  std::vector<SaleCharge> charges = {{"service", "Service", 120, 2000, "gross"}, {"bag", "", 10, 0, ""}};
  ASSERT_TRUE(repo_.InsertSaleCharges(ctx_, DB(), "s1", charges));
  EXPECT_EQ(Text("SELECT group_concat(seq || ':' || key || ':' || label || ':' || amount_minor || ':' || tax_basis_bp "
                 "|| ':' || base, ' ') FROM (SELECT * FROM sale_charges ORDER BY seq)"),
            "0:service:Service:120:2000:gross 1:bag::10:0:net_lines");
  // Numbering starts at 0 again on every call, so a second call for the same sale collides with
  // the first charge. All charges of a sale have to be passed in one call.
  auto dup = repo_.InsertSaleCharges(ctx_, DB(), "s1", std::vector<SaleCharge>{{"again", "", 1, 0, ""}});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(),
            "insert sale charge 0: UNIQUE constraint failed: sale_charges.sale_id, sale_charges.seq");

  ASSERT_TRUE(repo_.InsertSale(ctx_, DB(), Sale("r1", "000000002")));
  // The link runs from the return to the sale it refunds: "r1" ends up in `sale_id` and "s1" in
  // `original_sale_id`. Swapping the two arguments would reverse the meaning without breaking a
  // foreign key.
  ASSERT_TRUE(repo_.InsertSaleLink(ctx_, DB(), "k1", "r1", "s1", "return"));
  EXPECT_EQ(Text("SELECT sale_id || '>' || original_sale_id || ' ' || reason FROM sale_links"), "r1>s1 return");
}

// An age check can stand without a sale or a cashier, as when the customer is refused and no sale
// follows. Both empty ids are then stored as NULL.
TEST_F(SaleWriters, AgeChecksAreRecordedAndRestrictedItemsFound) {
  Exec(
      "INSERT INTO items (id, name, base_price, age_restricted) VALUES ('wine', 'Wine', 900, 1), ('beer', 'Beer', 400, "
      "1), ('bread', 'Bread', 200, 0)");
  ASSERT_TRUE(repo_.InsertAgeVerification(ctx_, DB(), "", "wine", "Red Wine", "refused", "", "2026-03-14T10:00:00Z"));
  // No id was passed, so the writer draws one. Its text differs on each run, and only the 36
  // characters of a UUID can be compared.
  EXPECT_EQ(Text("SELECT length(id) || ' ' || quote(sale_id) || ' ' || quote(cashier_id) || ' ' || outcome "
                 "FROM age_verifications"),
            "36 NULL NULL refused");
  auto bad = repo_.InsertAgeVerification(ctx_, DB(), "", "wine", "Red Wine", "maybe", "", "2026-03-14T10:00:00Z", "a2");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("insert age_verifications: CHECK constraint failed")) << bad.error();

  // Mixes a blank, a repeat, an unrestricted item and an unknown id with the two restricted ones.
  // The result is a set, so "wine" appears once, and an id that matches nothing is dropped without
  // an error.
  std::vector<std::string> asked = {"wine", "", "bread", "wine", "beer", "unknown"};
  EXPECT_EQ(repo_.AgeRestrictedItemIDs(ctx_, DB(), asked).value(), (std::set<std::string>{"beer", "wine"}));
  std::vector<std::string> blanks = {"", ""};
  EXPECT_TRUE(repo_.AgeRestrictedItemIDs(ctx_, DB(), blanks).value().empty());

  // More ids than one statement may bind.
  std::vector<std::string> many;
  // The one match is placed after 1700 ids that match nothing, so it is found only if the last
  // group of ids is queried as well and the groups' results are merged.
  for (int i = 0; i < 1700; ++i) many.push_back("x" + std::to_string(i));
  many.push_back("beer");
  EXPECT_EQ(repo_.AgeRestrictedItemIDs(ctx_, DB(), many).value(), (std::set<std::string>{"beer"}));
}

// The constraints of the tables hold whoever writes them.
TEST_F(SaleWriters, TheSalesTablesKeepTheirShape) {
  Exec("INSERT INTO item_variants (id, item_id, name, price) VALUES ('var-1', 'item-1', 'Variant one', 100)");
  ASSERT_TRUE(repo_.InsertSale(ctx_, DB(), Sale("s1", "000000001")));
  // `Line` already fills in the item, so adding a variant names both. The table has to refuse this
  // just as it refuses a line that names neither.
  SaleLineRow both = Line("l1", "s1", 1);
  both.VariantID = "var-1";
  EXPECT_FALSE(repo_.InsertSaleLinesBatch(ctx_, DB(), std::vector{both})) << "item and variant";

  auto dup = repo_.InsertSale(ctx_, DB(), Sale("s2", "000000001"));
  ASSERT_FALSE(dup);
  // The id "s2" is new, so the repeated receipt number is the only possible conflict. The test
  // looks for the column and the word "unique" and does not fix the full message.
  EXPECT_NE(dup.error().message().find("receipt_no"), std::string::npos);
  EXPECT_NE(ToLowerASCII(dup.error().message()).find("unique"), std::string::npos);

  // Lines, modifiers, discounts, payments and the return's own link go with a
  // deleted sale; charges, age checks and links naming it as the refunded
  // sale keep it.
  ASSERT_TRUE(repo_.InsertSaleLinesBatch(ctx_, DB(), std::vector{Line("l1", "s1", 1)}));
  SaleLineModifierRow mod{"m1", "l1", "", "", "Milk", "Oat", 40};
  ASSERT_TRUE(repo_.InsertSaleLineModifiersBatch(ctx_, DB(), std::span(&mod, 1)));
  SaleDiscountRow disc{"d1", "s1", "l1", "fixed", 5, 5, "line_discount"};
  ASSERT_TRUE(repo_.InsertSaleDiscountsBatch(ctx_, DB(), std::span(&disc, 1)));
  ASSERT_TRUE(repo_.InsertPayment(ctx_, DB(), Payment("p1", "s1", "cash", 1000)));
  // "s1" is now a return of "s0", which gives it a link of its own that should disappear with it.
  // "s0" must exist first for the link to be accepted.
  ASSERT_TRUE(repo_.InsertSale(ctx_, DB(), Sale("s0", "000000000")));
  ASSERT_TRUE(repo_.InsertSaleLink(ctx_, DB(), "k1", "s1", "s0", "return"));

  // Each keeper adds one row that refers to "s1" and later removes it, so every refused delete has
  // exactly one cause. Leaving one behind would make the next refusal prove nothing.
  struct Keeper {
    std::string add, remove;
  } keepers[] = {
      {"INSERT INTO sale_charges (sale_id, seq, key, amount_minor) VALUES ('s1', 0, 'service', 1)",
       "DELETE FROM sale_charges"},
      {"INSERT INTO age_verifications (id, sale_id, item_name, outcome, created_at) "
       "VALUES ('a1', 's1', 'Wine', 'accepted', 'now')",
       "DELETE FROM age_verifications"},
      {"INSERT INTO sales (id, receipt_no, subtotal, total) VALUES ('r2', 'R2', 0, 0); "
       "INSERT INTO sale_links (id, sale_id, original_sale_id) VALUES ('k2', 'r2', 's1')",
       "DELETE FROM sales WHERE id = 'r2'"},
  };
  for (const auto& k : keepers) {
    // The last keeper holds two statements, which are run one by one. Splitting at semicolons
    // works only while no text value in them contains one.
    for (auto stmt : Split(k.add, ';')) {
      if (!TrimSpace(stmt).empty()) Exec(stmt);
    }
    // Calls the database directly because the error itself is wanted here, whereas a plain `Exec`
    // elsewhere in the test is expected to succeed. The refused delete changes nothing, so "s1"
    // and its rows are still complete for the next round.
    auto del = fx_->db().Exec(ctx_, "DELETE FROM sales WHERE id = 's1'");
    ASSERT_FALSE(del) << k.add;
    EXPECT_EQ(del.error().message(), "FOREIGN KEY constraint failed");
    Exec(k.remove);
  }
  // With the last keeper gone the same delete goes through. `sale_links` is empty afterwards
  // because "k1" went with "s1" and "k2" had already gone with "r2".
  Exec("DELETE FROM sales WHERE id = 's1'");
  for (std::string_view table : {"sale_lines", "sale_line_modifiers", "sale_discounts", "payments", "sale_links"}) {
    EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
  }
}

// The single-row writers leave the rows the batch forms leave for the same
// input; ids drawn by the writer are compared by their form, not their text.
TEST_F(SaleWriters, SingleRowWritersLeaveWhatTheBatchesLeave) {
  Exec("INSERT INTO item_variants (id, item_id, name, price) VALUES ('var-1', 'item-1', 'Variant one', 100)");
  ASSERT_TRUE(repo_.InsertSale(ctx_, DB(), Sale("s1", "000000001")));
  // This line is committed before the cases run, so discounts and modifiers have a line to refer
  // to. The line dump filters it out by its id.
  ASSERT_TRUE(repo_.InsertSaleLinesBatch(ctx_, DB(), std::vector{Line("base", "s1", 1)}));
  SaleLineRow variant = Line("l1", "s1", 2, "");
  variant.VariantID = "var-1";
  variant.SKU = "";
  variant.Barcode = "";
  variant.Qty = 0.375;
  variant.LineDiscount = 12;
  // Shares the id "l1" with the variant line. That works because each write is rolled back before
  // the next one begins.
  SaleLineRow plain = Line("l1", "s1", 2);
  plain.SKU = "FW-1";
  plain.Barcode = "5012345678900";
  const std::vector<SelectedModifier> options = {{"g1", "o1", "Milk", "Oat", 40}, {"", "", "Shot", "Extra", 0}};

  using Write = std::function<Status(db::Tx&)>;
  struct Case {
    std::string name;
    Write single, batch;
    std::string dump;        // the rows as the case reads them back, the writer's ids left out
    std::string error = "";  // the single writer's refusal, when it refuses
  };
  // Columns that may be NULL go through `quote()`. `group_concat` skips NULL values, so a single
  // bare NULL would drop the whole row from the dump and hide a difference.
  const std::string lines_dump =
      "SELECT group_concat(id || '|' || quote(item_id) || '|' || quote(variant_id) || '|' || name_snapshot || '|' || "
      "quote(sku_snapshot) || '|' || quote(barcode_snapshot) || '|' || quantity || '|' || unit_price || '|' || "
      "line_discount || '|' || tax_rate_bp || '|' || tax_amount || '|' || total_before_tax || '|' || "
      "total_after_tax || '|' || quote(order_type) || '|' || quote(refund_of_line_id), ' ') "
      "FROM sale_lines WHERE id <> 'base'";
  const std::string discounts_dump =
      "SELECT group_concat(id || '|' || sale_id || '|' || quote(line_id) || '|' || type || '|' || value || '|' || "
      "amount || '|' || quote(reason), ' ') FROM sale_discounts";
  // Ids are reduced to their length because each writer gets fresh ones. Sorting by rowid keeps
  // the order of insertion, so options written in a different order would not match.
  const std::string modifiers_dump =
      "SELECT group_concat(length(id) || '|' || sale_line_id || '|' || quote(group_id) || '|' || quote(option_id) || "
      "'|' || group_name_snapshot || '|' || option_name_snapshot || '|' || price_delta_minor, ' ') "
      "FROM (SELECT * FROM sale_line_modifiers ORDER BY rowid)";
  // The batch form expects finished rows with ids, while the single writer takes the chosen
  // options and draws the ids itself. This builds the former from the latter in the same order.
  auto batchOf = [](std::string_view line, const std::vector<SelectedModifier>& mods) {
    std::vector<SaleLineModifierRow> rows;
    for (const auto& m : mods) {
      rows.push_back({db::NewUUID().value(), std::string(line), m.GroupID, m.OptionID, m.GroupName, m.OptionName,
                      m.PriceDeltaMinor});
    }
    return rows;
  };
  const std::vector<Case> cases = {
      {"a line of an item with its codes", [&](db::Tx& tx) { return repo_.InsertSaleLine(ctx_, tx, plain); },
       [&](db::Tx& tx) { return repo_.InsertSaleLinesBatch(ctx_, tx, std::vector{plain}); }, lines_dump},
      {"a weighed line of a variant without codes", [&](db::Tx& tx) { return repo_.InsertSaleLine(ctx_, tx, variant); },
       [&](db::Tx& tx) { return repo_.InsertSaleLinesBatch(ctx_, tx, std::vector{variant}); }, lines_dump},
      {"a discount of the whole sale with no reason",
       [&](db::Tx& tx) {
         return repo_.InsertSaleDiscount(ctx_, tx, {"d1", "s1", "", "fixed", 50, 50, ""});
       },
       [&](db::Tx& tx) {
         return repo_.InsertSaleDiscountsBatch(ctx_, tx,
                                               std::vector<SaleDiscountRow>{{"d1", "s1", "", "fixed", 50, 50, ""}});
       },
       discounts_dump},
      {"a discount of one line",
       [&](db::Tx& tx) {
         return repo_.InsertSaleDiscount(ctx_, tx, {"d1", "s1", "base", "percent", 1000, 30, "line_discount"});
       },
       [&](db::Tx& tx) {
         return repo_.InsertSaleDiscountsBatch(
             ctx_, tx, std::vector<SaleDiscountRow>{{"d1", "s1", "base", "percent", 1000, 30, "line_discount"}});
       },
       discounts_dump},
      {"two options, the second without ids",
       [&](db::Tx& tx) { return repo_.InsertSaleLineModifiers(ctx_, tx, "base", options); },
       [&](db::Tx& tx) { return repo_.InsertSaleLineModifiersBatch(ctx_, tx, batchOf("base", options)); },
       modifiers_dump},
      {"no options", [&](db::Tx& tx) { return repo_.InsertSaleLineModifiers(ctx_, tx, "base", {}); },
       [&](db::Tx& tx) { return repo_.InsertSaleLineModifiersBatch(ctx_, tx, {}); }, modifiers_dump},
      {"a line with neither item nor variant",
       [&](db::Tx& tx) { return repo_.InsertSaleLine(ctx_, tx, Line("l1", "s1", 2, "")); },
       [&](db::Tx& tx) { return repo_.InsertSaleLinesBatch(ctx_, tx, std::vector{Line("l1", "s1", 2, "")}); },
       lines_dump, "insert sale line: CHECK constraint failed"},
      {"a discount of a sale that does not exist",
       [&](db::Tx& tx) {
         return repo_.InsertSaleDiscount(ctx_, tx, {"d1", "nope", "", "fixed", 5, 5, ""});
       },
       [&](db::Tx& tx) {
         return repo_.InsertSaleDiscountsBatch(ctx_, tx,
                                               std::vector<SaleDiscountRow>{{"d1", "nope", "", "fixed", 5, 5, ""}});
       },
       discounts_dump, "insert sale discount: FOREIGN KEY constraint failed"},
      {"options of a line that does not exist",
       [&](db::Tx& tx) { return repo_.InsertSaleLineModifiers(ctx_, tx, "nope", options); },
       [&](db::Tx& tx) { return repo_.InsertSaleLineModifiersBatch(ctx_, tx, batchOf("nope", options)); },
       modifiers_dump, "insert sale_line_modifier: FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each writer inside a transaction that is rolled back afterwards, so the
    // next one starts from the same rows; what it left is read inside.
    auto written = [&](const Write& write, std::string& err) {
      std::string dump;
      // The callback returns an error even after a successful write, and that is what makes
      // `WithTx` roll back. The write's own error and the dump therefore leave through `err` and
      // `dump` and not through the returned status.
      auto st = db::WithTx(ctx_, fx_->db(), [&](db::Tx& tx) -> Status {
        if (auto w = write(tx); !w) {
          err = w.error().message();
        } else {
          auto v = tx.QueryRow(ctx_, c.dump).Get<std::optional<std::string>>();
          // A failed read replaces the "roll back" message, so the check after the transaction
          // catches it and it cannot pass for an empty result.
          if (!v) return Fail(v.error());
          // `group_concat` over no rows gives NULL, shown here as "(none)". A refused write leaves
          // `dump` empty instead, so writing nothing successfully and being refused stay
          // distinguishable.
          dump = v->value_or("(none)");
        }
        return Fail(Error("roll back"));
      });
      EXPECT_EQ(st.error().message(), "roll back");
      return dump;
    };
    std::string single_err, batch_err;
    const std::string single = written(c.single, single_err);
    const std::string batch = written(c.batch, batch_err);
    // When both writers refuse, both dumps are empty and this comparison passes trivially. The
    // error checks below carry such cases.
    EXPECT_EQ(single, batch);
    if (c.error.empty()) {
      EXPECT_EQ(single_err, "");
      EXPECT_EQ(batch_err, "");
    } else {
      // The exact wording is checked for the single writer only, as the batch puts its own prefix
      // before the same constraint failure.
      EXPECT_TRUE(single_err.starts_with(c.error)) << single_err;
      EXPECT_FALSE(batch_err.empty()) << "the batch refuses it too";
    }
  }
  // Confirms that the rollbacks took effect: modifiers written in the cases above would still be
  // here if one transaction had committed.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sale_line_modifiers"), 0);
}

// Only a clash with an existing key or unique value counts as a duplicate. Other constraint
// failures must not, or a caller would report a bad reference or a missing value as a name already
// taken.
TEST(UniqueViolation, OnlyDuplicatesCount) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  db::DB& d = fx->db();
  ASSERT_TRUE(d.Exec(ctx, "INSERT INTO registers (id, name) VALUES ('r1', 'Front')"));
  // Each statement breaks one rule against the stored register "r1" named "Front". The first
  // repeats the name under a new id, the second repeats the id under a new name, and the last two
  // clash with neither.
  struct Case {
    std::string sql;
    bool want;
  } cases[] = {
      {"INSERT INTO registers (id, name) VALUES ('r2', 'Front')", true},                         // unique column
      {"INSERT INTO registers (id, name) VALUES ('r1', 'Back')", true},                          // primary key
      {"INSERT INTO registers (id, name, location_id) VALUES ('r3', 'Bar', 'nowhere')", false},  // foreign key
      {"INSERT INTO registers (id, name) VALUES ('r4', NULL)", false},                           // not null
  };
  for (const auto& c : cases) {
    auto r = d.Exec(ctx, c.sql);
    ASSERT_FALSE(r) << c.sql;
    // The error is wrapped first, as a store would do before returning it, so recognition has to
    // survive the added prefix.
    EXPECT_EQ(db::isUniqueViolation(Wrap(r.error(), "create register")), c.want) << c.sql << ": " << r.error();
  }
  // An error that comes from no constraint at all has to give false as well.
  EXPECT_FALSE(db::isUniqueViolation(Error("disk I/O error")));
}

}  // namespace
}  // namespace cv::sales
