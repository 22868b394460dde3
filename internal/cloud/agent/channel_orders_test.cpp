// The strict decoder of online-shop orders as a table of payload changes and
// the first error each gives, and what the directive's result becomes.
#include "internal/cloud/agent/pushes_fixture_test.h"

namespace cv::cloudsync {
namespace {

using pushestest::PushesTest;

// The amounts add up: 2 x 300 - 100 = 500, plus 450 shipping, less 50 discount, gives the total of
// 900. The optional fields are left out and the sku is empty on purpose, as that is allowed. Each
// call parses a new object, so a test can change its copy freely.
json ValidOrder() {
  return json::parse(R"({
    "schema_version": 1, "connection_id": "0f8fad5b-d9cb-469f-a165-70867728950e", "plugin_key": "webshop",
    "external_order_id": "ext-1", "revision": 3, "order_number": "#1001", "placed_at": "2026-05-04T08:00:00Z",
    "currency": "EUR", "status": "new", "lines": [
      {"external_id": "l1", "sku": "", "name": "Tea", "qty": 2, "unit_price_minor": 300, "tax_bp": 700,
       "tax_included": true, "discount_line_minor": 100, "refunded_quantity": 0, "restocked_quantity": 0}],
    "shipping_minor": 450, "shipping_tax_bp": 1900, "shipping_tax_included": true, "order_discount_minor": 50,
    "tax_added_minor": 0, "refund_total_minor": 0, "total_minor": 900})");
}

// Keeps only the refusal text; an empty one means that the order was accepted.
std::string Decode(const json& payload) { return decodeChannelOrder({.ID = "d1", .Payload = payload}).second; }

// Every row applies its change to a new valid order, so the wanted error comes from that change
// alone. Rows with two faults fix which check runs first.
TEST(ChannelOrderDecoder, TheFirstErrorWins) {
  // One more than this is still exact as a double, so the rows just past the limit really test the
  // limit and not a rounding.
  constexpr int64_t k2p50 = 1125899906842624;
  // The change edits the order in place, and the wanted text is compared as a whole, with its
  // "line: " prefix where the fault lies in a line.
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string want;
  };
  // Some values sit right next to a limit: a line discount of 601 against 2 x 300 = 600, a refund
  // of 901 against a total of 900, a refunded quantity of 3 against 2. The 501 lines are plain
  // numbers, so "too many lines" instead of "invalid line" shows that the count is checked before
  // any line is read. The two unknown keys give "alpha" although "zeta" is set first, because the
  // keys are walked in byte order.
  const Case cases[] = {
      {"valid", [](json&) {}, ""},
      {"schema 1.0", [](json& p) { p["schema_version"] = 1.0; }, ""},
      {"schema as text", [](json& p) { p["schema_version"] = "1"; }, "missing schema_version"},
      {"schema 2", [](json& p) { p["schema_version"] = 2; },
       "unsupported channel order schema_version 2 (this till supports 1)"},
      {"two unknown keys", [](json& p) { p["zeta"] = 1, p["alpha"] = 1; }, "channel order has an unknown field: alpha"},
      {"unknown key before version", [](json& p) { p.erase("schema_version"), p["foo"] = 1; },
       "channel order has an unknown field: foo"},
      {"revision 0", [](json& p) { p["revision"] = 0; }, "revision: missing or invalid"},
      {"fractional qty", [](json& p) { p["lines"][0]["qty"] = 1.5; }, "line: qty: missing or invalid"},
      {"line tax over 100 %", [](json& p) { p["lines"][0]["tax_bp"] = 10001; }, "line: tax_bp: above 100 percent"},
      {"shipping tax at 100 %", [](json& p) { p["shipping_tax_bp"] = 10000; }, ""},
      {"a quantity of 2^50", [k2p50](json& p) { p["lines"][0]["qty"] = k2p50; }, ""},
      {"a quantity of 2^50 + 1", [k2p50](json& p) { p["lines"][0]["qty"] = k2p50 + 1; }, "line: qty: missing or invalid"},
      {"a revision of 2^50 + 1", [k2p50](json& p) { p["revision"] = k2p50 + 1; }, "revision: missing or invalid"},
      // Amounts of money stop at the one bound on amounts the books keep.
      {"a total at the bound", [](json& p) { p["total_minor"] = 100000000000; }, ""},
      {"a total at the bound, as a double", [](json& p) { p["total_minor"] = 100000000000.0; }, ""},
      {"a total past the bound", [](json& p) { p["total_minor"] = 100000000001; },
       "total_minor must be a whole number of minor units from 0 to 100000000000"},
      {"a total of 2^50", [k2p50](json& p) { p["total_minor"] = k2p50; },
       "total_minor must be a whole number of minor units from 0 to 100000000000"},
      {"a total of 2^50 + 1", [k2p50](json& p) { p["total_minor"] = k2p50 + 1; }, "total_minor: missing or invalid"},
      {"shipping past the bound", [](json& p) { p["shipping_minor"] = 100000000001; },
       "shipping_minor must be a whole number of minor units from 0 to 100000000000"},
      {"an order discount past the bound", [](json& p) { p["order_discount_minor"] = 1e14; },
       "order_discount_minor must be a whole number of minor units from 0 to 100000000000"},
      {"added tax past the bound", [](json& p) { p["tax_added_minor"] = 100000000001; },
       "tax_added_minor must be a whole number of minor units from 0 to 100000000000"},
      {"refunds past the bound", [](json& p) { p["refund_total_minor"] = 100000000001; },
       "refund_total_minor must be a whole number of minor units from 0 to 100000000000"},
      {"a unit price past the bound", [](json& p) { p["lines"][0]["unit_price_minor"] = 100000000001; },
       "line: unit_price_minor must be a whole number of minor units from 0 to 100000000000"},
      {"a line discount past the bound", [](json& p) { p["lines"][0]["discount_line_minor"] = 100000000001; },
       "line: discount_line_minor must be a whole number of minor units from 0 to 100000000000"},
      {"the first of two errors, a bound", [](json& p) { p["shipping_minor"] = 100000000001, p["total_minor"] = -1; },
       "shipping_minor must be a whole number of minor units from 0 to 100000000000"},
      {"negative", [](json& p) { p["shipping_minor"] = -1; }, "shipping_minor: missing or invalid"},
      {"an offset", [](json& p) { p["placed_at"] = "2026-05-04T10:00:00+02:00"; }, "invalid placed_at"},
      {"a fraction", [](json& p) { p["placed_at"] = "2026-05-04T08:00:00.123Z"; }, ""},
      {"not a uuid", [](json& p) { p["connection_id"] = "conn-1"; }, "connection_id: not a uuid"},
      {"first of two errors", [](json& p) { p.erase("connection_id"), p["status"] = "lost"; },
       "connection_id: missing or invalid"},
      {"status", [](json& p) { p["status"] = "lost"; }, "invalid status"},
      {"empty payment state", [](json& p) { p["payment_state"] = ""; }, ""},
      {"null payment state", [](json& p) { p["payment_state"] = nullptr; }, "payment_state: invalid"},
      {"payment state", [](json& p) { p["payment_state"] = "owed"; }, "invalid payment_state"},
      {"currency", [](json& p) { p["currency"] = "eur"; }, "currency: invalid"},
      {"country", [](json& p) { p["customer_country"] = "DEU"; }, "customer_country: invalid"},
      {"refund over total", [](json& p) { p["refund_total_minor"] = 901; }, "refund_total_minor exceeds total_minor"},
      {"no lines", [](json& p) { p["lines"] = json::array(); }, "missing lines"},
      {"501 lines", [](json& p) { p["lines"] = json::array(); for (int i = 0; i < 501; ++i) p["lines"].push_back(1); },
       "too many lines"},
      {"a line that is text", [](json& p) { p["lines"][0] = "tea"; }, "invalid line"},
      {"unknown line key", [](json& p) { p["lines"][0]["colour"] = "red"; }, "line has an unknown field: colour"},
      {"no sku", [](json& p) { p["lines"][0].erase("sku"); }, "line: missing sku"},
      {"empty item id", [](json& p) { p["lines"][0]["cloud_item_id"] = ""; }, "line: cloud_item_id is empty"},
      {"refunded over qty", [](json& p) { p["lines"][0]["refunded_quantity"] = 3; }, "line: refunded_quantity exceeds qty"},
      {"restocked over refunded", [](json& p) { p["lines"][0]["restocked_quantity"] = 1; },
       "line: restocked_quantity exceeds refunded_quantity"},
      {"discount over the line", [](json& p) { p["lines"][0]["discount_line_minor"] = 601; },
       "line: discount_line_minor exceeds the line"},
      {"duplicate line", [](json& p) { p["lines"].push_back(p["lines"][0]); }, "line: duplicate line external_id"},
  };
  for (const Case& c : cases) {
    json p = ValidOrder();
    c.change(p);
    // A failed row does not stop the loop, so one run reports all broken rows, each by its name.
    EXPECT_EQ(Decode(p), c.want) << c.name;
  }
}

