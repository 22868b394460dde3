// The print routes on the real server: the printer settings save with its
// refusals and step-up, the test print, shelf labels, the reprint and the
// automatic print's outcome for the receipt on screen.
#include <future>
#include <latch>

#include <nlohmann/json.hpp>

#include "internal/pages/printing/print_routes.h"
#include "internal/pages/plugin_rows_test.h"
#include "internal/pages/papers/receipt_print.h"
#include "internal/pages/settings_fixture_test.h"
#include "internal/print/escpos_decoder_test.h"
#include "internal/print/fake_printer_test.h"
#include "internal/print/receipt_policy.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/sales_testing.h"

namespace cv::pages::printing {
namespace {

// Fixture that puts the print routes on the SettingsTest server, so each check goes over HTTP and
// then reads the settings, the audit log, the sale's stamp or the bytes a fake printer received.
// Settings live in the test's database and stay from one request to the next within a test. A loop
// that needs a clean start therefore wipes them itself.
class PrintRoutes : public testing::SettingsTest {
 protected:
  // The base set-up comes first because router_ and deps_ are used right after it, and the routes
  // are registered before Serve() so that requests find them.
  void SetUp() override {
    SettingsTest::SetUp();
    registerPrintAPI(router_, deps_);
    Serve();
  }
  // receiptPrintTask() holds hooks that outlive a single test. Two tests replace its print or
  // withheld function with lambdas, and clearing them here keeps those lambdas from running in a
  // later test.
  void TearDown() override {
    papers::receiptPrintTask() = {};
    SettingsTest::TearDown();
  }
  // Sets the mode and address alone. Other printer settings a test stored earlier, such as the
  // device path, keep their values.
  void UsePrinter(const print::FakePrinter& p) {
    Store("printer.mode", "network");
    Store("printer.address", p.addr());
  }
  // Writes a sale of 350 with one cash payment of the same amount, so "s1" is paid by "s1-p". The
  // shared item is inserted with OR IGNORE so that a second sale does not trip over it. A failed
  // ASSERT in here ends this helper only, and the calling test goes on.
  void WriteSale(std::string_view id, std::string_view receipt_no) {
    sales::SalesRepo repo;
    ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT OR IGNORE INTO items (id, name, base_price) VALUES ('item-1', 'Tea', 350)"));
    ASSERT_TRUE(repo.InsertSale(ctx_, fx_->db(), sales::salestest::Sale(std::string(id), std::string(receipt_no), 350)));
    ASSERT_TRUE(repo.InsertPayment(ctx_, fx_->db(),
                                   sales::salestest::Payment(std::string(id) + "-p", std::string(id), "cash", 350)));
  }
  // Gives the time of the last failed receipt print, or nullopt when the column is NULL. It uses
  // EXPECT because gtest's ASSERT macros cannot return from a function that has a result.
  std::optional<std::string> Stamp(std::string_view receipt_no) {
    std::optional<std::string> v;
    EXPECT_TRUE(
        fx_->db().QueryRow(ctx_, "SELECT receipt_print_failed_at FROM sales WHERE receipt_no = ?", receipt_no).Scan(v));
    return v;
  }
};

// A form that saves as it stands, so each case changes just what it is about. " ASK " shows the
// policy being trimmed and lower-cased, and pin 5 differs from the 2 that an empty field gives, so
// a saved 5 proves the field was read.
const std::vector<std::pair<std::string, std::string>> kGoodForm = {
    {"mode", "network"},       {"charset", "cp858"}, {"address", "10.0.0.7:9100"}, {"device", ""},
    {"kitchenAddr", ""},       {"receiptPolicy", " ASK "}, {"drawerPin", "5"},   {"voucherSlip", "true"}};

// Works on its own copy, so kGoodForm stays as it is for the next case. {"mode", "usb"} overwrites
// the existing field, while {"override_pin", "2222"} is new and makes the eight fields nine.
std::vector<std::pair<std::string, std::string>> With(std::vector<std::pair<std::string, std::string>> form,
                                                      const std::map<std::string, std::string>& changes) {
  for (auto& [k, v] : form) {
    if (auto it = changes.find(k); it != changes.end()) v = it->second;
  }
  for (const auto& [k, v] : changes) {
    // The none_of test skips the fields replaced above. Without it they would be posted twice, and
    // the outcome would depend on which of the two the server reads.
    if (std::none_of(form.begin(), form.end(), [&](const auto& f) { return f.first == k; })) form.emplace_back(k, v);
  }
  return form;
}

// Runs each case against wiped printer settings and a wiped audit log. An accepted save must store
// every expected key and write one audit row; a refusal, or a request for a PIN, must leave
// neither behind.
TEST_F(PrintRoutes, PrinterSettingsSave) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> changes;
    std::string who;  // "admin", "cashier"
    int status;
    std::string body;  // part of the body
    std::map<std::string, std::string> stored;  // empty: nothing stored
    std::string bus;   // the plug-in's answer, "" for none
  };
  // What kGoodForm is stored as. The empty device and kitchen address are expected as empty
  // strings, which is not the same as the key being absent.
  const std::map<std::string, std::string> saved = {
      {"printer.mode", "network"},       {"printer.charset", "cp858"},   {"printer.address", "10.0.0.7:9100"},
      {"printer.receipt_policy", "ask"}, {"printer.drawer_pin", "5"},     {"printer.voucher_slip", "true"},
      {"printer.device", ""},            {"printer.kitchen_addr", ""}};
  // Copies the good result and overwrites single keys, so a case lists just the settings in which
  // it differs.
  auto savedWith = [&](std::map<std::string, std::string> m) {
    auto out = saved;
    for (auto& [k, v] : m) out[k] = v;
    return out;
  };
  // Bad values fall into two groups. An unknown character set or policy is replaced (koi8 becomes
  // utf8, "sometimes" becomes always) and the save succeeds, while an unknown mode or pin is
  // refused with 400. Port 65536 is one above the highest TCP port. The device path is checked
  // even though the form's mode is network, and a kitchen address that is a path gets the same
  // check. A cashier's answers are 200 with a body in both outcomes, so the body tells them apart.
  const Case cases[] = {
      {"a manager's save", {}, "admin", 204, "", saved, ""},
      {"koi8 is stored as utf8", {{"charset", "koi8"}}, "admin", 204, "", savedWith({{"printer.charset", "utf8"}}), ""},
      {"no character set is utf8", {{"charset", ""}}, "admin", 204, "", savedWith({{"printer.charset", "utf8"}}), ""},
      {"an unknown policy is always",
       {{"receiptPolicy", "sometimes"}, {"voucherSlip", "yes"}, {"drawerPin", ""}},
       "admin",
       204,
       "",
       savedWith({{"printer.receipt_policy", "always"}, {"printer.voucher_slip", "false"}, {"printer.drawer_pin", "2"}}),
       ""},
      {"unknown mode", {{"mode", "usb"}}, "admin", 400, "mode must be off, network, device or system", {}, ""},
      {"drawer pin 7", {{"drawerPin", "7"}}, "admin", 400, "drawerPin must be 2 or 5", {}, ""},
      {"a port out of range", {{"address", "10.0.0.7:65536"}}, "admin", 400, "address must be host or host:port", {},
       ""},
      {"an address with a path", {{"address", "10.0.0.7/x"}}, "admin", 400, "address must be host or host:port", {},
       ""},
      {"no network address", {{"address", ""}}, "admin", 400, "address must be host or host:port", {}, ""},
      {"a queue name that is a command",
       {{"mode", "system"}, {"address", "q; rm -rf /"}},
       "admin",
       400,
       "address must be a print queue name",
       {},
       ""},
      {"a plain queue name",
       {{"mode", "system"}, {"address", "Front_Desk@host-1.local"}},
       "admin",
       204,
       "",
       savedWith({{"printer.mode", "system"}, {"printer.address", "Front_Desk@host-1.local"}}),
       ""},
      {"a device that is a file", {{"device", "/etc/hostname"}}, "admin", 400, "device must be a character device", {},
       ""},
      {"a kitchen device that does not exist",
       {{"kitchenAddr", "/dev/no-such-printer"}},
       "admin",
       400,
       "device must be a character device",
       {},
       ""},
      {"a character device",
       {{"mode", "device"}, {"device", "/dev/null"}, {"kitchenAddr", "10.0.0.8"}},
       "admin",
       204,
       "",
       savedWith({{"printer.mode", "device"}, {"printer.device", "/dev/null"}, {"printer.kitchen_addr", "10.0.0.8"}}),
       ""},
      {"a plug-in permits only never",
       {{"receiptPolicy", "always"}},
       "admin",
       400,
       "receiptPolicy is not permitted by the installed country plugin (allowed: never)",
       {},
       R"({"allowed_policies":["never"]})"},
      {"a cashier is asked for a PIN", {}, "cashier", 200, "elevation", {}, ""},
      {"a cashier with a manager's PIN", {{"override_pin", "2222"}}, "cashier", 200, "✓", saved, ""},
      {"a cashier with a wrong PIN", {{"override_pin", "9999"}}, "cashier", 200, "elevation", {}, ""},
  };
  // The country plug-in answers on the process's plug-in bus, as in the
  // running till, in the cases that give it an answer.
  testing::InsertHookedPlugin(fx_->db(), "pt-fiscal", "PT Fiscal", "1.0.0", "installed", {print::kReceiptPolicyAsk},
                              {"events:receive"});
  testing::SharedBusScope plugins(deps_.Db);
  auto& bus = plugins.bus();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The wipe gives "<absent>" its meaning below: a mode left by the previous case would look
    // like one stored by a refused save.
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM settings WHERE key LIKE 'printer.%'"));
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM audit_log"));
    // Drops the handler of the case before. If the answer that allows only "never" stayed
    // subscribed, the cashier cases after it, which send "ask", would be refused too.
    bus.ResetSubscribers();
    if (!c.bus.empty()) {
      ASSERT_TRUE(bus.SubscribeWithHandler(ctx_, "pt-fiscal", {std::string(print::kReceiptPolicyAsk)},
                                           [answer = c.bus](const Context&, const eventbus::Event&) -> Result<std::string> {
                                             return answer;
                                           }));
    }
    auto res = Post("/api/settings/printer", c.who == "admin" ? admin_token_ : cashier_token_, With(kGoodForm, c.changes));
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.body.empty()) {
      EXPECT_NE(res.body.find(c.body), std::string::npos) << res.body;
    }
    if (c.status == 204) {
      EXPECT_EQ(res.body, "");
    }
    auto rows = AuditRows("printer_settings_changed");
    // printer.mode stands for all the settings here. The wipe removed it and every accepted save
    // writes it, so its absence shows that nothing was stored.
    if (c.stored.empty()) {
      EXPECT_EQ(Stored("printer.mode"), "<absent>");
      EXPECT_TRUE(rows.empty());
      continue;
    }
    for (const auto& [k, v] : c.stored) EXPECT_EQ(Stored(k), v) << k;
    ASSERT_EQ(rows.size(), 1u);
    auto details = nlohmann::json::parse(rows[0].DataJSON, nullptr, false);
    // The audit row keeps the pin as a string, as the setting does, but the voucher slip as a JSON
    // boolean, hence the comparison with "true" on the right.
    EXPECT_EQ(details["mode"], c.stored.at("printer.mode"));
    EXPECT_EQ(details["drawer_pin"], c.stored.at("printer.drawer_pin"));
    EXPECT_EQ(details["voucher_slip"], c.stored.at("printer.voucher_slip") == "true");
    EXPECT_EQ(rows[0].EntityID, "printer");
    // With a manager's PIN the audit row names the manager who approved, although the request
    // carried the cashier's session.
    if (c.who == "cashier") {
      EXPECT_EQ(rows[0].ActorID, manager_) << "the approver acted";
    }
  }
}

