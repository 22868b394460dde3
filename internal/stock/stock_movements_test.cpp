/*
 * Drives StockRepo against a real database and checks the two plain functions of the stock ledger,
 * CheckSaleStock and MovedQty, on values alone. The fixture adds a stocked item with a variant and
 * an untracked one, and its helpers build a movement, read a balance back and run a batch in a
 * transaction. The sale tests follow the order a stock writer needs: read the balances, check
 * them, then record the movements, within one transaction. Tests then read the movement, inventory
 * and audit tables directly, so a result the repo reports is also held against the rows it wrote.
 */
#include "internal/stock/stock_movements.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/db/migrate.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/dbtest/log_capture.h"
#include "internal/sales/sales_fixture_test.h"
#include "internal/stock/stock_repo.h"

namespace cv::stock {
namespace {

// Both items here carry a variant, so a test can address stock by item or by variant. The helpers
// assume the location loc_main; a test that needs another one sets it on the movement or the key.
class StockMovements : public sales::salestest::SalesTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first: the inserts below run through the database it prepares.
    SalesTest::SetUp();
    Exec("INSERT INTO items (id, name, base_price) VALUES ('shirt', 'Shirt', 1000)");
    Exec("INSERT INTO item_variants (id, item_id, name, price) VALUES ('shirt-l', 'shirt', 'L', 1000)");
    // The untracked flag sits on the item only. Its variant below is inserted without one, which
    // lets UntrackedByKey show that a variant takes the flag from its item.
    Exec("INSERT INTO items (id, name, base_price, stock_untracked) VALUES ('service', 'Service', 500, 1)");
    Exec("INSERT INTO item_variants (id, item_id, name, price) VALUES ('service-x', 'service', 'X', 500)");
  }
  // Fills only what a movement must have; sale line, cost, reason and actor keep their empty
  // defaults. Passing "" as the item leaves room for the caller to set VariantID, since a key
  // holds exactly one of the two.
  static StockMovementInput Move(std::string item, double qty, std::string type = "sale") {
    StockMovementInput m;
    m.ItemID = std::move(item);
    m.LocationID = "loc_main";
    m.Type = std::move(type);
    m.Quantity = qty;
    return m;
  }
  // One bound value is matched against both columns, so the same helper reads an item's or a
  // variant's balance.
  double Qty(std::string_view item) {
    auto r = fx_->db()
                 .QueryRow(ctx_,
                           "SELECT quantity FROM inventory WHERE (item_id = ?1 OR variant_id = ?1) "
                           "AND location_id = 'loc_main'",
                           item)
                 .Get<double>();
    // -999 stands for a missing row or a failed read, a number none of these tests reaches as a
    // balance, so neither can pass for a real 0.
    return r.value_or(-999);
  }
  // Runs a batch in its own transaction, which a batch with entries requires. An error returned
  // from the callback rolls everything back, and the ids are handed out only once the transaction
  // as a whole has succeeded.
  Result<std::vector<std::string>> InTx(std::span<const StockMovementInput> moves, const StockQuantities* known) {
    std::vector<std::string> ids;
    auto st = db::WithTx(ctx_, fx_->db(), [&](db::Tx& tx) -> Status {
      auto r = repo_.RecordStockMovementsBatch(ctx_, tx, moves, known);
      if (!r) return Fail(r.error());
      ids = std::move(*r);
      return Ok();
    });
    if (!st) return Fail(st.error());
    return ids;
  }

  stock::StockRepo repo_;
};

