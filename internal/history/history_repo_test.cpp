/*
 * Exercises HistoryRepo against a test database, comparing text dumps of the live tables and their
 * archive twins before and after each operation. A typical test loads the fixture rows, takes a
 * dump, resets, and then restores or deletes the batch by the id that the reset returned. Refusals
 * are checked twice: by the kind of error, and by showing that the data did not move. Tests that
 * depend on dates pin the clock, since a batch takes its creation time from it and the retention
 * checks compare against it. The dumps and the schema test at the end walk resetArchiveTables(),
 * so a table added there is covered without a new test.
 */
#include "internal/history/history_repo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/schema_check.h"
#include "internal/dbtest/store_test.h"
#include "internal/history/archive_tables.h"
#include "internal/invoices/invoice_repo.h"
#include "internal/sales/sales_repo.h"
#include "tests/support/times.h"

namespace cv::history {
namespace {

using ::testing::HasSubstr;

using testsupport::At;

// One of everything a reset moves, with NULLs and values away from the
// defaults where a column allows them: a sale with an original and a return
// line, a modifier, a discount, a charge, two payments, an invoice and its
// credit note, a stock movement, an ID check; a held order at a table, a
// shift, a no-sale, a cleared basket, a shrinkage event, a tip payout and a
// pool collection.
constexpr std::string_view kFixture = R"sql(
INSERT INTO registers (id, name, location_id) VALUES ('reg-1', 'Front', 'loc_main');
INSERT INTO customers (id, name) VALUES ('c1', 'Anna');
INSERT INTO tables (id, label, created_at, updated_at) VALUES ('t1', 'Table 1', 'x', 'x'), ('t2', 'Table 2', 'x', 'x');
INSERT INTO sales (id, receipt_no, status, sale_type, tender_type, offline, sync_status, sync_attempts,
  sync_next_attempt_at, sync_last_error, register_id, cashier_id, customer_id, currency, subtotal, discount_total,
  tax_total, total, rounding, note, created_at, completed_at, voided_at, till_id, service_charge_amount, order_type,
  order_status, order_status_updated_at, kitchen_print_failed_at, receipt_print_failed_at, table_id, tracking_token,
  service_charge_tax_basis_bp, voucher_issue_total, local_date, voided_local_date, display_no, recorded_at)
VALUES ('s1', '2-000000007', 'completed', 'sale', 'mixed', 1, 'failed', 3, '2026-03-14T11:00:00Z', 'timeout', 'reg-1',
  'system', 'c1', 'EUR', 1500, 100, 250, 1400, -2, 'note', '2026-03-14T10:00:00Z', '2026-03-14T10:01:00Z', NULL,
  'till-9', 50, 'eat_in', 'ready', '2026-03-14T10:05:00Z', '2026-03-14T10:02:00Z', NULL, 't1', 'tok-abc', 1000, 0,
  '2026-03-14', NULL, '107', '2026-03-14T10:09:00Z'),
  ('r1', '2-000000008', 'completed', 'return', 'cash', 0, 'queued', 0, NULL, NULL, NULL, NULL, NULL, 'EUR', -300,
  0, -50, -300, 0, NULL, '2026-03-14 12:00:00', NULL, NULL, '', 0, '', '', NULL, NULL, NULL, NULL, NULL, 0, 0,
  '2026-03-14', NULL, NULL, NULL);
INSERT INTO sale_lines (id, sale_id, line_no, item_id, variant_id, name_snapshot, sku_snapshot, barcode_snapshot,
  quantity, unit_price, line_discount, tax_rate_bp, tax_amount, total_before_tax, total_after_tax, order_type,
  refund_of_line_id)
VALUES ('l1', 's1', 1, 'item-1', NULL, 'Flat White', 'FW', '4006381333931', 1.5, 1000, 100, 2000, 250, 1250, 1500,
  'eat_in', NULL),
  ('l2', 'r1', 1, 'item-1', NULL, 'Flat White', NULL, NULL, -0.5, 600, 0, 2000, -50, -250, -300, '', 'l1');
INSERT INTO sale_line_modifiers (id, sale_line_id, group_id, option_id, group_name_snapshot, option_name_snapshot,
  price_delta_minor) VALUES ('m1', 'l1', 'g1', NULL, 'Milk', 'Oat', 40);
INSERT INTO sale_discounts (id, sale_id, line_id, type, value, amount, reason)
  VALUES ('d1', 's1', 'l1', 'percent', 1000, 100, NULL), ('d2', 's1', NULL, 'fixed', 5, 5, 'loyal');
INSERT INTO sale_charges (sale_id, seq, key, label, amount_minor, tax_basis_bp, base)
  VALUES ('s1', 0, 'service', 'Service', 50, 1000, 'gross_lines');
INSERT INTO sale_tax_bands (sale_id, rate_bp, net, tax, gross)
  VALUES ('s1', 1000, 50, 5, 55), ('s1', 2000, 1250, 250, 1500), ('r1', 2000, -250, -50, -300);
INSERT INTO sale_links (id, sale_id, original_sale_id, reason) VALUES ('k1', 'r1', 's1', 'wrong size');
INSERT INTO payments (id, sale_id, method_id, amount, currency, reference, change_given, paid_at, tip_amount,
  tip_recipient, masked_pan, auth_code, terminal_id, trace_id, voucher_id, local_date)
VALUES ('p1', 's1', 'card', 1000, 'EUR', 'ref', 0, '2026-03-14T10:01:00Z', 100, 'house', '****1234', 'A1', 'T1',
  'TR', NULL, '2026-03-14'),
  ('p2', 's1', 'cash', 500, 'EUR', NULL, 100, '2026-03-14T10:01:00Z', 0, 'employee', NULL, NULL, NULL, NULL, NULL,
  '2026-03-14'),
  ('p3', 'r1', 'cash', 300, 'EUR', NULL, 0, '2026-03-14 12:00:00', 0, 'employee', NULL, NULL, NULL, NULL, NULL, '');
INSERT INTO invoices (id, series, invoice_no, display_no, kind, sale_id, original_invoice_id, customer_name,
  customer_address, customer_vat_no, seller_json, net_total, tax_total, gross_total, vat_breakdown_json, issued_at,
  issued_by)
VALUES ('cn1', '2-', 2, '2-INV-000002', 'credit_note', 'r1', NULL, 'Anna', '', '', '{}', 250, 50, 300, '[]',
  '2026-03-14T12:01:00Z', 'system'),
  ('i1', '2-', 1, '2-INV-000001', 'invoice', 's1', NULL, 'Anna', '1 Road', 'GB1', '{"name":"Shop"}', 1250, 250,
  1500, '[{"rate_bp":2000}]', '2026-03-14T10:02:00Z', 'system');
UPDATE invoices SET original_invoice_id = 'i1' WHERE id = 'cn1';
INSERT INTO stock_movements (id, item_id, variant_id, location_id, sale_line_id, type, quantity, cost_price, created_at)
  VALUES ('sm1', 'item-1', NULL, 'loc_main', 'l1', 'sale', -1.5, NULL, '2026-03-14T10:00:00Z');
INSERT INTO age_verifications (id, sale_id, item_id, item_name, outcome, cashier_id, created_at)
  VALUES ('av1', 's1', 'item-1', 'Flat White', 'accepted', 'system', '2026-03-14T09:59:00Z');
INSERT INTO held_sales (id, label, total_minor, line_count, payload, created_at, table_id, updated_at, primary_synced)
  VALUES ('h1', 'Table 1', 900, 2, '{"lines":[]}', '2026-03-14 09:00:00', 't1', '2026-03-14 09:30:00', 1);
INSERT INTO shifts (id, register_id, cashier_id, opened_at, closed_at, opening_cash, closing_cash, expected_cash,
  note, new_float, count_protocol)
VALUES ('sh1', 'reg-1', 'system', '2026-03-14 08:00:00', '2026-03-14 18:00:00', 10000, 25000, 25100, 'short',
  10000, '{"notes":[]}');
INSERT INTO no_sale_events (id, created_at, local_date, register_id, till_id, actor_id, approver_id, reason,
  received_at) VALUES ('n1', '2026-03-14T11:00:00Z', '2026-03-14', 'reg-1', NULL, 'system', 'system', 'change', NULL);
INSERT INTO cleared_baskets (id, created_at, local_date, register_id, till_id, actor_id, line_count, total_minor,
  received_at) VALUES ('cb1', '2026-03-14T11:10:00Z', '2026-03-14', 'reg-1', 'till-9', 'system', 3, 1200,
  '2026-03-14T11:11:00Z');
INSERT INTO shrinkage_events (id, reason_category, item_id, item_name, sku, quantity, unit_price_minor,
  extended_value_minor, actor_id, approver_id, note, order_type, register_id, created_at)
VALUES ('se1', 'waste', 'item-1', 'Flat White', NULL, 2, 300, 600, 'system', NULL, 'dropped', 'eat_in', 'reg-1',
  '2026-03-14T11:20:00Z');
INSERT INTO worker_allocations (id, source_type, source_id, cashier_id, amount_minor, allocated_at, note, local_date)
  VALUES ('w1', 'tip', '', 'system', 100, '2026-03-14T18:00:00Z', 'Friday', '2026-03-14');
INSERT INTO yuzde_usulu_pool_collections (id, amount_minor, collected_at, basis_note, recorded_by, local_date)
  VALUES ('y1', 5000, '2026-03-14T18:00:00Z', 'kitchen 30%', 'system', '2026-03-14')
)sql";

// The database handle, the context and the Exec, Text and Count helpers are inherited from
// StoreTest. The helpers here reach the moved tables through resetArchiveTables() and do not name
// them.
class History : public dbtest::StoreTest {
 protected:
  // The script is cut at each semicolon, so no text value inside kFixture may contain one.
  // Statements run in order, parents before the rows that refer to them. The credit note cn1 goes
  // in ahead of its invoice i1 and is linked by a later UPDATE, so the round trip includes a row
  // that refers to one inserted after it.
  void Fixture() {
    for (auto stmt : Split(kFixture, ';')) {
      if (!TrimSpace(stmt).empty()) Exec(stmt);
    }
  }
  // Every listed column of every row of the table (or of its twin's batch), in id order.
  std::string Dump(const ArchiveTable& t, std::string_view suffix = "") {
    // Builds one SQL expression per row, such as quote(id) || ',' || quote(note). quote() keeps
    // NULL apart from an empty string and the number 1 apart from the text '1', so a value that
    // changes type on its way through the archive shows up as a difference.
    std::string expr;
    for (auto c : Split(t.Columns, ',')) {
      if (!expr.empty()) expr += " || ',' || ";
      expr += fmt::format("quote({})", TrimSpace(c));
    }
    // The suffix is pasted straight after the table name, so it can carry a WHERE clause as well
    // as "_archive". Rows are sorted by their rendered text, which makes the result independent of
    // insertion order. group_concat gives NULL for no rows; COALESCE turns that into "".
    return Text(fmt::format("SELECT COALESCE(group_concat(r, '|'), '') FROM (SELECT {} AS r FROM {}{} ORDER BY r)",
                            expr, t.Name, suffix));
  }
  // Keyed by the live table's name whatever the suffix, so a dump of the twins can be compared
  // directly with one of the live tables. The batch id is not a listed column and so does not
  // disturb the comparison.
  std::map<std::string, std::string> DumpAll(std::string_view suffix = "") {
    std::map<std::string, std::string> out;
    for (const auto& t : resetArchiveTables()) out[std::string(t.Name)] = Dump(t, suffix);
    return out;
  }
  // One sum is enough to prove the reset complete: it is zero only when each of the moved tables
  // is empty.
  int64_t LiveRows() {
    int64_t n = 0;
    for (const auto& t : resetArchiveTables()) n += Count(fmt::format("SELECT count(*) FROM {}", t.Name));
    return n;
  }
  // Uses EXPECT because gtest's ASSERT macros cannot return from a function that yields a value.
  // After a failed reset the test carries on with a default result: no sales and an empty batch
  // id.
  ResetResult Reset() {
    auto r = HistoryRepo().ResetTransactionHistory(ctx_, DB(), "system", "");
    EXPECT_TRUE(r) << r.error();
    return r.value_or(ResetResult{});
  }
};

TEST_F(History, ResetAndRestoreRoundTrip) {
  Fixture();
  auto before = DumpAll();
  // Guards the test itself: an empty table would equal its empty twin and prove nothing. A table
  // newly added to the archive list fails here until the fixture gives it a row.
  for (const auto& [table, rows] : before) EXPECT_NE(rows, "") << table << " has fixture rows";

  // The pin lasts to the end of the test and makes the batch's created_at an exact value to
  // compare.
  clock::ScopedPin pin(At("2026-03-20T09:00:00Z"));
  auto r = Reset();
  // The sale s1 and the return r1: a return counts as a sale here.
  EXPECT_EQ(r.SalesArchived, 2);
  EXPECT_EQ(LiveRows(), 0);
  EXPECT_EQ(DumpAll("_archive"), before) << "the twins hold the rows as they were";
  EXPECT_EQ(Text("SELECT created_at || ' ' || actor_id || ' ' || sales_count FROM reset_batches"),
            "2026-03-20T09:00:00Z system 2");
  // In the expected text the doubled braces are fmt's escape for single ones; only the {} in the
  // middle takes the batch id.
  EXPECT_EQ(Text("SELECT data_json FROM audit_log WHERE action = 'transaction_history_reset'"),
            fmt::format(R"({{"batch_id":"{}","sales_archived":2}})", r.BatchID));
  EXPECT_EQ(Count("SELECT count(*) FROM tables"), 2) << "tables and the catalogue stay";

  // The counters are not part of the history: numbers go on after a reset.
  auto next = sales::SalesRepo().NextReceiptNo(ctx_, DB());
  ASSERT_TRUE(next) << next.error();
  // No receipt prefix is set yet, while the fixture's receipts all start with "2-". They belong to
  // another series, so this one begins at 1.
  EXPECT_EQ(*next, "000000001") << "the empty prefix's series starts";
  // Drops the stored counter so that the next call has to work out its start again, this time
  // under the prefix "2-". The live sales are gone, so the highest number, 2-000000008 on r1, can
  // only be found in the archive, and the next is 9.
  Exec("DELETE FROM number_series");
  Exec("INSERT INTO settings (key, value) VALUES ('sync.receipt_prefix', '2-')");
  next = sales::SalesRepo().NextReceiptNo(ctx_, DB());
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, "2-000000009") << "seeded from the archive";
  Exec("DELETE FROM number_series");