// Takes the route through three states in turn: no printer chosen, a printer that does not answer,
// and one that prints. The order matters because the first state relies on no printer setting
// having been stored yet. A cashier gets a plain 403 here, where the settings form would ask for a
// PIN.
TEST_F(PrintRoutes, TestPrint) {
  auto refused = Post("/api/print/test", cashier_token_, {});
  EXPECT_EQ(refused.status, 403);

  // A failure says which printer failed and what to check, in the
  // manager's words, never the transport's own text.
  auto off = Post("/api/print/test", admin_token_, {});
  EXPECT_EQ(off.status, 502);
  EXPECT_EQ(off.body, "<span class=\"muted\">✗ No printer type is chosen yet. Choose one above, save, then print a "
                      "test page.</span>");
  print::FakePrinter away;  // bound, never listening: the printer is switched off
  UsePrinter(away);
  auto unanswered = Post("/api/print/test", admin_token_, {});
  EXPECT_EQ(unanswered.status, 502);
  // The address stands between U+2066 and U+2069, the Unicode marks that isolate a left-to-right
  // run, so that it keeps its order inside a right-to-left sentence. The whole body is compared,
  // which also pins the escaping of the apostrophe as &#39;.
  EXPECT_EQ(unanswered.body, "<span class=\"muted\">✗ Printing failed. The receipt printer at \u2066" + away.addr() +
                                 "\u2069 did not answer. Check that it is switched on, has paper and is connected to the "
                                 "shop&#39;s network.</span>");

  print::FakePrinter printer;
  printer.Listen();
  UsePrinter(printer);
  // The angle brackets must reach the paper unchanged: HTML escaping belongs to the answer on
  // screen and not to the printed bytes.
  Store("store.name", "Corner <Shop>");
  auto ok = Post("/api/print/test", admin_token_, {});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "<span>✓ Test page printed</span>");
  ASSERT_TRUE(printer.WaitFor(1, true));
  auto paper = print::paper::DecodeDoc(printer.Conns()[0].bytes, "utf8");
  ASSERT_TRUE(paper) << paper.error().message();
  std::string shown;
  for (const auto& l : paper->Shown()) shown += l + "\n";
  for (const char* want : {"Corner <Shop>", "TEST PRINT", "Printer", "OK", "Corvane"}) {
    EXPECT_NE(shown.find(want), std::string::npos) << want << "\n" << shown;
  }
  // A test page carries no command to open the cash drawer, and it leaves no row in the audit log
  // under this action.
  EXPECT_EQ(paper->drawer_pin, std::nullopt);
  EXPECT_TRUE(AuditRows("printer_test").empty());
}

