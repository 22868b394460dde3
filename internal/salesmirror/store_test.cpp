/*
 * Exercises the store that logs finished sales and closes, prunes that log, builds records from it
 * and applies them to a copy on another database. The fixtures build on one another: the first
 * writes rows by raw SQL, the second adds a sale with child rows, and the third adds a second
 * database that receives records. Data runs from SQL writes through triggers into the log, then
 * through loading, JSON and parsing into state or feed pages, and from the copy into a promoted
 * till's books. A state transfer has to finish before feed pages are accepted, because it sets the
 * epoch and cursor they must continue. Tests of promotion use a single database as both books and
 * copy.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

#include <fmt/format.h>

#include "internal/db/commit_count.h"
#include "internal/db/db.h"
#include "internal/dbtest/store_test.h"
#include "internal/sales/refund_holds_repo.h"
#include "internal/sales/void_holds_repo.h"
#include "internal/salesmirror/repo.h"

namespace cv::salesmirror {

// Sits in the namespace of RefusedSale, outside the unnamed one, because googletest finds a
// printer through the type's own namespace. A failed comparison of refusal lists then shows ids
// and receipt numbers instead of raw bytes; the reason appears as its enum number.
void PrintTo(const RefusedSale& r, std::ostream* os) {
  *os << r.ID << " (" << r.ReceiptNo << ", " << r.SaleType << "): " << static_cast<int>(r.Why);
}

namespace {

// Dereferences the parse result unchecked, so callers must pass a well-formed RFC 3339 literal.
Time At(std::string_view rfc) { return ParseRFC3339(rfc)->time; }

// Rows are written with plain SQL rather than through the repo, so what reaches the log comes from
// the database's triggers and not from a helper's call.
class MirrorStore : public dbtest::StoreTest {
 protected:
  // Switching off stores "0" and leaves the row in place. A missing row is a different starting
  // state, which the gate test covers as a case of its own.
  void Gate(bool on) { Set("sales_mirror.enabled", on ? "1" : "0"); }
  // The upsert lets a test set the same key repeatedly; a plain insert would fail on the second
  // call.
  void Set(std::string_view k, std::string_view v) {
    Exec("INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value", k,
         v);
  }
  // A blank till marks a sale of this database's own till. The receipt number comes from the id
  // ("s1" gives "R-s1"), and tests rely on that to provoke receipt clashes. Created and completed
  // times are 10:00:00 and 10:00:05 on the given date, also for a draft, so tests that need
  // another time update the row afterwards.
  void Sale(std::string_view id, std::string_view till = "", std::string_view date = "2026-03-14",
            std::string_view status = "completed") {
    Exec("INSERT INTO sales (id, receipt_no, status, till_id, local_date, subtotal, total, created_at, completed_at) "
         "VALUES (?, ?, ?, ?, ?, 100, 100, ?, ?)",
         id, fmt::format("R-{}", id), status, till, date, std::string(date) + " 10:00:00",
         std::string(date) + " 10:00:05");
  }
  // The name comes from the id, so a sale of "till-b" is expected to load with the origin name
  // "Till till-b".
  void Till(std::string_view id, std::string_view role = "additional") {
    Exec("INSERT INTO tills (id, name, role) VALUES (?, ?, ?)", id, fmt::format("Till {}", id), role);
  }
  // Renders entries in log order as op:ref:origin. A blank origin leaves a trailing colon, as in
  // "sale:draft:". It reads from sequence 0 and stops at 500 entries, so a test that logs more
  // needs LogCount instead.
  std::vector<std::string> Logged() {
    std::vector<std::string> out;
    auto log = repo_.ReadLog(ctx_, 0, 500).value();
    for (const auto& e : log) {
      out.push_back(fmt::format("{}:{}:{}", e.Op, e.RefID, e.OriginTillID));
    }
    return out;
  }
  SalesMirrorRepo repo_{DB()};
};

// Logging needs the mirror switched on, no main till to follow and no local opt-out. A primary URL
// made of spaces counts as none, so that till still logs.
TEST_F(MirrorStore, TriggersLogOnlyThroughTheOpenGate) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings;
    bool logs;
  };
  const Case cases[] = {
      {"never switched on", {}, false},
      {"switched off", {{"sales_mirror.enabled", "0"}}, false},
      {"on, main till", {{"sales_mirror.enabled", "1"}}, true},
      {"on, blank primary", {{"sales_mirror.enabled", "1"}, {"sync.primary_url", "  "}}, true},
      {"on, follows a main till", {{"sales_mirror.enabled", "1"}, {"sync.primary_url", "https://m:1"}}, false},
      {"on, off on this till", {{"sales_mirror.enabled", "1"}, {"sync.sales_mirror_off", "1"}}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Settings outlive a loop round. Without this reset, the opt-out or URL of one case would
    // decide the next one too.
    Exec("DELETE FROM settings WHERE key IN ('sales_mirror.enabled', 'sync.primary_url', 'sync.sales_mirror_off')");
    for (auto [k, v] : c.settings) Set(k, v);
    // The log keeps growing across cases, so each is judged by the difference it makes, not by the
    // total.
    int64_t before = repo_.LogCount(ctx_).value();
    std::string id = fmt::format("g{}", n++);
    Sale(id);
    // A sale and a close go through separate triggers. An open gate therefore adds two entries and
    // a shut one none; a result of 1 would mean that one trigger ignores the gate.
    Exec("INSERT INTO report_archive (id, kind, period, content_json) VALUES (?, 'z', ?, '{}')", id, id);
    EXPECT_EQ(repo_.LogCount(ctx_).value() - before, c.logs ? 2 : 0) << c.name;
  }
}

// An entry needs three things at once: a watched column, a value that really changes, and a sale
// that is finished. The updates below break one condition at a time before meeting all of them.
TEST_F(MirrorStore, UpdatesLogOnlyTheWatchedColumnsOfFinishedSales) {
  Gate(true);
  // The draft's insert logs nothing, which is why the list after the next sale holds s1 alone.
  Sale("draft", "", "2026-03-14", "draft");
  Sale("s1", "till-b");
  ASSERT_EQ(Logged(), (std::vector<std::string>{"sale:s1:till-b"}));
  // Kitchen progress is not part of what a copy holds, so changing these columns must not send the
  // sale again.
  Exec("UPDATE sales SET order_status = 'ready', kitchen_print_failed_at = 'x' WHERE id = 's1'");
  Exec("UPDATE sales SET note = NULL WHERE id = 's1'");  // NULL to NULL
  Exec("UPDATE sales SET total = 100 WHERE id = 's1'");  // the same value
  Exec("UPDATE sales SET note = 'late' WHERE id = 'draft'");
  EXPECT_EQ(repo_.LogCount(ctx_).value(), 1);
  // Three updates add three entries: the void, a note on the voided sale (voided still counts as
  // finished), and the draft's completion, which is its first entry. With the insert of s1 that
  // makes four.
  Exec("UPDATE sales SET status = 'voided', voided_at = '2026-03-14 11:00:00' WHERE id = 's1'");
  Exec("UPDATE sales SET note = 'n' WHERE id = 's1'");
  Exec("UPDATE sales SET status = 'completed' WHERE id = 'draft'");
  EXPECT_EQ(Logged(), (std::vector<std::string>{"sale:s1:till-b", "sale:s1:till-b", "sale:s1:till-b", "sale:draft:"}));
  Exec("DELETE FROM sale_lines");
  // Deleting a sale adds no entry and removes none, so the count stays at 4 although "draft" has
  // left the books.
  Exec("DELETE FROM sales WHERE id = 'draft'");
  EXPECT_EQ(repo_.LogCount(ctx_).value(), 4);
}

// The head is the highest sequence number given out, the horizon the highest one pruned. Both must
// outlast the rows themselves, since a reader compares its cursor with them to learn whether
// entries it needs are gone.
TEST_F(MirrorStore, HeadAndHorizonSurvivePruning) {
  EXPECT_EQ(repo_.LogHead(ctx_).value(), 0);
  EXPECT_EQ(repo_.LogHorizon(ctx_).value(), 0);
  Gate(true);
  for (int i = 0; i < 5; ++i) Sale(fmt::format("s{}", i));
  // Two rows at a time: the three go in two commits, none holding the write
  // lock for the whole backlog.
  const uint64_t before = db::CommitsSoFar();
  EXPECT_EQ(deleteLogUpTo(ctx_, DB(), 3, 2).value(), 3);
  EXPECT_EQ(db::CommitsSoFar() - before, 2u);
  EXPECT_EQ(repo_.LogHead(ctx_).value(), 5);
  EXPECT_EQ(repo_.LogHorizon(ctx_).value(), 3);
  // The bound of 99 lies past the head. The two remaining rows go and the horizon stops at 5, the
  // last number that existed; a horizon of 99 would declare future entries lost.
  EXPECT_EQ(deleteLogUpTo(ctx_, DB(), 99).value(), 2);
  EXPECT_EQ(repo_.LogHorizon(ctx_).value(), 5);
  Sale("s9");
  // The log was empty when this sale came, yet it gets 6 and not 1. Reusing numbers would make new
  // entries look already read to a till whose cursor stands at 5.
  EXPECT_EQ(repo_.ReadLog(ctx_, 5, 10).value().at(0).Seq, 6);
}

// Within an epoch the acknowledged number is a maximum, while the time follows the latest call: 40
// then 30 leaves 40 with the time of the second call. Another epoch numbers its log anew, so 3
// under e2 replaces 40 under e1.
TEST_F(MirrorStore, AcknowledgementsNeverGoBackWithinAnEpochAndGoWithTheirTill) {
  Till("b");
  ASSERT_TRUE(repo_.UpsertAck(ctx_, "b", "e1", 40, At("2026-03-14T10:00:00Z")));
  ASSERT_TRUE(repo_.UpsertAck(ctx_, "b", "e1", 30, At("2026-03-14T10:01:00Z")));
  auto acks = repo_.Acks(ctx_).value();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].AckedSeq, 40);
  EXPECT_EQ(acks[0].AckedAt, "2026-03-14T10:01:00Z");
  ASSERT_TRUE(repo_.UpsertAck(ctx_, "b", "e2", 3, At("2026-03-14T10:02:00Z")));
  EXPECT_EQ(repo_.Acks(ctx_).value()[0].AckedSeq, 3);
  // An acknowledgement left behind by a removed till could hold back pruning or be reported as cut
  // off, so it goes with the till's row.
  Exec("DELETE FROM tills WHERE id = 'b'");
  EXPECT_TRUE(repo_.Acks(ctx_).value().empty());
}

TEST_F(MirrorStore, PruneKeepsWhatAListedTillHasNotCopied) {
  // A blank epoch, spaces included, is refused before anything is deleted, because
  // acknowledgements can be matched only to a named epoch.
  EXPECT_EQ(repo_.PruneLog(ctx_, "  ", 30, 100, At("2026-03-14T10:00:00Z")).error().message(),
            "sales mirror prune: no epoch");
  Gate(true);
  for (int i = 0; i < 10; ++i) Sale(fmt::format("s{}", i));
  Till("b");
  Till("c");
  Till("sat", "satellite");
  Time now = At("2026-03-14T10:00:00Z");
  // The acknowledgements of b (8) and c (4) should set the floor. The three written after them
  // stand at 1, 0 and 0, so if one were wrongly counted the floor would drop below 4 and the first
  // prune would show it.
  ASSERT_TRUE(repo_.UpsertAck(ctx_, "b", "e1", 8, now));
  ASSERT_TRUE(repo_.UpsertAck(ctx_, "c", "e1", 4, now));
  ASSERT_TRUE(repo_.UpsertAck(ctx_, "sat", "e1", 1, now));     // a satellite holds nothing back
  ASSERT_TRUE(repo_.UpsertAck(ctx_, "gone", "e1", 0, now));    // nor a till no longer listed
  Exec("INSERT INTO sales_mirror_acks VALUES ('c2', 'e0', 0, 'x')");  // nor an old epoch

  // Zero turns off both the age cap and the row cap, leaving the acknowledgements to decide. The
  // floor is min(8, 4) = 4, so entries 1 to 4 go, and no till loses anything it still needs.
  auto p = repo_.PruneLog(ctx_, "e1", 0, 0, now).value();
  EXPECT_EQ(p.Floor, 4);
  EXPECT_EQ(p.Deleted, 4);
  EXPECT_TRUE(p.CutOff.empty());
  EXPECT_EQ(repo_.LogHorizon(ctx_).value(), 4);

  // The row cap passes c's acknowledgement: c is named and resyncs.
  p = repo_.PruneLog(ctx_, "e1", 0, 3, now).value();
  // Entries 5 to 10 remain, six rows against a cap of three, so 5, 6 and 7 go. The floor is still
  // reported as 4: it says what the acknowledgements allow, not how far the caps went. Till b at 8
  // is past the new horizon of 7 and is not named.
  EXPECT_EQ(p.Floor, 4);
  EXPECT_EQ(p.Deleted, 3);
  EXPECT_EQ(p.CutOff, (std::vector<std::string>{"c"}));
  EXPECT_EQ(repo_.LogHorizon(ctx_).value(), 7);

  // The age cap: everything logged before now minus a day goes.
  Exec("UPDATE sales_mirror_log SET logged_at = '2026-03-12T09:00:00Z' WHERE seq <= 9");
  // With a cap of one day the limit falls at 10:00 on 13 March, and entries 8 and 9 are dated the
  // 12th. The horizon moves to 9, beyond b at 8 and c at 4, so both have to start over.
  p = repo_.PruneLog(ctx_, "e1", 1, 0, now).value();
  EXPECT_EQ(p.Deleted, 2);
  EXPECT_EQ(p.CutOff, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(repo_.LogCount(ctx_).value(), 1);

  // No acknowledgement of the epoch: the floor is the head.
  p = repo_.PruneLog(ctx_, "e2", 0, 0, now).value();
  // No till is following epoch e2, so there is nothing to wait for and the last entry, number 10,
  // goes as well.
  EXPECT_EQ(p.Floor, 10);
  EXPECT_EQ(repo_.LogCount(ctx_).value(), 0);
}

// Adds a sale with rows in each child table that a record carries, so loading, encoding and
// copying can be checked on a complete one.
class MirrorRecords : public MirrorStore {
 protected:
  // The gate is shut unless a test opens it first, so these writes normally leave the log empty.
  // Lines and payments are inserted in reverse order on purpose: a load that returned them in
  // storage order would fail the order checks.
  void FullSale() {
    Till("till-b");
    Sale("s1", "till-b");
    Exec("UPDATE sales SET note = 'n', display_no = '7' WHERE id = 's1'");
    Exec("INSERT INTO sale_lines (id, sale_id, line_no, item_id, name_snapshot, quantity, unit_price, line_discount, "
         "tax_rate_bp, tax_amount, total_before_tax, total_after_tax, order_type) VALUES "
         "('l2', 's1', 2, 'item-1', 'Tea', 1, 50, 0, 0, 0, 50, 50, ''), ('l1', 's1', 1, 'item-1', 'Cake', 1.5, 50, 0, 0, 0, 50, 50, '')");
    // Hangs on l2, which sorts second. A modifier attached by position in storage instead of by
    // line id would end up on the wrong line.
    Exec("INSERT INTO sale_line_modifiers (id, sale_line_id, group_name_snapshot, option_name_snapshot, "
         "price_delta_minor) VALUES ('m1', 'l2', 'Milk', 'Oat', 20)");
    // Both payments share one paid_at, which leaves the id to settle their order. The blank tip
    // recipient on "pb" matters as well: the copy is expected to hold 'employee' for both
    // payments.
    Exec("INSERT INTO payments (id, sale_id, method_id, amount, currency, change_given, paid_at, tip_amount, "
         "tip_recipient, local_date) VALUES ('pb', 's1', 'cash', 60, 'GBP', 0, '2026-03-14 10:00:05', 0, '', "
         "'2026-03-14'), ('pa', 's1', 'card', 40, 'GBP', 0, '2026-03-14 10:00:05', 0, 'employee', '2026-03-14')");
    Exec("INSERT INTO sale_charges (sale_id, seq, key, label, amount_minor, tax_basis_bp, base) VALUES "
         "('s1', 1, 'service', 'Service', 10, 0, 'net_lines')");
    Exec("INSERT INTO sale_discounts (id, sale_id, line_id, type, value, amount) VALUES ('d1', 's1', 'l1', "
         "'percent', 10, 5)");
    Exec("INSERT INTO sale_tax_bands (sale_id, rate_bp, net, tax, gross) VALUES ('s1', 0, 105, 0, 105)");
  }
};

// Covers which sales become records, how their origin is named, the order of their child rows, and
// whether a record read back from JSON equals the one written.
TEST_F(MirrorRecords, LoadsWholeSalesInOrderWithTheirOrigin) {
  FullSale();
  Sale("own");
  Sale("orphan", "till-x");
  Sale("draft", "", "2026-03-14", "draft");
  // Six ids give three sales: the draft is unfinished, "missing" does not exist, and the repeated
  // s1 must not be loaded twice or have its children doubled.
  auto m = repo_.LoadMirrorSales(ctx_, {"s1", "own", "orphan", "draft", "missing", "s1"}, "main-1", "Front").value();
  ASSERT_EQ(m.size(), 3u);
  // A blank till in the books would mean a different till on each database that reads it. The load
  // therefore writes the main till's id and name, given by the caller, into the record.
  EXPECT_EQ(m["own"].OriginTillID, "main-1");
  EXPECT_EQ(m["own"].OriginTillName, "Front");
  // A till that is no longer listed still identifies its sales by id. Just the name is blank, so
  // the sale is not lost or credited to the main till.
  EXPECT_EQ(m["orphan"].OriginTillID, "till-x");
  EXPECT_EQ(m["orphan"].OriginTillName, "");
  const MirrorSale& s = m["s1"];
  EXPECT_EQ(s.OriginTillName, "Till till-b");
  ASSERT_EQ(s.Lines.size(), 2u);
  EXPECT_EQ(s.Lines[0].ID, "l1");
  EXPECT_DOUBLE_EQ(s.Lines[0].Quantity, 1.5);
  ASSERT_EQ(s.Lines[1].Modifiers.size(), 1u);
  EXPECT_EQ(s.Lines[1].Modifiers[0].OptionNameSnapshot, "Oat");
  ASSERT_EQ(s.Payments.size(), 2u);
  EXPECT_EQ(s.Payments[0].ID, "pa");  // equal times: by id
  EXPECT_EQ(s.Charges.size(), 1u);
  EXPECT_EQ(s.Discounts.at(0).LineID, "l1");
  EXPECT_EQ(s.TaxBands, (std::vector<MirrorTaxBand>{{0, 105, 0, 105}})) << "the bands it was priced with";

  // Text a till may hold survives the wire as it is: quotes, backslashes,
  // control characters and letters beyond ASCII.
  for (std::string note : {std::string("q\"\\\n\t\x01\x1f end"), std::string("café — ١٢٣")}) {
    // Starts from the loaded sale each round, so the changes made for one note do not carry into
    // the next.
    MirrorSale t = m["s1"];
    t.Note = note;
    t.Lines[0].Modifiers = {{.ID = "mm", .GroupID = "g", .GroupNameSnapshot = "a\"b"}};
    t.Links = {{.ID = "k", .OriginalSaleID = "o"}};
    // The page holds just a version, an epoch and the records. Parsing accepts it without a resume
    // point or cursor, which keeps this check to the record itself.
    auto back = ParseMirrorPage(fmt::format(R"({{"feed_version":1,"epoch":"e","records":[{}]}})",
                                            MirrorRecordJSON({.Seq = 9, .Op = "sale", .Sale = t})));
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->Records.size(), 1u);
    ASSERT_TRUE(back->Records[0].Sale) << note;
    // Comparing the whole sale covers nested rows too: a field that the writer or the parser drops
    // shows up here without an assertion of its own.
    EXPECT_EQ(*back->Records[0].Sale, t) << note;
  }
  // Empty lists and absent times are written out instead of being left off, so a receiver can tell
  // "no payments" from a record that lacks the field.
  std::string own = MirrorRecordJSON({.Seq = 3, .Op = "sale", .Sale = m["own"]});
  for (const char* list : {R"("lines":[])", R"("payments":[])", R"("links":[])", R"("voided_at":null)"}) {
    EXPECT_NE(own.find(list), std::string::npos) << list;
  }
  // A removal carries the id and the flag without a body, since there is nothing left to load.
  EXPECT_EQ(MirrorRecordJSON({.Seq = 4, .Op = "close", .ID = "z9", .Gone = true}),
            R"({"seq":4,"op":"close","id":"z9","gone":true})");
  for (auto* empty : {&repo_}) {
    // An empty id list yields an empty result, not an error, so callers need no check of their own
    // before loading.
    EXPECT_TRUE(empty->LoadMirrorSales(ctx_, {}, "", "").value().empty());
    EXPECT_TRUE(empty->LoadMirrorCloses(ctx_, {}, "", "").value().empty());
    EXPECT_TRUE(empty->LoadMirrorPeerCloses(ctx_, {}).value().empty());
  }
}

// What a till is giving back of a sale, held here, goes with the sale to
// every copy: a hold taken, taken again, given up, and a void held, each
// logs the sale again; a hold of a sale not here yet logs nothing.
TEST_F(MirrorRecords, ASalesHoldsLogItAndTravelWithIt) {
  FullSale();
  // Opened after the sale is complete, so the entries counted below come from the holds and not
  // from building the sale.
  Gate(true);
  const size_t logged = Logged().size();
  sales::RefundHold h{.ID = "r1", .OriginalSaleID = "s1", .TillID = "till-b", .Method = "cash", .Total = 50,
                      .Lines = {{.ItemID = "item-1", .Qty = 1, .UnitPrice = 50}}, .Bands = {{0, 50, 0, 50}},
                      .CreatedAt = "2026-03-14T10:01:00Z"};
  sales::RefundHoldsRepo holds;
  ASSERT_TRUE(holds.Put(ctx_, DB(), h));
  // Putting the same id again replaces the hold. The sale later loads with two refund holds, r1 at
  // 45 and r2, rather than three.
  h.Total = 45;
  ASSERT_TRUE(holds.Put(ctx_, DB(), h));
  sales::RefundHold own = h;
  own.ID = "r2";
  // A blank till on a hold means this database's own, as with sales, and has to be filled in
  // before the hold leaves it.
  own.TillID = "";
  ASSERT_TRUE(holds.Put(ctx_, DB(), own));
  ASSERT_TRUE(holds.Put(ctx_, DB(), {.ID = "r9", .OriginalSaleID = "not-here", .TillID = "till-b", .Method = "cash",
                                     .CreatedAt = "2026-03-14T10:01:00Z"}));
  ASSERT_TRUE(sales::VoidHoldsRepo().Put(ctx_, DB(), "s1", "till-b", "2026-03-14T10:02:00Z"));
  // Four of the five puts count: r1, r1 changed, r2 and the void. The hold r9 names a sale that is
  // not in these books, so there is no record to send again.
  EXPECT_EQ(Logged().size(), logged + 4);

  auto m = repo_.LoadMirrorSales(ctx_, {"s1"}, "main-1", "Front").value();
  const MirrorSale& s = m["s1"];
  ASSERT_EQ(s.RefundHolds.size(), 2u);
  EXPECT_EQ(s.RefundHolds[0].ID, "r1");
  EXPECT_EQ(s.RefundHolds[0].Total, 45);
  EXPECT_EQ(s.RefundHolds[0].TillID, "till-b");
  EXPECT_EQ(s.RefundHolds[1].TillID, "main-1") << "the main till's own under its id";
  ASSERT_TRUE(s.VoidHold);
  EXPECT_EQ(s.VoidHold->TillID, "till-b");
  // Sends a sale through JSON and back. A page that fails to parse, or one that rejects the
  // record, comes back as an empty sale, so the comparison fails instead of dereferencing nothing.
  auto wire = [](const MirrorSale& sale) {
    auto back = ParseMirrorPage(fmt::format(R"({{"feed_version":1,"epoch":"e","records":[{}]}})",
                                            MirrorRecordJSON({.Seq = 9, .Op = "sale", .Sale = sale})));
    return back && back->Records.size() == 1 && back->Records[0].Sale ? *back->Records[0].Sale : MirrorSale{};
  };
  EXPECT_EQ(wire(s), s);
  EXPECT_EQ(wire(OwnSaleStub(s)).RefundHolds, s.RefundHolds) << "the till that made it is sent them too";
  // A hold past the wire's bounds leaves the sale without holds, not without its record.
  MirrorSale odd = s;
  // One line with quantity 0 in r1 costs the sale both refund holds, r2 included, while the void
  // hold stays. A partial list would pass for the full set of refunds in progress.
  odd.RefundHolds[0].Lines[0].Qty = 0;
  MirrorSale without = s;
  without.RefundHolds.clear();
  EXPECT_EQ(wire(odd), without);

  // Giving up a hold has to reach the copies as well, or they would go on showing it. The two
  // releases add one entry each, which takes the total from 4 to 6.
  ASSERT_TRUE(holds.Release(ctx_, DB(), "r1", "till-b"));
  ASSERT_TRUE(sales::VoidHoldsRepo().Release(ctx_, DB(), "s1", "till-b"));
  EXPECT_EQ(Logged().size(), logged + 6);
}

// Asks for more ids than fit in one query's batch. The first and last sales are checked with their
// payments, so children read for one batch must be joined to the right sales and not overwrite
// those of another.
TEST_F(MirrorRecords, ManyIdsAreReadInBatches) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1001; ++i) {
    ids.push_back(fmt::format("b{:04}", i));
    Sale(ids.back());
    Exec("INSERT INTO payments (id, sale_id, method_id, amount, currency, change_given, paid_at, tip_amount, "
         "tip_recipient, local_date) VALUES (?, ?, 'cash', 100, 'GBP', 0, 'x', 0, 'employee', '')",
         "p" + ids.back(), ids.back());
  }
  auto m = repo_.LoadMirrorSales(ctx_, ids, "main", "").value();
  ASSERT_EQ(m.size(), 1001u);
  EXPECT_EQ(m["b1000"].Payments.size(), 1u);
  EXPECT_EQ(m["b0000"].Payments.size(), 1u);
}

// The copy of a following till, fed by the main till's own records.
class MirrorCopy : public MirrorRecords {
 protected:
  // The copying till is "till-c", so records with that origin are its own sales. A blank window
  // start sets no date limit, and the fixed apply time makes the stored state predictable.
  MirrorApplyOptions Opt(std::string window = "") {
    return {.OwnTillID = "till-c", .WindowStart = window, .ApplyTime = At("2026-03-15T08:00:00Z")};
  }
  MirrorRecord Rec(int64_t seq, MirrorSale s) { return {.Seq = seq, .Op = "sale", .Sale = std::move(s)}; }
  // Follows the same receipt and time pattern as the helper that writes into the books, so a
  // copied sale and a booked one can be made to agree or clash by choosing ids.
  MirrorSale Copied(std::string id, std::string till = "till-b", std::string date = "2026-03-14") {
    return {.ID = id, .OriginTillID = till, .ReceiptNo = "R-" + id, .Status = "completed", .Currency = "GBP",
            .CreatedAt = date + " 10:00:00", .CompletedAt = date + " 10:00:05", .LocalDate = date};
  }
  // A first state transfer that ends at seq.
  void Begin(int64_t seq, std::vector<MirrorRecord> recs = {}) {
    // Records of a state page must carry the sequence at which the transfer resumes, or they are
    // rejected. Stamping them here lets callers pass any number.
    for (auto& r : recs) r.Seq = seq;
    // An empty cursor starts the transfer, and with no further page announced it ends in the same
    // call. The copy then stands at epoch e1 with its cursor at seq, ready for feed pages.
    auto n = copy_.ApplyStatePage(ctx_, "", {.Epoch = "e1", .MainTillID = "main-1", .ResumeSeq = seq,
                                             .Records = recs, .Options = Opt()});
    ASSERT_TRUE(n) << n.error();
  }
  // Must stay declared before the repo below: members are initialised in declaration order, and
  // the repo is built from this database.
  std::unique_ptr<dbtest::FreshDB> copy_db_ = dbtest::FreshDB::MustMake();
  SalesMirrorRepo copy_{copy_db_->db()};
  // A failed query gives -1, which no count can equal, so a misspelt table cannot pass as an
  // expected 0.
  int64_t CopyCount(std::string_view sql) { return copy_db_->db().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1); }
};

// Takes one sale the whole way: loaded from the main till's books, written as a page, parsed, and
// applied on the second database.
TEST_F(MirrorCopy, ASaleCopiedAcrossEqualsTheMainTillsOwn) {
  FullSale();
  auto m = repo_.LoadMirrorSales(ctx_, {"s1"}, "main-1", "Front").value();
  std::string page = fmt::format(R"({{"feed_version":1,"epoch":"e1","resume_seq":9,"more":false,"records":[{}]}})",
                                 MirrorRecordJSON(Rec(9, m["s1"])));
  auto parsed = ParseMirrorPage(page).value();
  ASSERT_EQ(parsed.Records.size(), 1u);
  EXPECT_EQ(*parsed.Records[0].Sale, m["s1"]);
  // Resumes at 9, the record's own sequence. The transfer ends with this page, so the cursor
  // becomes 9 and the next feed page would have to start there.
  auto n = copy_.ApplyStatePage(ctx_, "", {.Epoch = parsed.Epoch, .ResumeSeq = 9, .Records = parsed.Records,
                                           .Options = Opt()});
  ASSERT_TRUE(n) << n.error();
  // The counts are, in order, records applied, skipped and rejected.
  EXPECT_EQ(*n, (ApplyCounts{1, 0, 0}));
  EXPECT_EQ(CopyCount("SELECT COUNT(*) FROM mirror_sale_lines WHERE sale_id = 's1'"), 2);
  EXPECT_EQ(CopyCount("SELECT COUNT(*) FROM mirror_sale_line_modifiers WHERE sale_line_id = 'l2'"), 1);
  EXPECT_EQ(CopyCount("SELECT COUNT(*) FROM mirror_payments WHERE tip_recipient = 'employee'"), 2);
  EXPECT_EQ(CopyCount("SELECT COUNT(*) FROM mirror_sale_charges"), 1);
  EXPECT_EQ(CopyCount("SELECT COUNT(*) FROM mirror_sale_tax_bands WHERE sale_id = 's1' AND net = 105"), 1);
  EXPECT_EQ(CopyCount("SELECT COUNT(*) FROM sales"), 0) << "the copy never reaches the till's own books";
  auto st = copy_.State(ctx_).value();
  EXPECT_EQ(st.Epoch, "e1");
  EXPECT_EQ(st.Cursor, 9);
  EXPECT_EQ(st.LastApplyAt, "2026-03-15T08:00:00Z");
}

// A feed page covers the range after "from" up to and including "to". It is taken only if its
// epoch and "from" match the stored state; otherwise entries between the two could be lost
// unnoticed.
TEST_F(MirrorCopy, FeedPagesMustContinueTheCursor) {
  // A backward range is reported as such even with no copy present, so this check comes ahead of
  // the one on the cursor.
  EXPECT_EQ(copy_.ApplyFeedPage(ctx_, "e1", "", 5, 3, 0, {}, Opt()).error().message(),
            "sales mirror: bad range (5, 3]");
  EXPECT_TRUE(Is(copy_.ApplyFeedPage(ctx_, "e1", "", 0, 3, 0, {}, Opt()).error(), ErrMirrorCursorMismatch))
      << "a till with no copy starts by state";
  Begin(10);
  // One wrong value at a time: the right position under another epoch, then the right epoch one
  // step too far on. Neither page may leave its sale behind.
  for (auto [epoch, from] : {std::pair{"e2", 10}, std::pair{"e1", 11}}) {
    EXPECT_TRUE(Is(copy_.ApplyFeedPage(ctx_, epoch, "", from, 20, 0, {Rec(12, Copied("x"))}, Opt()).error(),
                   ErrMirrorCursorMismatch));
  }
  EXPECT_EQ(CopyCount("SELECT COUNT(*) FROM mirror_sales"), 0);

  MirrorSale bad = Copied("bad");
  bad.Payments = {{.ID = "p1"}};  // no method
  MirrorSale two = Copied("two");
  two.Lines = {{.ID = "dup"}, {.ID = "dup"}};
  MirrorSale date = Copied("date");
  date.LocalDate = "2026-02-30";
  // Seven records over the range after 10 up to 20. "a" is applied. Removing the unknown "z" is
  // skipped. Five are rejected: sequence 25 is out of range, "bad" has a payment without a method,
  // "two" repeats a line id, "date" falls on 30 February, and "refund" is no known operation.
  auto n = copy_.ApplyFeedPage(ctx_, "e1", "main-1", 10, 20, 7,
                               {Rec(11, Copied("a")), Rec(25, Copied("late")), Rec(12, bad), Rec(13, two),
                                Rec(14, date), {.Seq = 15, .Op = "sale", .ID = "z", .Gone = true},
                                {.Seq = 16, .Op = "refund"}},
                               Opt());
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, (ApplyCounts{1, 1, 5}));
  auto st = copy_.State(ctx_).value();
  // The cursor moves to the end of the page in spite of the rejects. Stopping at the first bad
  // record would make the till fetch the same page forever; the rejects are kept as a count in the
  // state instead.
  EXPECT_EQ(st.Cursor, 20);
  EXPECT_EQ(st.Horizon, 7);
  EXPECT_EQ(st.Rejected, 5);
  EXPECT_EQ(CopyCount("SELECT COUNT(*) FROM mirror_sales"), 1);
  // An empty page whose range starts and ends at the cursor is valid: this is how a till that is
  // up to date is answered.
  ASSERT_TRUE(copy_.ApplyFeedPage(ctx_, "e1", "", 20, 20, 7, {}, Opt()));
}

// Records are judged one by one inside a page: an older version is skipped, and a broken
// constraint undoes its own sale without touching its neighbours.
TEST_F(MirrorCopy, NewerVersionsReplaceAndAConstraintCostsOnlyItsRecord) {
  Begin(10);
  MirrorSale a = Copied("a");
  a.Lines = {{.ID = "la"}};
  a.Payments = {{.ID = "pa", .MethodID = "cash"}};
  ASSERT_TRUE(copy_.ApplyFeedPage(ctx_, "e1", "", 10, 11, 0, {Rec(11, a)}, Opt()));
  a.Status = "voided";
  a.Payments.clear();
  MirrorSale clash = Copied("clash");
  clash.Lines = {{.ID = "la"}};  // a line id of another copied sale
  auto n = copy_.ApplyFeedPage(ctx_, "e1", "", 11, 13, 0, {Rec(12, clash), Rec(13, a), Rec(12, a)}, Opt()).value();
  // Applied is "a" at 13, rejected is "clash", whose line id belongs to another sale, and skipped
  // is "a" at 12, since 13 is already held. Order inside the page therefore cannot bring back an
  // old version.
  EXPECT_EQ(n, (ApplyCounts{1, 1, 1}));
  EXPECT_EQ(CopyCount("SELECT COUNT(*) FROM mirror_sales WHERE id = 'a' AND status = 'voided' AND src_seq = 13"), 1);
  EXPECT_EQ(CopyCount("SELECT COUNT(*) FROM mirror_payments"), 0) << "the old child rows went with the old version";
  EXPECT_EQ(CopyCount("SELECT COUNT(*) FROM mirror_sales WHERE id = 'clash'"), 0);
}

// Shows what a copy leaves out. A till's own sales are already in its books, so just their arrival
// at the main till is noted, and sales dated before the window start are not stored.
TEST_F(MirrorCopy, OwnSalesLeaveArrivalsAndTheWindowHoldsOldSales) {
  Begin(10);
  MirrorSale mine = OwnSaleStub(Copied("mine", "till-c"));
  auto n = copy_.ApplyFeedPage(ctx_, "e1", "", 10, 13, 0,
                               {Rec(11, mine), Rec(12, Copied("old", "till-b", "2026-03-13")),
                                Rec(13, Copied("edge", "till-b", "2026-03-14"))},
                               Opt("2026-03-14"))
               .value();
  // The window start is inclusive: "edge" on the 14th is applied, "old" on the 13th is skipped.
  // The own sale also counts as skipped, though it leaves an arrival row behind.
  EXPECT_EQ(n, (ApplyCounts{1, 2, 0}));
  EXPECT_EQ(CopyCount("SELECT COUNT(*) FROM mirror_sales"), 1);
  EXPECT_EQ(CopyCount("SELECT COUNT(*) FROM mirror_sale_arrivals WHERE id = 'mine' AND completed_at = "
                      "'2026-03-14 10:00:05'"),
            1);
  MirrorClose own{.ID = "z1", .OriginTillID = "till-c", .Kind = "z", .Period = "p", .CreatedAt = "c"};
  MirrorClose other = own;
  other.OriginTillID = "till-b";
  n = copy_.ApplyFeedPage(ctx_, "e1", "", 13, 15, 0,
                          {{.Seq = 14, .Op = "close", .Close = own}, {.Seq = 15, .Op = "close", .Close = other}},
                          Opt())
          .value();
  // Both closes share the id z1. The origin decides: the one from till-c is this till's own and is
  // skipped, the one from till-b is stored.
  EXPECT_EQ(n, (ApplyCounts{1, 1, 0}));
  // The range after 15 up to 16 does not include 15, so a record repeated from the previous page
  // is rejected here.
  n = copy_.ApplyFeedPage(ctx_, "e1", "", 15, 16, 0, {{.Seq = 15, .Op = "close", .Close = other}}, Opt()).value();
  EXPECT_EQ(n, (ApplyCounts{0, 0, 1})) << "out of range";
}

// A till restored from a backup asks for its own sales whole: the copy keeps
// those its books lack (made after the backup), with their lines and links,
// and none its books hold; without asking, every own sale is only a stub.
TEST_F(MirrorCopy, ARestoredTillCopiesTheOwnSalesItsBooksLack) {
  Begin(10);
  ASSERT_TRUE(copy_db_->db().Exec(ctx_,
                                  "INSERT INTO sales (id, receipt_no, status, till_id, local_date, subtotal, total, "
                                  "created_at, completed_at) VALUES ('kept', 'R-kept', 'completed', '', '2026-03-14', "
                                  "100, 100, '2026-03-14 10:00:00', '2026-03-14 10:00:05')"));
  const auto whole = [&](std::string id) {
    // The origin is the copying till itself, so these are full records of its own sales, not
    // stubs.
    MirrorSale s = Copied(id, "till-c");
    s.Lines = {{.ID = "l-" + id, .LineNo = 1, .NameSnapshot = "Tea", .Quantity = 1}};
    s.Links = {{.ID = "k-" + id, .OriginalSaleID = "kept"}};
    return s;
  };
  struct Case {
    bool own_whole;
    std::string id;
    int64_t copied;  // rows of it in the copy
  } cases[] = {{true, "after-backup", 1}, {true, "kept", 0}, {false, "not-asked", 0}};
  int64_t seq = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    MirrorApplyOptions opt = Opt();
    opt.OwnWhole = c.own_whole;
    // Each case is a page of its own, moving the cursor by one from 10. The sale "kept" stays out
    // because the books hold its id, "not-asked" because the option is off.
    ASSERT_TRUE(copy_.ApplyFeedPage(ctx_, "e1", "", seq, seq + 1, 0, {Rec(seq + 1, whole(c.id))}, opt));
    ++seq;
    EXPECT_EQ(CopyCount("SELECT COUNT(*) FROM mirror_sales WHERE id = '" + c.id + "'"), c.copied);
    // Every case carries one link, so the number of links must match the number of sales: a sale
    // left out may not leave its link behind.
    EXPECT_EQ(CopyCount("SELECT COUNT(*) FROM mirror_sale_links WHERE sale_id = '" + c.id + "'"), c.copied);
  }
  EXPECT_EQ(CopyCount("SELECT COUNT(*) FROM sales"), 1) << "the copy never reaches the till's own books";
}

// A transfer in several pages stores the cursor for its next page, and a page is accepted only if
// it was asked for with that cursor.
TEST_F(MirrorCopy, StatePagesContinueOnlyTheirOwnTransfer) {
  // The blank epoch is refused before anything is written, so a failed call does not leave behind
  // a state row that looks like a started transfer.
  EXPECT_EQ(copy_.StartResync(ctx_, " ").error().message(), "sales mirror: re-sync without an epoch");
  EXPECT_EQ(CopyCount("SELECT COUNT(*) FROM mirror_state"), 0);
  ASSERT_TRUE(copy_.StartResync(ctx_, "e1"));
  auto first = copy_.ApplyStatePage(ctx_, "", {.Epoch = "e1", .ResumeSeq = 40, .NextCursor = "c1", .More = true,
                                               .Records = {Rec(40, Copied("a")), Rec(39, Copied("b"))},
                                               .Options = Opt()});
  // "a" is applied; "b" is rejected because its sequence, 39, differs from the resume point of 40
  // that holds for the whole transfer.
  EXPECT_EQ(first.value(), (ApplyCounts{1, 0, 1}));
  auto st = copy_.State(ctx_).value();
  // The epoch stays blank while pages are outstanding. Feed pages are thereby refused until the
  // copy is whole, and the stored cursor lets the transfer continue where it stopped.
  EXPECT_EQ(st.Epoch, "");
  EXPECT_EQ(st.ResyncCursor, "c1");
  EXPECT_TRUE(Is(copy_.ApplyStatePage(ctx_, "other", {.Epoch = "e1", .ResumeSeq = 40, .Options = Opt()}).error(),
                 ErrMirrorCursorMismatch));
  // Carries no further cursor and so completes the transfer: epoch and position become current in
  // the same step that clears the re-sync fields. The reject counted on the first page is still
  // there afterwards.
  ASSERT_TRUE(copy_.ApplyStatePage(ctx_, "c1", {.Epoch = "e1", .ResumeSeq = 40, .Options = Opt()}));
  st = copy_.State(ctx_).value();
  EXPECT_EQ(st.Epoch, "e1");
  EXPECT_EQ(st.Cursor, 40);
  EXPECT_EQ(st.ResyncEpoch, "");
  EXPECT_EQ(st.ResyncCursor, "");
  EXPECT_EQ(st.Rejected, 1);
}

// Adoption moves copied sales into the books of a promoted till. It has to be repeatable, report
// what it could not take, and not log the adopted sales as new ones.
TEST_F(MirrorCopy, AdoptionTakesWhatTheBooksLackOnceAndKeepsTheLogSilent) {
  Gate(true);  // this database now plays the promoted till
  Sale("own", "");
  Sale("taken", "");
  MirrorSale a = Copied("a");
  a.Lines = {{.ID = "la", .LineNo = 1, .ItemID = "item-1", .NameSnapshot = "Tea", .Quantity = 1}};
  a.Payments = {{.ID = "pa", .MethodID = "cash", .Currency = "GBP", .TipRecipient = "employee", .PaidAt = "x"}};
  a.Links = {{.ID = "k1", .OriginalSaleID = "nowhere"}};
  a.TaxBands = {{.RateBP = 2000, .Net = 0, .Tax = 0, .Gross = 0}};
  MirrorSale clash = Copied("clash");
  clash.ReceiptNo = "R-taken";  // a receipt number these books hold already
  // These books hold the sale "own" already, as completed. The copy's voided version must update
  // that row and not be inserted a second time.
  MirrorSale voided = Copied("own", "main-1");
  voided.Status = "voided";
  voided.VoidedAt = "2026-03-14 12:00:00";
  std::vector<MirrorRecord> recs{Rec(0, a), Rec(0, clash), Rec(0, voided)};
  for (auto& r : recs) r.Seq = 7;
  ASSERT_TRUE(repo_.ApplyStatePage(ctx_, "", {.Epoch = "e1", .MainTillID = "main-1", .ResumeSeq = 7,
                                              .Records = recs, .Options = Opt()}));
  // Taken after the copy is filled, so any later growth would come from adoption.
  int64_t logged = repo_.LogCount(ctx_).value();
  EXPECT_TRUE(repo_.HasCopy(ctx_).value());

  AdoptCounts n;
  int batches = 0;
  ASSERT_TRUE(repo_.AdoptCopy(ctx_, n, [&](Time::duration) { ++batches; }));
  // Of three copied sales "a" is new, "clash" fails on its receipt number, and "own" is counted as
  // voided instead of adopted. One refusal does not stop the others.
  EXPECT_EQ(n.Adopted, 1);
  EXPECT_EQ(n.Failed, 1);
  EXPECT_EQ(n.Refused, (std::vector<RefusedSale>{{"clash", "R-taken", "", AdoptRefusal::kReceiptTaken}}));
  EXPECT_EQ(n.Voided, 1);
  EXPECT_EQ(batches, 1);
  // The sale keeps the till that made it, and is marked 'synced' so that it does not stand as one
  // still waiting to be sent.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales WHERE id = 'a' AND till_id = 'till-b' AND sync_status = 'synced'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sale_lines WHERE sale_id = 'a'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM payments WHERE sale_id = 'a'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sale_tax_bands WHERE sale_id = 'a' AND rate_bp = 2000"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sale_links"), 0) << "a link to a sale these books lack is left out";
  EXPECT_EQ(Text("SELECT voided_at FROM sales WHERE id = 'own'"), "2026-03-14 12:00:00");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales WHERE id = 'clash'"), 0);
  EXPECT_EQ(repo_.LogCount(ctx_).value(), logged) << "adopted sales reach the others by a transfer";
  // The table has to be empty again once adoption ends. The sale written at the end of the test
  // confirms that the triggers log as before.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales_mirror_suppress"), 0);
  // Still true because of "clash", so a later run has a reason to try again.
  EXPECT_TRUE(repo_.HasUnadopted(ctx_).value());

  AdoptCounts again;
  // A second run finds "a" in the books and the void in place, so it changes nothing. The refused
  // sale is tried again and fails again.
  ASSERT_TRUE(repo_.AdoptCopy(ctx_, again));
  EXPECT_EQ(again.Adopted, 0);
  EXPECT_EQ(again.Failed, 1);
  EXPECT_EQ(again.Voided, 0);
  Sale("later");
  EXPECT_EQ(repo_.LogCount(ctx_).value(), logged + 1) << "the log writes again after adoption";
}

// The copy keeps each sale's holds as the main till last sent them, those
// of this till's own sales too, but not the holds this till took itself.
// A promoted till waits for every till its copy holds records of, each by
// the id its books file that till's sales under (the old main till's by the
// register of the sale), with how far the copy goes: its newest sale or void
// there. This till's own sales in the copy are its own books' already.
TEST_F(MirrorCopy, TheTillsOfTheCopyAreNamedAsTheBooksFileThem) {
  Gate(true);
  Sale("own", "");
  Exec("INSERT INTO registers (id, name) VALUES ('reg-front', 'Front')");
  MirrorSale bar = Copied("b1");
  bar.OriginTillName = "Bar";
  MirrorSale bar_voided = Copied("b2");
  bar_voided.OriginTillName = "Bar";
  bar_voided.Status = "voided";
  bar_voided.VoidedAt = "2026-03-14 16:30:00";
  // The old main till's sales arrive under its mirror id, "main-1", but these books file them
  // under the register. The expected list therefore names reg-front and not main-1.
  MirrorSale at_register = Copied("m1", "main-1");
  at_register.OriginTillName = "Front";
  at_register.RegisterID = "reg-front";
  MirrorSale mine = Copied("own", "till-c");
  std::vector<MirrorRecord> recs{Rec(0, bar), Rec(0, bar_voided), Rec(0, at_register), Rec(0, mine)};
  for (auto& r : recs) r.Seq = 7;
  ASSERT_TRUE(repo_.ApplyStatePage(ctx_, "", {.Epoch = "e1", .MainTillID = "main-1", .ResumeSeq = 7,
                                              .Records = recs, .Options = Opt()}));
  auto tills = repo_.CopiedTills(ctx_);
  ASSERT_TRUE(tills) << tills.error();
  // till-b reaches 16:30 because the void of b2 is later than both sales made at 10:00. Times are
  // creation times, not completion times (10:00:00, not 10:00:05), and come out in RFC 3339 form.
  // The last value marks the old main till.
  EXPECT_EQ(*tills, (std::vector<SalesMirrorRepo::CopiedTill>{{"till-b", "Bar", "2026-03-14T16:30:00Z", false},
                                                             {"reg-front", "Front", "2026-03-14T10:00:00Z", true}}));
  AdoptCounts n;
  ASSERT_TRUE(repo_.AdoptCopy(ctx_, n));
  EXPECT_EQ(n.Failed, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales WHERE id = 'm1' AND till_id = 'reg-front'"), 1)
      << "filed where the wait looks for it";
  auto after = repo_.CopiedTills(ctx_);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, *tills) << "adopted, the copy's tills are the same";
}

// Without a copy a promoted till waits for the tills its books hold sales of
// as its join's snapshot brought them: each under the id its sales stand
// under, named by the roster, the retired tills (where a promotion keeps the
// roster it copied) or the till that proved the id, and the old main till,
// which none of them knows, by the register its sales stand under; this
// till's own aside. Its next Z starts at the last Z the snapshot carried.
TEST_F(MirrorStore, TheTillsOfTheBooksAreNamedWhereTheBooksKeepThem) {
  Exec("INSERT INTO registers (id, name) VALUES ('reg-front', 'Front')");
  Till("till-k");
  Exec("INSERT INTO retired_tills (id, name, retired_at, why) VALUES ('till-b', 'Bar', '2026-03-14T12:00:00Z', "
       "'promoted')");
  // The sale k0 stands under "old-k", an id that is not in the roster. This row ties it to till-k,
  // whose name it then gets while keeping its own id in the result.
  Exec("INSERT INTO till_former_ids (till_id, former_id) VALUES ('till-k', 'old-k')");
  Sale("own");
  Sale("b1", "till-b");
  Sale("b2", "till-b", "2026-03-15");
  // The void on the 16th is later than the sale b2 of the 15th, so it sets how far till-b goes,
  // even though b1 is the older sale.
  Exec("UPDATE sales SET status = 'voided', voided_at = '2026-03-16 09:00:00' WHERE id = 'b1'");
  Sale("m1", "reg-front");
  Sale("k1", "till-k", "2026-03-13");
  Sale("k0", "old-k", "2026-03-12");
  auto tills = repo_.BookedTills(ctx_);
  ASSERT_TRUE(tills) << tills.error();
  EXPECT_EQ(*tills, (std::vector<SalesMirrorRepo::CopiedTill>{{"till-b", "Bar", "2026-03-16T09:00:00Z", false},
                                                             {"reg-front", "Front", "2026-03-14T10:00:00Z", true},
                                                             {"old-k", "Till till-k", "2026-03-12T10:00:00Z", false},
                                                             {"till-k", "Till till-k", "2026-03-13T10:00:00Z", false}}));

  // With no close in the archive the answer is an empty string and not an error.
  EXPECT_EQ(repo_.LastCloseBefore(ctx_, "2026-03-14 12:00:00").value(), "");
  for (auto [id, at] : {std::pair{"z1", "2026-03-14 10:00:00"}, std::pair{"z2", "2026-03-14 18:00:00"}}) {
    Exec("INSERT INTO report_archive (id, kind, period, content_json, created_at) VALUES (?, 'eod', ?, '{}', ?)", id,
         id, at);
  }
  // Of closes at 10:00 and 18:00, the 10:00 one is the latest not past noon. One second before
  // 10:00 there is none, and the answer is blank again.
  EXPECT_EQ(repo_.LastCloseBefore(ctx_, "2026-03-14 12:00:00").value(), "2026-03-14 10:00:00");
  EXPECT_EQ(repo_.LastCloseBefore(ctx_, "2026-03-14 09:59:59").value(), "");
}

TEST_F(MirrorCopy, TheCopyKeepsEachSalesHoldsAsLastSent) {
  // Leaves the original sale id unset: in the copy, a hold is filed under the sale whose record
  // carries it.
  auto hold = [](std::string id, std::string till) {
    return sales::RefundHold{.ID = std::move(id), .TillID = std::move(till), .Method = "cash", .Total = 50,
                             .Lines = {{.ItemID = "item-1", .Qty = 1, .UnitPrice = 50}},
                             .CreatedAt = "2026-03-14T10:01:00Z"};
  };
  MirrorSale a = Copied("a");
  a.RefundHolds = {hold("h1", "till-b"), hold("h2", "till-c")};
  a.VoidHold = sales::VoidHold{.TillID = "till-b", .CreatedAt = "2026-03-14T10:02:00Z"};
  MirrorSale mine = OwnSaleStub(Copied("mine", "till-c"));
  // A stub keeps its holds. The sale itself is not copied, yet this till has to know that the main
  // till is refunding part of it.
  mine.RefundHolds = {hold("h3", "main-1")};
  Begin(5, {Rec(0, a), Rec(0, mine)});
  auto held = [&] {
    return copy_db_->db()
        .QueryRow(ctx_, "SELECT group_concat(id || ':' || sale_id || ':' || till_id || ':' || ord, ' ') FROM (SELECT "
                        "* FROM mirror_refund_holds ORDER BY id)")
        .Get<std::string>()
        .value_or("");
  };
  EXPECT_EQ(held(), "h1:a:till-b:1 h3:mine:main-1:1") << "this till's own hold h2 is its books' to decide";
  EXPECT_EQ(CopyCount("SELECT COUNT(*) FROM mirror_void_holds WHERE sale_id = 'a' AND till_id = 'till-b'"), 1);

  // An older record of the sale changes nothing; a newer one replaces its holds.
  MirrorSale newer = Copied("a");
  newer.RefundHolds = {hold("h4", "till-b")};
  // The new version of "a" swaps h1 for h4 and, carrying no void hold, clears the old one. The
  // removal of "mine" takes h3 along, although that sale had no row in the copy.
  ASSERT_TRUE(copy_.ApplyFeedPage(ctx_, "e1", "main-1", 5, 7, 0,
                                  {Rec(6, newer), {.Seq = 7, .Op = "sale", .ID = "mine", .Gone = true}}, Opt()));
  EXPECT_EQ(held(), "h4:a:till-b:1");
  EXPECT_EQ(CopyCount("SELECT COUNT(*) FROM mirror_void_holds"), 0);
  EXPECT_EQ(copy_.PruneCopyBefore(ctx_, "2026-12-01", "").value(), 1);
  EXPECT_EQ(held(), "") << "the holds go with their sale";
}

// A promoted till takes every copied return: one of a sale whose lines the
// main till stored under ids of its own names this till's line of the same
// goods, a distinct one for each refunded line; one of a sale these books do
// not hold waits for it rather than standing unlinked. Each refusal says
// why. The holds the copy kept come into the books once.
TEST_F(MirrorCopy, APromotedTillTakesEveryReturnAndTheCopysHoldsOnce) {
  Gate(true);
  Exec("INSERT INTO items (id, name, base_price) VALUES ('item-9', 'Jam', 7)");
  Sale("own");
  // Two lines of the same goods at the same price, under ids the main till does not know. A
  // refunded line can then be matched only by what was sold, and two refunded lines must not land
  // on the same one.
  Exec("INSERT INTO sale_lines (id, sale_id, line_no, item_id, name_snapshot, quantity, unit_price, line_discount, "
       "tax_rate_bp, tax_amount, total_before_tax, total_after_tax, order_type) VALUES "
       "('own-1', 'own', 1, 'item-1', 'Tea', 1, 50, 0, 0, 0, 50, 50, ''), "
       "('own-2', 'own', 2, 'item-1', 'Tea', 1, 50, 0, 0, 0, 50, 50, '')");
  int at = 0;
  // Builds a return of sale "of". Each pair gives the refunded line's id, as the main till knows
  // it, and the item.
  auto ret = [&](std::string id, std::string of, std::vector<std::pair<std::string, std::string>> lines) {
    MirrorSale r = Copied(id, "main-1");
    r.SaleType = "return";
    // Successive returns are stamped one second apart, which fixes their order. The single digit
    // leaves room for ten calls.
    r.CreatedAt = fmt::format("2026-03-14 11:00:0{}", at++);
    r.Links = {{.ID = "k-" + id, .OriginalSaleID = std::move(of), .Reason = "return"}};
    int64_t no = 0;
    for (auto& [refunds, item] : lines) {
      // Fields in a braced initialiser are evaluated in order, so the increment in the id takes
      // effect before the line number reads it: the first line is "r1-1" with number 1.
      r.Lines.push_back({.ID = fmt::format("{}-{}", id, ++no), .LineNo = no, .ItemID = item, .NameSnapshot = "x",
                         .Quantity = 1, .UnitPrice = item == "item-1" ? 50 : 7,
                         .RefundOfLineID = refunds.empty() ? OptText() : OptText(refunds)});
    }
    return r;
  };
  MirrorSale own_holds = OwnSaleStub(Copied("own", "till-c"));
  // This hold has the same id as the return r1 below, which means that the refund it was held for
  // has been made. "pending" has no such return.
  own_holds.RefundHolds = {{.ID = "r1", .TillID = "main-1", .Method = "cash", .Total = 50,
                            .Lines = {{.ItemID = "item-1", .Qty = 1, .UnitPrice = 50}},
                            .CreatedAt = "2026-03-14T11:00:00Z"},
                           {.ID = "pending", .TillID = "till-b", .Method = "cash", .Total = 50,
                            .Lines = {{.ItemID = "item-1", .Qty = 1, .UnitPrice = 50}},
                            .CreatedAt = "2026-03-14T11:05:00Z"}};
  own_holds.VoidHold = sales::VoidHold{.TillID = "till-b", .CreatedAt = "2026-03-14T11:06:00Z"};
  MirrorSale clash = Copied("clash");
  clash.ReceiptNo = "R-own";
  // A sale and its return stamped before it (a clock stepped back).
  MirrorSale later = Copied("later");
  later.CreatedAt = "2026-03-14 12:00:00";
  later.Lines = {{.ID = "later-1", .LineNo = 1, .ItemID = "item-1", .NameSnapshot = "Tea", .Quantity = 1,
                  .UnitPrice = 50}};
  MirrorSale early = ret("early", "later", {{"later-1", "item-1"}});
  // Three hours before the sale it refunds. Taken in time order the return would come first and
  // find no sale to link to.
  early.CreatedAt = "2026-03-14 09:00:00";
  std::vector<MirrorRecord> recs{Rec(0, later), Rec(0, early), Rec(0, own_holds),
                                 Rec(0, ret("r1", "own", {{"main-l1", "item-1"}})),
                                 Rec(0, ret("r2", "own", {{"main-l1", "item-1"}, {"main-l2", "item-1"}})),
                                 Rec(0, ret("r3", "elsewhere", {{"", "item-1"}})),
                                 Rec(0, ret("r4", "own", {{"main-l9", "item-9"}})),
                                 Rec(0, clash)};
  for (auto& r : recs) r.Seq = 7;
  ASSERT_TRUE(repo_.ApplyStatePage(ctx_, "", {.Epoch = "e1", .MainTillID = "main-1", .ResumeSeq = 7,
                                              .Records = recs, .Options = Opt()}));

  AdoptCounts n;
  ASSERT_TRUE(repo_.AdoptCopy(ctx_, n));
  // These are "later", "early", r1 and r2.
  EXPECT_EQ(n.Adopted, 4);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sale_links WHERE sale_id = 'early' AND original_sale_id = 'later'"), 1)
      << "a return stamped before its sale comes in once its sale has";
  // The three reasons differ in what could cure them: a receipt number in use, goods that sale
  // "own" has no line for (item-9), and a sale that is not in the books yet.
  EXPECT_EQ(n.Refused, (std::vector<RefusedSale>{{"clash", "R-own", "", AdoptRefusal::kReceiptTaken},
                                                 {"r4", "R-r4", "return", AdoptRefusal::kLineNotHeld},
                                                 {"r3", "R-r3", "return", AdoptRefusal::kSaleNotHeld}}));
  // Line ids are made distinct within one return: r2 refunds two lines and gets own-1 and own-2.
  // Separate returns are matched independently, so r1 and r2 may both name own-1.
  EXPECT_EQ(Text("SELECT group_concat(sale_id || ':' || refund_of_line_id, ' ') FROM (SELECT * FROM sale_lines WHERE "
                 "sale_id IN ('r1', 'r2') ORDER BY sale_id, line_no)"),
            "r1:own-1 r2:own-1 r2:own-2");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sale_links WHERE original_sale_id = 'own'"), 2);
  EXPECT_EQ(n.HoldsCarried, 2) << "the refund and the void still in the making";
  EXPECT_EQ(n.HoldsOfMadeReturns, 1) << "r1's return was made: its hold only keeps the order of the sale's refunds";
  // The hold r1 is stored although its return exists, and comes before "pending", so the refunds
  // of the sale stay in the order in which they were taken.
  EXPECT_EQ(Text("SELECT group_concat(id || ':' || till_id, ' ') FROM (SELECT * FROM refund_holds ORDER BY seq)"),
            "r1:main-1 pending:till-b");
  EXPECT_EQ(Text("SELECT till_id FROM void_holds WHERE sale_id = 'own'"), "till-b");

  // A manager ends the hold: the next pass does not bring it back. The sale
  // r3 refunds arrives: r3 comes in, linked.
  Exec("DELETE FROM refund_holds WHERE id = 'pending'");
  Sale("elsewhere");
  AdoptCounts again;
  ASSERT_TRUE(repo_.AdoptCopy(ctx_, again));
  // This is r3, refused before because its sale was missing. A refusal is therefore not final and
  // is looked at again on the next run.
  EXPECT_EQ(again.Adopted, 1);
  // Holds are brought over a single time. Otherwise "pending", deleted above, would come back on
  // each run for as long as the copy still lists it.
  EXPECT_EQ(again.HoldsCarried, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sale_links WHERE sale_id = 'r3' AND original_sale_id = 'elsewhere'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM refund_holds WHERE id = 'pending'"), 0);
}

// The trim has two limits, one for sales and their arrivals, one for closes, which may be kept for
// longer.
TEST_F(MirrorCopy, TheWindowTrimTakesOldSalesWithTheirRows) {
  MirrorSale old = Copied("old", "till-b", "2025-01-01");
  old.Lines = {{.ID = "lo"}};
  old.Payments = {{.ID = "po", .MethodID = "cash"}};
  MirrorClose z{.ID = "z", .OriginTillID = "till-b", .Kind = "eod", .Period = "p", .CreatedAt = "2015-01-01 22:00:00"};
  Begin(5, {Rec(0, old), Rec(0, Copied("new")), {.Op = "close", .Close = z},
            Rec(0, OwnSaleStub(Copied("mine", "till-c", "2025-01-01")))});
  ASSERT_EQ(CopyCount("SELECT COUNT(*) FROM mirror_sale_arrivals"), 1);
  // A blank limit means no limit. Read as a date it would have to sort before or after everything,
  // so it is handled as "trim nothing".
  EXPECT_EQ(copy_.PruneCopyBefore(ctx_, "", "").value(), 0);
  EXPECT_EQ(CopyCount("SELECT COUNT(*) FROM mirror_sales"), 2);
  // The result counts sales only: the close of 2015 and the arrival of 2025 go in the same call,
  // yet the answer is 1.
  EXPECT_EQ(copy_.PruneCopyBefore(ctx_, "2026-01-01", "2016-01-01").value(), 1);
  EXPECT_EQ(CopyCount("SELECT COUNT(*) FROM mirror_sales WHERE id = 'new'"), 1);
  EXPECT_EQ(CopyCount("SELECT COUNT(*) FROM mirror_sale_lines") + CopyCount("SELECT COUNT(*) FROM mirror_payments"), 0);
  EXPECT_EQ(CopyCount("SELECT COUNT(*) FROM mirror_sale_arrivals"), 0);
  EXPECT_EQ(CopyCount("SELECT COUNT(*) FROM mirror_closes"), 0);
}

// The estimate is worked out from row counts and the length of stored close content, so an empty
// copy gives 0 and a blank oldest date.
TEST_F(MirrorCopy, StatsReadTheCopysSizeInOneGo) {
  auto empty = copy_.CopyStats(ctx_).value();
  EXPECT_EQ(empty.BytesEstimate(), 0);
  EXPECT_EQ(empty.OldestLocalDate, "");
  MirrorSale s = Copied("a", "till-b", "2026-02-01");
  s.Lines = {{.ID = "l1", .LineNo = 1}, {.ID = "l2", .LineNo = 2}, {.ID = "l3", .LineNo = 3}};
  s.Payments = {{.ID = "p", .MethodID = "cash"}};
  // 1998 letters and two quotes make a JSON string of exactly 2000 bytes.
  MirrorClose z{.ID = "z", .OriginTillID = "till-b", .Kind = "eod", .Period = "p",
                .ContentJSON = "\"" + std::string(1998, 'x') + "\"", .CreatedAt = "2026-02-01 22:00:00"};
  Begin(5, {Rec(0, s), Rec(0, Copied("b", "till-b", "2026-03-01")), {.Op = "close", .Close = z}});
  auto st = copy_.CopyStats(ctx_).value();
  EXPECT_EQ(st.Sales, 2);
  EXPECT_EQ(st.OldestLocalDate, "2026-02-01");
  // Two sales, three lines, one payment and one close with its content: 1200 + 780 + 200 + 300 +
  // 2000 = 4480.
  EXPECT_EQ(st.BytesEstimate(), 2 * 600 + 3 * 260 + 200 + 300 + 2000);
}

// The copy's counts are kept by triggers rather than counted at each look:
// they must follow every way the copy changes, and a writer killed inside its
// transaction must leave them with the rows it never committed.
TEST_F(MirrorCopy, TheCopysCountsFollowEveryChangeOfIt) {
  // Compares the kept counts with a fresh count of the rows, and returns them so that callers can
  // also check an absolute number; two wrong figures could otherwise agree.
  auto agree = [&](const char* when) {
    auto st = copy_.CopyStats(ctx_).value();
    EXPECT_EQ(st.Sales, CopyCount("SELECT COUNT(*) FROM mirror_sales")) << when;
    EXPECT_EQ(st.Lines, CopyCount("SELECT COUNT(*) FROM mirror_sale_lines")) << when;
    EXPECT_EQ(st.Payments, CopyCount("SELECT COUNT(*) FROM mirror_payments")) << when;
    return st;
  };
  auto with = [&](std::string id, std::string date, int lines, int pays) {
    MirrorSale s = Copied(id, "till-b", date);
    for (int i = 1; i <= lines; ++i) {
      s.Lines.push_back({.ID = fmt::format("{}-l{}", id, i), .LineNo = i, .ItemID = "item-1", .NameSnapshot = "Tea",
                         .Quantity = 1});
    }
    for (int i = 1; i <= pays; ++i) {
      s.Payments.push_back({.ID = fmt::format("{}-p{}", id, i), .MethodID = "cash", .Currency = "GBP",
                            .TipRecipient = "employee", .PaidAt = "x"});
    }
    return s;
  };
  ASSERT_TRUE(copy_db_->db().Exec(ctx_, "INSERT INTO items (id, name, base_price) VALUES ('item-1', 'Tea', 250)"));
  EXPECT_EQ(agree("empty").Sales, 0);
  Begin(5, {Rec(0, with("a", "2026-03-14", 2, 1)), Rec(0, with("b", "2026-03-14", 1, 2)),
            Rec(0, with("old", "2025-01-01", 3, 1))});
  // Two lines of "a", one of "b" and three of "old".
  EXPECT_EQ(agree("after the state transfer").Lines, 6);
  // A newer version of a sale replaces its rows.
  auto n = copy_.ApplyFeedPage(ctx_, "e1", "main-1", 5, 8, 0,
                               {Rec(6, with("a", "2026-03-14", 1, 3)), Rec(8, with("c", "2026-03-15", 2, 0))},
                               Opt());
  ASSERT_TRUE(n) << n.error();
  auto st = agree("after a feed page");
  // "a" is replaced and "c" is new, which makes four. Payments are 3 + 2 + 1 + 0 = 6: the earlier
  // payment of "a" must be subtracted when its rows are replaced, or the count would be 7.
  EXPECT_EQ(st.Sales, 4);
  EXPECT_EQ(st.Payments, 6);
  EXPECT_EQ(copy_.PruneCopyBefore(ctx_, "2026-01-01", "").value(), 1);
  // Removing "old" takes its three lines along, leaving 1 + 1 + 2.
  EXPECT_EQ(agree("after the trim").Lines, 4);
  AdoptCounts adopted;
  ASSERT_TRUE(copy_.AdoptCopy(ctx_, adopted));
  ASSERT_EQ(adopted.Adopted, 3);
  EXPECT_EQ(agree("after adoption").Sales, 3) << "adoption leaves the copy as it was";

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child opens its own connection, since an SQLite connection must not be used across a
    // fork.
    auto d = db::Open(copy_db_->path());
    Context ctx;
    auto tx = d ? (*d)->Begin(ctx) : Result<db::Tx>(Fail(d.error()));
    // A delete and inserts in one transaction move the counts in both directions. If triggers
    // wrote outside the transaction, the parent would see a difference afterwards.
    bool ok = tx && tx->Exec(ctx, "DELETE FROM mirror_sales WHERE id = 'a'") &&
              tx->Exec(ctx, "INSERT INTO mirror_sales SELECT 'd', src_seq, epoch, origin_till_id, origin_till_name, "
                            "'R-d', display_no, status, sale_type, tender_type, order_type, register_id, cashier_id, "
                            "customer_id, table_id, currency, subtotal, discount_total, tax_total, total, rounding, "
                            "service_charge_amount, service_charge_tax_basis_bp, voucher_issue_total, note, offline, "
                            "created_at, completed_at, voided_at, local_date, voided_local_date, received_at FROM "
                            "mirror_sales WHERE id = 'c'") &&
              tx->Exec(ctx, "INSERT INTO mirror_payments (id, sale_id, method_id, amount, currency, change_given, "
                            "tip_amount, paid_at) VALUES ('d-p', 'd', 'cash', 1, 'GBP', 0, 0, 'x')");
    // SIGKILL cannot be caught, so no destructor runs to roll the transaction back. If a statement
    // failed, the child leaves with a plain exit instead, without returning into the test runner,
    // and the parent can tell the two apart.
    if (ok) ::raise(SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed before it was killed";
  auto after = agree("after a writer killed inside its transaction");
  // Sale "a" is back with its three payments and "d" does not exist: 3 + 2 + 0 = 5 payments.
  EXPECT_EQ(after.Sales, 3);
  EXPECT_EQ(after.Payments, 5);
}

// This database plays the promoted till: its own sales, the main till's
// arrival times of them, and the copy with the old main till's closes.
TEST_F(MirrorCopy, PromotionStampsOwnLateSalesAndCountsWhatNoZCovers) {
  EXPECT_EQ(repo_.PreviousMainLastClose(ctx_).value(), "") << "no copy state";
  const std::string close = "2026-03-14 22:00:00";
  // One of this till's sales with the time it reached the old main till, and whether it is
  // expected to be stamped as arriving after that till's last close.
  struct Own {
    const char* id;
    const char* created;
    const char* arrived;  // at the old main till; nullptr: never
    const char* till = "";
    const char* status = "completed";
    bool stamped;
  };
  // A stamp needs a completed sale of this till, made after its own last Z and before the main
  // till's close, that arrived at or after that close. "at-close" arrives exactly at 22:00:00 and
  // counts, "in-time" one second earlier does not. "late" has its time in the other format, so
  // times cannot be compared as plain text.
  const Own own[] = {
      {"late", "2026-03-14T21:00:00Z", "2026-03-14 22:30:00", "", "completed", true},
      {"at-close", "2026-03-14 21:30:00", "2026-03-14 22:00:00", "", "completed", true},
      {"in-time", "2026-03-14 20:00:00", "2026-03-14 21:59:59", "", "completed", false},
      {"before-own-z", "2026-03-14 08:00:00", "2026-03-14 23:00:00", "", "completed", false},
      {"voided", "2026-03-14 21:00:00", "2026-03-14 23:00:00", "", "voided", false},
      {"other-till", "2026-03-14 21:00:00", "2026-03-14 23:00:00", "till-b", "completed", false},
      {"after-close", "2026-03-14 22:10:00", "2026-03-14 23:00:00", "", "completed", false},
      {"unsent", "2026-03-14 21:40:00", nullptr, "", "completed", false},
  };
  for (const auto& o : own) {
    Sale(o.id, o.till, "2026-03-14", o.status);
    Exec("UPDATE sales SET created_at = ? WHERE id = ?", o.created, o.id);
    if (o.arrived) Exec("INSERT INTO mirror_sale_arrivals (id, completed_at) VALUES (?, ?)", o.id, o.arrived);
  }
  // This sale would qualify by its times but has a recorded time already, which must not be
  // overwritten.
  Exec("INSERT INTO mirror_sale_arrivals (id, completed_at) VALUES ('kept', '2026-03-14 23:00:00')");
  Sale("kept");
  Exec("UPDATE sales SET created_at = '2026-03-14 21:00:00', recorded_at = 'x' WHERE id = 'kept'");
  // Sequence 20 matches the resume point of the state page that these closes are part of.
  auto closeAt = [](std::string id, std::string till, std::string kind, std::string at) {
    return MirrorRecord{.Seq = 20, .Op = "close", .Close = MirrorClose{.ID = id, .OriginTillID = till, .Kind = kind,
                                                            .Period = id, .ContentJSON = "{}", .CreatedAt = at}};
  };
  MirrorSale early = Copied("copied-in-time");
  early.CreatedAt = "2026-03-14 21:00:00";
  // The main till's last close must come out as "z". "z-old" is earlier, "x" is later but not an
  // end-of-day close, and "zb" belongs to another till.
  ASSERT_TRUE(repo_.ApplyStatePage(ctx_, "", {.Epoch = "e1", .MainTillID = "main-1", .ResumeSeq = 20,
                                              .Records = {closeAt("z-old", "main-1", "eod", "2026-03-13 22:00:00"),
                                                          closeAt("z", "main-1", "eod", close),
                                                          closeAt("x", "main-1", "x", "2026-03-15 09:00:00"),
                                                          closeAt("zb", "till-b", "eod", "2026-03-15 01:00:00"),
                                                          Rec(20, early)},
                                              .Options = Opt()}));
  MirrorSale late = Copied("copied-late"), after = Copied("copied-after");
  late.CreatedAt = "2026-03-14 21:50:00";
  after.CreatedAt = "2026-03-14 22:05:00";
  // These two come through the feed after the close. "copied-late" was made ten minutes before it
  // and so missed that Z; "copied-after" was made later and belongs to the next one.
  ASSERT_TRUE(repo_.ApplyFeedPage(ctx_, "e1", "main-1", 20, 22, 0, {Rec(21, late), Rec(22, after)}, Opt()));
  ASSERT_EQ(repo_.PreviousMainLastClose(ctx_).value(), close);

  const std::string own_z = "2026-03-14 09:00:00";
  // Pushed up to "in-time": what follows it in the outbox never reached the main till.
  const std::string cursor = Text("SELECT seq FROM sync_push_outbox WHERE entry_id = 'in-time'");
  // Called before the stamping below, so "late" and "at-close" are still unstamped here. They stay
  // out of the own count because they lie at or before the push cursor.
  auto outside = repo_.SalesOutsideAnyZ(ctx_, close, own_z, cursor).value();
  EXPECT_EQ(outside.Own, 1) << "unsent: the others were pushed, made before this till's Z or after the close";
  EXPECT_EQ(outside.Late, 1) << "copied-late only";
  EXPECT_EQ(repo_.MarkOwnLateArrivals(ctx_, close, own_z).value(), 2);
  for (const auto& o : own) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM sales WHERE id = ? AND recorded_at IS NOT NULL", o.id), o.stamped) << o.id;
  }
  EXPECT_EQ(Text("SELECT recorded_at FROM sales WHERE id = 'late'"), "2026-03-14 22:30:00");
  EXPECT_EQ(Text("SELECT recorded_at FROM sales WHERE id = 'kept'"), "x");
  // Blank values drop both the lower time limit and the push cursor, so "in-time" and
  // "before-own-z" are now counted too. "late" and "at-close" have been stamped meanwhile and are
  // left out.
  outside = repo_.SalesOutsideAnyZ(ctx_, close, "", "").value();
  EXPECT_EQ(outside.Own, 3) << "every unstamped own sale before the close: in-time, before-own-z, unsent";
  ASSERT_TRUE(repo_.ClearOwnArrivals(ctx_));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mirror_sale_arrivals"), 0);
}

// Closes sent by other tills are filed once, under the till that sends them, and each filing is
// logged so that it reaches the rest.
TEST_F(MirrorStore, PeerClosesFirstWinsAndAreLogged) {
  Gate(true);
  Exec("INSERT INTO report_archive (id, kind, period, content_json) VALUES ('mine', 'z', 'p0', '{}')");
  auto c = [](std::string id, std::string period) {
    return MirrorClose{.ID = id, .Kind = "z", .Period = period, .ContentJSON = "{}", .CreatedAt = "2026-03-14 22:00:00"};
  };
  Time now = At("2026-03-14T22:01:00Z");
  std::vector<MirrorClose> batch{c("z1", "p1"), c("z2", "p1"), c("mine", "p9")};
  // Three closes are sent and one is filed: z2 repeats the kind and period of z1 from the same
  // till, and "mine" is already this till's own. Sending the batch again files nothing, so a retry
  // does no harm.
  EXPECT_EQ(repo_.InsertPeerCloses(ctx_, "till-b", batch, now).value(), 1);
  EXPECT_EQ(repo_.InsertPeerCloses(ctx_, "till-b", batch, now).value(), 0);
  // A till files only its own closes: one held as another till's (or as
  // this till's own) is not filed again under the till that sends it.
  std::vector<std::string> others;
  // "zc" has the same period as z1 and is still filed, because a period is taken per till. The two
  // refused ids are handed back through the last argument.
  EXPECT_EQ(repo_.InsertPeerCloses(ctx_, "till-c", {c("z1", "p1"), c("mine", "p9"), c("zc", "p1")}, now, &others)
                .value(),
            1);
  EXPECT_EQ(others, (std::vector<std::string>{"z1", "mine"}));
  EXPECT_EQ(Text("SELECT group_concat(till_id || ':' || id, ' ') FROM (SELECT * FROM peer_closes ORDER BY rowid)"),
            "till-b:z1 till-c:zc");
  EXPECT_EQ(Logged(), (std::vector<std::string>{"close:mine:", "close:z1:till-b", "close:zc:till-c"}));
  auto keys = repo_.StatePeerCloseKeys(ctx_, "2026-03-14", "", 0, 10, "till-d").value();
  ASSERT_EQ(keys.Keys.size(), 2u);
  EXPECT_EQ(repo_.StatePeerCloseKeys(ctx_, "2026-03-14", "", 0, 10, "till-b").value().Keys.size(), 1u)
      << "a till is not handed its own closes";
  auto loaded = repo_.LoadMirrorPeerCloses(ctx_, keys.Keys).value();
  EXPECT_EQ(loaded.at(keys.Keys[0]).Period, "p1");
  EXPECT_EQ(loaded.at(keys.Keys[0]).ZNumber, std::nullopt);
  // Closes filed for other tills are not part of this list, which holds "mine" alone.
  EXPECT_TRUE(repo_.OwnClosesAfter(ctx_, "", "", 20).value().size() == 1);
}

// State lists are paged by local date and then row id. The next page starts after the last pair of
// the one before, so sales that share a date are neither repeated nor missed.
TEST_F(MirrorStore, StateListsStartOnTheStartDate) {
  Sale("before", "", "2026-03-13");
  Sale("on", "till-c", "2026-03-14");
  Sale("main", "", "2026-03-14");
  Sale("after", "till-b", "2026-03-15");
  Sale("draft", "", "2026-03-15", "draft");
  auto s = repo_.StateSaleIDs(ctx_, "2026-03-14", "", 0, 10, "till-c").value();
  EXPECT_EQ(s.IDs, (std::vector<std::string>{"on", "main", "after"}));
  EXPECT_EQ(s.Own, (std::vector<bool>{true, false, false}));
  // Continues after "main", the second entry. "on" has the same date but a lower row id and is not
  // listed again.
  auto next = repo_.StateSaleIDs(ctx_, "2026-03-14", s.LocalDates[1], s.RowIDs[1], 10, "").value();
  EXPECT_EQ(next.IDs, (std::vector<std::string>{"after"}));
  // A position earlier than the start date does not widen the list: "before" stays out and the
  // page begins with "on".
  EXPECT_EQ(repo_.StateSaleIDs(ctx_, "2026-03-14", "2026-01-01", 99, 1, "").value().IDs,
            (std::vector<std::string>{"on"}));
  // A blank till asks for no ownership, so even "main", whose till is blank in the books, is not
  // marked as own.
  EXPECT_EQ(repo_.StateSaleIDs(ctx_, "2026-03-14", "", 0, 10, "").value().Own, (std::vector<bool>(3, false)));
  Exec("INSERT INTO report_archive (id, kind, period, content_json, created_at) VALUES "
       "('eve', 'z', 'a', '{}', '2026-03-13 21:00:00'), ('ten', 'z', 'b', '{}', '2026-03-14 10:00:00')");
  // Closes are cut off by the day they were created, so the one made on the evening of the 13th is
  // left out.
  EXPECT_EQ(repo_.StateCloseIDs(ctx_, "2026-03-14", "", "", 10).value().IDs, (std::vector<std::string>{"ten"}));
}

}  // namespace
}  // namespace cv::salesmirror