// Covers what the table cannot show: the decoded values, the flag for a total that does not add
// up, and the exact byte at which a payload becomes too large.
TEST(ChannelOrderDecoder, TheRecordItsTotalCheckAndTheSizeLimit) {
  auto [order, refusal] = decodeChannelOrder({.ID = "d1", .Payload = ValidOrder()});
  ASSERT_EQ(refusal, "");
  EXPECT_EQ(order.DirectiveID, "d1");
  EXPECT_EQ(order.Revision, 3);
  // An assertion that stops the test, because the next line indexes the first element.
  ASSERT_EQ(order.Lines.size(), 1u);
  EXPECT_EQ(order.Lines[0].Discount, 100);
  EXPECT_FALSE(order.TotalMismatch) << "2 x 300 - 100 + 450 shipping - 50 discount";
  json off = ValidOrder();
  // One more than the 900 that the amounts add up to. Only the flag is read here, so the directive
  // needs no id.
  off["total_minor"] = 901;
  EXPECT_TRUE(decodeChannelOrder({.Payload = off}).first.TotalMismatch) << "recorded, not refused";
  // The largest price times the largest quantity goes past 64 bits without
  // wrapping round.
  json big = ValidOrder();
  // Both values are the largest their own checks accept, so the line is not refused. Their product
  // is about 1.1 x 10^26, while a signed 64-bit number ends near 9.2 x 10^18. The total is still
  // 900, hence the mismatch expected below.
  big["lines"][0]["unit_price_minor"] = 100000000000;
  big["lines"][0]["qty"] = 1125899906842624;
  auto huge = decodeChannelOrder({.Payload = big});
  EXPECT_EQ(huge.second, "");
  EXPECT_TRUE(huge.first.TotalMismatch);

  // Padded to exactly 65536 bytes of compact JSON (full lines, then one
  // line's name and the external version take up the rest), then one more.
  json p = ValidOrder();
  // A copy of the valid line serves as the template; each round gives it an external_id of its
  // own, as duplicates are refused.
  json line = p["lines"][0];
  // Set to an empty text now so that the key and its quotes are already part of every measured
  // size. Later each added character then adds exactly one byte.
  p["external_version"] = "";
  // Each round tries a candidate that ends in a short line. If the rest can be filled up the loop
  // ends, otherwise a line with a full name of 500 bytes is kept and the next round starts. This
  // gives roughly a hundred lines, far below the limit of 500 lines.
  for (int i = 0;; ++i) {
    line["external_id"] = "pad" + std::to_string(i);
    line["name"] = "n";
    json q = p;
    q["lines"].push_back(line);
    // 699 is the room left for filling: 499 more bytes in the name, which has one already and may
    // have 500, and 200 in the external version. A round adds 499 bytes of name and a short line
    // of less than 200 bytes, together under 699, so the size cannot jump past the limit.
    if (dumpJSON(q).size() + 699 >= 65536) {
      // If 600 bytes are left, the name takes 499 of them and ends at 500, and the external
      // version takes the other 101.
      size_t extra = 65536 - dumpJSON(q).size();
      q["lines"].back()["name"] = std::string(1 + std::min<size_t>(extra, 499), 'n');
      q["external_version"] = std::string(extra - std::min<size_t>(extra, 499), 'v');
      p = q;
      break;
    }
    line["name"] = std::string(500, 'n');
    p["lines"].push_back(line);
  }
  // Proves the padding itself first; if it were off, the two checks that follow would not test the
  // limit.
  ASSERT_EQ(dumpJSON(p).size(), 65536u);
  EXPECT_EQ(Decode(p), "");
  p["external_version"] = p["external_version"].get<std::string>() + "v";
  // An unknown key would be refused on its own with another text, so the answer shows which of the
  // two checks comes first.
  p["zz_unknown"] = 1;
  EXPECT_EQ(Decode(p), "channel order payload too large") << "before the key check";
}