// The number of copies is held between 1 and 50: 0, -1 and "abc" all print one label, and 500
// prints fifty. The second item has no SKU and is refused, since a label needs a code to print.
TEST_F(PrintRoutes, Labels) {
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO items (id, name, base_price, sku) VALUES ('tea', 'Green Tea', 399, 'GT-1'), "
                                   "('bare', 'No Code', 100, NULL)"));
  print::FakePrinter printer;
  printer.Listen();
  UsePrinter(printer);
  struct {
    std::string name;
    std::vector<std::pair<std::string, std::string>> form;
    std::string token;
    int status;
    std::string body;
    int labels;  // printed
  } cases[] = {
      {"copies 0", {{"item_id", "tea"}, {"copies", "0"}}, admin_token_, 200, "Labels printed (1)", 1},
      {"copies -1", {{"item_id", "tea"}, {"copies", "-1"}}, admin_token_, 200, "Labels printed (1)", 1},
      {"copies abc", {{"item_id", "tea"}, {"copies", "abc"}}, admin_token_, 200, "Labels printed (1)", 1},
      {"copies 500", {{"item_id", "tea"}, {"copies", "500"}}, admin_token_, 200, "Labels printed (50)", 50},
      {"a cashier may not", {{"item_id", "tea"}, {"copies", "2"}}, cashier_token_, 403, "Manager or admin required", 0},
      {"no such item", {{"item_id", "nope"}}, admin_token_, 404, "pos-notice error", 0},
      {"an item without a code", {{"item_id", "bare"}}, admin_token_, 400, "no code", 0},
  };
  // Counts the jobs of the whole table, because one fake printer serves every case and its
  // connections pile up. Refused cases do not advance it, so the fourth successful print is read
  // from Conns()[3].
  size_t jobs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM audit_log"));
    auto res = Post("/api/print/labels", c.token, c.form);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_NE(res.body.find(c.body), std::string::npos) << res.body;
    auto rows = AuditRows("labels_printed");
    // A case that prints nothing must not write an audit row either. It also has to skip the wait
    // below, as no job would arrive.
    if (c.labels == 0) {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_TRUE(printer.WaitFor(++jobs, true));
    const std::string bytes = printer.Conns()[jobs - 1].bytes;
    int count = 0;
    // Counts labels by the item name, which each label shows once. All the copies of a request
    // arrive in one job, so fifty names are expected in a single connection.
    for (size_t at = bytes.find("Green Tea"); at != std::string::npos; at = bytes.find("Green Tea", at + 1)) ++count;
    EXPECT_EQ(count, c.labels);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].EntityID, "tea");
    // The audit row holds the number printed and not the number asked for: the request for 500 is
    // recorded as 50.
    EXPECT_EQ(nlohmann::json::parse(rows[0].DataJSON), (nlohmann::json{{"copies", c.labels}, {"code", "GT-1"}}));
  }
  // Labels are refused in system mode, for the same item and the same user that printed above.
  Store("printer.mode", "system");
  auto system = Post("/api/print/labels", admin_token_, {{"item_id", "tea"}});
  EXPECT_EQ(system.status, 400);
}