  auto restored = HistoryRepo().RestoreResetBatch(ctx_, DB(), r.BatchID, "system", "");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(*restored, 2);
  EXPECT_EQ(DumpAll(), before) << "every listed column as it was";
  // A restore moves the rows back instead of copying them: the twins end up empty and the batch
  // record goes too, so the same batch cannot be restored twice.
  for (const auto& [table, rows] : DumpAll("_archive")) EXPECT_EQ(rows, "") << table;
  EXPECT_EQ(Count("SELECT count(*) FROM reset_batches"), 0);
  EXPECT_EQ(Text("SELECT data_json FROM audit_log WHERE action = 'transaction_history_restored'"),
            fmt::format(R"({{"batch_id":"{}","sales_restored":2}})", r.BatchID));
}

// On a till that follows a main till, what the main till has not taken yet
// (after its push cursor) would be moved where no push finds it: the reset
// is refused and nothing moves, until the main till holds it all. The rest of
// the tests clear a till that follows none.
TEST_F(History, AFollowingTillClearsOnlyWhatItsMainTillHolds) {
  Fixture();
  // The fixture's cleared basket carries a till id and a received_at. This one sets neither,
  // standing for a basket recorded on this till itself.
  Exec("INSERT INTO cleared_baskets (id, created_at, local_date, register_id, actor_id, line_count, total_minor) "
       "VALUES ('cb-own', '2026-03-14T12:00:00Z', '2026-03-14', 'reg-1', 'system', 1, 250)");
  const auto before = DumpAll();
  // Highest outbox position of one kind, as text because the cursors are stored as settings
  // values. The test never writes sync_push_outbox itself; its rows come about through the inserts
  // above.
  auto last = [&](std::string_view kind) {
    return Text(fmt::format("SELECT MAX(seq) FROM sync_push_outbox WHERE kind = '{}'", kind));
  };
  // This setting is what makes the till a following one. It goes in after the fixture and before
  // the first reset, so the unsent check applies to each attempt below.
  Exec("INSERT INTO settings (key, value) VALUES ('sync.primary_url', 'https://10.0.0.2:8443')");
  // Each case leaves one cursor behind and puts the other two at the end, so the refusal can only
  // come from that kind. An empty cursor means nothing of the kind was taken. In the second case,
  // if the last sale entry is N, the cursor is N-1 and a single entry is still waiting.
  const struct {
    const char* waits;
    std::string sales, no_sales, baskets;  // the push cursors
  } refused[] = {
      {"a sale", "", last("no_sale"), last("cleared_basket")},
      {"the newest sale", std::to_string(std::stoll(last("sale")) - 1), last("no_sale"), last("cleared_basket")},
      {"a drawer opened without a sale", last("sale"), "", last("cleared_basket")},
      {"a cleared basket", last("sale"), last("no_sale"), ""},
  };
  // The old cursors are removed first because a settings key can exist once only. In the pattern,
  // % also matches nothing, so plain 'sync.push_cursor' is deleted along with the two longer
  // names.
  auto cursors = [&](const std::string& sales, const std::string& no_sales, const std::string& baskets) {
    Exec("DELETE FROM settings WHERE key LIKE 'sync.%push_cursor'");
    Exec(fmt::format("INSERT INTO settings (key, value) VALUES ('sync.push_cursor', '{}'), "
                     "('sync.no_sale_push_cursor', '{}'), ('sync.cleared_basket_push_cursor', '{}')",
                     sales, no_sales, baskets));
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.waits);
    cursors(c.sales, c.no_sales, c.baskets);
    auto r = HistoryRepo().ResetTransactionHistory(ctx_, DB(), "system", "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrUnsentToMainTill)) << r.error();
    // The cases share one database, which works because a refused reset leaves rows, batches and
    // audit log untouched for the next one.
    EXPECT_EQ(DumpAll(), before);
    EXPECT_EQ(Count("SELECT count(*) FROM reset_batches"), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM audit_log WHERE action = 'transaction_history_reset'"), 0);
  }
  // A cursor equal to the last position counts as fully taken, so the same reset now goes through.
  cursors(last("sale"), last("no_sale"), last("cleared_basket"));
  EXPECT_EQ(Reset().SalesArchived, 2);
  EXPECT_EQ(LiveRows(), 0);
}

TEST_F(History, TwoResetsInARowThenRestoreTheFirst) {
  Fixture();
  auto before = DumpAll();
  auto first = Reset();
  auto second = Reset();
  // Resetting empty tables is not an error: it still makes a batch, with a count of 0.
  EXPECT_EQ(second.SalesArchived, 0);
  // The first batch may come back although a later one exists. What blocks a restore is rows in
  // the live tables, and the second reset left none. An empty actor id is accepted.
  ASSERT_TRUE(HistoryRepo().RestoreResetBatch(ctx_, DB(), first.BatchID, "", ""));
  EXPECT_EQ(DumpAll(), before);
  auto list = HistoryRepo().ListResetBatches(ctx_, DB());
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, second.BatchID);
  EXPECT_TRUE((*list)[0].Purgeable) << "an empty batch may go at once";

  // The same ids archived again in a later batch: twins have no keys.
  auto third = Reset();
  EXPECT_EQ(third.SalesArchived, 2);
  // One copy, not two: the restore took the first batch's rows out of the twin before the third
  // reset put them in again.
  EXPECT_EQ(Count("SELECT count(*) FROM sales_archive WHERE id = 's1'"), 1);
  // Reuses the id and receipt number of a sale that is now archived. The live table accepts it
  // because the original row has left it.
  Exec("INSERT INTO sales (id, receipt_no, subtotal, total) VALUES ('s1', '2-000000007', 1, 1)");
  auto fourth = Reset();
  // One copy belongs to the third batch and one to the fourth, so an id identifies an archived row
  // only together with its batch.
  EXPECT_EQ(Count("SELECT count(*) FROM sales_archive WHERE id = 's1' AND receipt_no = '2-000000007'"), 2);
}

