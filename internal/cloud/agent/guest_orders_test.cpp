// Guest orders: the decoder as a table of payloads, and the directives of a
// check-in against the fake cloud: the order placed once, its stored result
// answered again, results the cloud missed posted at the next check-in.
#include "internal/cloud/agent/pushes_fixture_test.h"

namespace cv::cloudsync {
namespace {

using pushestest::PushesTest;

// A payload that decodes without a refusal; the tests change one member at a time to get their
// variants.
json Order(std::string_view id = "g-1") {
  return {{"guest_order_id", id}, {"table_token", "tbl-7"},
          {"lines", json::array({json{{"item_id", "item-1"}, {"qty", 2}, {"modifier_option_ids", {"m-1", "m-2"}}}})}};
}

TEST(GuestOrderDecoder, PayloadsAndTheirRefusals) {
  // Each call starts from a fresh Order(), so no case sees another's change.
  auto with = [](std::function<void(json&)> f) {
    json p = Order();
    f(p);
    return p;
  };
  // Replaces the whole lines array with the one given line, so a refusal comes from that line
  // alone.
  auto line = [&](json l) { return with([&](json& p) { p["lines"] = json::array({l}); }); };
  // One more than the decoder's limits of 50 lines and 20 modifiers. The modifiers are all
  // different, so a duplicate cannot be what refuses them.
  json many = json::array();
  for (int i = 0; i < 51; ++i) many.push_back({{"item_id", "i"}, {"qty", 1}});
  json mods = json::array();
  for (int i = 0; i < 21; ++i) mods.push_back("m" + std::to_string(i));
  struct Case {
    const char* name;
    json payload;
    // Empty means the payload must decode.
    std::string refusal;
  } cases[] = {
      {"valid", Order(), ""},
      {"id with spaces around", with([](json& p) { p["guest_order_id"] = "  g-1 "; }), ""},
      {"id with a space inside", with([](json& p) { p["guest_order_id"] = "g 1"; }), "bad_order"},
      {"id of 65 characters", with([](json& p) { p["guest_order_id"] = std::string(65, 'a'); }), "bad_order"},
      {"id ../x", with([](json& p) { p["guest_order_id"] = "../x"; }), "bad_order"},
      {"no table token", with([](json& p) { p["table_token"] = "  "; }), "bad_order"},
      {"lines as a string", with([](json& p) { p["lines"] = p["lines"].dump(); }), ""},
      {"lines not JSON", with([](json& p) { p["lines"] = "[{"; }), "bad_order"},
      {"no lines", with([](json& p) { p["lines"] = json::array(); }), "bad_order"},
      {"51 lines", with([&](json& p) { p["lines"] = many; }), "bad_order"},
      {"qty 0", line({{"item_id", "i"}, {"qty", 0}}), "bad_order"},
      {"qty 100", line({{"item_id", "i"}, {"qty", 100}}), "bad_order"},
      {"qty 1.5", line({{"item_id", "i"}, {"qty", 1.5}}), "bad_order"},
      {"qty as a string", line({{"item_id", "i"}, {"qty", "2"}}), "bad_order"},
      {"qty 99", line({{"item_id", "i"}, {"qty", 99}}), ""},
      {"no item", line({{"qty", 1}}), "bad_order"},
      {"variant trimmed to empty", line({{"item_id", "i"}, {"variant_id", "  "}, {"qty", 1}}), ""},
      {"21 modifiers", line({{"item_id", "i"}, {"qty", 1}, {"modifier_option_ids", mods}}), "bad_order"},
      {"a modifier twice", line({{"item_id", "i"}, {"qty", 1}, {"modifier_option_ids", {"m", " m "}}}), "bad_order"},
      {"a bad locale places the order", with([](json& p) { p["locale"] = "en GB"; }), ""},
  };
  for (const auto& c : cases) {
    auto [order, refusal] = decodeGuestOrder({.ID = "d-1", .Type = "guest_order", .Payload = c.payload});
    EXPECT_EQ(refusal, c.refusal) << c.name;
    // The accepted cases share the id "g-1", so the one sent as "  g-1 " also shows that the
    // trimmed id is kept.
    if (refusal.empty()) { EXPECT_EQ(order.ID, "g-1") << c.name; }
    if (!refusal.empty()) { EXPECT_TRUE(order.ID.empty() && order.Lines.empty()) << c.name; }
  }
  // Lines sent as JSON text must come out like an array would, with spaces trimmed from the item,
  // the variant and each modifier.
  auto [o, r] = decodeGuestOrder({.ID = "d-1", .Payload = with([](json& p) {
                                    p["locale"] = "en-GB";
                                    p["lines"] = R"([{"item_id":" item-9 ","variant_id":" v ","qty":3,"modifier_option_ids":[" a ","b"]}])";
                                  })});
  ASSERT_EQ(r, "");
  EXPECT_EQ(o.DirectiveID, "d-1");
  EXPECT_EQ(o.TableToken, "tbl-7");
  EXPECT_EQ(o.Locale, "en-GB");
  ASSERT_EQ(o.Lines.size(), 1u);
  EXPECT_EQ(o.Lines[0].ItemID, "item-9");
  EXPECT_EQ(o.Lines[0].VariantID, "v");
  EXPECT_EQ(o.Lines[0].Qty, 3);
  EXPECT_EQ(o.Lines[0].ModifierOptionIDs, (std::vector<std::string>{"a", "b"}));
}

// Runs directives through a whole check-in, with only the placing of orders replaced by a callback
// that the table token steers.
class GuestOrdersTest : public PushesTest {
 protected:
  void SetUp() override {
    PushesTest::SetUp();
    services_.Guests = std::make_shared<fakes::FakeGuests>([this](const GuestOrder& o) -> Result<GuestOrderOutcome> {
      // Counted before the branches, so refused and failing calls count too. The display number is
      // the number of the call: the third call, if it succeeds, gives "G3".
      ++placed_;
      if (o.TableToken == "gone") return GuestOrderOutcome{.Refusal = "table_closed"};
      if (o.TableToken == "broken") return Fail(Error("database is locked"));
      return GuestOrderOutcome{.DisplayNo = "G" + std::to_string(placed_), .TotalMinor = 1250, .Currency = "EUR"};
    });
  }
  // The answer is queued before the tick that fetches it. An empty list still runs a check-in,
  // which is how the tests below trigger the retry of stored results.
  void Deliver(std::vector<std::pair<std::string, json>> directives) {
    json list = json::array();
    for (auto& [id, payload] : directives) list.push_back({{"id", id}, {"type", "guest_order"}, {"payload", payload}});
    cloud_.QueueSync(FakeCloud::SyncAnswer(json{{"directives", list}}.dump()));
    resetCheckinStateForTest();
    ASSERT_FALSE(Tick().err);
  }
  // Gives the first result the cloud holds for the directive, or a null value when there is none.
  json ResultFor(const std::string& directive) {
    for (const auto& r : cloud_.Results()) {
      if (r["directive_id"] == directive) return r;
    }
    return nullptr;
  }
  int64_t Unposted() { return Count("SELECT COUNT(*) FROM guest_order_results WHERE posted = 0"); }
  int placed_ = 0;
};

TEST_F(GuestOrdersTest, AnOrderIsPlacedOnceAndItsResultAnsweredAgain) {
  // "g 4" has a space inside, so it is no valid id and its failure cannot be stored.
  json gone = Order("g-2"), broken = Order("g-3"), bad = Order("g 4");
  gone["table_token"] = "gone";
  broken["table_token"] = "broken";
  Deliver({{"d-1", Order()}, {"d-2", gone}, {"d-3", broken}, {"d-4", bad}});
  EXPECT_EQ(ResultFor("d-1")["status"], "applied");
  EXPECT_EQ(ResultFor("d-1")["message"], "order G1 placed");
  EXPECT_EQ(ResultFor("d-1")["data"], (json{{"display_no", "G1"}, {"total_minor", 1250}, {"currency", "EUR"}}));
  EXPECT_EQ(ResultFor("d-2")["message"], "bad_order") << "a refusal code the cloud does not know";
  EXPECT_FALSE(ResultFor("d-2").contains("data"));
  EXPECT_TRUE(ResultFor("d-3").is_null()) << "an internal error leaves it with the cloud";
  EXPECT_EQ(ResultFor("d-4")["status"], "failed");
  // The two rows are g-1, applied, and g-2, refused.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM guest_order_results"), 2) << "nothing stored for a pending or unkeyed order";
  // The calls were for g-1, g-2 and g-3; the decoder refused "g 4" before any call.
  EXPECT_EQ(placed_, 3);

  // The same guest order under a new directive: the stored answer is posted under d-9, still with
  // the display number of the first placing.
  Deliver({{"d-9", Order()}});
  EXPECT_EQ(placed_, 3) << "a re-delivered guest order is not placed again";
  EXPECT_EQ(ResultFor("d-9")["message"], "order G1 placed");
}

TEST_F(GuestOrdersTest, AResultTheCloudMissedIsPostedAtTheNextCheckIn) {
  cloud_.Script("POST", "/v1/stores/directives/result", {503, "{}"});
  Deliver({{"d-1", Order("g-1")}});
  // Only one 503 is scripted, so a second post in the same check-in would have gone through and
  // left 0. The retry passes over orders handled in that check-in.
  EXPECT_EQ(Unposted(), 1);
  cloud_.Script("POST", "/v1/stores/directives/result", {429, "{}"});
  Deliver({});
  EXPECT_EQ(Unposted(), 1) << "429 is retried";
  // Read before the 404, so the equal count further down shows that the fake cloud kept no result
  // from the refused post and that none came after it.
  size_t before = cloud_.Results().size();
  cloud_.Script("POST", "/v1/stores/directives/result", FakeCloud::Refusal(404, "not_found"));
  Deliver({});
  EXPECT_EQ(Unposted(), 0) << "the cloud no longer holds it: settled";
  Deliver({});
  EXPECT_EQ(cloud_.Results().size(), before) << "nothing more to post";

  // Two refusals, one for the first post of each order, so both rows start out unposted.
  cloud_.Script("POST", "/v1/stores/directives/result", {503, "{}"}, 2);
  Deliver({{"d-2", Order("g-2")}, {"d-3", Order("g-3")}});
  EXPECT_EQ(Unposted(), 2);
  // One refusal for two waiting rows: had the retry gone on past the failure, the other row would
  // have been posted and the count would be 1.
  cloud_.Script("POST", "/v1/stores/directives/result", {503, "{}"});
  Deliver({});
  EXPECT_EQ(Unposted(), 2) << "the retry stops at the first that still fails";
  Deliver({});
  EXPECT_EQ(Unposted(), 0);
  // The third order placed in this test, after g-1 and g-2. The failed posts in between did not
  // place anything again, or the number would be higher.
  EXPECT_EQ(ResultFor("d-3")["message"], "order G3 placed");
}

}  // namespace
}  // namespace cv::cloudsync