// Goes through failing prints, good prints and a withheld document on one sale, in that order: the
// good prints must clear the stamp the failures left. All requests are a cashier's, so a reprint
// needs no manager.
TEST_F(PrintRoutes, Reprint) {
  WriteSale("s1", "R-1");
  // The one row the last request wrote; each check starts a fresh log.
  auto details = [&] {
    auto rows = AuditRows("receipt_reprint");
    EXPECT_EQ(rows.size(), 1u);
    auto out = rows.empty() ? nlohmann::json() : nlohmann::json::parse(rows[0].DataJSON);
    EXPECT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM audit_log"));
    return out;
  };

  // A print that fails says which printer to look at and what to check on
  // it; one that fails before any printer was asked blames none. Each
  // refusal is stamped on the sale.
  struct {
    std::string name;
    // Settings are stored over those of the case before, so each row has to name every key its own
    // mode reads. The network rows count on nothing listening on port 9 of this machine.
    std::map<std::string, std::string> printer;
    std::string receipt;
    std::string body;
  } failures[] = {
      {"no printer set up", {{"printer.mode", "off"}}, "R-1",
       "<span class=\"muted\">✗ Printing failed. No receipt printer is set up. A manager can choose one under "
       "Settings, Receipt printer.</span>"},
      {"a network printer that takes no connection", {{"printer.mode", "network"}, {"printer.address", "127.0.0.1:9"}},
       "R-1",
       "<span class=\"muted\">✗ Printing failed. The receipt printer at \u2066127.0.0.1:9\u2069 did not answer. Check that it "
       "is switched on, has paper and is connected to the shop&#39;s network.</span>"},
      {"a printer cable that is not there", {{"printer.mode", "device"}, {"printer.device", "/dev/no-such-printer"}},
       "R-1",
       "<span class=\"muted\">✗ Printing failed. The receipt printer on \u2066/dev/no-such-printer\u2069 did not answer. Check "
       "that it is switched on, has paper and its cable is plugged in.</span>"},
      {"a receipt that is not there", {{"printer.mode", "network"}, {"printer.address", "127.0.0.1:9"}}, "R-404",
       "<span class=\"muted\">✗ Printing failed</span>"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    for (const auto& [k, v] : c.printer) Store(k, v);
    auto res = Post("/api/print/receipt/" + c.receipt, cashier_token_, {});
    EXPECT_EQ(res.status, 502);
    EXPECT_EQ(res.body, c.body);
    // R-404 has no sale that could carry a stamp, so the stamp and the audit row are checked for
    // R-1 alone. The wipe after this block removes whatever the other receipt may have logged.
    if (c.receipt == "R-1") {
      EXPECT_TRUE(Stamp("R-1").has_value());
      EXPECT_EQ(details(), (nlohmann::json{{"ok", false}}));
    }
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM audit_log"));
  }
  Store("printer.device", "");

  print::FakePrinter printer;
  printer.Listen();
  UsePrinter(printer);
  struct {
    std::string name;
    std::vector<std::pair<std::string, std::string>> form;
    // The exact audit row. A locale that is not installed is left out and the print still
    // succeeds, while " ar " is trimmed and recorded, and no_slips appears as slips_skipped.
    nlohmann::json audit;
    bool arabic;
  } cases[] = {
      {"a locale that is not installed", {{"customer_locale", "xx"}}, {{"ok", true}}, false},
      {"an installed locale", {{"customer_locale", " ar "}, {"no_slips", "1"}},
       {{"ok", true}, {"customer_locale", "ar"}, {"slips_skipped", true}}, true},
  };
  size_t jobs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Post("/api/print/receipt/R-1", cashier_token_, c.form);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, "<span>✓ Receipt printed again</span>");
    EXPECT_FALSE(Stamp("R-1").has_value()) << "a good print clears the stamp";
    EXPECT_EQ(details(), c.audit);
    // The printer is shared by both cases, so each waits for one job more and reads the newest
    // connection.
    ASSERT_TRUE(printer.WaitFor(++jobs, true));
    auto paper = print::paper::DecodeDoc(printer.Conns()[jobs - 1].bytes, "utf8");
    ASSERT_TRUE(paper) << paper.error().message();
    std::string shown;
    for (const auto& l : paper->Shown()) shown += l + "\n";
    // The Arabic word must be on the paper exactly when the installed locale was asked for. This
    // also proves that "xx" did not change the receipt's language.
    EXPECT_EQ(shown.find("الإجمالي") != std::string::npos, c.arabic) << shown;
    EXPECT_EQ(paper->drawer_pin, std::nullopt) << "a reprint never opens the drawer";
  }

  // A fixed old time makes three outcomes distinct: a cleared stamp would be nullopt, a new
  // failure would carry the current time, and an untouched one still reads 2026-01-01.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE sales SET receipt_print_failed_at = '2026-01-01T00:00:00Z'"));
  papers::receiptPrintTask().withheld = [](const Context&) { return true; };
  auto withheld = Post("/api/print/receipt/R-1", cashier_token_, {});
  EXPECT_EQ(withheld.status, 451);
  EXPECT_EQ(details(), (nlohmann::json{{"ok", false}, {"refused", "shadow_customer_documents"}}));
  EXPECT_EQ(Stamp("R-1"), "2026-01-01T00:00:00Z") << "left alone";
  // No further connection was opened, so the refusal came before the printer was contacted. The
  // count is still the two good prints.
  EXPECT_EQ(printer.Conns().size(), jobs);
}

