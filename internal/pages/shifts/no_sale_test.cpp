// "No sale" on the real server with a fake network printer: the drawer pulse
// first, the record after, and nothing recorded when the drawer stays shut.
#include "internal/pages/shifts/no_sale.h"

#include <nlohmann/json.hpp>

#include "internal/l10n/translate.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/shifts/shift_events.h"
#include "internal/payments/payments_testing.h"
#include "internal/print/escpos_decoder_test.h"
#include "internal/print/fake_printer_test.h"
#include "internal/settings/store.h"
#include "internal/tills/registers_repo.h"

namespace cv::pages::shifts {
namespace {

using nlohmann::json;

// Runs the no-sale route against a listening fake printer, a scripted plug-in bus and a till bound
// to the register "Front". Tests change the printer through Printer, send requests through Post
// and count stored openings through Events.
class NoSaleTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    // The handler sees sale_services_ by reference, and this puts the scripted bus where its
    // plug-in event is sent.
    sale_services_.PaymentBus = bus_;
    printer_.Listen();
    Printer("network", printer_.addr());
    front_ = *tills::RegistersRepo().CreateRegister(ctx_, fx_->db(), "Front", "");
    // Binds the till to its own register, which the recorded event is expected to name.
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.till_register_id", front_));
    // The route is registered before Serve starts the server.
    registerNoSaleAPI(router_, deps_, sale_services_);
    Serve();
  }
  // Writes the settings the route reads anew at each request, so a test can switch printers while
  // the server runs.
  void Printer(const std::string& mode, const std::string& addr) {
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "printer.mode", mode));
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "printer.address", addr));
  }
  http::testing::CurlResult Post(const std::string& token, const std::string& body,
                                 const std::string& type = "application/json") {
    // Sends the session cookie with the server's own origin; the content type can be changed to
    // test the body rules.
    return client_.Do("POST", URL("/api/pos/no-sale"), body,
                      {Cookie(token), "Origin: " + Origin(), "Content-Type: " + type});
  }
  // Starts at -1, so a query that fails cannot pass for a count of zero.
  int64_t Events() {
    int64_t n = -1;
    EXPECT_TRUE(fx_->db().QueryRow(ctx_, "SELECT count(*) FROM no_sale_events").Scan(n));
    return n;
  }

  print::FakePrinter printer_;
  std::shared_ptr<payments::testing::ScriptedBus> bus_ = std::make_shared<payments::testing::ScriptedBus>();
  std::string front_;
};

