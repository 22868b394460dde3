/*
 * Runs the automatic print and the reprint of stored sales against a fake printer, then checks
 * what they leave behind: the bytes the printer received, the failure stamp on the sale and the
 * rows in the audit log. A test stores settings and a sale, starts the print and lets the
 * background task finish before it looks at any of these. The print and voucher hooks are shared
 * by the whole process, so a test that replaces one relies on the teardown to put the defaults
 * back.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/pages/papers/receipt_builder.h"
#include "internal/pages/papers/receipt_fixture_test.h"
#include "internal/pages/papers/receipt_print.h"
#include "internal/print/fake_printer_test.h"
#include "tests/support/eventually.h"

namespace cv::pages::papers {
namespace {

class AfterSalePrint : public testing::ReceiptTest {
 protected:
  void SetUp() override {
    ReceiptTest::SetUp();
    Exec("INSERT INTO users (id, username, display_name) VALUES ('u-ana', 'ana', 'Ana')");
  }
  // The order matters: the task holds deps_ by reference and reads the hooks while it runs, so it
  // must have ended before the hooks are reset and the base fixture is torn down.
  void TearDown() override {
    EXPECT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
    receiptPrintTask() = {};
    receiptVouchers() = {};
    ReceiptTest::TearDown();
  }
  // A caller may choose the mode, but the address is overwritten with the fake printer's own.
  void UsePrinter(const print::FakePrinter& p, std::map<std::string, std::string> more = {}) {
    // The right side of an assignment is evaluated first, so contains() sees the map before
    // operator[] on the left inserts an empty mode.
    more["printer.mode"] = more.contains("printer.mode") ? more["printer.mode"] : "network";
    more["printer.address"] = p.addr();
    Put(more);
  }
  // Goes through the overload that reads the printer settings itself, then waits for the task
  // group, so callers can check stamp and audit rows without polling.
  void RunAsync(std::string_view receipt_no, std::string locale = "") {
    printReceiptAsync(deps_, std::string(receipt_no), "u-ana", std::move(locale));
    ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
  }
  // Gives nullopt for a sale without a stamp, which is also how a sale reads after a good print
  // has stored an empty time.
  std::optional<std::string> Stamp(std::string_view receipt_no) {
    std::optional<std::string> v;
    EXPECT_TRUE(DB().QueryRow(ctx_, "SELECT receipt_print_failed_at FROM sales WHERE receipt_no = ?", receipt_no)
                    .Scan(v));
    return v;
  }
  // "actor entity action error" of each audit row.
  std::vector<std::string> AuditRows() {
    std::vector<std::string> out;
    auto rows = DB().Query(ctx_,
                           "SELECT COALESCE(actor_id, ''), entity_type, entity_id, action, COALESCE(data_json, '') "
                           "FROM audit_log ORDER BY rowid");
    EXPECT_TRUE(rows);
    while (rows && rows->Next()) {
      std::string actor, type, id, action, data;
      EXPECT_TRUE(rows->Scan(actor, type, id, action, data));
      // With exceptions turned off, text that is not JSON gives a discarded value; is_object() is
      // then false and the raw text stands in for the error.
      auto j = nlohmann::json::parse(data, nullptr, false);
      std::string err = j.is_object() && j.contains("error") ? j["error"].get<std::string>() : data;
      out.push_back(actor + " " + type + " " + id + " " + action + " " + err);
    }
    return out;
  }
};

TEST_F(AfterSalePrint, PolicyAndPrinterTable) {
  enum class Printer { kAnswers, kRefuses };
  struct {
    const char* name;
    std::map<std::string, std::string> settings;
    Printer printer;
    bool shadow;
    size_t jobs;           // connections the printer saw
    bool stamped;          // the sale carries a failure stamp afterwards
    std::string audit;     // "" for none, else the start of the row's error
  } cases[] = {
      {"always, printer answers", {{"printer.receipt_policy", "always"}}, Printer::kAnswers, false, 1, false, ""},
      {"always, printer refuses",
       {{"printer.receipt_policy", "always"}},
       Printer::kRefuses,
       false,
       0,
       true,
       "u-ana sale R-9 print_failed "},
      {"ask prints nothing and keeps an old stamp", {{"printer.receipt_policy", "ask"}}, Printer::kAnswers, false, 0,
       true, ""},
      {"never prints nothing", {{"printer.receipt_policy", "never"}}, Printer::kAnswers, false, 0, true, ""},
      {"mode off prints and records nothing",
       {{"printer.mode", "off"}, {"printer.receipt_policy", "always"}},
       Printer::kRefuses,
       false,
       0,
       true,
       ""},
      {"shadow mode prints and records nothing", {{"printer.receipt_policy", "always"}}, Printer::kAnswers, true, 0,
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse sale s9 and receipt R-9 and expect at most one audit row, so each gets a
    // database of its own. fx_ owns it, hence the pointer below with a deleter that does nothing.
    fx_ = dbtest::FreshDB::MustMake();
    deps_.Db = std::shared_ptr<db::DB>(&fx_->db(), [](db::DB*) {});
    // Called again by hand because the new database lacks the user row that SetUp inserts.
    SetUp();
    print::FakePrinter printer;
    // A printer that refuses is one that never starts listening: its address is configured all the
    // same, and the print fails to deliver.
    if (c.printer == Printer::kAnswers) printer.Listen();
    UsePrinter(printer, c.settings);
    // Paid by card on purpose: under "ask" or "never" a cash sale would still connect to open the
    // drawer, and the expected count of 0 jobs would not hold.
    WriteSale(sales::salestest::Sale("s9", "R-9", 350), {{"Tea", 350}}, {{"card", 350}});
    // An old failure: a good print clears it, anything else leaves it.
    Exec("UPDATE sales SET receipt_print_failed_at = '2026-01-01T00:00:00Z'");
    // The flag is captured by value because the hook stays installed until teardown, after the
    // table of cases is gone.
    receiptPrintTask().withheld = [shadow = c.shadow](const Context&) { return shadow; };

    RunAsync("R-9");

    if (c.jobs > 0) {
      ASSERT_TRUE(printer.WaitFor(c.jobs, true));
    }
    auto conns = printer.Conns();
    ASSERT_EQ(conns.size(), c.jobs);
    if (c.jobs > 0) {
      auto paper = Decode(conns[0].bytes, "utf8");
      EXPECT_NE(Joined(paper).find("Receipt R-9"), std::string::npos);
      EXPECT_EQ(paper.drawer_pin, std::nullopt) << "a card sale opens no drawer";
    }
    EXPECT_EQ(Stamp("R-9").has_value(), c.stamped);
    if (c.stamped && c.audit.empty()) {
      EXPECT_EQ(Stamp("R-9"), "2026-01-01T00:00:00Z");
    }
    auto audit = AuditRows();
    if (c.audit.empty()) {
      EXPECT_TRUE(audit.empty()) << audit[0];
    } else {
      ASSERT_EQ(audit.size(), 1u);
      // Only the start is compared, since the rest is the error text of the failed connection.
      EXPECT_EQ(audit[0].rfind(c.audit, 0), 0u) << audit[0];
      EXPECT_NE(Stamp("R-9"), "2026-01-01T00:00:00Z") << "stamped anew";
    }
  }
}

TEST_F(AfterSalePrint, UnreadableSettingsAreRecordedWithoutPrinting) {
  print::FakePrinter printer;
  printer.Listen();
  WriteSale(sales::salestest::Sale("s9", "R-9", 350), {{"Tea", 350}}, {{"card", 350}});
  // Moving the table away makes the read itself fail, which differs from a missing setting: no
  // printer set up ends quietly, while a failed read is audited and stamped.
  Exec("ALTER TABLE settings RENAME TO settings_away");
  RunAsync("R-9");
  Exec("ALTER TABLE settings_away RENAME TO settings");
  auto audit = AuditRows();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].rfind("u-ana sale R-9 print_failed printer settings read failed: ", 0), 0u) << audit[0];
  EXPECT_TRUE(Stamp("R-9").has_value());
  EXPECT_TRUE(printer.Conns().empty());
}

TEST_F(AfterSalePrint, APrintThatOverrunsItsLimitIsRecorded) {
  // Nothing connects to this address, as the print is replaced below. It only has to make the
  // configuration count as enabled, or the task would end before reaching the hook.
  Put({{"printer.mode", "network"}, {"printer.address", "127.0.0.1:9"}});
  WriteSale(sales::salestest::Sale("s9", "R-9", 350), {{"Tea", 350}}, {{"card", 350}});
  // The failure is still written after these 200 ms are spent, because recordFailure works under a
  // separate time limit.
  receiptPrintTask().limit = std::chrono::milliseconds(200);
  receiptPrintTask().print = [](const Context& ctx, const Deps&, std::string_view, std::string_view) -> Status {
    // A printer that never answers: the print waits until its time is up.
    while (ctx.SleepFor(std::chrono::seconds(30))) {
    }
    return Fail(ctx.Err().value_or(Error("not ended")));
  };
  RunAsync("R-9");
  auto audit = AuditRows();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0], "u-ana sale R-9 print_failed context deadline exceeded");
  EXPECT_TRUE(Stamp("R-9").has_value());
}

TEST_F(AfterSalePrint, CashDrawerOpensOnlyOnTheAutomaticPrint) {
  print::FakePrinter printer;
  printer.Listen();
  // 500 in cash for a 350 sale leaves 150 change, so the receipt asks for the drawer.
  WriteSale(sales::salestest::Sale("s1", "R-1", 350), {{"Tea", 350}}, {{"cash", 500, 150}});

  UsePrinter(printer, {{"printer.receipt_policy", "always"}, {"printer.drawer_pin", "5"}});
  RunAsync("R-1");
  ASSERT_TRUE(printer.WaitFor(1, true));
  EXPECT_EQ(Decode(printer.Conns()[0].bytes, "utf8").drawer_pin, 5);

  auto reprint = printReceiptWith(ctx_, deps_, "R-1", "", false);
  ASSERT_TRUE(reprint.status) << reprint.status.error().message();
  ASSERT_TRUE(printer.WaitFor(2, true));
  EXPECT_EQ(Decode(printer.Conns()[1].bytes, "utf8").drawer_pin, std::nullopt) << "a reprint never opens it";

  // No receipt asked for: the drawer still opens for the change, on the
  // configured pin.
  UsePrinter(printer, {{"printer.receipt_policy", "ask"}});
  // Pin 5 is expected though this second UsePrinter call does not name it: the setting stored
  // earlier stays in force.
  RunAsync("R-1");
  ASSERT_TRUE(printer.WaitFor(3, true));
  auto pulse = print::paper::DecodePulse(printer.Conns()[2].bytes);
  ASSERT_TRUE(pulse) << pulse.error().message();
  EXPECT_EQ(*pulse, 5);
  EXPECT_TRUE(AuditRows().empty());
}

TEST_F(AfterSalePrint, VoucherSlipsGoInTheReceiptsJob) {
  print::FakePrinter printer;
  printer.Listen();
  UsePrinter(printer, {{"printer.voucher_slip", "true"}, {"receipt.voucher_slip_text", "Valid one year\n\nEnjoy"}});
  WriteSale(sales::salestest::Sale("s9", "R-9", 5000), {{"Gift voucher", 5000}}, {{"card", 5000}});
  // Of the two vouchers only GV-1 gets a slip, because printOne skips a voided one. GV-2 still
  // appears on the receipt, marked void, and the top-ups add no slip, so the count is 1.
  receiptVouchers().Issued = [](const Context&, std::string_view sale_id) {
    EXPECT_EQ(sale_id, "s9");
    return std::vector<receiptVoucher>{
        {.ID = "GV-1", .HolderLabel = "Sam", .OriginalAmount = 2500, .Status = "active",
         .CreatedAt = "2026-03-14T10:00:00Z"},
        {.ID = "GV-2", .OriginalAmount = 2500, .Status = "void", .CreatedAt = "2026-03-14T10:00:00Z"}};
  };
  receiptVouchers().TopUps = [](const Context&, std::string_view) {
    return std::vector<receiptTopUp>{
        {.VoucherID = "GV-7", .Amount = 1000, .BalanceAfter = 3000, .Reversed = true},
        {.VoucherID = "GV-8", .Amount = 1000, .BalanceAfter = 1000, .VoucherVoid = true}};
  };

  auto with = printReceiptWith(ctx_, deps_, "R-9", "", false);
  ASSERT_TRUE(with.status) << with.status.error().message();
  EXPECT_EQ(with.slips, 1);
  ASSERT_TRUE(printer.WaitFor(1, true));
  auto job = print::paper::DecodeJob(printer.Conns()[0].bytes, "utf8");
  ASSERT_TRUE(job) << job.error().message();
  // Both papers arrive over one connection, as parts of a single job.
  ASSERT_EQ(job->size(), 2u) << "the receipt and one slip";
  const std::string receipt = Joined((*job)[0]), slip = Joined((*job)[1]);
  for (const char* s : {"Vouchers issued", "For Sam", "VOID - not valid", "VOID - top-up taken back", "New balance"}) {
    EXPECT_NE(receipt.find(s), std::string::npos) << s << "\n" << receipt;
  }
  for (const char* s : {"GV-1", "For Sam", "Issued 14/03/2026", "Valid one year", "Enjoy"}) {
    EXPECT_NE(slip.find(s), std::string::npos) << s << "\n" << slip;
  }
  EXPECT_EQ(slip.find("GV-2"), std::string::npos);

  auto without = printReceiptWith(ctx_, deps_, "R-9", "", true);
  ASSERT_TRUE(without.status);
  EXPECT_EQ(without.slips, 0);
  ASSERT_TRUE(printer.WaitFor(2, true));
  auto alone = print::paper::DecodeJob(printer.Conns()[1].bytes, "utf8");
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->size(), 1u);
}

// Follows the order of the checks in printOne: withheld documents first, then the printer, then
// the receipt itself. Each refusal comes before anything is sent.
TEST_F(AfterSalePrint, ReprintRefusals) {
  WriteSale(sales::salestest::Sale("s9", "R-9", 350), {{"Tea", 350}}, {{"card", 350}});
  auto off = printReceiptWith(ctx_, deps_, "R-9", "", false);
  ASSERT_FALSE(off.status);
  EXPECT_EQ(off.status.error().message(), "no printer configured");

  print::FakePrinter printer;
  printer.Listen();
  UsePrinter(printer);
  auto missing = printReceiptWith(ctx_, deps_, "R-404", "", false);
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().message(), "receipt R-404 not found");

  // Printer and receipt are both good by now, so only the hook can cause this refusal.
  receiptPrintTask().withheld = [](const Context&) { return true; };
  auto withheld = printReceiptWith(ctx_, deps_, "R-9", "", false);
  ASSERT_FALSE(withheld.status);
  EXPECT_TRUE(Is(withheld.status.error(), ErrCustomerDocumentsWithheld));
  EXPECT_TRUE(printer.Conns().empty());
}

}  // namespace
}  // namespace cv::pages::papers