TEST_F(StockMovements, AMovementMovesTheBalanceAndWritesItsAuditRowTogether) {
  auto id = repo_.RecordStockMovement(ctx_, DB(), Move("item-1", -2));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(Qty("item-1"), -2) << "the first movement makes the row, below zero for a sale";
  // COALESCE turns NULL into visible text: an empty SaleLineID and a CostPrice of 0 are stored as
  // NULL, not as '' or 0.
  EXPECT_EQ(Text(fmt::format("SELECT COALESCE(sale_line_id, 'null') || '/' || COALESCE(cost_price, 'null') || '/' || "
                             "type FROM stock_movements WHERE id = '{}'",
                             *id)),
            "null/null/sale");
  // The audit row points at the movement's id, not the item's, and takes the movement's type as
  // its action. The JSON is compared as text, so key order and the form of the number (-2, not
  // -2.0) count too.
  EXPECT_EQ(Text(fmt::format("SELECT data_json FROM audit_log WHERE entity_type = 'inventory' AND entity_id = '{}' "
                             "AND action = 'sale' AND actor_id IS NULL",
                             *id)),
            R"({"quantity":-2,"reason":"","type":"sale"})");
  // Recording a movement also leaves a row for the item in the upload outbox.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_upload_outbox WHERE item_id = 'item-1'"), 1);

  StockMovementInput in = Move("item-1", 2.5, "receive");
  in.CostPrice = 120;
  in.Reason = "delivery";
  in.ActorID = "system";
  ASSERT_TRUE(repo_.RecordStockMovement(ctx_, DB(), in));
  // The change is added to the balance already there: -2 + 2.5 = 0.5.
  EXPECT_EQ(Qty("item-1"), 0.5);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM inventory WHERE item_id = 'item-1'"), 1) << "one balance row per key";
  EXPECT_EQ(Count("SELECT cost_price FROM stock_movements WHERE type = 'receive'"), 120);
  EXPECT_EQ(Text("SELECT data_json FROM audit_log WHERE action = 'receive' AND actor_id = 'system'"),
            R"({"quantity":2.5,"reason":"delivery","type":"receive"})");
  // The movement, the balance and the audit row carry one time.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_movements m JOIN audit_log a ON a.entity_id = m.id "
                  "JOIN inventory i ON i.item_id = m.item_id WHERE m.type = 'receive' "
                  "AND a.created_at = m.created_at AND i.updated_at = m.created_at"),
            1);

  StockMovementInput v = Move("", -1);
  v.VariantID = "shirt-l";
  ASSERT_TRUE(repo_.RecordStockMovement(ctx_, DB(), v));
  EXPECT_EQ(repo_.CurrentQty(ctx_, DB(), {"loc_main", "", "shirt-l"}).value(), -1);
  EXPECT_EQ(repo_.CurrentQty(ctx_, DB(), {"loc_main", "shirt", ""}).value(), std::nullopt)
      << "the item's key is not its variant's";
}

// Covers two kinds of refusal: fields the repo rejects by itself, each with its exact text, and a
// location that only the database can turn down. The row count at the end covers both.
TEST_F(StockMovements, RefusalsWriteNothing) {
  struct Case {
    StockMovementInput in;
    std::string want;
  } cases[] = {
      {[] {
         auto m = Move("item-1", 1);
         m.LocationID = "";
         return m;
       }(),
       "locationID required"},
      {Move("", 1), "itemID or variantID required"},
      {[] {
         auto m = Move("item-1", 1);
         m.VariantID = "shirt-l";
         return m;
       }(),
       "cannot specify both itemID and variantID"},
      {Move("item-1", 1, ""), "type required"},
      {Move("item-1", 0), "quantity must be non-zero"},
      {Move("item-1", std::nan("")), "quantity must be a finite number"},
  };
  for (const auto& c : cases) {
    auto r = repo_.RecordStockMovement(ctx_, DB(), c.in);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A database refusal rolls the movement's own transaction back whole.
  auto r = repo_.RecordStockMovement(ctx_, DB(), [] {
    auto m = Move("item-1", 1);
    // A non-empty location gets past the field checks, so the refusal comes from the insert
    // itself, which the message prefix below confirms.
    m.LocationID = "nowhere";
    return m;
  }());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("insert stock movement: ")) << r.error();
  // Counts cannot be negative, so a sum of 0 proves all three tables empty, after the field
  // refusals above as well as this one.
  EXPECT_EQ(Count("SELECT (SELECT COUNT(*) FROM stock_movements) + (SELECT COUNT(*) FROM inventory) + "
                  "(SELECT COUNT(*) FROM audit_log)"),
            0);
}

