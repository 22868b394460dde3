// Input a till cannot take, sent to the real program by a client that does
// not play by the screens' rules. Numbers: a quantity or an amount no double
// can hold, a quantity no line can sell (none at all, less than nothing, a
// word) or no receipt can take (half a unit, a hundred thousand million), a
// voucher number on a payment that
// is no voucher; each is refused 400 with what was wrong, no handler fails on
// it, and nothing changes: the basket keeps its line, no sale or shift is
// stored, and the till sells as before. Sizes: what a request holds back
// past its head, what a preview echoes of a file's cell and a network value
// that would open the till to every device are each bounded before they cost
// the till anything.

#include <nlohmann/json.hpp>

#include "tests/reliability/harness.h"

namespace cv::reliability {
namespace {

struct HostileCase {
  std::string name, path, body;
  bool json;          // sent as JSON (else as the screen's form)
  std::string code;   // the error envelope's code for a JSON request
  std::string text;   // a part of the answer that says what was wrong
};

TEST(HostileInput, NumbersATillCannotTakeAreRefused400AndChangeNothing) {
  http::testing::CurlClient client;
  SignedInTill t(client, "hostile-input");
  ASSERT_EQ(t.error, "");
  Till& till = *t.till;
  const std::string& session = t.session;
  const std::string& data = t.data;
  Register reg(client, till.base(), session);
  std::mt19937 rng(1);
  ASSERT_TRUE(reg.Scan(1, rng));

  const std::string kTooLarge = "A number in the request is too large or too small to use";
  const std::string kQty = "That quantity is too large for one line";
  const std::string kFine = "A quantity is counted to the thousandth (0.001) at most";
  const std::string kNoQty = "A quantity is a number above 0, such as 2 or 1.5";
  const HostileCase cases[] = {
      {"a scan whose quantity no double holds", "/api/pos/scan", R"({"code":"SKU-2","qty":1e99999})", true,
       "number_out_of_range", kTooLarge},
      {"a scan of a quantity no line sells", "/api/pos/scan", R"({"code":"SKU-2","qty":1e300})", true,
       "qty_out_of_range", kQty},
      {"a scan of a quantity no line sells, as text", "/api/pos/scan", R"({"code":"SKU-2","qty":"2000000"})", true,
       "qty_out_of_range", kQty},
      {"a form scan of a quantity no line sells", "/api/pos/scan", "code=SKU-2&qty=1e300", false, "", kQty},
      // Counted to the thousandth: a part of one is no quantity, never a line of 0.001.
      {"a scan of less than a thousandth", "/api/pos/scan", R"({"code":"SKU-2","qty":0.0005})", true, "qty_too_fine",
       kFine},
      {"a scan of a part of a thousandth more, as text", "/api/pos/scan", R"({"code":"SKU-2","qty":"1.0004"})", true,
       "qty_too_fine", kFine},
      {"a form scan of less than a thousandth", "/api/pos/scan", "code=SKU-2&qty=0.0005", false, "", kFine},
      // No quantity at all is none either, never a line of one.
      {"a scan of minus one", "/api/pos/scan", R"({"code":"SKU-2","qty":-1})", true, "qty_invalid", kNoQty},
      {"a scan of nothing", "/api/pos/scan", R"({"code":"SKU-2","qty":0})", true, "qty_invalid", kNoQty},
      {"a scan of not a number", "/api/pos/scan", R"({"code":"SKU-2","qty":"NaN"})", true, "qty_invalid", kNoQty},
      {"a scan of words", "/api/pos/scan", R"({"code":"SKU-2","qty":"abc"})", true, "qty_invalid", kNoQty},
      {"a scan whose quantity is no number at all", "/api/pos/scan", R"({"code":"SKU-2","qty":true})", true,
       "qty_invalid", kNoQty},
      {"a form scan of minus one", "/api/pos/scan", "code=SKU-2&qty=-1", false, "", kNoQty},
      {"a form scan of not a number", "/api/pos/scan", "code=SKU-2&qty=NaN", false, "", kNoQty},
      // A receipt moves what a shop takes in at once: whole units of an item
      // sold by the unit, and never so much that its balance loses count.
      {"half a unit received", "/api/inventory/receipt",
       R"({"item_id":"item-3","location_id":"loc_main","type":"receive","quantity":1.5})", true, "",
       "quantity must be a whole number for an item not sold by weight"},
      {"a hundred thousand million received", "/api/inventory/receipt",
       R"({"item_id":"item-3","location_id":"loc_main","type":"receive","quantity":99999999999})", true, "",
       "quantity must be from -1000000 to 1000000"},
      {"the stock screen's receipt of a hundred thousand million", "/api/inventory/receipt",
       "type=receive&item_id=item-3&location_id=loc_main&quantity=99999999999", false, "",
       "A receipt or correction moves at most 1,000,000 at once."},
      {"the stock screen's correction of half a unit", "/api/inventory/receipt",
       "type=adjust&item_id=item-3&location_id=loc_main&quantity=-0.5", false, "",
       "Item 3 is counted in whole units"},
      {"a shift opened with a float no double holds", "/api/shifts/open", R"({"opening_cash":1e99999})", true, "",
       "a number is out of range"},
      {"a shift closed with a count no double holds", "/api/shifts/close",
       R"({"shift_id":"x","closing_cash":-1e99999})", true, "", "a number is out of range"},
      {"a cash adjustment no double holds", "/api/shifts/adjustment", R"({"shift_id":"x","amount":1e99999})", true,
       "", "a number is out of range"},
      {"a deposit return no double holds", "/api/shifts/pfandrueckgabe", R"({"amount":1e99999})", true, "",
       "a number is out of range"},
      {"a voucher number on a cash payment", "/api/pos/tender",
       R"({"payments":[{"method":"cash","amount":100000,"voucher_id":"GS-123"}]})", true, "voucher_misplaced",
       "A voucher number can only be used with the voucher payment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers = {"Cookie: cv_session=" + session};
    if (c.json) {
      headers.insert(headers.end(), {"Content-Type: application/json", "Accept: application/json"});
    } else {
      headers.push_back("Content-Type: application/x-www-form-urlencoded");
    }
    auto res = client.Do("POST", till.base() + c.path, c.body, headers);
    ASSERT_EQ(res.code, CURLE_OK);
    EXPECT_EQ(res.status, 400) << res.body;
    EXPECT_NE(res.body.find(c.text), std::string::npos) << res.body;
    if (!c.code.empty()) {
      auto j = nlohmann::json::parse(res.body, nullptr, false);
      ASSERT_TRUE(j.is_object()) << res.body;
      EXPECT_EQ(j["error"]["code"], c.code) << res.body;
    }
  }

  // The sale screen's own scan of such a quantity: its basket, unchanged,
  // with the refusal as the toast, as every scan that adds nothing.
  auto screen = client.Do("POST", till.base() + "/api/pos/scan", "code=SKU-2&qty=2000000",
                          {"Cookie: cv_session=" + session, "HX-Request: true",
                           "Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(screen.status, 200);
  EXPECT_NE(screen.body.find("data-level=\"error\""), std::string::npos) << screen.body;
  EXPECT_NE(screen.body.find(kQty), std::string::npos) << screen.body;

  // Nothing changed, and no handler failed on any of it.
  auto basket = reg.Get("/ui/basket");
  EXPECT_NE(basket.body.find("data-line-count=\"1\""), std::string::npos) << basket.body;
  EXPECT_EQ(till.output().find("panic recovered"), std::string::npos) << till.output();
  auto tender = reg.Tender();
  ASSERT_EQ(tender.status, 200) << tender.body;
  const std::string receipt = ReceiptOf(tender.body);
  ASSERT_FALSE(receipt.empty()) << tender.body;
  EXPECT_EQ(till.stop(), 0) << till.output();
  CheckBooks(data, {{receipt, 1}}, 0);
  auto database = db::OpenReadOnly(data + "/corvane-pos.db");
  ASSERT_TRUE(database);
  EXPECT_EQ((*database)->QueryRow(Context(), "SELECT COUNT(*) FROM shifts").Get<int64_t>().value_or(-1), 0);
  (*database)->Close();
}

struct SizeCase {
  std::string name;
  std::string request;  // sent whole, and the connection then kept open
  std::string status;   // the answer's status line
  std::string shows;    // a part of the answer ("" none)
  size_t at_most;       // the answer's size, head included
};

// A raw request to the till with the first administrator's session.
std::string RawPost(const Till& till, const std::string& path, const std::string& session,
                    const std::string& head_fields, const std::string& body) {
  const std::string host = till.base().substr(std::string("http://").size());
  return "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" +
         (session.empty() ? "" : "Cookie: cv_session=" + session + "\r\n") + head_fields +
         "Connection: close\r\n\r\n" + body;
}

TEST(HostileInput, HostileSizesAreRefusedOrCutBeforeTheyCostTheTill) {
  http::testing::CurlClient client;
  SignedInTill t(client, "hostile-sizes");
  ASSERT_EQ(t.error, "");
  Till& till = *t.till;

  // Trailer fields after the last chunk of a sign-in without a session: a
  // quarter of a mebibyte of them, ended or never.
  std::string fields;
  while (fields.size() < 256 << 10) fields += "X-Pad: " + std::string(100, 'p') + "\r\n";
  const std::string chunked = "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n";
  // A catalogue whose name cell is a mebibyte, previewed.
  const std::string boundary = "cvhostile";
  const std::string csv = "Name,Price\n" + std::string(1 << 20, 'x') + ",1.00\n";
  const std::string upload = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"catalog.csv\"\r\n"
                             "Content-Type: text/csv\r\n\r\n" +
                             csv + "\r\n--" + boundary + "--\r\n";
  const SizeCase cases[] = {
      {"a sign-in whose trailer fields pass the head's limit",
       RawPost(till, "/api/auth/login", "", chunked, "5\r\npin=1\r\n0\r\n" + fields + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large", "", 4096},
      {"a sign-in whose trailer fields never end",
       RawPost(till, "/api/auth/login", "", chunked, "5\r\npin=1\r\n0\r\n" + fields),
       "HTTP/1.1 431 Request Header Fields Too Large", "", 4096},
      {"a catalogue preview of a mebibyte-long name",
       RawPost(till, "/api/import", t.session,
               "Content-Type: multipart/form-data; boundary=" + boundary + "\r\nContent-Length: " +
                   std::to_string(upload.size()) + "\r\n",
               upload),
       "HTTP/1.1 200 OK", "<td>" + std::string(128, 'x') + "…</td>", 32 << 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::testing::RawClient raw(t.port());
    raw.Send(c.request);
    std::string answer;
    EXPECT_TRUE(raw.ReadUntilClosed(answer)) << "answered without waiting for the rest";
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status) << answer.substr(0, 500);
    if (!c.shows.empty()) {
      EXPECT_NE(answer.find(c.shows), std::string::npos) << answer.substr(0, 2000);
    }
    EXPECT_LE(answer.size(), c.at_most) << "the answer echoes what it refused";
  }

  // The till goes on as before: the administrator signs in again.
  auto login = client.Do("POST", till.base() + "/api/auth/login", "pin=1357",
                         {"Content-Type: application/x-www-form-urlencoded", "Origin: " + till.base()});
  EXPECT_NE(SessionOf(login.headers), "") << login.status << " " << login.body;
  EXPECT_EQ(till.output().find("panic recovered"), std::string::npos) << till.output();
  EXPECT_EQ(till.stop(), 0) << till.output();
}

// An allowed network in IPv4-mapped form stands for the IPv4 block it maps:
// the whole mapped range is every IPv4 device, far wider than the /8 the
// value may open, so the value is ignored as every too-wide one is.
TEST(HostileInput, AMappedRangeWiderThanEightBitsOpensNothing) {
  const std::string dir = e2e::TempDir("hostile-cidr");
  const std::string data = dir + "/data";
  std::filesystem::create_directories(data);
  {
    Till till(data, {{"CV_UI_ALLOW_CIDRS", "::ffff:0.0.0.0/96"}});
    ASSERT_FALSE(till.base().empty()) << till.output();
    EXPECT_NE(till.output().find("CV_UI_ALLOW_CIDRS: \"::ffff:0.0.0.0/96\" is wider than /8 — ignoring "
                                 "CV_UI_ALLOW_CIDRS; only this machine can open the till"),
              std::string::npos)
        << till.output();
    EXPECT_EQ(till.stop(), 0) << till.output();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace cv::reliability