// Follows one opening through the printer, both tables and the bus, first by a manager alone and
// then by a cashier with a manager's PIN.
TEST_F(NoSaleTest, OpensTheDrawerThenRecordsTheOpening) {
  // Subscribed before the first request, so that the calls counted below include its event.
  bus_->Subscribe(std::string(kTillDrawerNoSaleEvent));
  auto res = Post(manager_token_, "");
  ASSERT_EQ(res.status, 200) << res.body;
  std::string id = json::parse(res.body)["data"]["id"];
  // Waits for the connection before decoding, since the bytes reach the fake printer on their own
  // connection and not with the HTTP answer.
  ASSERT_TRUE(printer_.WaitFor(1, true));
  auto pulse = print::paper::DecodePulse(printer_.Conns()[0].bytes);
  ASSERT_TRUE(pulse) << pulse.error();
  EXPECT_EQ(*pulse, 2);

  // Optionals, so that a NULL column can be told from an empty string.
  std::optional<std::string> reason, approver, reg, created, audited, blocked, actor;
  ASSERT_TRUE(fx_->db()
                  .QueryRow(ctx_,
                            "SELECT e.reason, e.approver_id, e.register_id, e.created_at, a.created_at, "
                            "a.blocked_actor_id, a.actor_id FROM no_sale_events e JOIN audit_log a ON "
                            "a.entity_id = e.id AND a.action = 'no_sale' AND a.entity_type = 'cash_drawer' "
                            "WHERE e.id = ?",
                            id)
                  .Scan(reason, approver, reg, created, audited, blocked, actor));
  // The empty reason and approver of the event are stored as NULL, while the plug-ins get the
  // approver as an empty string further down.
  EXPECT_FALSE(reason);
  EXPECT_FALSE(approver);
  EXPECT_EQ(reg, front_);
  EXPECT_EQ(created, audited) << "the event and its audit row carry one time";
  EXPECT_EQ(actor, manager_);
  // No second person is named, because the manager needed no approval.
  EXPECT_FALSE(blocked);
  auto calls = bus_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  auto payload = json::parse(calls[0].payload);
  EXPECT_EQ(payload["no_sale_id"], id);
  EXPECT_EQ(payload["actor_id"], manager_);
  EXPECT_EQ(payload["approver_id"], "");

  // A cashier's opening approved by a manager's PIN names both.
  auto approved = Post(cashier_token_, R"({"manager_pin":" 2222 ","reason":"change for the till"})");
  // The spaces around the PIN in the body are trimmed before it is checked, so " 2222 " still
  // approves.
  ASSERT_EQ(approved.status, 200) << approved.body;
  payload = json::parse(bus_->Calls().back().payload);
  EXPECT_EQ(payload["actor_id"], cashier_);
  EXPECT_EQ(payload["approver_id"], manager_);
  std::string second = json::parse(approved.body)["data"]["id"];
  ASSERT_TRUE(fx_->db()
                  .QueryRow(ctx_, "SELECT actor_id, blocked_actor_id FROM audit_log WHERE entity_id = ?", second)
                  .Scan(actor, blocked));
  // The audit row turns the roles round: the approving manager is the actor and the cashier is the
  // blocked actor, whereas the event for the plug-ins keeps the cashier as its actor.
  EXPECT_EQ(actor, manager_);
  EXPECT_EQ(blocked, cashier_);
}

// Goes through the refusals up to and including a failed kick, and ends with the longest reason
// that is accepted.
TEST_F(NoSaleTest, RefusalsLeaveTheDrawerShutAndNothingRecorded) {
  print::FakePrinter refusing;  // bound, never listening
  std::string reason200, reason201;
  // The letter takes two bytes in UTF-8, so 200 of them are 400 bytes; a limit counted in bytes
  // would refuse the request that must succeed at the end.
  for (int i = 0; i < 200; ++i) reason200 += "ج";
  reason201 = reason200 + "ج";
  struct Case {
    std::string name;
    std::string token;
    std::string body;
    std::string type;
    std::string mode, addr;  // printer; "" keeps the fake one
    int status;
    // The oversized body is 4100 characters plus 13 of JSON around them, 4113 bytes. Its reason is
    // also over 200 characters, so the 413 shows that the size is judged first.
    std::string code;
  } cases[] = {
      {"cashier without a PIN", cashier_token_, "", "application/json", "", "", 403, "manager_pin_required"},
      {"wrong PIN", cashier_token_, R"({"manager_pin":"9999"})", "application/json", "", "", 403,
       "manager_pin_required"},
      {"reason of 201 characters", manager_token_, json{{"reason", reason201}}.dump(), "application/json", "", "",
       400, "reason_too_long"},
      {"body over 4096 bytes", manager_token_, json{{"reason", std::string(4100, 'x')}}.dump(), "application/json",
       "", "", 413, "request_too_large"},
      {"not JSON", manager_token_, "reason=change", "application/x-www-form-urlencoded", "", "", 400,
       "invalid_request"},
      {"JSON that is no object", manager_token_, "[1]", "application/json", "", "", 400, "invalid_request"},
      {"printer off", manager_token_, "", "application/json", "off", "", 409, "no_drawer_printer"},
      {"system print queue", manager_token_, "", "application/json", "system", "receipts", 409,
       "drawer_unsupported"},
      {"printer refusing connections", manager_token_, "", "application/json", "network", refusing.addr(), 503,
       "drawer_kick_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty address falls back to the listening printer. In the "off" case the mode alone
    // therefore keeps the drawer shut, not an address nobody answers on.
    Printer(c.mode.empty() ? "network" : c.mode, c.addr.empty() ? printer_.addr() : c.addr);
    auto res = Post(c.token, c.body, c.type);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(json::parse(res.body)["error"]["code"], c.code) << res.body;
    // Checked after each case, so a stray record is blamed on the request that left it.
    EXPECT_EQ(Events(), 0);
  }
  // Covers all the cases together, and has to come before the successful request below, which does
  // connect.
  EXPECT_TRUE(printer_.Conns().empty()) << "no pulse reached the printer";

  // The last case left the settings pointing at the refusing printer.
  Printer("network", printer_.addr());
  auto ok = Post(manager_token_, json{{"reason", reason200}}.dump());
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Events(), 1);
}