TEST_F(History, HeldOrdersTableClaimsAreCleared) {
  Fixture();
  // Table t1 has the held order h1, t2 has none. The claim on t2 must outlive the reset, since no
  // held order being cleared belongs to it.
  Exec("INSERT INTO table_claims (table_id, claimed_at, till_id) VALUES ('t1', 'x', 'till-2'), ('t2', 'x', 'till-3')");
  auto r = Reset();
  EXPECT_EQ(Text("SELECT group_concat(table_id) FROM table_claims"), "t2") << "only the held order's table";
  ASSERT_TRUE(HistoryRepo().RestoreResetBatch(ctx_, DB(), r.BatchID, "", ""));
  EXPECT_EQ(Text("SELECT group_concat(table_id) FROM table_claims"), "t2") << "claims are not archived";
  // The held order returns to its table, but the table stays unclaimed, as the claim was deleted
  // and not archived.
  EXPECT_EQ(Text("SELECT table_id FROM held_sales"), "t1");
}

TEST_F(History, RestoreRefusedOnceTheTillTraded) {
  // The text in names is matched with its row count, so the two-basket case also checks the
  // number. In the last case the no-sale is inserted first, yet shifts is reported: the order of
  // the guard's tables decides, not the order of trading.
  struct Case {
    std::string name;
    std::string trade;  // SQL after the reset
    std::string names;  // the guard table named
  } cases[] = {
      {"a no-sale",
       "INSERT INTO no_sale_events (id, created_at) VALUES ('n9', '2026-03-21T10:00:00Z')", "no_sale_events has 1 row(s)"},
      {"a cleared basket",
       "INSERT INTO cleared_baskets (id, created_at) VALUES ('c9', '2026-03-21T10:00:00Z'), ('c8', '2026-03-21T10:01:00Z')",
       "cleared_baskets has 2 row(s)"},
      {"a goods-in movement",
       "INSERT INTO stock_movements (id, item_id, location_id, type, quantity) VALUES ('g', 'item-1', 'loc_main', "
       "'goods_in', 5)",
       "stock_movements has 1 row(s)"},
      {"an opened shift before a no-sale: the first in guard order",
       "INSERT INTO no_sale_events (id, created_at) VALUES ('n9', '2026-03-21T10:00:00Z');"
       "INSERT INTO shifts (id, register_id, cashier_id) VALUES ('sh9', 'reg-1', 'system')",
       "shifts has 1 row(s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a database without the previous case's rows. After the swap, fx holds the
    // old one and releases it at the end of the iteration. SetUp() is called by hand because gtest
    // ran it once, for the database now swapped out.
    auto fx = dbtest::FreshDB::MustMake();
    std::swap(fx_, fx);
    SetUp();
    Fixture();
    auto r = Reset();
    auto archived = DumpAll("_archive");
    // Blank pieces are not skipped here as they are in Fixture(), so a trade script must not end
    // in a semicolon.
    for (auto stmt : Split(c.trade, ';')) Exec(stmt);
    // Counted after the trade, so the check at the end shows that the refused restore neither
    // brought archived rows back nor removed the new ones.
    int64_t live = LiveRows();
    auto got = HistoryRepo().RestoreResetBatch(ctx_, DB(), r.BatchID, "", "");
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrTradedSinceReset)) << got.error();
    EXPECT_THAT(got.error().message(), HasSubstr(c.names));
    EXPECT_EQ(DumpAll("_archive"), archived);
    EXPECT_EQ(LiveRows(), live);
  }
}

