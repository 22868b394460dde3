// The shift API on the real server: opening with the carried float, closing
// with its count, skim and step-up, cash adjustments and deposit returns
// behind the fiscal gate, and the plug-in events raised after the answer.
#include "internal/pages/shifts/shifts_api.h"
#include "internal/pages/update_answers.h"

#include <nlohmann/json.hpp>

#include <thread>

#include "internal/clock/clock.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/dateformat.h"
#include "internal/pages/signing/fiscal_gate.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/shifts/shift_events.h"
#include "internal/payments/payments_testing.h"
#include "internal/pos/shifts.h"
#include "internal/reports/reports_repo.h"
#include "internal/settings/settings_repo.h"
#include "internal/tills/registers_repo.h"
#include "tests/support/log_capture.h"

namespace cv::pages::shifts {
namespace {

using nlohmann::json;

// Stands in for the fiscal device check: whatever a test puts in the answer field is returned for
// every register, setting and time. The object is shared with the running server's services, so a
// new value takes effect on the next request without registering the routes again.
class scriptedGate : public signing::FiscalGate {
 public:
  signing::FiscalGateAnswer answer;
  Result<signing::FiscalGateAnswer> EvaluateGate(const Context&, const fiscal::SettingsReader&, std::string_view,
                                        Time) const override {
    return answer;
  }
};

// Runs the shift routes on a served router over the fixture's database, with the fiscal gate and
// the plug-in bus replaced by scripted ones. Tests send requests through the server, then read the
// rows back with SQL, so both the answer and the stored state are checked.
class ShiftsAPITest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // The gate and the bus must be in the services before registerShiftsAPI receives them below,
    // and the routes must be registered before Serve starts answering.
    sale_services_.Fiscal = gate_;
    sale_services_.PaymentBus = bus_;
    // The currency is set twice because it lives in two places: the runtime state of these
    // dependencies and the l10n setting, which belongs to no object. The expected texts with a €
    // sign rest on this.
    deps_.UpdateState([](RuntimeState& s) { s.Currency = "EUR"; });
    l10n::InitCurrency("EUR");
    front_ = NewRegister("Front");
    registerShiftsAPI(router_, deps_, sale_services_);
    Serve();
  }

  void TearDown() override {
    // The l10n currency outlives the fixture, so it is set to GBP again here; otherwise a later
    // test in the same process would format its amounts in euros.
    l10n::InitCurrency("GBP");
    PagesTest::TearDown();
  }

  // Creates a register straight in the database. EXPECT is used because ASSERT cannot return from
  // a function with a value; on failure the test is marked failed and the id is empty, so the
  // steps that follow fail too.
  std::string NewRegister(std::string_view name) {
    auto id = tills::RegistersRepo().CreateRegister(ctx_, fx_->db(), name, "");
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }
  // Opens a shift for the cashier through the sale engine, not through the route, so the step
  // under test is the only request a test sends. The cash is in minor units: 10000 is €100.00.
  std::string OpenOn(const std::string& reg, int64_t cash) {
    auto s = pos::OpenShift(ctx_, fx_->db(), "", reg, cashier_, money::Money::FromMinor(cash));
    EXPECT_TRUE(s) << s.error();
    return s ? s->ShiftID : "";
  }
  // A closed shift that leaves the float for the register's next one.
  void LeaveFloat(const std::string& reg, int64_t new_float) {
    // The shift opens with nothing, is counted at new_float and has no skim set, so the whole
    // count stays in the drawer. With 15000 the register's next shift opens at 15000 unless the
    // request names another amount.
    pos::CloseShiftInput in;
    in.ShiftID = OpenOn(reg, 0);
    in.ClosingCash = money::Money::FromMinor(new_float);
    // ASSERT only leaves this helper, not the test that called it; the caller goes on with the
    // failure already recorded.
    ASSERT_TRUE(pos::CloseShift(ctx_, fx_->db(), in));
  }

  // The Accept header puts text/html first and gives JSON a lower weight, yet the cases expect a
  // JSON answer: naming application/json anywhere in the header is enough, whatever its rank.
  http::testing::CurlResult PostJSON(const std::string& path, const std::string& token, const std::string& body) {
    return client_.Do("POST", URL(path), body,
                      {Cookie(token), "Origin: " + Origin(), "Content-Type: application/json",
                       "Accept: text/html, application/json;q=0.9"});
  }
  // Without json_answer no Accept header is added here, and the route answers with the HTML
  // fragment; with it the same form gets JSON. Only the answer changes, the body is form-encoded
  // both ways.
  http::testing::CurlResult Form(const std::string& path, const std::string& token,
                                 std::vector<std::pair<std::string, std::string>> fields, bool json_answer = false) {
    std::vector<std::string> headers{"Origin: " + Origin()};
    if (json_answer) headers.push_back("Accept: application/json");
    return PostForm(path, token, fields, headers);
  }