// The drawer opens before its record is written, so an opening is never
// recorded that did not happen. When the full disk then refuses the record,
// the caller hears 507 "not_recorded" in its own language: the drawer is
// open and nothing says so, neither the event nor its audit row; nothing is
// told to the plug-ins. With room again the next opening is recorded.
TEST_F(NoSaleTest, AFullDiskSaysTheDrawerOpenedUnrecorded) {
  bus_->Subscribe(std::string(kTillDrawerNoSaleEvent));
  // The second round lets the event row in and refuses its audit row, so a count of zero there
  // shows that the transaction took the event back as well.
  for (std::string table : {"no_sale_events", "audit_log"}) {
    SCOPED_TRACE(table);
    // Counted anew each round because connections add up: the first round waits for connection 1,
    // the second for connection 2.
    const size_t pulses = printer_.Conns().size();
    FillTheDiskFor(table, {"INSERT"});
    auto res = client_.Do("POST", URL("/api/pos/no-sale?lang=ar"), R"({"reason":"change"})",
                          {Cookie(manager_token_), "Origin: " + Origin(), "Content-Type: application/json"});
    // Room is made before the checks, so a failed assertion does not leave the disk full for the
    // rest of the test.
    FreeTheDisk();
    EXPECT_EQ(res.status, 507) << res.body;
    EXPECT_EQ(json::parse(res.body),
              (json{{"data", nullptr},
                    {"error",
                     {{"code", "not_recorded"}, {"message", l10n::T("ar", "shifts.no_sale.not_recorded_storage").str()}}}}))
        << res.body;
    ASSERT_TRUE(printer_.WaitFor(pulses + 1, true)) << "the drawer opened";
    EXPECT_EQ(Events(), 0);
    EXPECT_TRUE(AuditRows("no_sale").empty());
  }
  // Covers both rounds, and must stand before the successful opening below, which does send an
  // event.
  EXPECT_TRUE(bus_->Calls().empty());
  ASSERT_EQ(Post(manager_token_, "").status, 200);
  EXPECT_EQ(Events(), 1);
}

TEST_F(NoSaleTest, WithoutItsRegisterTheTillUsesTheLowestActiveOne) {
  // Takes away the binding made in SetUp, so the route has to fall back on a register of its own
  // choice.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM settings WHERE key = 'sync.till_register_id'"));
  // A second register makes the choice a real one; with a single candidate any rule would pass.
  ASSERT_TRUE(tills::RegistersRepo().CreateRegister(ctx_, fx_->db(), "Back", ""));
  std::optional<std::string> lowest, recorded;
  // Asks the database for the expected id instead of assuming that "Front" or "Back" sorts first.
  ASSERT_TRUE(fx_->db().QueryRow(ctx_, "SELECT min(id) FROM registers WHERE is_active = 1").Scan(lowest));
  ASSERT_EQ(Post(manager_token_, "").status, 200);
  ASSERT_TRUE(fx_->db().QueryRow(ctx_, "SELECT register_id FROM no_sale_events").Scan(recorded));
  EXPECT_EQ(recorded, lowest);
}

}  // namespace
}  // namespace cv::pages::shifts