// Through the tick: a refusal is answered "failed" with its text and never
// reaches the store; a failing store leaves the order for the cloud to send again.
TEST_F(PushesTest, ChannelOrderDirectivesAreAnsweredFromTheDecoderAndTheCallback) {
  // Counts only the orders the store took: the callback returns before the increment while the
  // store is down. The callback holds both variables by reference, so the test can switch the
  // store off between two ticks.
  int applied = 0;
  bool store_down = false;
  services_.Channels = std::make_shared<fakes::FakeChannels>([&](const ChannelOrderDirective& o) -> Text {
    if (store_down) return Fail(Error("database is locked"));
    ++applied;
    return fmt::format("channel order {} recorded (revision {})", o.OrderNumber, o.Revision);
  });
  json bad = ValidOrder();
  // One below the smallest revision allowed, so the decoder refuses it before the store is asked.
  bad["revision"] = 0;
  // An order whose amounts the books could not keep is refused the same way.
  json vast = ValidOrder();
  vast["external_order_id"] = "ext-2";
  // This is 2^50 sent as a double. It passes as a whole number and is then stopped by the bound on
  // amounts, so the answer carries the text of the bound.
  vast["total_minor"] = 1125899906842624.0;
  cloud_.QueueSync(FakeCloud::SyncAnswer(
      json{{"directives", json::array({json{{"id", "co-1"}, {"type", "channel_order"}, {"payload", ValidOrder()}},
                                      json{{"id", "co-2"}, {"type", "channel_order_update"}, {"payload", bad}},
                                      json{{"id", "co-2b"}, {"type", "channel_order"}, {"payload", vast}}})}}
          .dump()));
  // One tick handles all three directives; the refusals in the middle and at the end do not make
  // the tick itself fail.
  ASSERT_FALSE(Tick().err);
  auto results = cloud_.Results();
  ASSERT_EQ(results.size(), 3u);
  // The answers stand in the order in which the directives were queued: co-1, co-2, co-2b.
  EXPECT_EQ(results[0]["status"], "applied");
  EXPECT_EQ(results[0]["message"], "channel order #1001 recorded (revision 3)");
  EXPECT_EQ(results[1]["status"], "failed");
  EXPECT_EQ(results[1]["message"], "revision: missing or invalid");
  EXPECT_EQ(results[2]["status"], "failed");
  EXPECT_EQ(results[2]["message"], "total_minor must be a whole number of minor units from 0 to 100000000000");
  EXPECT_EQ(applied, 1) << "a refused order never reaches the store";

  // From here on the callback answers with an error. The next order is valid, so the decoder lets
  // it through and only the store can hold it back.
  store_down = true;
  json next = ValidOrder();
  next["revision"] = 4;
  cloud_.QueueSync(FakeCloud::SyncAnswer(
      json{{"directives", json::array({json{{"id", "co-3"}, {"type", "channel_order_update"}, {"payload", next}}})}}.dump()));
  // The check-in state lives in process memory and outlasts a tick. Clearing it makes the second
  // tick plan without the version, time and hash that the first one left behind.
  resetCheckinStateForTest();
  ASSERT_FALSE(Tick().err);
  // These are still the three answers of the first tick; an answer for co-3 would have made a
  // fourth.
  EXPECT_EQ(cloud_.Results().size(), 3u) << "left pending: the cloud delivers it again";
  // No result is kept on the till either, so nothing marks co-3 as handled when it comes again.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM directive_results WHERE directive_id = 'co-3'"), 0);
}

}  // namespace
}  // namespace cv::cloudsync