  // Reads one text value. A NULL column and a missing row give different words, so a failed
  // comparison shows which it was; a statement that fails also reads as "(no row)".
  std::string Text(const std::string& sql) {
    std::optional<std::string> v;
    auto st = fx_->db().QueryRow(ctx_, sql).Scan(v);
    return st ? v.value_or("(null)") : "(no row)";
  }
  // A missing row or a failed statement gives -1, which no count can be, so a broken query cannot
  // pass for an expected zero.
  int64_t Int(const std::string& sql) {
    int64_t v = -1;
    auto st = fx_->db().QueryRow(ctx_, sql).Scan(v);
    return st ? v : -1;
  }

  // The fixture and the services share ownership of both doubles, which lets a test change the
  // gate's answer or subscribe to events while the server is already running.
  std::shared_ptr<scriptedGate> gate_ = std::make_shared<scriptedGate>();
  std::shared_ptr<payments::testing::ScriptedBus> bus_ = std::make_shared<payments::testing::ScriptedBus>();
  std::string front_;
};

TEST_F(ShiftsAPITest, OpenCarriesTheFloatAndRefusesWhatItCannotRead) {
  // Both texts name the same limit: 100000000000 minor units at 100 to the euro are
  // €1,000,000,000.00. JSON requests speak minor units, while the HTML form is answered with the
  // formatted amount.
  const std::string kBound = "opening_cash must be a whole number of minor units from 0 to 100000000000";
  // The shifts screen's form is told the bound in the shop's money.
  const std::string kShopBound = "this till takes amounts from €0.00 to €1,000,000,000.00.";
  // Each case gets a register of its own, so a float left by one case can never be carried into
  // another.
  struct Case {
    std::string name;
    std::optional<int64_t> left_float;  // a closed shift before, leaving this float
    bool json_body;
    std::string body;  // JSON text, or form fields "k=v&..."
    int status;
    std::string answer;            // part of the body
    std::optional<int64_t> opens;  // the new shift's opening cash; none: no shift opened
  } cases[] = {
      {"carried float", 15000, false, "", 200, "Shift opened.", 15000},
      {"never closed", std::nullopt, false, "", 200, "Shift opened.", 0},
      {"explicit zero beats the carried float", 15000, true, R"({"opening_cash":0})", 200, "\"success\":true", 0},
      {"JSON null carries", 8000, true, R"({"opening_cash":null})", 200, "\"success\":true", 8000},
      {"an empty form amount carries", 15000, false, "opening_cash=", 200, "Shift opened.", 15000},
      // An amount that cannot be read is refused, never taken as the carried float.
      {"unreadable form amount", 15000, false, "opening_cash=abc", 400, kShopBound, std::nullopt},
      {"a form amount beyond the money type", 15000, false, "opening_cash=92233720368547758.07", 400, kShopBound,
       std::nullopt},
      {"a float beyond the bound", std::nullopt, true, R"({"opening_cash":100000000001})", 400, kBound, std::nullopt},
      {"a float beyond 64 bits", std::nullopt, true, R"({"opening_cash":9300000000000000000})", 400, kBound,
       std::nullopt},
      {"fraction in JSON", std::nullopt, true, R"({"opening_cash":10.5})", 400, kBound, std::nullopt},
      {"quoted amount in JSON", std::nullopt, true, R"({"opening_cash":"500"})", 400, kBound, std::nullopt},
      {"empty JSON body", std::nullopt, true, "", 400, "invalid JSON", std::nullopt},
      {"negative float", std::nullopt, false, "opening_cash=-1", 400, kShopBound, std::nullopt},
      {"negative float in JSON", std::nullopt, true, R"({"opening_cash":-1})", 400, kBound, std::nullopt},
      {"no register", std::nullopt, false, "register_id=", 400, "register_id required", std::nullopt},
      {"a register the books do not hold", std::nullopt, false, "register_id=reg-removed", 404,
       "No shift was opened: that register is not on this till", std::nullopt},
      {"unknown cashier", std::nullopt, false, "cashier_id=nobody", 400, "cashier_id must name an active user",
       std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reg = NewRegister("R" + std::to_string(++n));
    // The closed shift has to exist before the request, since the float carried over is the one
    // left by the register's earlier shift.
    if (c.left_float) LeaveFloat(reg, *c.left_float);
    http::testing::CurlResult res;
    if (c.json_body) {
      std::string body = c.body;
      // Position 1 is just after the opening brace: {"opening_cash":0} becomes
      // {"register_id":"...","opening_cash":0}. The added comma needs at least one member to
      // follow it. An empty body is left alone, as it is the case for "invalid JSON".
      if (!body.empty()) body.insert(1, "\"register_id\":\"" + reg + "\",");
      res = PostJSON("/api/shifts/open", manager_token_, body);
    } else {
      std::vector<std::pair<std::string, std::string>> fields{{"register_id", reg}};
      if (!c.body.empty()) {
        // The text is split at the first equals sign, so a case can hold one field.
        // "opening_cash=" gives an empty value, which is sent as an empty field and not left out.
        auto eq = c.body.find('=');
        std::string k = c.body.substr(0, eq), v = c.body.substr(eq + 1);
        // A case that names register_id replaces the field already in the list. Adding it would
        // send two values and leave it to the server which of them counts.
        if (k == "register_id") fields[0].second = v;
        else fields.push_back({k, v});
      }
      res = Form("/api/shifts/open", manager_token_, fields);
    }
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_NE(res.body.find(c.answer), std::string::npos) << res.body;
    // The query always looks at the register made for this case, even when the request named
    // another. Filtering on closed_at leaves out the shift that LeaveFloat closed, so only a shift
    // opened by the request can match.
    std::string where = "FROM shifts WHERE register_id = '" + reg + "' AND closed_at IS NULL";
    if (c.opens) {
      // The audit row is found through the id of the open shift, which ties it to this request and
      // not to the earlier shift on the same register.
      EXPECT_EQ(Int("SELECT opening_cash " + where), *c.opens);
      // The manager opened it for the cashier in charge: both are on the row.
      EXPECT_EQ(Text("SELECT actor_id || '/' || json_extract(data_json, '$.cashier_id') FROM audit_log "
                     "WHERE action = 'open' AND entity_id = (SELECT id " + where + ")"),
                manager_ + "/" + manager_);
    } else {
      EXPECT_EQ(Int("SELECT count(*) " + where), 0);
    }
  }

  // A cashier opens for the signed-in user by default.
  std::string other = NewRegister("Other");
  // No cashier_id is sent, so the name on the row can only come from the session.
  auto own = Form("/api/shifts/open", cashier_token_, {{"register_id", other}}, true);
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(Text("SELECT cashier_id FROM shifts WHERE register_id = '" + other + "'"), cashier_);
}

// A second open of a register (a second tab, another till) is a conflict the
// person can act on: it says which shift is open, whose and since when, in
// the screen's language, and leads to it; a program gets the open shift's id.
// Nothing is opened.
TEST_F(ShiftsAPITest, ASecondOpenOfARegisterLeadsToTheShiftItHas) {
  // The first shift is opened for the cashier, whose display name is the "ana" in the expected
  // texts.
  const std::string open = OpenOn(front_, 0);
  // The opening time differs on each run, so it is read from the row and put into the expected
  // words later.
  const std::string since = Text("SELECT opened_at FROM shifts WHERE id = '" + open + "'");
  struct Case {
    std::string name, locale;
    bool json_answer;
    std::string words;  // the refusal's text, "{since}" for the time the shift opened
  } cases[] = {
      {"the shifts screen", "en", false,
       "“Front” already has an open shift: ana, since {since}. Carry on with it, or close it before you open another."},
      {"the shifts screen in Arabic", "ar", false,
       "لدى «\u2068Front\u2069» وردية مفتوحة بالفعل: \u2068ana\u2069، منذ \u2068{since}\u2069. تابع العمل بها أو أغلقها "
       "قبل أن تفتح وردية أخرى."},
      {"a program", "en", true,
       "“Front” already has an open shift: ana, since {since}. Carry on with it, or close it before you open another."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string words = c.words;
    // The time is formatted for the case's language, as the answer should show it. The 7 is the
    // length of "{since}"; every text in the table must contain that mark, because replace throws
    // when find comes back empty-handed.
    words.replace(words.find("{since}"), 7, l10n::FormatStoredDateTime(since, c.locale));
    // The language is given both in this header and in the lang parameter of the address, so the
    // two never disagree.
    std::vector<std::string> headers{"Origin: " + Origin(), "Accept-Language: " + c.locale};
    if (c.json_answer) headers.push_back("Accept: application/json");
    auto again = PostForm("/api/shifts/open?lang=" + c.locale, cashier_token_, {{"register_id", front_}}, headers);
    EXPECT_EQ(again.status, 409) << again.body;
    if (c.json_answer) {
      // Parsing without exceptions turns a body that is not JSON into a value that is no object,
      // so the assertion below fails with the body printed instead of ending in a throw.
      auto doc = json::parse(again.body, nullptr, false);
      ASSERT_TRUE(doc.is_object()) << again.body;
      EXPECT_EQ(doc["error"], words);
      EXPECT_EQ(doc["open_shift_id"], open);
      EXPECT_TRUE(doc["data"].is_null());
    } else {
      // The expected words are escaped the same way as text in the page before they are searched
      // for; a plain search would miss any character that HTML writes differently.
      EXPECT_NE(again.body.find(tmpl::HTMLEscapeString(words)), std::string::npos) << again.body;
      EXPECT_NE(again.body.find("href='/shifts'"), std::string::npos) << again.body;
      EXPECT_NE(again.body.find(tmpl::HTMLEscapeString(l10n::T(c.locale, "shifts.error.already_open_go").str())),
                std::string::npos);
    }
    EXPECT_EQ(Int("SELECT count(*) FROM shifts WHERE register_id = '" + front_ + "' AND closed_at IS NULL"), 1);
  }
}

// Every case closes a fresh shift opened with 10000, so the expected cash is 10000. A count of
// 12000 with a skim of 2000 therefore gives a variance of 12000 - 10000 = 2000 and a new float of
// 12000 - 2000 = 10000.
TEST_F(ShiftsAPITest, CloseWithCountSkimAndStepUp) {
  struct Case {
    std::string name;
    std::string token;
    std::vector<std::pair<std::string, std::string>> fields;  // besides shift_id
    int status;
    json answer;  // the members the JSON answer must hold (null: the error text)
    // Members that must be missing from the answer altogether, not merely null: a close without a
    // difference has no variance, and one that empties the drawer has no new_float.
    std::vector<std::string> absent;
    // Cash adjustments marked as made at the close. It is 0 for each refusal, so a close that is
    // turned down may not leave a skim behind.
    int64_t skim_rows;
  } cases[] = {
      {"exact count: no variance, no skim", cashier_token_, {{"closing_cash", "10000"}}, 200,
       {{"expected_cash", 10000}, {"closing_cash", 10000}, {"new_float", 10000}}, {"variance", "skim"}, 0},
      {"whole count to the safe", manager_token_, {{"closing_cash", "10000"}, {"skim", "10000"}}, 200,
       {{"skim", 10000}, {"variance", nullptr}}, {"new_float", "variance"}, 1},
      {"skim above the count", manager_token_, {{"closing_cash", "10000"}, {"skim", "10001"}}, 400,
       "skim cannot exceed the counted closing cash", {}, 0},
      // A count that cannot be read closes nothing: never a count of zero.
      {"unreadable count", cashier_token_, {{"closing_cash", "abc"}}, 400,
       "closing_cash must be a whole number of minor units from 0 to 100000000000", {}, 0},
      {"a count beyond the money type", cashier_token_, {{"closing_cash", "9223372036854775807"}}, 400,
       "closing_cash must be a whole number of minor units from 0 to 100000000000", {}, 0},
      {"a skim beyond the bound", manager_token_, {{"closing_cash", "10000"}, {"skim", "100000000001"}}, 400,
       "skim must be a whole number of minor units from 0 to 100000000000", {}, 0},
      {"a count protocol beyond the bound", cashier_token_,
       {{"closing_cash", "10000"}, {"count_protocol", R"({"5000":20000001})"}}, 400,
       "count_protocol must be a flat JSON object of denomination:count", {}, 0},
      {"cashier skims without a PIN", cashier_token_, {{"closing_cash", "10000"}, {"skim", "500"}}, 403,
       "manager PIN required", {}, 0},
      {"cashier skims with a wrong PIN", cashier_token_,
       {{"closing_cash", "10000"}, {"skim", "500"}, {"manager_pin", "9999"}}, 403, "manager PIN required", {}, 0},
      {"bad count protocol", cashier_token_, {{"closing_cash", "10000"}, {"count_protocol", R"({"05":1})"}}, 400,
       "count_protocol must be a flat JSON object of denomination:count", {}, 0},
      {"cashier skims with a manager's PIN", cashier_token_,
       {{"closing_cash", "12000"}, {"skim", "2000"}, {"manager_pin", " 2222 "}, {"count_protocol", R"({"5000":2})"}},
       200, {{"variance", 2000}, {"skim", 2000}, {"new_float", 10000}}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reg = NewRegister(c.name);
    std::string id = OpenOn(reg, 10000);
    auto fields = c.fields;
    fields.push_back({"shift_id", id});
    auto res = Form("/api/shifts/close", c.token, fields, true);
    // A wrong status ends the whole test here, before the body is parsed; json::parse throws on
    // text that is not JSON.
    ASSERT_EQ(res.status, c.status) << res.body;
    auto got = json::parse(res.body);
    // A string as the expected answer means a refusal. The shift must then still be open, so that
    // the person can correct the entry and close again.
    if (c.answer.is_string()) {
      EXPECT_EQ(got["error"], c.answer);
      EXPECT_EQ(Int("SELECT count(*) FROM shifts WHERE id = '" + id + "' AND closed_at IS NULL"), 1);
    } else {
      EXPECT_EQ(got["data"]["success"], true);
      for (const auto& [k, v] : c.answer.items()) {
        // Null entries must be skipped, not compared. Indexing a JSON object with a key it lacks
        // adds that key with a null value, so looking up "variance" here would make the check for
        // absent members below fail.
        if (!v.is_null()) {
          EXPECT_EQ(got["data"][k], v) << k;
        }
      }
      for (const auto& k : c.absent) EXPECT_FALSE(got["data"].contains(k)) << k;
    }
    EXPECT_EQ(Int("SELECT count(*) FROM audit_log WHERE entity_id = '" + id +
                  "' AND action = 'cash_adjustment' AND json_extract(data_json, '$.at_close')"),
              c.skim_rows);
  }
  // The PIN-approved skim names the manager and the cashier; the close names
  // the signed-in user with the cashier in its details.
  EXPECT_EQ(Text("SELECT actor_id || '/' || blocked_actor_id FROM audit_log WHERE action = 'cash_adjustment' "
                 "AND json_extract(data_json, '$.amount') = -2000"),
            manager_ + "/" + cashier_);

  // A PIN in the address is not read.
  std::string id = OpenOn(NewRegister("query pin"), 0);
  // Built by hand because Form cannot leave the PIN out of the body and put it in the address. The
  // same PIN in the body is accepted in the table above, so the 403 here comes from its place
  // alone.
  auto res = client_.Do("POST", URL("/api/shifts/close?manager_pin=2222"),
                        "shift_id=" + id + "&closing_cash=500&skim=100",
                        {Cookie(cashier_token_), "Origin: " + Origin(),
                         "Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(res.status, 403) << res.body;
  EXPECT_EQ(res.body, "<div class='error'>manager PIN required</div>");
}

TEST_F(ShiftsAPITest, TooManyWrongPINsLockTheSkimOut) {
  std::string id = OpenOn(front_, 0);
  int status = 0;
  // The loop stops at the first 429 and allows up to 12 tries, so the test does not depend on the
  // exact number of wrong PINs that brings the lock. Until then each try has to be an ordinary
  // 403.
  for (int i = 0; i < 12 && status != 429; ++i) {
    status = Form("/api/shifts/close", cashier_token_,
                  {{"shift_id", id}, {"closing_cash", "500"}, {"skim", "100"}, {"manager_pin", "9999"}}, true)
                 .status;
    ASSERT_TRUE(status == 403 || status == 429) << status;
  }
  EXPECT_EQ(status, 429);
  // Neither the refused tries nor the lock may close the shift.
  EXPECT_EQ(Int("SELECT count(*) FROM shifts WHERE closed_at IS NULL"), 1);
}

TEST_F(ShiftsAPITest, CloseHTMLOffersTheSlipAndCountsDrawerOpens) {
  std::string id = OpenOn(front_, 0);
  // The drawer openings are written while the shift is open, so they fall into the period that its
  // close reports on.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(reports::ReportsRepo().InsertNoSaleEvent(
        ctx_, fx_->db(), {.CreatedAt = FormatRFC3339UTC(clock::Now()), .RegisterID = front_, .ActorID = cashier_}));
  }
  auto html = Form("/api/shifts/close", cashier_token_, {{"shift_id", id}, {"closing_cash", "0"}});
  ASSERT_EQ(html.status, 200) << html.body;
  EXPECT_NE(html.body.find("No-sale drawer opens this shift: 3"), std::string::npos) << html.body;
  EXPECT_NE(html.body.find("hx-post='/api/shifts/" + id + "/close-slip/print'"), std::string::npos);

  // A second close finds nothing open.
  auto again = Form("/api/shifts/close", cashier_token_, {{"shift_id", id}, {"closing_cash", "0"}}, true);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(json::parse(again.body)["error"], "shift not found or already closed");

  // The JSON answer is checked on a second register. Its count of 3, and not 6, also shows that
  // the openings recorded on the first register are left out.
  std::string back = NewRegister("Back");
  std::string next = OpenOn(back, 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(reports::ReportsRepo().InsertNoSaleEvent(
        ctx_, fx_->db(), {.CreatedAt = FormatRFC3339UTC(clock::Now()), .RegisterID = back, .ActorID = cashier_}));
  }
  auto j = Form("/api/shifts/close", cashier_token_, {{"shift_id", next}, {"closing_cash", "0"}}, true);
  auto data = json::parse(j.body)["data"];
  EXPECT_EQ(data["no_sale_count"], 3);
  EXPECT_EQ(data["no_sale_operators"], json::parse(R"([{"cashier_id":")" + cashier_ +
                                                   R"(","display_name":"ana","count":3}])"));
}