// A failed movement inside a savepoint must leave the surrounding transaction usable. The callback
// drops the second error and returns Ok, so the commit has to keep the first movement alone.
TEST_F(StockMovements, TheSavepointFormUndoesOnlyItsOwnPart) {
  EXPECT_EQ(repo_.RecordStockMovementSavepoint(ctx_, DB(), Move("item-1", 1)).error().message(),
            "transaction required");
  // Set up before the transaction so that it catches what is logged while the savepoints are
  // opened, released or rolled back.
  dbtest::LogCapture logs;
  auto st = db::WithTx(ctx_, fx_->db(), [&](db::Tx& tx) -> Status {
    if (auto r = repo_.RecordStockMovementSavepoint(ctx_, tx, Move("item-1", 3, "receive")); !r) return Fail(r.error());
    auto bad = Move("item-1", 5, "receive");
    bad.LocationID = "nowhere";
    auto r = repo_.RecordStockMovementSavepoint(ctx_, tx, bad);
    EXPECT_FALSE(r);
    return Ok();
  });
  ASSERT_TRUE(st) << st.error();
  // 3 and not 8: the receipt of 5 at the unknown location left nothing behind, while the one
  // before it was committed.
  EXPECT_EQ(Qty("item-1"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_movements"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log"), 1);
  EXPECT_TRUE(logs.Matching("savepoint").empty());
}

TEST_F(StockMovements, BalanceReadsAndTheNegativeCheck) {
  // The two reads differ on a key without a row: CurrentQty reports its absence as nullopt,
  // AggregateInventory gives 0.
  EXPECT_EQ(repo_.CurrentQty(ctx_, DB(), {"loc_main", "item-1", ""}).value(), std::nullopt);
  EXPECT_EQ(repo_.AggregateInventory(ctx_, DB(), {"loc_main", "item-1", ""}).value(), 0);
  EXPECT_EQ(repo_.AggregateInventory(ctx_, DB(), {"", "item-1", ""}).error().message(), "locationID required");
  EXPECT_EQ(repo_.CurrentQty(ctx_, DB(), {"loc_main", "item-1", "shirt-l"}).error().message(),
            "cannot specify both itemID and variantID");
  // UpsertInventory takes the balance itself, not a change to it, and the caller supplies the
  // time.
  ASSERT_TRUE(repo_.UpsertInventory(ctx_, DB(), {"loc_main", "item-1", ""}, 1.5, "2026-03-14T10:00:00Z"));
  EXPECT_EQ(repo_.AggregateInventory(ctx_, DB(), {"loc_main", "item-1", ""}).value(), 1.5);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_movements"), 0) << "a balance write without a movement";

  EXPECT_TRUE(repo_.CheckNegativeInventory(ctx_, DB(), {"loc_main", "item-1", ""}, 0))
      << "needing nothing passes even outside a transaction";
  EXPECT_EQ(repo_.CheckNegativeInventory(ctx_, DB(), {"loc_main", "item-1", ""}, 1).error().message(),
            "transaction required");
  struct Case {
    StockKey key;
    double need;
    std::string want;  // "" passes
  } cases[] = {
      {{"loc_main", "item-1", ""}, 1.5, ""},
      {{"loc_main", "item-1", ""}, 2, "insufficient stock for item item-1 at location loc_main (have 1.50, need 2.00)"},
      {{"loc_main", "", "shirt-l"},
       1,
       "insufficient stock for item shirt-l at location loc_main (have 0.00, need 1.00)"},
  };
  for (const auto& c : cases) {
    // The check insists on a transaction, so each case gets its own. The first case needs all 1.5
    // on hand and passes: reaching zero is allowed, going below it is not.
    auto st =
        db::WithTx(ctx_, fx_->db(), [&](db::Tx& tx) { return repo_.CheckNegativeInventory(ctx_, tx, c.key, c.need); });
    EXPECT_EQ(st ? "" : st.error().message(), c.want);
  }
}