TEST_F(History, RestoreRefusedWhenAReferenceWasRemoved) {
  Fixture();
  auto r = Reset();
  auto archived = DumpAll("_archive");
  // The sale s1 names this customer. While it was live the reference would have blocked the
  // delete; the archived copy does not.
  Exec("DELETE FROM customers WHERE id = 'c1'");  // nothing live holds it back any more
  auto got = HistoryRepo().RestoreResetBatch(ctx_, DB(), r.BatchID, "", "");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrArchiveReferencesRemoved)) << got.error();
  // The message names the table whose rows could not go back, here sales, because s1 still carries
  // customer c1.
  EXPECT_THAT(got.error().message(), HasSubstr(": sales: "));
  EXPECT_EQ(DumpAll("_archive"), archived);
  EXPECT_EQ(LiveRows(), 0);
  // The batch record and its rows survive the failed attempt, so nothing is lost by trying.
  EXPECT_EQ(Count("SELECT count(*) FROM reset_batches"), 1);
}

TEST_F(History, UnknownBatch) {
  auto restored = HistoryRepo().RestoreResetBatch(ctx_, DB(), "nope", "", "");
  ASSERT_FALSE(restored);
  EXPECT_TRUE(Is(restored.error(), ErrResetBatchNotFound));
  // The message puts the batch id in front of the error's own text, and Is() still recognises it.
  // Comparing whole messages would tie a caller to that wording.
  EXPECT_EQ(restored.error().message(), "restore batch \"nope\": reset archive batch not found");
  auto deleted = HistoryRepo().DeleteResetBatch(ctx_, DB(), "nope", "", "");
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(Is(deleted.error(), ErrResetBatchNotFound));
}