// Sends two identical closes of one shift at the same time. One must win and the other must find
// the shift already closed, with the skim and the close recorded once.
TEST_F(ShiftsAPITest, TwoClosesAtOnceCloseOnce) {
  std::string id = OpenOn(front_, 0);
  int statuses[2] = {0, 0};
  std::thread a([&] {
    statuses[0] = Form("/api/shifts/close", manager_token_,
                       {{"shift_id", id}, {"closing_cash", "5000"}, {"skim", "1000"}}, true)
                      .status;
  });
  // The second request has a client of its own, because the fixture's client is in use on the
  // other thread. Each thread writes only its own element of statuses.
  http::testing::CurlClient other;
  http::Values form;
  // The first pair fixes the element type of the list, and the braced pairs after it are converted
  // to that type.
  for (auto [k, v] : {std::pair{"shift_id", id}, {"closing_cash", "5000"}, {"skim", "1000"}}) form.Add(k, v);
  statuses[1] = other
                    .Do("POST", URL("/api/shifts/close"), form.Encode(),
                        {Cookie(manager_token_), "Origin: " + Origin(),
                         "Content-Type: application/x-www-form-urlencoded", "Accept: application/json"})
                    .status;
  // The join has to come before the statuses are read, as the thread writes one of them.
  a.join();
  // Either request may win, so the statuses are sorted: 200 comes first and 404 second whichever
  // thread was faster.
  std::sort(std::begin(statuses), std::end(statuses));
  EXPECT_EQ(statuses[0], 200);
  EXPECT_EQ(statuses[1], 404);
  EXPECT_EQ(Int("SELECT count(*) FROM audit_log WHERE action = 'cash_adjustment'"), 1);
  EXPECT_EQ(Int("SELECT count(*) FROM audit_log WHERE action = 'close'"), 1);
  // The counter of closes under way must be back at zero after both the close that succeeded and
  // the one that was refused.
  EXPECT_EQ(shiftClosesInProgress.load(), 0);
}

