#include "internal/replication/journal.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "internal/db/db.h"
#include "internal/db/statement_log.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/dbtest/query_plans.h"
#include "internal/money/amount_bound.h"
#include "internal/pos/return_guard.h"
#include "internal/pos/sale_status.h"
#include "internal/pos/sales.h"
#include "internal/pos/till_register.h"
#include "internal/pos/void_sale.h"
#include "internal/tilljournal/records.h"

namespace cv::replication {
namespace {

using nlohmann::json;
using money::Money;

// Two tills' databases: the additional till sells, the main till replays.
class JournalReplay : public ::testing::Test {
 public:
  void SetUp() override {
    for (db::DB* d : {&till_->db(), &main_->db()}) {
      Run(*d, "INSERT INTO users (id, username, display_name, role, is_active) VALUES ('ann', 'ann', 'Ann', "
              "'cashier', 1)");
      Run(*d, "INSERT INTO items (id, name, base_price) VALUES ('item-1', 'Tea', 250)");
    }
    Run(till_->db(), "INSERT INTO items (id, name, base_price) VALUES ('item-local', 'Local', 100)");
  }
  static void Run(db::DB& d, std::string_view sql) {
    auto r = d.Exec(Context(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  int64_t Count(db::DB& d, std::string_view sql) {
    return d.QueryRow(ctx_, sql).Get<int64_t>().value_or(-1);
  }
  std::string Text(db::DB& d, std::string_view sql) {
    return d.QueryRow(ctx_, sql).Get<std::string>().value_or("(none)");
  }

  // A sale of qty teas at 2.50 with 20% tax added, paid in cash, on the
  // additional till; answers its journal record.
  json Sold(std::string item = "item-1", int64_t qty = 2) {
    pos::SaleInput in;
    in.ActorID = in.CashierID = "ann";
    in.Currency = "GBP";
    auto loc = pos::ResolveStockLocationID(ctx_, till_->db(), "");
    EXPECT_TRUE(loc) << loc.error();
    pos::SaleLineInput l;
    l.ItemID = std::move(item);
    l.Name = "Tea";
    l.Qty = static_cast<double>(qty);
    l.UnitPrice = Money::FromMinor(250);
    l.TaxRateBasisPoints = 2000;
    l.LocationID = loc.value_or("");
    in.Lines.push_back(l);
    in.AllowNegativeInventory = true;
    pos::PaymentInput cash;
    cash.MethodID = "cash";
    cash.Amount = Money::FromMinor(600 * qty);
    in.Payments.push_back(cash);
    auto id = pos::CompleteSale(ctx_, till_->db(), in);
    EXPECT_TRUE(id) << id.error();
    std::string receipt;
    EXPECT_TRUE(till_->db().QueryRow(ctx_, "SELECT receipt_no FROM sales WHERE id = ?", *id).Scan(receipt));
    auto rec = tilljournal::SaleRecord(ctx_, till_->db(), receipt);
    EXPECT_TRUE(rec && *rec);
    return json::parse((*rec)->dump());
  }
  applyOutcome Apply(const json& rec) { return applyJournal(ctx_, main_->db(), "till-b", "GBP", rec); }
  json Record(const std::string& receipt) {
    auto rec = tilljournal::SaleRecord(ctx_, till_->db(), receipt);
    EXPECT_TRUE(rec && *rec);
    return json::parse((*rec)->dump());
  }
  // A return of qty teas of the sale, as a refund screen builds it.
  pos::SaleInput Return(const json& sold, std::string id, double qty) {
    auto loc = pos::ResolveStockLocationID(ctx_, till_->db(), "");
    EXPECT_TRUE(loc) << loc.error();
    pos::SaleInput ret{.SaleType = "return", .ActorID = "ann", .AllowNegativeInventory = true};
    ret.SaleID = std::move(id);
    ret.CashierID = "ann";
    ret.Currency = "GBP";
    ret.OriginalSaleID = sold["sale"]["id"];
    ret.Lines = {{.ItemID = "item-1", .Name = "Tea", .Qty = qty, .UnitPrice = Money::FromMinor(250),
                  .TaxRateBasisPoints = 2000, .LocationID = loc.value_or("")}};
    ret.Payments = {{.MethodID = "cash", .Amount = Money::FromMinor(static_cast<int64_t>(300 * qty))}};
    return ret;
  }

  // The main till's own sale of two teas in cash, receipt 1-000000001.
  static pos::SaleInput OwnSale() {
    pos::SaleInput own{.ActorID = "ann", .AllowNegativeInventory = true};
    own.CashierID = "ann";
    own.Lines = {{.ItemID = "item-1", .Name = "Tea", .Qty = 2, .UnitPrice = Money::FromMinor(250),
                  .TaxRateBasisPoints = 2000, .LocationID = "loc_main"}};
    own.Payments = {{.MethodID = "cash", .Amount = Money::FromMinor(600)}};
    own.ReceiptNo = "1-000000001";
    return own;
  }
  // Till B joined again as till-b2, naming the id it had.
  void BJoinedAgainAsB2() {
    Run(main_->db(), "INSERT INTO tills (id, name) VALUES ('till-b2', 'Bar')");
    Run(main_->db(), "INSERT INTO till_former_ids (till_id, former_id) VALUES ('till-b2', 'till-b')");
  }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> till_ = dbtest::FreshDB::MustMake();
  std::unique_ptr<dbtest::FreshDB> main_ = dbtest::FreshDB::MustMake();
};

TEST_F(JournalReplay, AppliesOnceUnderTheTillsNumbers) {
  json rec = Sold();
  applyOutcome first = Apply(rec);
  ASSERT_FALSE(first.err) << *first.err;
  EXPECT_TRUE(first.applied);
  applyOutcome again = Apply(rec);
  ASSERT_FALSE(again.err) << *again.err;
  EXPECT_FALSE(again.applied);
  EXPECT_EQ(again.reason, "");

  const std::string id = rec["sale"]["id"];
  std::string receipt, till, created;
  int64_t total = 0;
  ASSERT_TRUE(main_->db()
                  .QueryRow(ctx_, "SELECT receipt_no, till_id, created_at, total FROM sales WHERE id = ?", id)
                  .Scan(receipt, till, created, total));
  EXPECT_EQ(receipt, rec["sale"]["receipt_no"]);
  EXPECT_EQ(till, "till-b");
  EXPECT_EQ(created, rec["sale"]["created_at"]);
  EXPECT_EQ(total, 600);
  EXPECT_EQ(Count(main_->db(), "SELECT COUNT(*) FROM sales"), 1);
  // The main till's stock follows the sale.
  EXPECT_EQ(Count(main_->db(), "SELECT CAST(SUM(quantity) AS INTEGER) FROM stock_movements WHERE item_id = 'item-1'"),
            -2);
}

TEST_F(JournalReplay, OutcomesOfRecordsThatCanNeverApply) {
  struct Case {
    const char* name;
    std::function<void(json&, JournalReplay&)> mend;
    std::string reason;  // "" : an error, nothing kept
  };
  const Case cases[] = {
      {"unknown item", [](json&, JournalReplay&) {}, "unknown item/variant id on replica-local sale line"},
      {"unknown customer", [](json& r, JournalReplay&) { r["sale"]["customer_id"] = "cust-x"; },
       "unknown cashier/customer/register/table id on replica-local sale"},
      {"unknown cashier", [](json& r, JournalReplay&) { r["sale"]["cashier_id"] = "nobody"; },
       "unknown cashier/customer/register/table id on replica-local sale"},
      {"foreign currency", [](json& r, JournalReplay&) { r["sale"]["currency"] = "EUR"; },
       "sale in a currency other than the shop's"},
      {"malformed quantity", [](json& r, JournalReplay&) { r["sale"]["lines"][0]["qty"] = "two"; },
       "malformed journal entry"},
      {"missing receipt", [](json& r, JournalReplay&) { r["sale"]["receipt_no"] = ""; }, "malformed journal entry"},
      {"not a sale", [](json& r, JournalReplay&) { r["sale"]["lines"] = "tea"; }, "malformed journal entry"},
      {"bad time", [](json& r, JournalReplay&) { r["sale"]["created_at"] = "yesterday"; }, "malformed journal entry"},
      {"void that does not read",
       [](json& r, JournalReplay&) {
         r["sale"]["status"] = "voided";
         r["void"] = {{"actor_id", 7}, {"reason", "wrong item"}};
       },
       "malformed journal entry"},
      {"total differs", [](json& r, JournalReplay&) { r["sale"]["total"] = 500; },
       "totals differ from the till's receipt"},
      {"tax differs", [](json& r, JournalReplay&) { r["sale"]["tax_total"] = 0; },
       "totals differ from the till's receipt"},
      {"receipt taken",
       [](json& r, JournalReplay& t) {
         // Another sale of the main till holds the number already.
         json other = r;
         other["sale"]["id"] = "other-sale";
         ASSERT_TRUE(t.Apply(other).applied);
       },
       "receipt number already held by another sale"},
      {"unknown voucher",
       [](json& r, JournalReplay&) {
         r["sale"]["payments"][0] = {{"method", "voucher"}, {"amount", 300}, {"voucher_id", "GV-404"},
                                     {"change_given", 0}, {"tip_amount", 0}};
       },
       "unknown voucher on redemption replay"},
      {"too large", [](json& r, JournalReplay&) { r["sale"]["note"] = std::string(kMaxRecordBytes, 'x'); },
       "sale too large to replay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json rec = Sold(std::string(c.name) == "unknown item" ? "item-local" : "item-1", 1);
    c.mend(rec, *this);
    const std::string id = rec["sale"]["id"];
    applyOutcome out = Apply(rec);
    ASSERT_FALSE(out.err) << *out.err;
    EXPECT_FALSE(out.applied);
    EXPECT_EQ(out.reason, c.reason);
    std::string reason, payload;
    ASSERT_TRUE(main_->db()
                    .QueryRow(ctx_, "SELECT reason, payload_json FROM sync_journal_quarantine WHERE sale_id = ?", id)
                    .Scan(reason, payload));
    EXPECT_EQ(reason, c.reason);
    EXPECT_LE(payload.size(), kQuarantinePayloadCap);
    EXPECT_EQ(Count(main_->db(), fmt::format("SELECT COUNT(*) FROM sales WHERE id = '{}'", id)), 0);
    // Sent again, it is quarantined again and the first row stands.
    EXPECT_EQ(Apply(rec).reason, c.reason);
  }
}

// Amounts read as every route reads them and quantities in whole
// thousandths: a record holding one that does not read is set aside whole
// as malformed, nothing of it in the books (no sale, no stock moved, no
// voucher), and the till's journal goes on past it.
TEST_F(JournalReplay, UnreadableAmountsAndQuantitiesSetTheRecordAside) {
  const uint64_t beyond = std::numeric_limits<uint64_t>::max();  // read as -1 by a signed reader
  const struct Case {
    const char* name;
    std::function<void(json&)> mend;
  } cases[] = {
      {"a total beyond 64 bits", [&](json& s) { s["total"] = beyond; }},
      {"a subtotal above the signed range", [](json& s) { s["subtotal"] = uint64_t{1} << 63; }},
      {"a tax total past the books' bound", [](json& s) { s["tax_total"] = money::kMaxAmountMinor + 1; }},
      {"a discount that is a fraction", [](json& s) { s["discount_total"] = 12.5; }},
      {"a service charge in exponent form", [](json& s) { s["service_charge"] = 1e3; }},
      {"a unit price beyond 64 bits", [&](json& s) { s["lines"][0]["unit_price"] = beyond; }},
      {"a negative unit price", [](json& s) { s["lines"][0]["unit_price"] = -250; }},
      {"a negative line discount", [](json& s) { s["lines"][0]["line_discount"] = -5; }},
      {"a tax rate above 100%", [](json& s) { s["lines"][0]["tax_rate_bp"] = 10001; }},
      {"a quantity finer than a thousandth", [](json& s) { s["lines"][0]["qty"] = 1.0004; }},
      {"a quantity of half a thousandth", [](json& s) { s["lines"][0]["qty"] = 0.0005; }},
      {"a quantity of nothing", [](json& s) { s["lines"][0]["qty"] = 0; }},
      {"a negative quantity", [](json& s) { s["lines"][0]["qty"] = -2; }},
      {"a quantity beyond any basket", [](json& s) { s["lines"][0]["qty"] = 1e300; }},
      {"no quantity", [](json& s) { s["lines"][0].erase("qty"); }},
      {"a payment beyond 64 bits", [&](json& s) { s["payments"][0]["amount"] = beyond; }},
      {"a negative payment", [](json& s) { s["payments"][0]["amount"] = -600; }},
      {"change that is a fraction", [](json& s) { s["payments"][0]["change_given"] = 0.5; }},
      {"a tip above the signed range", [](json& s) { s["payments"][0]["tip_amount"] = uint64_t{1} << 63; }},
      {"a charge beyond 64 bits",
       [&](json& s) { s["charges"] = json::array({{{"key", "bag"}, {"amount", beyond}}}); }},
      {"a voucher sold for a negative amount",
       [](json& s) { s["voucher_issues"] = json::array({{{"voucher_id", "V-1"}, {"amount", -1000}}}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json rec = Sold();
    c.mend(rec["sale"]);
    const std::string id = rec["sale"]["id"];
    applyOutcome out = Apply(rec);
    ASSERT_FALSE(out.err) << *out.err;
    EXPECT_FALSE(out.applied);
    EXPECT_EQ(out.reason, kReasonMalformed);
    EXPECT_EQ(Count(main_->db(), "SELECT COUNT(*) FROM sales WHERE id = '" + id + "'"), 0);
    EXPECT_EQ(Count(main_->db(), "SELECT COUNT(*) FROM sync_journal_quarantine WHERE sale_id = '" + id + "'"), 1);
  }
  EXPECT_EQ(Count(main_->db(), "SELECT COUNT(*) FROM stock_movements"), 0) << "no stock moved";
  EXPECT_EQ(Count(main_->db(), "SELECT COUNT(*) FROM vouchers"), 0);
  // A quantity written as a decimal reads as its thousandths.
  json decimal = Sold();
  decimal["sale"]["lines"][0]["qty"] = 2.0;
  EXPECT_TRUE(Apply(decimal).applied);
}

TEST_F(JournalReplay, FailuresThatMustComeAgainKeepNothing) {
  // A quarantine the disk refuses is an error, never counted as kept.
  json bad = Sold("item-local");
  Run(main_->db(),
      "CREATE TRIGGER full_disk BEFORE INSERT ON sync_journal_quarantine BEGIN "
      "SELECT RAISE(FAIL, 'database or disk is full'); END");
  applyOutcome out = Apply(bad);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.reason, "");
  EXPECT_EQ(Count(main_->db(), "SELECT COUNT(*) FROM sync_journal_quarantine"), 0);
  Run(main_->db(), "DROP TRIGGER full_disk");
  EXPECT_EQ(Apply(bad).reason, "unknown item/variant id on replica-local sale line");
}

TEST_F(JournalReplay, CarriesWhatTheTillRecorded) {
  Run(main_->db(), "INSERT INTO customers (id, name) VALUES ('cust-1', 'Cleo')");
  Run(till_->db(), "INSERT INTO customers (id, name) VALUES ('cust-1', 'Cleo')");
  json rec = Sold();
  rec["sale"]["customer_id"] = "cust-1";
  rec["sale"]["note"] = "gift wrap";
  ASSERT_TRUE(Apply(rec).applied);
  std::string customer, note;
  ASSERT_TRUE(main_->db()
                  .QueryRow(ctx_, "SELECT customer_id, note FROM sales WHERE id = ?", rec["sale"]["id"].get<std::string>())
                  .Scan(customer, note));
  EXPECT_EQ(customer, "cust-1");
  EXPECT_EQ(note, "gift wrap");
}

TEST_F(JournalReplay, AVoidAfterThePushVoidsTheCopyOnce) {
  json rec = Sold();
  ASSERT_TRUE(Apply(rec).applied);
  const std::string id = rec["sale"]["id"];
  json voided = rec;
  voided["sale"]["status"] = "voided";
  applyOutcome out = Apply(voided);
  ASSERT_FALSE(out.err) << *out.err;
  EXPECT_TRUE(out.applied);
  auto status = [&] {
    std::string s;
    EXPECT_TRUE(main_->db().QueryRow(ctx_, "SELECT status FROM sales WHERE id = ?", id).Scan(s));
    return s;
  };
  EXPECT_EQ(status(), "voided");
  // Again, or any other difference of a held sale: skipped.
  EXPECT_FALSE(Apply(voided).applied);
  json changed = rec;
  changed["sale"]["note"] = "changed";
  EXPECT_FALSE(Apply(changed).applied);
  EXPECT_EQ(status(), "voided");
  // Voided before its first push: kept, then voided, in one go.
  json late = Sold();
  late["sale"]["status"] = "voided";
  EXPECT_TRUE(Apply(late).applied);
  std::string s;
  ASSERT_TRUE(main_->db().QueryRow(ctx_, "SELECT status FROM sales WHERE id = ?", late["sale"]["id"].get<std::string>()).Scan(s));
  EXPECT_EQ(s, "voided");
}

// A pushed void carries the person who made it and their reason: the main
// till's audit row names them, and the till by its roster name, whether the
// sale came voided or its void came after it. A record from a till of an
// older build names nobody ("system", "voided on till Bar"); a person these
// books do not know is named beside "system", which the audit trail can
// hold; a manager's approval names the cashier it was approved for.
TEST_F(JournalReplay, APushedVoidIsRecordedAsItsTillMadeIt) {
  Run(main_->db(), "INSERT INTO tills (id, name, role) VALUES ('till-b', 'Bar', 'additional')");
  for (db::DB* d : {&till_->db(), &main_->db()}) {
    Run(*d, "INSERT INTO users (id, username, display_name, role, is_active) VALUES ('max', 'max', 'Max', "
            "'manager', 1)");
  }
  const struct Case {
    const char* name;
    bool pushed_first;  // the sale reached the main till before its void
    std::function<void(json&)> mend;
    std::string actor, blocked, reason;
    json named;  // the people the record named whom the main till does not know
  } cases[] = {
      {"as the till recorded it", false, [](json&) {}, "max", "ann", "wrong item", json::object()},
      {"voided after its push", true, [](json&) {}, "max", "ann", "wrong item", json::object()},
      {"from a till of an older build", false, [](json& r) { r.erase("void"); }, "system", "", "voided on till Bar",
       json::object()},
      {"by a person these books do not know", false,
       [](json& r) {
         r["void"]["actor_id"] = "zed";
         r["void"]["blocked_actor_id"] = "kim";
       },
       "system", "", "wrong item", {{"named_actor_id", "zed"}, {"named_blocked_actor_id", "kim"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json sold = Sold();
    const std::string id = sold["sale"]["id"];
    if (c.pushed_first) {
      ASSERT_TRUE(Apply(sold).applied);
    }
    ASSERT_TRUE(pos::VoidSale(ctx_, till_->db(),
                              {.SaleID = id, .ActorID = "max", .BlockedActorID = "ann", .Reason = "wrong item"}));
    json rec = Record(sold["sale"]["receipt_no"]);
    ASSERT_TRUE(rec.contains("void")) << rec.dump();
    c.mend(rec);
    applyOutcome out = Apply(rec);
    ASSERT_FALSE(out.err) << *out.err;
    ASSERT_TRUE(out.applied) << out.reason;
    EXPECT_EQ(Text(main_->db(), "SELECT status FROM sales WHERE id = '" + id + "'"), "voided");

    std::optional<std::string> actor, blocked;
    std::string data;
    ASSERT_TRUE(main_->db()
                    .QueryRow(ctx_,
                              "SELECT actor_id, blocked_actor_id, data_json FROM audit_log WHERE entity_type = 'sale' "
                              "AND entity_id = ? AND action = 'voided'",
                              id)
                    .Scan(actor, blocked, data));
    EXPECT_EQ(actor.value_or(""), c.actor);
    EXPECT_EQ(blocked.value_or(""), c.blocked);
    json details = json::parse(data);
    EXPECT_EQ(details.value("reason", ""), c.reason);
    EXPECT_EQ(details.value("till", ""), "Bar");
    EXPECT_EQ(details.value("till_id", ""), "till-b");
    EXPECT_EQ(details.value("via", ""), "till-sync");
    for (const char* key : {"named_actor_id", "named_blocked_actor_id"}) {
      EXPECT_EQ(details.value(key, ""), c.named.value(key, "")) << key;
    }
    auto record = pos::VoidRecordOf(ctx_, main_->db(), id);
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->TillName, "Bar");
    EXPECT_EQ((*record)->Reason, c.reason);
    EXPECT_EQ((*record)->ActorName, c.actor == "max" ? "Max" : "System");
  }
}

// A till's bearer pushes the voids of its own sales only: a record saying
// another till's sale, or the main till's own, is voided is quarantined with
// its reason and the sale stays as it was, counted and refundable; the till
// that made the sale (under the id it has now or one it had before it joined
// again) voids it as before.
TEST_F(JournalReplay, APushedVoidOfASaleTheTillDidNotMakeIsQuarantined) {
  json of_b = Sold();
  ASSERT_TRUE(Apply(of_b).applied);
  pos::SaleInput own = OwnSale();
  auto main_sale = pos::CompleteSale(ctx_, main_->db(), own);
  ASSERT_TRUE(main_sale) << main_sale.error();
  json voided_b = of_b;
  voided_b["sale"]["status"] = "voided";
  json voided_main = of_b;
  voided_main["sale"]["id"] = *main_sale;
  voided_main["sale"]["receipt_no"] = "1-000000001";
  voided_main["sale"]["status"] = "voided";

  struct Case {
    const char* name;
    std::string till;
    json record;
    std::string sale;
  } refused[] = {{"another till's sale", "till-c", voided_b, of_b["sale"]["id"]},
                 {"the main till's own sale", "till-c", voided_main, *main_sale}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    applyOutcome out = applyJournal(ctx_, main_->db(), c.till, "GBP", c.record);
    ASSERT_FALSE(out.err) << *out.err;
    EXPECT_FALSE(out.applied);
    EXPECT_EQ(out.reason, kReasonVoidOfAnotherTillsSale);
    EXPECT_EQ(Text(main_->db(), "SELECT status FROM sales WHERE id = '" + c.sale + "'"), "completed");
    EXPECT_EQ(Text(main_->db(), "SELECT reason FROM sync_journal_quarantine WHERE sale_id = '" + c.sale + "'"),
              kReasonVoidOfAnotherTillsSale);
  }
  EXPECT_EQ(Count(main_->db(), "SELECT COUNT(*) FROM audit_log WHERE action = 'voided'"), 0) << "nothing voided";

  // Till B joined again as till-b2, naming its earlier id: its void applies.
  BJoinedAgainAsB2();
  applyOutcome rejoined = applyJournal(ctx_, main_->db(), "till-b2", "GBP", voided_b);
  ASSERT_FALSE(rejoined.err) << *rejoined.err;
  EXPECT_TRUE(rejoined.applied) << rejoined.reason;
  EXPECT_EQ(Text(main_->db(), "SELECT status FROM sales WHERE id = '" + of_b["sale"]["id"].get<std::string>() + "'"),
            "voided");
}

// A till pushes only the sales and returns it numbered in its own receipt
// lane, the one granted it or one it had under an id it had before it
// joined again: a number in another till's lane, the main till's own or a
// lane nobody was granted is set aside with its reason and takes no number
// here, so the till whose lane it is stores its own sale under it. A till
// of an older build, granted no lane, keeps pushing in a lane nobody has.
TEST_F(JournalReplay, ASaleNumberedOutsideItsTillsLaneIsQuarantined) {
  Run(main_->db(), "INSERT INTO settings (key, value) VALUES ('sync.receipt_prefix', '1-')");
  Run(main_->db(), "INSERT INTO tills (id, name, role, receipt_prefix) VALUES ('till-b', 'Bar', 'additional', '2-'), "
                   "('till-c', 'Kiosk', 'additional', '3-'), ('till-old', 'Back', 'additional', ''), "
                   "('till-b2', 'Bar', 'additional', '4-')");
  Run(main_->db(), "INSERT INTO retired_tills (id, name, retired_at, why, receipt_prefix) VALUES ('till-b-was', 'Bar', "
                   "'2026-01-01T00:00:00Z', 'rejoined', '5-')");
  Run(main_->db(), "INSERT INTO till_former_ids (till_id, former_id) VALUES ('till-b2', 'till-b-was')");
  Run(till_->db(), "INSERT INTO settings (key, value) VALUES ('sync.receipt_prefix', '2-')");
  json sold = Sold();
  ASSERT_TRUE(Apply(sold).applied);
  pos::SaleInput one_back = Return(sold, "ret-1", 1);
  ASSERT_TRUE(pos::CompleteSale(ctx_, till_->db(), one_back));
  const json ret = Record(Text(till_->db(), "SELECT receipt_no FROM sales WHERE id = 'ret-1'"));
  const struct Case {
    const char* name;
    std::string till, receipt;
    bool is_return;
    bool applied;
  } cases[] = {
      {"in its own lane", "till-b", "2-000000007", false, true},
      {"its own lane written with its T", "till-b", "T2-000000008", false, true},
      {"a return in its own lane", "till-b", "2-000000009", true, true},
      {"in another till's lane", "till-b", "3-000000002", false, false},
      {"a return in another till's lane", "till-b", "3-000000003", true, false},
      {"in the main till's own lane", "till-b", "1-000000005", false, false},
      {"in a lane nobody was granted", "till-b", "9-000000001", false, false},
      {"with no lane at all", "till-b", "000000011", false, false},
      {"in the lane it had before it joined again", "till-b2", "5-000000004", false, true},
      {"a till granted no lane, in a lane nobody has", "till-old", "7-000000001", false, true},
      {"a till granted no lane, in another till's lane", "till-old", "3-000000004", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json rec = c.is_return ? ret : Sold();
    rec["sale"]["id"] = std::string("s-") + c.receipt;
    rec["sale"]["receipt_no"] = c.receipt;
    applyOutcome out = applyJournal(ctx_, main_->db(), c.till, "GBP", rec);
    ASSERT_FALSE(out.err) << *out.err;
    EXPECT_EQ(out.applied, c.applied) << out.reason;
    EXPECT_EQ(out.reason, c.applied ? "" : std::string(kReasonOutsideReceiptLane));
    EXPECT_EQ(Count(main_->db(), "SELECT COUNT(*) FROM sales WHERE receipt_no = '" + c.receipt + "'"),
              c.applied ? 1 : 0);
  }
  // Kiosk's own 3-000000002 comes after Bar's: stored as Kiosk's.
  json kiosk = Sold();
  kiosk["sale"]["receipt_no"] = "3-000000002";
  applyOutcome own = applyJournal(ctx_, main_->db(), "till-c", "GBP", kiosk);
  ASSERT_FALSE(own.err) << *own.err;
  EXPECT_TRUE(own.applied) << own.reason;
  EXPECT_EQ(Text(main_->db(), "SELECT till_id FROM sales WHERE receipt_no = '3-000000002'"), "till-c");
}

// A sale its till voided before any push carried it reaches these books with
// its void held for that till in the sale's own transaction: when the void
// itself cannot be applied at once (here the disk refuses its audit row), the
// main till refunds nothing of the sale meanwhile, and the void lands with
// the next push.
TEST_F(JournalReplay, ASaleThatComesVoidedTakesNoRefundBeforeItsVoidLands) {
  json rec = Sold();
  rec["sale"]["status"] = "voided";
  Run(main_->db(), "CREATE TRIGGER no_void_audit BEFORE INSERT ON audit_log WHEN NEW.action = 'voided' BEGIN "
                   "SELECT RAISE(ABORT, 'disk trouble'); END");
  applyOutcome first = Apply(rec);
  ASSERT_TRUE(first.err) << "the void did not land";
  const std::string id = rec["sale"]["id"];
  EXPECT_EQ(Text(main_->db(), "SELECT status FROM sales WHERE id = '" + id + "'"), "completed");
  auto other = pos::HoldReturn(ctx_, main_->db(), Return(rec, "ret-c", 1), 300, "");
  ASSERT_FALSE(other) << "the main till's own refund of a sale being voided";
  EXPECT_TRUE(Is(other.error(), pos::ErrReturnOfUncompletedSale)) << other.error();

  Run(main_->db(), "DROP TRIGGER no_void_audit");
  applyOutcome again = Apply(rec);
  ASSERT_FALSE(again.err) << *again.err;
  EXPECT_TRUE(again.applied);
  EXPECT_EQ(Text(main_->db(), "SELECT status FROM sales WHERE id = '" + id + "'"), "voided");
  EXPECT_EQ(Count(main_->db(), "SELECT COUNT(*) FROM void_holds"), 0) << "the void ended its hold";
}

// A sale its till refunded before any push carried it brings the refunds'
// holds: from the moment these books hold the sale they count what went
// back, whether its return arrived yet or is still being paid out, so the
// main till gives the same goods back no more before the return arrives; the
// return then replays as stored. A list of holds that does not read is left
// out, and the sale is taken all the same.
TEST_F(JournalReplay, ASaleRefundedBeforeItsPushBringsItsRefunds) {
  const struct {
    const char* name;
    bool stored;  // the return was stored on the till before the push
  } cases[] = {{"the return stored", true}, {"the refund still being paid", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json sold = Sold("item-1", 2);
    const std::string ret_id = std::string("ret-") + (c.stored ? "stored" : "paying");
    pos::SaleInput ret = Return(sold, ret_id, 2);
    ASSERT_TRUE(pos::HoldReturn(ctx_, till_->db(), ret, 600, ""));
    if (c.stored) {
      ASSERT_TRUE(pos::CompleteSale(ctx_, till_->db(), ret));
    }
    json rec = Record(sold["sale"]["receipt_no"]);
    ASSERT_EQ(rec["refund_holds"].size(), 1u) << rec.dump();
    ASSERT_TRUE(Apply(rec).applied);

    auto other = pos::HoldReturn(ctx_, main_->db(), Return(sold, "ret-c-" + ret_id, 1), 300, "");
    ASSERT_FALSE(other) << "a third tea of two";
    // Priced at what is left (nothing) or refused as beyond it: refunded elsewhere, either way.
    EXPECT_TRUE(Is(other.error(), pos::ErrReturnExceedsSale) || Is(other.error(), pos::ErrReturnChangedMeanwhile))
        << other.error();
    if (!c.stored) continue;
    applyOutcome back = Apply(Record(Text(till_->db(), "SELECT receipt_no FROM sales WHERE id = '" + ret_id + "'")));
    ASSERT_FALSE(back.err) << *back.err;
    EXPECT_TRUE(back.applied) << back.reason;
  }
  EXPECT_EQ(Count(main_->db(), "SELECT COUNT(*) FROM sync_journal_quarantine"), 0);

  json unread = Sold();
  unread["refund_holds"] = json::array({{{"id", "x"}, {"total", -5}}});
  EXPECT_TRUE(Apply(unread).applied);
  EXPECT_EQ(Count(main_->db(), "SELECT COUNT(*) FROM refund_holds WHERE id = 'x'"), 0);
}

// The main till's replay of a pushed return asks its books for the refunded
// sale by that sale's own indexes, whatever else they hold: priced, checked
// and stored without walking the sales of a status or every link.
TEST_F(JournalReplay, APushedReturnAsksForItsOwnSaleAlone) {
  json other = Sold();
  ASSERT_TRUE(Apply(other).applied);
  json sold = Sold();
  ASSERT_TRUE(Apply(sold).applied);
  for (const auto& [sale, id] : {std::pair{other, "ret-other"}, std::pair{sold, "ret-1"}}) {
    pos::SaleInput ret = Return(sale, id, 1);
    ASSERT_TRUE(pos::CompleteSale(ctx_, till_->db(), ret));
  }
  json pushed = Record(Text(till_->db(), "SELECT receipt_no FROM sales WHERE id = 'ret-1'"));
  ASSERT_TRUE(Apply(Record(Text(till_->db(), "SELECT receipt_no FROM sales WHERE id = 'ret-other'"))).applied);
  std::vector<std::string> texts;
  {
    db::StatementLog log;
    applyOutcome out = Apply(pushed);
    ASSERT_FALSE(out.err) << *out.err;
    ASSERT_TRUE(out.applied) << out.reason;
    texts = log.Texts();
  }
  const auto walks = dbtest::WalksOfTheBooks(ctx_, main_->db(), texts);
  EXPECT_TRUE(walks.empty()) << fmt::format("{}", fmt::join(walks, "\n\n"));
}

// A till that joins again after a promotion sends sales the new main till
// holds already. The refund holds they carry are kept, those of returns
// these books have neither held nor stored, for a sale of the pushing till,
// under its id or one it named at its join as its own before the promotion,
// and not for a sale of another till (on the roster or gone) or of this till
// itself.
TEST_F(JournalReplay, ASaleHeldAlreadyKeepsTheHoldsItCarries) {
  Run(main_->db(), "INSERT INTO tills (id, name, role) VALUES ('till-c', 'Kiosk', 'additional')");
  Run(main_->db(), "INSERT OR IGNORE INTO tills (id, name, role) VALUES ('till-b', 'Bar', 'additional')");
  Run(main_->db(), "INSERT INTO till_former_ids (till_id, former_id) VALUES ('till-b', 'till-b-old')");
  const struct {
    const char* name;
    const char* owner;  // the sale's till on the main till's books
    bool kept;
  } cases[] = {{"the pushing till's own", "till-b", true},
               {"its own under the id it had before a promotion", "till-b-old", true},
               {"another till's of the roster", "till-c", false},
               {"a till's that is gone, not this one's", "till-d-old", false},
               {"the main till's own", "", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json sold = Sold("item-1", 2);
    ASSERT_TRUE(Apply(sold).applied);
    const std::string id = sold["sale"]["id"];
    Run(main_->db(), "UPDATE sales SET till_id = '" + std::string(c.owner) + "' WHERE id = '" + id + "'");
    const std::string paying = fmt::format("ret-paying-{}", n), stored = fmt::format("ret-stored-{}", n++);
    ASSERT_TRUE(pos::HoldReturn(ctx_, till_->db(), Return(sold, paying, 1), 300, ""));
    pos::SaleInput done = Return(sold, stored, 1);
    ASSERT_TRUE(pos::HoldReturn(ctx_, till_->db(), done, 300, ""));
    ASSERT_TRUE(pos::CompleteSale(ctx_, till_->db(), done));
    // The return the till stored reached these books already (one of a sale
    // not the till's own is set aside instead).
    EXPECT_EQ(Apply(Record(Text(till_->db(), "SELECT receipt_no FROM sales WHERE id = '" + stored + "'"))).applied,
              c.kept);

    applyOutcome again = Apply(Record(sold["sale"]["receipt_no"]));
    ASSERT_FALSE(again.err) << *again.err;
    EXPECT_FALSE(again.applied);
    EXPECT_EQ(Count(main_->db(), "SELECT COUNT(*) FROM refund_holds WHERE id = '" + paying + "' AND till_id = 'till-b'"),
              c.kept ? 1 : 0);
    EXPECT_EQ(Count(main_->db(), "SELECT COUNT(*) FROM refund_holds WHERE id = '" + stored + "'"), 0)
        << "a return these books hold needs no hold";
    auto beyond = pos::HoldReturn(ctx_, main_->db(), Return(sold, fmt::format("ret-main-{}", n), 1), 300, "");
    EXPECT_EQ(beyond.has_value(), !c.kept) << "the tea the till is paying back is held";
  }
}

TEST(JournalEvents, ValidityOfNoSalesAndClearedBaskets) {
  const std::string ok_time = "2026-03-14T10:00:00Z";
  struct Case {
    json rec;
    bool basket;
    std::string want;
  };
  const Case cases[] = {
      {{{"id", "n1"}, {"created_at", ok_time}, {"reason", std::string(200, 'x')}}, false, ""},
      {{{"id", ""}, {"created_at", ok_time}, {"reason", std::string(201, 'x')}}, false, "id, reason"},
      // 200 characters of two bytes each are valid.
      {{{"id", "n2"}, {"created_at", ok_time}, {"reason", [] {
          std::string s;
          for (int i = 0; i < 200; ++i) s += "\xc3\xa9";
          return s;
        }()}},
       false, ""},
      {{{"id", "n3"}, {"created_at", "noon"}, {"actor_id", std::string(65, 'a')}}, false, "created_at, actor_id"},
      {{{"id", "b1"}, {"created_at", ok_time}, {"line_count", 10000}, {"total_minor", 0}}, true, ""},
      {{{"id", "b2"}, {"created_at", ok_time}, {"line_count", -1}, {"total_minor", 0}}, true, "line_count"},
      {{{"id", "b3"}, {"created_at", ok_time}, {"line_count", 10001}, {"total_minor", -1}}, true,
       "line_count, total_minor"},
      {{{"id", 7}, {"created_at", ok_time}, {"line_count", 1}, {"total_minor", 5}}, true, "id"},
      // A total the books keep stops at the one bound on amounts.
      {{{"id", "b4"}, {"created_at", ok_time}, {"line_count", 1}, {"total_minor", 100000000000}}, true, ""},
      {{{"id", "b5"}, {"created_at", ok_time}, {"line_count", 1}, {"total_minor", 100000000001}}, true, "total_minor"},
      {{{"id", "b6"}, {"created_at", ok_time}, {"line_count", 1}, {"total_minor", INT64_MAX}}, true, "total_minor"},
      {{{"id", "b7"}, {"created_at", ok_time}, {"line_count", 1}, {"total_minor", 18446744073709551615ull}}, true,
       "total_minor"},
      {{{"id", "b8"}, {"created_at", ok_time}, {"line_count", 1}, {"total_minor", 5.0}}, true, "total_minor"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.basket ? invalidJournalClearedBasket(c.rec) : invalidJournalNoSale(c.rec), c.want) << c.rec.dump();
  }
}

// A sale refunded in parts on the additional till: the main till prices each
// return against the sale and the returns it holds, as the till did, so the
// part that took what rounding left replays with the figures the till stored.
TEST_F(JournalReplay, ARefundInPartsReplaysWithTheFiguresTheTillStored) {
  auto loc = pos::ResolveStockLocationID(ctx_, till_->db(), "");
  ASSERT_TRUE(loc) << loc.error();
  // 3 x 0.07 at 20 % on top: 0.04 of tax on the whole, 0.01 on each unit.
  pos::SaleLineInput line{.ItemID = "item-1", .Name = "Mint", .Qty = 3, .UnitPrice = Money::FromMinor(7),
                          .TaxRateBasisPoints = 2000, .LocationID = *loc};
  pos::SaleInput sale{.ActorID = "ann", .AllowNegativeInventory = true};
  sale.CashierID = "ann";
  sale.Lines = {line};
  sale.Payments = {{.MethodID = "cash", .Amount = Money::FromMinor(25)}};
  auto sale_id = pos::CompleteSale(ctx_, till_->db(), sale);
  ASSERT_TRUE(sale_id) << sale_id.error();
  std::vector<std::string> receipts{Text(till_->db(), "SELECT receipt_no FROM sales WHERE id = '" + *sale_id + "'")};
  for (int64_t paid : {8, 8, 9}) {
    pos::SaleInput ret{.SaleType = "return", .ActorID = "ann", .AllowNegativeInventory = true};
    ret.CashierID = "ann";
    ret.OriginalSaleID = *sale_id;
    line.Qty = 1;
    ret.Lines = {line};
    ret.Payments = {{.MethodID = "cash", .Amount = Money::FromMinor(paid)}};
    auto id = pos::CompleteSale(ctx_, till_->db(), ret);
    ASSERT_TRUE(id) << id.error();
    receipts.push_back(Text(till_->db(), "SELECT receipt_no FROM sales WHERE id = '" + *id + "'"));
  }
  for (const auto& receipt : receipts) {
    auto rec = tilljournal::SaleRecord(ctx_, till_->db(), receipt);
    ASSERT_TRUE(rec && *rec);
    applyOutcome out = Apply(json::parse((*rec)->dump()));
    ASSERT_FALSE(out.err) << *out.err;
    EXPECT_TRUE(out.applied) << receipt << ": " << out.reason;
  }
  const std::string figures =
      "SELECT group_concat(s.total || '/' || s.tax_total || '/' || b.net || ':' || b.tax || ':' || b.gross, ' ') "
      "FROM (SELECT * FROM sales WHERE sale_type = 'return' ORDER BY receipt_no) s JOIN sale_tax_bands b ON "
      "b.sale_id = s.id";
  EXPECT_EQ(Text(till_->db(), figures), "8/1/7:1:8 8/1/7:1:8 9/2/7:2:9");
  EXPECT_EQ(Text(main_->db(), figures), Text(till_->db(), figures));
  EXPECT_EQ(Count(main_->db(), "SELECT COUNT(*) FROM sync_journal_quarantine"), 0);
}

// A till gives back only what it sold. A return pushed of a sale these
// books hold as another till's, or as the main till's own, has no use but
// to cover money taken from a drawer and to keep the sale from its own
// refund: it is quarantined with its reason and nothing of it is applied,
// and the sale's own refund still goes through. A return of the pushing
// till's own sale is applied, so is one of a sale it made under an id it
// had before it joined again, and one the main till made that this till's
// copy of the shop's sales holds (the pushing till was that main till).
TEST_F(JournalReplay, APushedReturnOfASaleTheTillDidNotMakeIsQuarantined) {
  json sold = Sold();
  ASSERT_TRUE(Apply(sold).applied);
  pos::SaleInput ret = Return(sold, "ret-1", 1);
  ASSERT_TRUE(pos::CompleteSale(ctx_, till_->db(), ret));
  const json rec = Record(Text(till_->db(), "SELECT receipt_no FROM sales WHERE id = 'ret-1'"));
  // The main till's own sale, as the record of a return of it would name it.
  pos::SaleInput own = OwnSale();
  auto main_sale = pos::CompleteSale(ctx_, main_->db(), own);
  ASSERT_TRUE(main_sale) << main_sale.error();
  json of_main = rec;
  of_main["original_sale_id"] = *main_sale;
  of_main["sale"]["id"] = "ret-of-main";
  of_main["sale"]["receipt_no"] = "4-000099001";

  struct Case {
    const char* name;
    std::string till;
    json record;
  } refused[] = {{"another till's sale", "till-c", rec}, {"the main till's own sale", "till-b", of_main}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    applyOutcome out = applyJournal(ctx_, main_->db(), c.till, "GBP", c.record);
    ASSERT_FALSE(out.err) << *out.err;
    EXPECT_FALSE(out.applied);
    EXPECT_EQ(out.reason, kReasonReturnOfAnotherTillsSale);
  }
  EXPECT_EQ(Count(main_->db(), "SELECT COUNT(*) FROM sales WHERE sale_type = 'return'"), 0) << "nothing paid out";
  EXPECT_EQ(Count(main_->db(), "SELECT COUNT(*) FROM sync_journal_quarantine WHERE reason = '" +
                                   std::string(kReasonReturnOfAnotherTillsSale) + "'"),
            2);
  pos::SaleInput back{.SaleType = "return", .ActorID = "ann", .AllowNegativeInventory = true};
  back.CashierID = "ann";
  back.OriginalSaleID = *main_sale;
  back.Lines = own.Lines;
  back.Lines[0].Qty = 2;
  back.Payments = {{.MethodID = "cash", .Amount = Money::FromMinor(600)}};
  back.ReceiptNo = "1-000000002";
  EXPECT_TRUE(pos::CompleteSale(ctx_, main_->db(), back)) << "the main till refunds its own sale in full";

  // Till B joined again as till-b2, naming its earlier id: its return applies.
  BJoinedAgainAsB2();
  applyOutcome rejoined = applyJournal(ctx_, main_->db(), "till-b2", "GBP", rec);
  ASSERT_FALSE(rejoined.err) << *rejoined.err;
  EXPECT_TRUE(rejoined.applied) << rejoined.reason;

  // A return the main till made of B's sale, in this till's copy of the
  // shop's sales (it was promoted from it), pushed by that old main till.
  json second = Sold();
  ASSERT_TRUE(Apply(second).applied);
  pos::SaleInput by_main = Return(second, "ret-by-main", 1);
  ASSERT_TRUE(pos::CompleteSale(ctx_, till_->db(), by_main));
  const json copied = Record(Text(till_->db(), "SELECT receipt_no FROM sales WHERE id = 'ret-by-main'"));
  const std::string second_id = second["sale"]["id"];
  Run(main_->db(), "INSERT INTO mirror_sales (id, src_seq, epoch, origin_till_id, receipt_no, status, sale_type, "
                   "tender_type, currency, subtotal, discount_total, tax_total, total, rounding, "
                   "service_charge_amount, service_charge_tax_basis_bp, voucher_issue_total, offline, created_at, "
                   "local_date, received_at) VALUES ('ret-by-main', 1, 'e', 'old-main', 'M-1', 'completed', "
                   "'return', 'cash', 'GBP', 250, 0, 50, 300, 0, 0, 0, 0, 0, '2027-01-01T10:00:00Z', '2027-01-01', "
                   "'2027-01-01T10:00:00Z')");
  Run(main_->db(), "INSERT INTO mirror_sale_links (id, sale_id, original_sale_id, reason) VALUES ('k-1', "
                   "'ret-by-main', '" + second_id + "', 'return')");
  applyOutcome from_copy = applyJournal(ctx_, main_->db(), "till-old-main", "GBP", copied);
  ASSERT_FALSE(from_copy.err) << *from_copy.err;
  EXPECT_TRUE(from_copy.applied) << from_copy.reason;
}

// These books refunded B's sale (B was away: this till was restored or
// promoted and let B go) while B gave the same back, or voided the sale:
// what B pushes then paid the customer twice, and is set aside named so,
// with the refund here it meets; a return of what is still left applies.
TEST_F(JournalReplay, AReturnOrVoidOfWhatARefundHereGaveBackIsNamedAsPaidTwice) {
  auto refund_here = [&](const json& sold, const std::string& receipt, double qty) {
    pos::SaleInput here{.SaleType = "return", .ActorID = "ann", .AllowNegativeInventory = true};
    here.CashierID = "ann";
    here.OriginalSaleID = sold["sale"]["id"];
    here.Lines = {{.ItemID = "item-1", .Name = "Tea", .Qty = qty, .UnitPrice = Money::FromMinor(250),
                   .TaxRateBasisPoints = 2000, .LocationID = "loc_main"}};
    here.Payments = {{.MethodID = "cash", .Amount = Money::FromMinor(static_cast<int64_t>(300 * qty))}};
    here.ReceiptNo = receipt;
    auto id = pos::CompleteSale(ctx_, main_->db(), here);
    ASSERT_TRUE(id) << id.error();
  };
  auto returned_on_b = [&](const json& sold, const std::string& id, double qty) {
    pos::SaleInput ret = Return(sold, id, qty);
    auto stored = pos::CompleteSale(ctx_, till_->db(), ret);
    EXPECT_TRUE(stored) << stored.error();
    return Record(Text(till_->db(), "SELECT receipt_no FROM sales WHERE id = '" + id + "'"));
  };
  struct Case {
    const char* name;
    double here, on_b;  // teas given back here, and by B (0: B voids the sale)
    std::string_view reason;
  } cases[] = {
      {"B gave back both teas, one went back here", 1, 2, kReasonRefundedTwice},
      {"B gave back a tea, both went back here", 2, 1, kReasonRefundedTwice},
      {"B voided the sale, a tea went back here", 1, 0, kReasonVoidedAfterRefund},
      {"B gave back the tea left", 1, 1, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json sold = Sold();
    ASSERT_TRUE(Apply(sold).applied);
    const std::string here_receipt = fmt::format("1-00000010{}", ++n);
    refund_here(sold, here_receipt, c.here);
    json pushed;
    if (c.on_b > 0) {
      pushed = returned_on_b(sold, fmt::format("ret-{}", n), c.on_b);
    } else {
      ASSERT_TRUE(pos::VoidSale(ctx_, till_->db(), {.SaleID = sold["sale"]["id"], .ActorID = "ann"}));
      pushed = Record(sold["sale"]["receipt_no"]);
    }
    applyOutcome out = Apply(pushed);
    ASSERT_FALSE(out.err) << *out.err;
    EXPECT_EQ(out.reason, c.reason);
    EXPECT_EQ(out.applied, c.reason.empty());
    if (c.reason.empty()) continue;
    EXPECT_EQ(Text(main_->db(), "SELECT meets_receipts FROM sync_journal_quarantine WHERE sale_id = '" +
                                    pushed["sale"]["id"].get<std::string>() + "'"),
              here_receipt);
    EXPECT_EQ(Text(main_->db(), "SELECT status FROM sales WHERE id = '" + sold["sale"]["id"].get<std::string>() + "'"),
              "completed")
        << "the books keep what they paid out once";
  }
}

// Refund and void holds other tills took of a sale before these books held
// it (any till may ask; only the one that made it knows it) are dropped when
// the sale arrives from the till that made it.
TEST_F(JournalReplay, ASaleArrivingDropsWhatOtherTillsHeldOfIt) {
  json refunded = Sold(), voided = Sold();
  ASSERT_TRUE(pos::HoldReturn(ctx_, main_->db(), Return(refunded, "c-early", 1), 300, "till-c"));
  ASSERT_TRUE(pos::HoldVoid(ctx_, main_->db(), voided["sale"]["id"].get<std::string>(), "till-c"));
  ASSERT_TRUE(Apply(refunded).applied);
  ASSERT_TRUE(Apply(voided).applied);
  EXPECT_EQ(Count(main_->db(), "SELECT COUNT(*) FROM refund_holds") + Count(main_->db(), "SELECT COUNT(*) FROM void_holds"),
            0);
  pos::SaleInput all = Return(refunded, "all", 2);
  EXPECT_TRUE(pos::CompleteSale(ctx_, main_->db(), all)) << "the sale goes back in full";
}

// A sale discounted to nothing in a shop whose prices hold their tax, and
// its refund: neither header carries tax to tell the prices held it, yet the
// main till replays both on that basis, with the figures the till stored.
TEST_F(JournalReplay, ASaleDiscountedToNothingAndItsRefundReplayOnTheirBasis) {
  auto loc = pos::ResolveStockLocationID(ctx_, till_->db(), "");
  ASSERT_TRUE(loc) << loc.error();
  pos::SaleLineInput line{.ItemID = "item-1", .Name = "Tea", .Qty = 1, .UnitPrice = Money::FromMinor(250),
                          .TaxRateBasisPoints = 2000, .LocationID = *loc};
  pos::SaleInput sale{.TaxInclusive = true, .Discount = Money::FromMinor(250), .ActorID = "ann",
                      .AllowNegativeInventory = true};
  sale.CashierID = "ann";
  sale.Lines = {line};
  auto sale_id = pos::CompleteSale(ctx_, till_->db(), sale);
  ASSERT_TRUE(sale_id) << sale_id.error();
  pos::SaleInput ret{.SaleType = "return", .TaxInclusive = true, .Discount = Money::FromMinor(250), .ActorID = "ann",
                     .AllowNegativeInventory = true};
  ret.CashierID = "ann";
  ret.OriginalSaleID = *sale_id;
  ret.Lines = {line};
  auto ret_id = pos::CompleteSale(ctx_, till_->db(), ret);
  ASSERT_TRUE(ret_id) << ret_id.error();
  for (const auto& id : {*sale_id, *ret_id}) {
    const std::string receipt = Text(till_->db(), "SELECT receipt_no FROM sales WHERE id = '" + id + "'");
    const json rec = Record(receipt);
    EXPECT_EQ(rec["sale"]["prices_include_tax"], true) << receipt;
    applyOutcome out = Apply(rec);
    ASSERT_FALSE(out.err) << *out.err;
    EXPECT_TRUE(out.applied) << receipt << ": " << out.reason;
  }
  const std::string figures =
      "SELECT group_concat(s.total || '/' || s.tax_total || ' ' || l.total_after_tax || ':' || l.tax_amount, ' ') "
      "FROM (SELECT * FROM sales ORDER BY receipt_no) s JOIN sale_lines l ON l.sale_id = s.id";
  EXPECT_EQ(Text(till_->db(), figures), "0/0 250:42 0/0 250:42");
  EXPECT_EQ(Text(main_->db(), figures), Text(till_->db(), figures));
  EXPECT_EQ(Count(main_->db(), "SELECT COUNT(*) FROM sync_journal_quarantine"), 0);
}

}  // namespace
}  // namespace cv::replication