// Holds the automatic print in the background while the outcome route is asked, then lets it end
// and checks the answer: a notice for a failure, an empty 204 for success.
TEST_F(PrintRoutes, TheReceiptOnScreenLearnsHowItsAutomaticPrintEnded) {
  WriteSale("s1", "R-1");
  Store("printer.mode", "network");
  // No print goes to this address, as the hook below replaces the real one. It is stored because
  // the failure notice names the printer from the settings; the hook's error text holds no
  // address.
  Store("printer.address", "127.0.0.1:9");
  Store("printer.receipt_policy", "always");
  struct {
    std::string name;
    Status printed;
    int status;
    std::vector<std::string> shown;  // parts of the answer
  } cases[] = {
      {"a print that failed",
       Fail(Error("connection refused")),
       200,
       {"data-testid=\"receipt-auto-print-failed\"", "The receipt did not print by itself.",
        "The receipt printer at \u2066127.0.0.1:9\u2069 did not answer."}},
      {"a print that went out", Ok(), 204, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A latch opens once and cannot be closed again, so each case needs its own. Until it opens
    // the print cannot end, which makes the "running" check below independent of timing.
    std::latch release(1);
    papers::receiptPrintTask().print = [&](const Context&, const Deps&, std::string_view, std::string_view) {
      release.wait();
      return c.printed;
    };
    papers::printReceiptAsync(deps_, "R-1", "u-cashier", "");
    EXPECT_EQ(papers::awaitAutomaticPrint(ctx_, "R-1", std::chrono::nanoseconds::zero()),
              papers::automaticPrint::kRunning)
        << "the print is held";
    // Asked from a second thread because the answer depends on how the held print ends. If this
    // thread made the request and the route waited for the print, count_down() would never be
    // reached. The expected parts are English although customer_locale is " ar ".
    auto asked = std::async(std::launch::async,
                            [&] { return Get("/ui/receipt/R-1/print-outcome?customer_locale=%20ar%20", cashier_token_); });
    release.count_down();
    auto res = asked.get();
    EXPECT_EQ(res.status, c.status) << res.body;
    for (const auto& part : c.shown) EXPECT_NE(res.body.find(part), std::string::npos) << part << " in " << res.body;
    if (c.shown.empty()) {
      EXPECT_EQ(res.body, "");
    }
    // The print hook refers to this round's latch and case by reference, so the background work
    // has to finish before they go out of scope.
    deps_.AsyncWork.Wait();
  }

  // A receipt whose print this till never started has nothing to tell.
  auto unknown = Get("/ui/receipt/R-404/print-outcome", cashier_token_);
  EXPECT_EQ(unknown.status, 204);
  EXPECT_EQ(Get("/ui/receipt/R-1/print-outcome", "").status, 303) << "only for the signed in";
}

}  // namespace
}  // namespace cv::pages::printing