TEST_F(ShiftsAPITest, AdjustmentsAndDepositReturnsPassTheStepUpAndTheFiscalGate) {
  std::string id = OpenOn(front_, 0);
  // A manager's own session may make a payout without a PIN, but a deposit return asks for one
  // even then, and a cashier's PIN does not serve. Cash paid in passes with the gate failing,
  // since only cash leaving the drawer asks it.
  struct Case {
    std::string name;
    std::string path;
    std::string token;
    std::vector<std::pair<std::string, std::string>> fields;
    signing::GateDecision gate;
    int status;
    std::string answer;
    int64_t adjustments;  // rows recorded for the case
    // Audit rows that mark cash paid out unsigned under an override. Only cases that succeed with
    // kOverride add one.
    int64_t markers;
  } cases[] = {
      {"pay-in needs no PIN and no gate", "/api/shifts/adjustment", cashier_token_,
       {{"type", "adjustment"}, {"amount", "500"}, {"reason", "float top-up"}}, signing::GateDecision::kFailing, 200,
       "adjustment_id", 1, 0},
      {"cash out by a cashier", "/api/shifts/adjustment", cashier_token_,
       {{"type", "adjustment"}, {"amount", "-500"}, {"reason", "milk"}}, signing::GateDecision::kOpen, 403,
       "manager PIN required", 0, 0},
      {"payout of a positive amount", "/api/shifts/adjustment", manager_token_,
       {{"type", "payout"}, {"amount", "500"}, {"reason", "milk"}}, signing::GateDecision::kOpen, 400,
       "a payout amount must be negative", 0, 0},
      {"no reason", "/api/shifts/adjustment", manager_token_, {{"type", "payout"}, {"amount", "-500"}},
       signing::GateDecision::kOpen, 400, "reason required", 0, 0},
      {"payout with a failing device", "/api/shifts/adjustment", manager_token_,
       {{"type", "payout"}, {"amount", "-500"}, {"reason", "milk"}}, signing::GateDecision::kFailing, 409, "signing", 0, 0},
      {"payout under an override", "/api/shifts/adjustment", cashier_token_,
       {{"type", "payout"}, {"amount", "-500"}, {"reason", "milk"}, {"manager_pin", "2222"}},
       signing::GateDecision::kOverride, 200, "adjustment_id", 1, 1},
      {"a pay-in beyond the bound", "/api/shifts/adjustment", cashier_token_,
       {{"type", "adjustment"}, {"amount", "100000000001"}, {"reason", "float"}}, signing::GateDecision::kOpen, 400,
       "amount must be a whole number of minor units from -100000000000 to 100000000000", 0, 0},
      {"a payout the till cannot hold", "/api/shifts/adjustment", manager_token_,
       {{"type", "payout"}, {"amount", "-9223372036854775808"}, {"reason", "milk"}, {"manager_pin", "2222"}},
       signing::GateDecision::kOpen, 400, "amount must be a whole number of minor units from -100000000000", 0, 0},
      {"an adjustment that cannot be read", "/api/shifts/adjustment", cashier_token_,
       {{"type", "adjustment"}, {"amount", "5.00"}, {"reason", "float"}}, signing::GateDecision::kOpen, 400,
       "amount must be a whole number", 0, 0},
      {"a deposit return beyond the bound", "/api/shifts/pfandrueckgabe", cashier_token_,
       {{"amount", "100000000001"}, {"manager_pin", "2222"}}, signing::GateDecision::kOpen, 400,
       "amount must be a whole number of minor units from 0 to 100000000000", 0, 0},
      {"deposit return of nothing", "/api/shifts/pfandrueckgabe", cashier_token_,
       {{"amount", "0"}, {"manager_pin", "2222"}}, signing::GateDecision::kOpen, 400, "amount must be greater than zero", 0,
       0},
      {"deposit return without a PIN", "/api/shifts/pfandrueckgabe", manager_token_, {{"amount", "25"}},
       signing::GateDecision::kOpen, 403, "manager PIN required", 0, 0},
      {"deposit return with a cashier's PIN", "/api/shifts/pfandrueckgabe", cashier_token_,
       {{"amount", "25"}, {"manager_pin", "1111"}}, signing::GateDecision::kOpen, 403, "manager PIN required", 0, 0},
      {"deposit return with a failing device", "/api/shifts/pfandrueckgabe", cashier_token_,
       {{"amount", "25"}, {"manager_pin", "2222"}}, signing::GateDecision::kFailing, 409, "signing", 0, 0},
      {"deposit return under an override", "/api/shifts/pfandrueckgabe", cashier_token_,
       {{"amount", "25"}, {"manager_pin", "2222"}}, signing::GateDecision::kOverride, 200, "adjustment_id", 1, 1},
  };
  // All cases share one shift and nothing is deleted between them, so the expected counts are
  // running totals. They end at 3 adjustments and 2 markers.
  int64_t rows = 0, markers = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole answer is replaced for each case, so the reason, actor and end time of an earlier
    // override do not carry over.
    gate_->answer = signing::FiscalGateAnswer{.Decision = c.gate};
    if (c.gate == signing::GateDecision::kOverride) {
      // The override runs until two hours from now, so it is still in force when the request
      // arrives. Its reason is the text searched for in the marker rows below.
      gate_->answer.OverrideUntil = clock::Now() + std::chrono::hours(2);
      gate_->answer.OverrideReason = "device repair";
      gate_->answer.OverrideActor = admin_;
    }
    auto fields = c.fields;
    fields.push_back({"shift_id", id});
    auto res = Form(c.path, c.token, fields, true);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_NE(res.body.find(c.answer), std::string::npos) << res.body;
    rows += c.adjustments;
    markers += c.markers;
    // Comparing the totals after every case shows a row written by a refused request in the very
    // case that wrote it.
    EXPECT_EQ(Int("SELECT count(*) FROM audit_log WHERE action = 'cash_adjustment'"), rows);
    EXPECT_EQ(Int("SELECT count(*) FROM audit_log WHERE action = 'unsigned_override' AND entity_type = "
                  "'shift_adjustment' AND json_extract(data_json, '$.override_reason') = 'device repair'"),
              markers);
  }
  // The deposit return is the manager's payout, standing in for the cashier.
  EXPECT_EQ(Text("SELECT actor_id || '/' || blocked_actor_id || '/' || json_extract(data_json, '$.amount') || '/' || "
                 "json_extract(data_json, '$.reason') FROM audit_log WHERE action = 'cash_adjustment' AND "
                 "json_extract(data_json, '$.reason') = 'Pfandrückgabe'"),
            manager_ + "/" + cashier_ + "/-25/Pfandrückgabe");

  // Its HTML answer is the notice swapped in out of band, amount isolated.
  gate_->answer = signing::FiscalGateAnswer{};
  // No shift_id is sent from here on, so the route has to find the shift through the till's
  // register. The amount of 150 minor units is shown as €1.50.
  auto html = Form("/api/shifts/pfandrueckgabe", cashier_token_, {{"amount", "150"}, {"manager_pin", "2222"}});
  ASSERT_EQ(html.status, 200) << html.body;
  EXPECT_NE(html.body.find("hx-swap-oob='innerHTML'"), std::string::npos);
  EXPECT_NE(html.body.find("Deposit refund recorded: <bdi>€1.50</bdi>"), std::string::npos) << html.body;

  // A till that does not know its register among several refuses to guess.
  NewRegister("Back");
  // With Front and Back both present and the setting gone, nothing says which register this till
  // is. The request is the kind that succeeded just above, and now gets a conflict instead of a
  // payout on a guessed shift.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM settings WHERE key = 'sync.till_register_id'"));
  auto ambiguous = Form("/api/shifts/pfandrueckgabe", cashier_token_, {{"amount", "25"}, {"manager_pin", "2222"}},
                        true);
  EXPECT_EQ(ambiguous.status, 409) << ambiguous.body;
}