// Takes a sale through the whole path of read, check and record against a balance of 3. It shows
// that the lines of one key are judged by their sum: -2 and -2 need 4 and are refused, but with a
// return of 1 they need 3 and pass.
TEST_F(StockMovements, TwoLinesOfOneItemAtTheEdgeOfZero) {
  ASSERT_TRUE(repo_.RecordStockMovement(ctx_, DB(), Move("item-1", 3, "receive")));
  struct Case {
    std::string what;
    std::vector<double> lines;  // signed changes of lines of item-1
    std::string want;           // "" passes
  } cases[] = {
      {"both fit exactly", {-1, -2}, ""},
      {"each fits, together they do not",
       {-2, -2},
       "insufficient stock for item item-1 at location loc_main (have 3.00, need 4.00)"},
      {"a return in the same sale makes room", {-2, -2, 1}, ""},
      {"weighed lines summing to the balance", {-0.1, -0.2, -2.7}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = db::WithTx(ctx_, fx_->db(), [&](db::Tx& tx) -> Status {
      std::vector<StockMovementInput> moves;
      std::vector<StockKey> keys;
      for (double q : c.lines) {
        // The type is only a label here. The sign of the quantity alone decides which way the
        // stock moves.
        moves.push_back(Move("item-1", q, q < 0 ? "sale" : "return"));
        keys.push_back(moves.back().Key());
      }
      // The balances are read in the transaction that later writes them, and the same map serves
      // both the check and the batch, which takes it as the rows already known.
      auto have = repo_.CurrentQtyBatch(ctx_, tx, keys);
      if (!have) return Fail(have.error());
      // The check precedes the write, so a short sale ends here with its own message and records
      // nothing.
      if (auto s = CheckSaleStock(moves, *have); !s) return s;
      if (auto r = repo_.RecordStockMovementsBatch(ctx_, tx, moves, &*have); !r) return Fail(r.error());
      // Look, then roll back, so every case starts from the same balance.
      return Fail(Error("rolled back"));
    });
    // Every case ends in an error. "rolled back" is reached only when both the check and the write
    // succeeded, so it marks a pass.
    EXPECT_EQ(st.error().message(), c.want.empty() ? "rolled back" : c.want);
    EXPECT_EQ(Qty("item-1"), 3);
  }
  // A key the sale never stocked has nothing to take.
  StockMovementInput v = Move("", -1);
  v.VariantID = "shirt-l";
  // No database is involved: an empty map means the key holds 0, so taking 1 falls short.
  EXPECT_EQ(CheckSaleStock(std::vector{v}, {}).error().message(),
            "insufficient stock for item shirt-l at location loc_main (have 0.00, need 1.00)");
}

// A weighed item sold and refunded in parts comes back to its balance
// exactly: kept in thousandths, 0 - 1.235 + 0.5 + 0.735 is 0, not the
// -1.1e-16 a sum of doubles leaves (shown "In stock -0", short of stock).
TEST_F(StockMovements, WeighedPartsComeBackToTheBalanceExactly) {
  struct Case {
    std::string what;
    double start;
    std::vector<double> moves;
  } cases[] = {
      {"sold from nothing, refunded in two parts", 0, {-1.235, 0.5, 0.735}},
      {"sold from 3, refunded in two parts", 3, {-0.3, 0.1, 0.2}},
      {"sold from 1, refunded in two parts", 1, {-1.1, 0.7, 0.4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the balance but leaves the movements of earlier cases in place. The expected results
    // hold because a balance is carried forward from its inventory row, not summed again from the
    // movements.
    Exec("DELETE FROM inventory");
    // A movement of 0 is refused, so a start of 0 is expressed by having no row at all.
    if (c.start != 0) {
      ASSERT_TRUE(repo_.RecordStockMovement(ctx_, DB(), Move("item-1", c.start, "receive")));
    }
    // In the first case the balance goes from -1.235 to -0.735 to 0, each step kept to the
    // thousandth, so no residue passes into the next one.
    for (double q : c.moves) {
      ASSERT_TRUE(repo_.RecordStockMovement(ctx_, DB(), Move("item-1", q, q < 0 ? "sale" : "return")));
    }
    EXPECT_EQ(Qty("item-1"), c.start);
    // -0.0 compares equal to 0, so the equality above would not notice it; the sign bit does.
    EXPECT_FALSE(std::signbit(Qty("item-1"))) << "never a negative zero";
    // Reading the column as text shows the stored value itself, where a tiny residue or a minus
    // sign would appear.
    EXPECT_EQ(Text("SELECT quantity FROM inventory WHERE item_id = 'item-1'"), c.start == 0 ? "0.0" : fmt::format("{:.1f}", c.start));
    // Nothing is short when the balance covers a sale of all of it.
    auto have = repo_.CurrentQtyBatch(ctx_, DB(), std::vector{Move("item-1", 0).Key()});
    ASSERT_TRUE(have) << have.error();
    EXPECT_TRUE(CheckSaleStock(std::vector{Move("item-1", -c.start)}, *have)) << "all of it is there to sell";
  }
  // A batch's lines are summed in thousandths as well.
  Exec("DELETE FROM inventory");
  // Added as plain doubles, -0.1 - 0.2 + 0.3 leaves about -5.6e-17. In thousandths it is -100 -
  // 200 + 300 = 0.
  auto ids = InTx(std::vector{Move("item-1", -0.1), Move("item-1", -0.2), Move("item-1", 0.3, "return")}, nullptr);
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(Qty("item-1"), 0);
}

// What a receipt or correction may move of one key: to the thousandth,
// whole units of an item not sold by weight, at most a million either way.
TEST(MovedQuantity, WholeUnitsOrWeightsToTheThousandthWithinAMillion) {
  const double inf = std::numeric_limits<double>::infinity();
  using R = MovedQtyRefusal;
  // The value or the reason expected for one quantity. Some inputs break more than one rule, and
  // the table fixes which reason is given: 0.001 of a unit item is kWholeUnits rather than
  // kTooFine, and -1,000,000.5 by weight is kTooLarge. NaN is reported as kTooLarge too.
  struct Case {
    double qty;
    bool weighed;
    std::expected<double, R> want;
  } cases[] = {
      {3, false, 3},
      {-2, false, -2},
      {1'000'000, false, 1'000'000},
      {-1'000'000, false, -1'000'000},
      {1.5, true, 1.5},
      {-1.2349999999999999, true, -1.235},
      {0.001, true, 0.001},
      {0, false, std::unexpected(R::kZero)},
      {1.5, false, std::unexpected(R::kWholeUnits)},
      {-1.5, false, std::unexpected(R::kWholeUnits)},
      {0.001, false, std::unexpected(R::kWholeUnits)},
      {0.0005, true, std::unexpected(R::kTooFine)},
      {1.0004, true, std::unexpected(R::kTooFine)},
      {1'000'001, false, std::unexpected(R::kTooLarge)},
      {-1'000'000.5, true, std::unexpected(R::kTooLarge)},
      {99'999'999'999, false, std::unexpected(R::kTooLarge)},
      {inf, false, std::unexpected(R::kTooLarge)},
      {std::nan(""), true, std::unexpected(R::kTooLarge)},
  };
  // Comparing the whole expected checks value and refusal at once. -1.2349999999999999 is a
  // rounding residue and becomes -1.235, while 1.0004 is off by 0.4 of a thousandth and is
  // refused.
  for (const Case& c : cases) EXPECT_EQ(MovedQty(c.qty, c.weighed), c.want) << c.qty << (c.weighed ? " kg" : "");
}

// Balances and movements stored before the ledger kept thousandths are set
// to the thousandth they stand for, and nothing else changes.
TEST(StockInThousandths, StoredResiduesAreSetToTheirThousandth) {
  // Declared before the database so that it is destroyed after it, and the directory outlives the
  // open file.
  dbtest::TempDir dir;
  auto d = db::openRaw(dir.Join("db.sqlite"));
  ASSERT_TRUE(d) << d.error();
  // Stops the schema at step 159, so that rows can be stored in the state an older database would
  // hold.
  ASSERT_TRUE(db::migrateUpTo(**d, 159));
  Context ctx;
  // Plain SQL bypasses the repo, which would round the quantities on the way in. The rows mix
  // residues (2.9999999999999996) with values already exact (0.735 and -3), to show that the
  // latter stay as they are.
  for (const char* sql : {
           "INSERT INTO items (id, name, base_price, is_weighed) VALUES ('w', 'Walnuts', 100, 1), ('t', 'Tea', 100, 0)",
           "INSERT INTO inventory (id, item_id, location_id, quantity) VALUES "
           "('iw', 'w', 'loc_main', -1.1102230246251565e-16), ('it', 't', 'loc_main', 2.9999999999999996), "
           "('ik', 'w', 'loc_wh', 0.735)",
           "INSERT INTO stock_movements (id, item_id, location_id, type, quantity) VALUES "
           "('m1', 'w', 'loc_main', 'return', 0.7350000000000001), ('m2', 't', 'loc_main', 'sale', -3)",
       }) {
    ASSERT_TRUE((*d)->Exec(ctx, sql)) << sql;
  }
  // Runs the migrations after 159, which rewrite the rows inserted above.
  ASSERT_TRUE(db::migrateUpTo(**d, 0));
  auto text = [&](std::string_view sql) { return (*d)->QueryRow(ctx, sql).Get<std::string>().value_or("<none>"); };
  // The inner ORDER BY fixes the order in which the rows are joined, so one string can be
  // compared. The tiny negative balance must come out as 0.0, without a minus sign.
  EXPECT_EQ(text("SELECT group_concat(id || '=' || quantity, ' ') FROM (SELECT * FROM inventory ORDER BY id)"),
            "ik=0.735 it=3.0 iw=0.0");
  EXPECT_EQ(text("SELECT group_concat(id || '=' || quantity, ' ') FROM (SELECT * FROM stock_movements ORDER BY id)"),
            "m1=0.735 m2=-3.0");
  (*d)->Close();
}

TEST_F(StockMovements, ARefusalNamesEveryShortKeyWithWhatItHolds) {
  StockMovementInput shirt = Move("", -1);
  shirt.VariantID = "shirt-l";
  // item-1 holds 3 and the sale takes 2 + 2; item-2 fits; the shirt was never stocked.
  std::vector<StockMovementInput> moves{Move("item-1", -2), shirt, Move("item-2", -1), Move("item-1", -2)};
  const StockQuantities on_hand{{{"loc_main", "item-1", ""}, 3}, {{"loc_main", "item-2", ""}, 5}};
  auto st = CheckSaleStock(moves, on_hand);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "insufficient stock for item item-1 at location loc_main (have 3.00, need 4.00)")
      << "the text names the first, as before";
  // Callers add context to an error on its way up, so the detail has to be reachable through the
  // wrapper and not only on the error CheckSaleStock returned.
  const auto* detail = As<StockShortfall>(Wrap(st.error(), "insert sale"));
  ASSERT_NE(detail, nullptr) << "the detail survives wrapping";
  // The order follows the first mention in the sale: item-1, then the shirt. item-2 holds 5, gives
  // 1 and is left out.
  EXPECT_EQ(detail->Keys, (std::vector<StockShortage>{{{"loc_main", "item-1", ""}, 3, 4}, {{"loc_main", "", "shirt-l"}, 0, 1}}));
}

TEST_F(StockMovements, ABatchWritesEveryMovementAndEachBalanceOnce) {
  // An empty batch succeeds even outside a transaction, while the same call with entries is
  // refused just below.
  EXPECT_TRUE(repo_.RecordStockMovementsBatch(ctx_, DB(), {}, nullptr).value().empty());
  std::vector<StockMovementInput> two{Move("item-1", -1), Move("item-1", -2)};
  EXPECT_EQ(repo_.RecordStockMovementsBatch(ctx_, DB(), two, nullptr).error().message(), "transaction required");

  auto ids = InTx(two, nullptr);
  ASSERT_TRUE(ids) << ids.error();
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_NE((*ids)[0], (*ids)[1]);
  EXPECT_EQ(Qty("item-1"), -3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_movements"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'inventory'"), 2);
  // The movements of a batch share one time.
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT created_at) FROM stock_movements"), 1);

  // A known-rows map whose row has gone since: the update finds nothing and
  // the key is inserted after all.
  StockQuantities stale{{{"loc_main", "item-1", ""}, -3}};
  Exec("DELETE FROM inventory");
  // The map claims -3 for a row that no longer exists. The result below is -1 and not -4, so the
  // outdated figure does not enter the new balance.
  ASSERT_TRUE(InTx(std::vector{Move("item-1", -1)}, &stale));
  EXPECT_EQ(Qty("item-1"), -1);

  // Invalid entries are named by position and nothing is written.
  std::vector<StockMovementInput> bad{Move("item-1", 1), Move("item-1", 1), Move("item-1", 0)};
  auto r = InTx(bad, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stock movement 3: quantity must be non-zero");
  // Two movements from the first batch and one from the batch with the outdated map; the refused
  // batch added none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_movements"), 3);
}

// 300 keys with two lines each make 600 movements in one call, more than a handful of statements'
// worth of values, so the reads and writes must be split without losing or doubling a row.
TEST_F(StockMovements, LargeBatchesStayWithinTheBoundValueLimit) {
  std::vector<StockMovementInput> moves;
  for (int i = 0; i < 300; ++i) {
    Exec(fmt::format("INSERT INTO items (id, name, base_price) VALUES ('bulk-{}', 'Bulk', 1)", i));
    StockMovementInput m = Move(fmt::format("bulk-{}", i), -1);
    m.CostPrice = 7;
    moves.push_back(m);
    moves.push_back(m);  // two lines per key
  }
  std::vector<StockKey> keys;
  for (const auto& m : moves) keys.push_back(m.Key());
  auto st = db::WithTx(ctx_, fx_->db(), [&](db::Tx& tx) -> Status {
    auto have = repo_.CurrentQtyBatch(ctx_, tx, keys);
    if (!have) return Fail(have.error());
    // Keys without an inventory row are left out of the map rather than listed with 0.
    EXPECT_TRUE(have->empty());
    auto r = repo_.RecordStockMovementsBatch(ctx_, tx, moves, &*have);
    if (!r) return Fail(r.error());
    EXPECT_EQ(r->size(), 600u);
    return Ok();
  });
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_movements WHERE cost_price = 7"), 600);
  // Both lines of a key end up in one row, -1 - 1 = -2, even with the batch split into several
  // statements.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM inventory WHERE quantity = -2"), 300);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log"), 600);

  auto read = repo_.CurrentQtyBatch(ctx_, DB(), keys);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->size(), 300u) << "a key listed twice is read once";
  EXPECT_EQ(read->at({"loc_main", "bulk-299", ""}), -2);
}

// Of the keys asked for, only those below zero: not a balance at zero or
// above, not a key without a row, not the same item at another location;
// a variant's key as an item's, and every read of a long list.
TEST_F(StockMovements, BelowZeroFindsOnlyTheKeysBelowZero) {
  // OR IGNORE keeps an item that is already there; the test needs the ids to exist, not particular
  // names or prices.
  Exec("INSERT OR IGNORE INTO items (id, name, base_price) VALUES ('item-1', 'One', 1), ('item-2', 'Two', 1), "
       "('item-3', 'Three', 1)");
  Exec("INSERT INTO stock_locations (id, name) VALUES ('loc_back', 'Back') ON CONFLICT DO NOTHING");
  Exec("INSERT INTO inventory (id, item_id, variant_id, location_id, quantity, updated_at) VALUES "
       "('i1', 'item-1', NULL, 'loc_main', -2, ''), ('i2', 'item-2', NULL, 'loc_main', 0, ''), "
       "('i3', 'item-3', NULL, 'loc_main', 4, ''), ('i4', NULL, 'shirt-l', 'loc_main', -0.5, ''), "
       "('i5', 'item-3', NULL, 'loc_back', -7, '')");
  // Each key covers one case: below zero, exactly zero, above zero, a variant below zero, and an
  // id without a row. item-1 is repeated at the end and must still give a single entry.
  std::vector<StockKey> keys{{"loc_main", "item-1", ""}, {"loc_main", "item-2", ""}, {"loc_main", "item-3", ""},
                             {"loc_main", "", "shirt-l"}, {"loc_main", "ghost", ""},  {"loc_main", "item-1", ""}};
  auto got = repo_.BelowZeroBatch(ctx_, DB(), keys);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (StockQuantities{{{"loc_main", "item-1", ""}, -2}, {{"loc_main", "", "shirt-l"}, -0.5}}));

  // Beyond the keys one statement binds, the last key is still found.
  for (int i = 0; i < 400; ++i) keys.push_back({"loc_main", fmt::format("none-{}", i), ""});
  keys.push_back({"loc_back", "item-3", ""});
  got = repo_.BelowZeroBatch(ctx_, DB(), keys);
  ASSERT_TRUE(got) << got.error();
  // The two keys found before, plus item-3 at loc_back. Its balance of 4 at loc_main stays out, as
  // the location is part of the key.
  EXPECT_EQ(got->size(), 3u);
  EXPECT_EQ(got->at({"loc_back", "item-3", ""}), -7);
}