// Covers the fallback to 3650 days and the cases where the country's own figure wins.
TEST_F(History, ArchiveMinDays) {
  // "-" stands for no setting at all, because a blank country is a case of its own. row_days, when
  // present, creates the row for country QQ. A stored 0 is a real answer, meaning no retention,
  // and must not be taken for a missing row and replaced by the default.
  struct Case {
    std::string name;
    std::string country;  // "store.country", "-" for none
    std::optional<int64_t> row_days;
    int64_t want;
  } cases[] = {
      {"no country", "-", {}, 3650},
      {"blank country", "  ", {}, 3650},
      {"a country without a row", "XK", {}, 3650},
      {"the country's own days, read through case and blanks", " qq ", 4000, 4000},
      {"no retention at all", "QQ", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fx = dbtest::FreshDB::MustMake();
    // A fresh database per case, since the setting and the country row of one case would otherwise
    // leak into the next.
    std::swap(fx_, fx);
    if (c.country != "-") {
      ASSERT_TRUE(DB().Exec(ctx_, "INSERT INTO settings (key, value) VALUES ('store.country', ?)", c.country));
    }
    if (c.row_days) {
      ASSERT_TRUE(DB().Exec(ctx_,
                            "INSERT INTO country_settings (code, name_key, archive_min_days, updated_at) "
                            "VALUES ('QQ', 'Q', ?, 'x')",
                            *c.row_days));
    }
    auto days = resolveArchiveMinDays(ctx_, DB());
    ASSERT_TRUE(days) << days.error();
    EXPECT_EQ(*days, c.want);
  }
  // The database of the last case is still in use and already has this key, hence OR REPLACE. The
  // code is stored in lower case and reported as GB, which shows it is normalised before the
  // lookup.
  Exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('store.country', 'gb')");
  // Makes the lookup itself fail. That must come back as an error: falling back to the default
  // could allow a purge too early for a country with a longer period.
  Exec("DROP TABLE country_settings");
  auto broken = resolveArchiveMinDays(ctx_, DB());
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), ::testing::StartsWith("resolve archive retention: read country setting GB: "));
}