TEST_F(ShiftsAPITest, ClosePublishesAfterTheAnswer) {
  // Nobody listening: nothing published, nothing logged.
  std::string quiet = OpenOn(front_, 0);
  // The log is captured around the request alone, so lines from the set-up do not count.
  std::string logged = testsupport::Logged([&] {
    EXPECT_EQ(Form("/api/shifts/close", cashier_token_, {{"shift_id", quiet}, {"closing_cash", "0"}}).status, 200);
  });
  EXPECT_TRUE(bus_->Calls().empty());
  EXPECT_EQ(logged.find("publish"), std::string::npos) << logged;

  // Subscriptions start only here, after the quiet close, so the calls read further down belong to
  // the second shift.
  bus_->Subscribe(std::string(kShiftClosedEvent));
  bus_->Subscribe(std::string(kShiftOpenedEvent));
  auto opened = Form("/api/shifts/open", cashier_token_, {{"register_id", front_}, {"opening_cash", "0"}}, true);
  std::string id = json::parse(opened.body)["data"]["shift_id"];
  // The shift opens at 0 and 11850 is paid in, so 11850 is expected. A count of 12000 makes the
  // variance 150, and a skim of 2000 leaves 10000 as the new float. The pay-in goes through the
  // sale engine directly.
  ASSERT_TRUE(pos::RecordCashAdjustment(ctx_, fx_->db(), id, "adjustment", money::Money::FromMinor(11850), "float",
                                        manager_, ""));
  ASSERT_EQ(Form("/api/shifts/close", manager_token_, {{"shift_id", id}, {"closing_cash", "12000"}, {"skim", "2000"}})
                .status,
            200);
  auto calls = bus_->Calls();
  // The size is asserted before the calls are indexed, since reading past the end would be
  // undefined. Opening comes before closing, in the order of the requests.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].event, "shift.opened");
  EXPECT_EQ(json::parse(calls[0].payload)["currency"], "EUR");
  auto closed = json::parse(calls[1].payload);
  EXPECT_EQ(calls[1].event, "shift.closed");
  EXPECT_EQ(closed["shift_id"], id);
  EXPECT_EQ(closed["closing_cash"], 12000);
  EXPECT_EQ(closed["expected_cash"], 11850);
  EXPECT_EQ(closed["variance"], 150);
  EXPECT_EQ(closed["skim"], 2000);
  EXPECT_EQ(closed["new_float"], 10000);

  // A publisher that fails leaves the shift as answered and one WARN line.
  bus_->Subscribe(std::string(kShiftOpenedEvent), {.refusal = "{}"});
  std::string warned = testsupport::Logged([&] {
    EXPECT_EQ(Form("/api/shifts/open", cashier_token_, {{"register_id", front_}}).status, 200);
  });
  EXPECT_EQ(Int("SELECT count(*) FROM shifts WHERE closed_at IS NULL"), 1);
  // The first match must exist, and a second search starting one character after it must find
  // nothing; together they prove there is exactly one such line.
  size_t first = warned.find("shifts: publish shift.opened for ");
  EXPECT_NE(first, std::string::npos) << warned;
  EXPECT_EQ(warned.find("shifts: publish", first + 1), std::string::npos) << warned;
}

}  // namespace
}  // namespace cv::pages::shifts