TEST_F(StockMovements, UntrackedByKey) {
  // Mixes items and variants, tracked and untracked, with an unknown id and a repeated key. The
  // answer holds four entries for these six keys.
  std::vector<StockTrackKey> keys{{"item-1", ""},    {"", "shirt-l"}, {"service", ""},
                                  {"", "service-x"}, {"ghost", ""},   {"item-1", ""}};
  auto got = repo_.UntrackedByKey(ctx_, DB(), keys);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got,
            (std::map<StockTrackKey, bool>{
                {{"item-1", ""}, false}, {{"", "shirt-l"}, false}, {{"service", ""}, true}, {{"", "service-x"}, true}}))
      << "a variant carries its item's flag; an unknown id is absent";
  // Beyond the ids one statement looks up, the last ones are still found.
  std::vector<StockTrackKey> long_list;
  // Unknown ids come first, so the two that exist, one item and one variant, stand at the very end
  // of the list.
  for (int i = 0; i < 150; ++i) long_list.push_back({fmt::format("none-{}", i), ""});
  long_list.push_back({"service", ""});
  long_list.push_back({"", "shirt-l"});
  got = repo_.UntrackedByKey(ctx_, DB(), long_list);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (std::map<StockTrackKey, bool>{{{"service", ""}, true}, {{"", "shirt-l"}, false}}));
  // One malformed key refuses the whole call, named by its position from 1, even though the key
  // before it is well formed.
  EXPECT_EQ(repo_.UntrackedByKey(ctx_, DB(), std::vector<StockTrackKey>{{"a", ""}, {"", ""}}).error().message(),
            "stock track key 2: itemID or variantID required");
  EXPECT_EQ(repo_.CurrentQtyBatch(ctx_, DB(), std::vector<StockKey>{{"loc_main", "a", "b"}}).error().message(),
            "stock key 1: cannot specify both itemID and variantID");
}

}  // namespace
}  // namespace cv::stock