TEST_F(History, RetainedUntil) {
  // The time of day is dropped before the days are added: 23:30 on 1 January counts as 1 January,
  // and ten days later is the 11th.
  EXPECT_EQ(FormatRFC3339UTC(computeRetainedUntil(At("2026-01-01T23:30:00Z"), 0, 10)), "2026-01-11T00:00:00Z");
  // Days are counted, not years. Ten years from 30 June 2026 contain three leap days and so 3653
  // days; 3650 days end three days short, on 27 June 2036.
  EXPECT_EQ(FormatRFC3339UTC(computeRetainedUntil(At("2026-06-30T23:59:59Z"), 0, 3650)), "2036-06-27T00:00:00Z");
  // In UTC this moment is 22:30 on 28 February, which would give 1 March. With the offset of 7200
  // seconds the date is 1 March, so one day later is 2 March.
  EXPECT_EQ(FormatRFC3339UTC(computeRetainedUntil(At("2026-03-01T00:30:00+02:00"), 7200, 1)), "2026-03-02T00:00:00Z")
      << "the date in the time's own zone";
}

TEST_F(History, RetentionOfBatches) {
  // A batch with sales, one with only a shift, an empty one; the shop's
  // country keeps archives 3650 days.
  Exec("INSERT INTO country_settings (code, name_key, archive_min_days, updated_at) VALUES ('QQ', 'Q', 3650, 'x')");
  Exec("INSERT INTO settings (key, value) VALUES ('store.country', 'QQ')");
  std::string with_sales, shift_only, empty;
  {
    // Each block pins its own creation time, one calendar day apart, so the first two windows end
    // on 27 and 28 June 2036. The blocks must run in this order, as each reset archives whatever
    // is live at that point.
    clock::ScopedPin pin(At("2026-06-30T23:59:59Z"));
    Fixture();
    with_sales = Reset().BatchID;
  }
  {
    clock::ScopedPin pin(At("2026-07-01T10:00:00Z"));
    // Relies on register reg-1 from the fixture, which the reset before it left in place. With no
    // sales, this batch has a count of 0 although it is not empty.
    Exec("INSERT INTO shifts (id, register_id, cashier_id) VALUES ('sh9', 'reg-1', 'system')");
    shift_only = Reset().BatchID;
  }
  {
    clock::ScopedPin pin(At("2026-07-02T10:00:00Z"));
    empty = Reset().BatchID;
  }
  // The end of the window is inclusive: one second before midnight on the 27th the sales batch is
  // held, at midnight it may go. The shift batch follows a day later, which shows that emptiness
  // is not judged by the sales count. The empty batch is free throughout.
  struct Case {
    std::string now;
    std::map<std::string, bool> purgeable;
  } cases[] = {
      {"2036-06-26T23:59:59Z", {{with_sales, false}, {shift_only, false}, {empty, true}}},
      {"2036-06-27T00:00:00Z", {{with_sales, true}, {shift_only, false}, {empty, true}}},
      {"2036-06-28T00:00:00Z", {{with_sales, true}, {shift_only, true}, {empty, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    clock::ScopedPin pin(At(c.now));
    auto list = HistoryRepo().ListResetBatches(ctx_, DB());
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].ID, empty) << "newest first";
    for (const auto& b : *list) EXPECT_EQ(b.Purgeable, c.purgeable.at(b.ID)) << b.ID;
    // Index 2 is the oldest batch, the one with sales. For the empty one at index 0 no date is
    // worked out, so it stays at the zero time.
    EXPECT_EQ(FormatRFC3339UTC((*list)[2].RetainedUntil), "2036-06-27T00:00:00Z");
    EXPECT_EQ((*list)[0].RetainedUntil, Time{});
  }

  {
    clock::ScopedPin pin(At("2036-06-26T12:00:00Z"));
    for (const auto& id : {with_sales, shift_only}) {
      auto refused = HistoryRepo().DeleteResetBatch(ctx_, DB(), id, "system", "");
      ASSERT_FALSE(refused);
      // As() returns null when the error is of another kind, so the pointer has to be checked
      // before its details are read.
      const auto* window = As<ArchiveWithinRetentionWindowError>(refused.error());
      ASSERT_NE(window, nullptr) << refused.error();
      // The two batches end on different days, so only the shared start of the date is compared
      // here; the exact day follows below for the sales batch.
      EXPECT_THAT(refused.error().message(),
                  ::testing::StartsWith("archive batch is within its statutory retention window until 2036-0"));
    }
    auto refused = HistoryRepo().DeleteResetBatch(ctx_, DB(), with_sales, "system", "");
    EXPECT_THAT(refused.error().message(), ::testing::EndsWith("until 2036-06-27"));
    EXPECT_EQ(FormatRFC3339UTC(As<ArchiveWithinRetentionWindowError>(refused.error())->RetainedUntil),
              "2036-06-27T00:00:00Z");
    EXPECT_EQ(Count("SELECT count(*) FROM sales_archive"), 2) << "a refusal deletes nothing";
    // Goes through at the same pinned moment at which the other two are refused.
    ASSERT_TRUE(HistoryRepo().DeleteResetBatch(ctx_, DB(), empty, "system", ""));
  }
  // The first moment at which the sales batch may be purged; the shift batch has one more day to
  // run.
  clock::ScopedPin pin(At("2036-06-27T00:00:00Z"));
  Exec("INSERT INTO users (id, username, display_name) VALUES ('u-bo', 'bo', 'Bo')");
  auto purged = HistoryRepo().DeleteResetBatch(ctx_, DB(), with_sales, "system", "u-bo");
  ASSERT_TRUE(purged) << purged.error();
  // Uses the suffix to add a WHERE clause: apart from the shift batch's rows, which are still
  // within their window, the twins must be empty.
  for (const auto& [table, rows] : DumpAll("_archive WHERE reset_batch_id <> '" + shift_only + "'")) {
    EXPECT_EQ(rows, "") << table;
  }
  // The fixture's own shift sh1 went with the sales batch; the one left is sh9.
  EXPECT_EQ(Count("SELECT count(*) FROM shifts_archive"), 1);
  // The empty batch was purged earlier in this test, so the filter on a count of 2 picks out this
  // purge. The approving actor is "system", and u-bo is recorded beside it as the user whose own
  // rights did not suffice.
  EXPECT_EQ(Text("SELECT data_json || ' ' || blocked_actor_id FROM audit_log WHERE action = "
                 "'transaction_archive_purged' AND data_json LIKE '%\"sales_count\":2%'"),
            fmt::format(R"({{"batch_id":"{}","sales_count":2}} u-bo)", with_sales));
}

TEST_F(History, ListShowsTheNewest200) {
  // Makes b001 to b205, one hour apart, so a higher number is a newer batch. With 200 listed from
  // the newest down, b001 to b005 fall off and b006 comes last.
  Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 205) "
       "INSERT INTO reset_batches (id, created_at, sales_count) "
       "SELECT printf('b%03d', i), strftime('%Y-%m-%dT%H:%M:%SZ', '2026-01-01', '+' || i || ' hours'), 0 FROM n");
  auto list = HistoryRepo().ListResetBatches(ctx_, DB());
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 200u);
  EXPECT_EQ(list->front().ID, "b205");
  EXPECT_EQ(list->back().ID, "b006");
}