namespace cv::pages::shifts {
namespace {

// Calls sendShiftOpened directly, without a server, and swaps the function it publishes through in
// order to see the context it gets and to make it throw.
TEST(ShiftEvents, APublicationOutlivesTheRequestAndSurvivesAFault) {
  payments::testing::ScriptedBus bus;
  auto [request, cancel] = WithCancel(Context());
  cancel();  // the client has gone
  // publishShiftOpened is a variable shared by the whole program, so the real function is kept
  // here and put back at the end. Only EXPECT is used in between, as an early return would leave
  // the replacement in place for later tests.
  auto saved = publishShiftOpened;
  // Starts as true so that the test also fails when the publisher is never called. It turns false
  // only when the publisher runs with a context that is not done, although the request's context
  // is already cancelled.
  bool cut_off = true;
  publishShiftOpened = [&](const Context& ctx, payments::PaymentBus&, const ShiftOpenedPayload&) -> Status {
    cut_off = ctx.Done();
    return Ok();
  };
  sendShiftOpened(request, bus, {.ShiftID = "s1"});
  EXPECT_FALSE(cut_off);

  // A publisher that throws is caught and logged; the request's thread goes on.
  publishShiftOpened = [](const Context&, payments::PaymentBus&, const ShiftOpenedPayload&) -> Status {
    throw std::runtime_error("plug-in runtime fault");
  };
  // An exception that escaped sendShiftOpened would end the test here. The log must name the task,
  // which shows that the fault was caught and reported, not dropped.
  std::string logged = testsupport::Logged([&] { sendShiftOpened(request, bus, {.ShiftID = "s1"}); });
  EXPECT_NE(logged.find("pages.shiftOpened"), std::string::npos) << logged;
  publishShiftOpened = saved;
}

}  // namespace
}  // namespace cv::pages::shifts