// Each twin has exactly its list's columns and the batch, and each listed
// column exists in the live table: a column added to one side only would be
// lost on a reset and restore.
TEST_F(History, TwinsMatchTheirLists) {
  auto columns = [&](std::string_view table) {
    std::vector<std::string> out;
    auto rows = DB().Query(ctx_, "SELECT name FROM pragma_table_info(?) ORDER BY cid", table);
    EXPECT_TRUE(rows);
    // EXPECT_TRUE does not stop the function, so rows is tested again here before it is used; a
    // failed query gives an empty column list.
    while (rows && rows->Next()) {
      std::string c;
      EXPECT_TRUE(rows->Scan(c));
      out.push_back(c);
    }
    return out;
  };
  for (const auto& t : resetArchiveTables()) {
    SCOPED_TRACE(t.Name);
    std::vector<std::string> listed;
    for (auto c : Split(t.Columns, ',')) listed.emplace_back(TrimSpace(c));
    std::vector<std::string> want = listed;
    want.push_back("reset_batch_id");
    auto twin = columns(std::string(t.Name) + "_archive");
    // Both sides are sorted because only the set of names matters, not the column order in the
    // schema.
    std::sort(want.begin(), want.end());
    std::sort(twin.begin(), twin.end());
    EXPECT_EQ(twin, want);
    auto live = columns(t.Name);
    std::sort(live.begin(), live.end());
    std::sort(listed.begin(), listed.end());
    // std::includes needs both ranges sorted. The check runs one way: each listed column must
    // exist in the live table, while the live table may have columns the list leaves out.
    EXPECT_TRUE(std::includes(live.begin(), live.end(), listed.begin(), listed.end()));
    // A unique index, including one that SQLite makes for a key, would reject an id archived again
    // in a later batch. The quotes are there because unique is an SQL keyword.
    EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM pragma_index_list('{}_archive') WHERE \"unique\"", t.Name)), 0);
    // Each twin also needs an index under this fixed naming pattern, such as
    // idx_sales_archive_batch for sales.
    EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = "
                                "'idx_{}_archive_batch'",
                                t.Name)),
              1);
  }
}

}  // namespace
}  // namespace cv::history
