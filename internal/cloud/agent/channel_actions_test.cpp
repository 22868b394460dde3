// Staff actions on online-shop orders against the fake cloud: every verdict,
// one action in flight per order, the cloud's current order, the stop codes
// that block the queue, answers that do not fit, and tills that may not send.
#include "internal/channelorders/channel_order_actions_repo.h"
#include "internal/cloud/agent/pushes_fixture_test.h"

namespace cv::cloudsync {
namespace {

using pushestest::At;
using pushestest::PushesTest;
using namespace std::chrono_literals;

// Adds three online-shop orders and a recording channel store to the shared push fixture. Tests
// queue staff actions, run one upload against the fake cloud, then compare the stored states, the
// request bodies and the log.
class ChannelActionsPushTest : public PushesTest {
 protected:
  void SetUp() override {
    PushesTest::SetUp();
    // The backoff and the log mark belong to the process, so a failure in an earlier test would
    // otherwise hold back the uploads of this one.
    channelActionOK();
    Exec("INSERT INTO users (id, username, display_name, role) VALUES ('staff-1', 'ana', 'Ana', 'cashier')");
    // All three orders start at revision 5, the base revision from which the first test expects
    // the accept to move on.
    for (const char* o : {"a", "b", "c"}) {
      Exec("INSERT INTO channel_orders (id, connection_id, plugin_key, external_order_id, revision, placed_at, status, "
           "fulfilment_rank, created_at, updated_at) VALUES (?, 'conn-1', 'webshop', ?, 5, '2026-05-04T08:00:00Z', "
           "'new', 0, '', '')",
           std::string("order-") + o, std::string("ext-") + o);
    }
    // Notes the id of each directive that reaches the store, so an empty applied_ proves that no
    // current order was applied.
    services_.Channels = std::make_shared<fakes::FakeChannels>([this](const ChannelOrderDirective& o) -> Text {
      applied_.push_back(o.DirectiveID);
      return std::string("recorded");
    });
  }
  // Returns an empty id when the action cannot be queued; the failure is already reported, and the
  // test goes on.
  std::string Queue(std::string_view order, std::string_view action,
                    std::optional<channelorders::ChannelShipment> ship = std::nullopt,
                    std::optional<channelorders::ChannelCancel> cancel = std::nullopt) {
    auto r = channelorders::ChannelOrderActionsRepo().Enqueue(ctx_, DB(), order, action, "staff-1", ship, cancel,
                                                              clock::Now());
    EXPECT_TRUE(r) << r.error();
    return r ? r->ActionID : "";
  }
  // Gives "state" or "state code", for example "refused no_stock". An empty string means that the
  // row is gone, which is how an applied action without a note ends.
  std::string State(const std::string& action_id) {
    std::string state, code;
    // A row it cannot read leaves the values empty, which the checks catch.
    (void)DB().QueryRow(ctx_, "SELECT state, COALESCE(result_code, '') FROM channel_order_actions WHERE action_id = ?",
                        action_id)
        .Scan(state, code);
    return code.empty() ? state : state + " " + code;
  }
  void Upload() { uploadChannelOrderActions(ctx_, cfg_, DB(), services_); }
  // One entry per request, in the order sent, so the index tells which batch an action travelled
  // in.
  std::vector<json> Batches() {
    std::vector<json> out;
    for (const auto& r : Posts("/v1/stores/channel/orders/actions")) out.push_back(json::parse(r.body)["actions"]);
    return out;
  }
  std::vector<std::string> applied_;
};

// Four actions on three orders need two requests, because the ship of order-a has to wait for the
// answer to its accept. The verdicts cover applied, applied with a note, refused with a bad code
// and refused with a current order.
TEST_F(ChannelActionsPushTest, EveryVerdictOneActionInFlightPerOrderAndTheCloudsCurrentOrder) {
  // The pinned time makes the age of the actions, and so the stale mark, the same on each run.
  clock::ScopedPin pin(At("2026-06-10T10:00:00Z"));
  dbtest::LogCapture log;
  std::string a_accept = Queue("order-a", "accept");
  std::string a_ship = Queue("order-a", "ship", channelorders::ChannelShipment{"DHL", "", ""});
  std::string b_cancel = Queue("order-b", "cancel", std::nullopt, channelorders::ChannelCancel{"out of stock", true});
  std::string c_accept = Queue("order-c", "accept");
  // Moves the creation time back to 745 hours before the pinned clock, past the limit of 720.
  Exec("UPDATE channel_order_actions SET created_at = '2026-05-10T09:00:00Z' WHERE action_id = ?", c_accept);
  cloud_.OnPush([&](const FakeCloud::Seen& s) -> std::optional<FakeCloud::Reply> {
    json results = json::array(), sent = json::parse(s.body);
    // Walks through the actions as they were sent, so the answers keep the order that Run insists
    // on.
    for (const auto& a : sent["actions"]) {
      std::string id = a["action_id"];
      if (id == a_accept) results.push_back({{"action_id", id}, {"status", "applied"}, {"revision", 7}});
      if (id == a_ship) {
        // A skipped writeback on a ship is what turns this applied action into a noted one, which
        // stays in the table.
        results.push_back({{"action_id", id}, {"status", "applied"}, {"revision", 8}, {"writeback", "skipped"}});
      }
      // The capitals make this code invalid, so it should be stored as "unknown".
      if (id == b_cancel) results.push_back({{"action_id", id}, {"status", "refused"}, {"code", "Out_Of_Stock"}});
      // The current order has no connection_id, so the decoder refuses it while the verdict beside
      // it is still good.
      if (id == c_accept) {
        results.push_back({{"action_id", id}, {"status", "refused"}, {"code", "no_stock"},
                           {"current", {{"schema_version", 1}, {"revision", 0}}}});
      }
    }
    return FakeCloud::Reply{200, json{{"data", {{"results", results}}}}.dump()};
  });
  Upload();
  auto batches = Batches();
  // Accept, cancel and accept go first and the ship follows alone; the queue is then empty and no
  // third request is made.
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_EQ(batches[0].size(), 3u) << "the oldest of each order";
  EXPECT_EQ(batches[0][0]["action_id"], a_accept);
  EXPECT_EQ(batches[0][1]["cancel"], (json{{"reason", "out of stock"}, {"restock", true}}));
  EXPECT_EQ(batches[0][2]["stale"], true) << "31 days old";
  EXPECT_FALSE(batches[0][0].contains("stale"));
  ASSERT_EQ(batches[1].size(), 1u);
  EXPECT_EQ(batches[1][0]["action_id"], a_ship);
  EXPECT_EQ(batches[1][0]["base_revision"], 7) << "raised by the applied accept";
  EXPECT_EQ(batches[1][0]["shipment"], (json{{"carrier", "DHL"}})) << "no tracking number or address";
  // Parsed as ojson because that type keeps the keys in the order of the body, and the order is
  // what is compared next.
  ojson first = ojson::parse(Posts("/v1/stores/channel/orders/actions")[0].body)["actions"][0];
  EXPECT_EQ(KeysOf(first), (std::vector<std::string>{"action_id", "connection_id", "external_order_id",
                                                     "base_revision", "action", "created_at", "staff_id"}));

  EXPECT_EQ(State(a_accept), "") << "an applied action goes";
  EXPECT_EQ(State(a_ship), "noted");
  EXPECT_EQ(State(b_cancel), "refused unknown");
  EXPECT_EQ(State(c_accept), "refused no_stock") << "a current order the decoder refuses holds back no verdict";
  EXPECT_TRUE(applied_.empty());
  EXPECT_EQ(log.Matching("the cloud's current order was refused (connection_id: missing or invalid)").size(), 1u);
  // The noted ship is one of the two applied, so 2 and 2 already make up the 4.
  EXPECT_EQ(log.Matching("channel order actions: 4 sent (2 applied, 2 refused, 1 with a note)").size(), 1u);
}

// Compares the two ways a refusal can end: a stop code blocks the actions and leaves no hold,
// while other failures keep them pending and make each wait longer.
TEST_F(ChannelActionsPushTest, TheStopCodesBlockTheQueueOtherRefusalsBackOff) {
  clock::ScopedPin pin(At("2026-06-10T10:00:00Z"));
  for (std::string code : {"main_till_required", "store_mismatch", "device_credential_required"}) {
    // Clears the actions blocked in the round before, so the count of 2 in the log belongs to this
    // code alone.
    Exec("DELETE FROM channel_order_actions");
    std::string a = Queue("order-a", "accept"), b = Queue("order-b", "accept");
    cloud_.Script("POST", "/v1/stores/channel/orders/actions", FakeCloud::Refusal(403, code));
    dbtest::LogCapture log;
    Upload();
    EXPECT_EQ(State(a), "blocked " + code);
    EXPECT_EQ(State(b), "blocked " + code);
    EXPECT_FALSE(channelActionHeld(clock::Now())) << code << ": nothing is left to retry";
    EXPECT_EQ(log.Matching("2 unsent actions are kept").size(), 1u) << code;
  }
  Exec("DELETE FROM channel_order_actions");
  std::string a = Queue("order-a", "accept");
  // The same status 403, but with a code outside the stop list, so the actions must stay in the
  // queue.
  cloud_.Script("POST", "/v1/stores/channel/orders/actions", FakeCloud::Refusal(403, "forbidden"));
  // The rounds above have already posted, so the checks below compare with this count and not with
  // zero.
  size_t before = Posts("/v1/stores/channel/orders/actions").size();
  Upload();
  EXPECT_EQ(State(a), "pending");
  EXPECT_TRUE(channelActionHeld(clock::Now()));
  Upload();
  EXPECT_EQ(Posts("/v1/stores/channel/orders/actions").size(), before + 1) << "held for 30 s";
  // One second more than the first hold of 30, so the next upload is allowed to send.
  pin.Advance(31s);
  // Answers in another order than the actions: nothing recorded, held longer.
  Queue("order-b", "accept");
  cloud_.OnPush([](const FakeCloud::Seen& s) -> std::optional<FakeCloud::Reply> {
    json results = json::array(), sent = json::parse(s.body);
    for (const auto& act : sent["actions"]) {
      // Inserting at the front reverses the answers. That takes at least two actions to show,
      // which is why order-b gets one as well.
      results.insert(results.begin(), json{{"action_id", act["action_id"]}, {"status", "applied"}});
    }
    return FakeCloud::Reply{200, json{{"data", {{"results", results}}}}.dump()};
  });
  dbtest::LogCapture log;
  Upload();
  // The cloud said "applied", yet nothing was recorded, because one answer out of place rejects
  // the whole batch.
  EXPECT_EQ(State(a), "pending");
  EXPECT_EQ(log.Matching("channel_action_answer_mismatch: answer 0 is for another action").size(), 1u);
  // The second failure in a row doubled the hold, so 31 seconds are no longer enough and the
  // upload sends nothing.
  pin.Advance(31s);
  Upload();
  EXPECT_EQ(Posts("/v1/stores/channel/orders/actions").size(), before + 2) << "now held for 60 s";
}

// Two kinds of till send nothing, with different results: one that follows a main till blocks its
// actions, and one without a channel store leaves them alone.
TEST_F(ChannelActionsPushTest, ATillThatMayNotSendBlocksItsActions) {
  std::string a = Queue("order-a", "accept");
  // Any address here marks the till as a secondary one; it is not contacted in this test.
  Put("sync.primary_url", "https://10.0.0.2:8080");
  dbtest::LogCapture log;
  Upload();
  EXPECT_EQ(State(a), "blocked main_till_required");
  EXPECT_EQ(log.Matching("this till is not the main till; 1 unsent actions are kept on Online orders").size(), 1u);
  EXPECT_TRUE(Posts("/v1/stores/channel/orders/actions").empty());

  Exec("DELETE FROM channel_order_actions");
  // An empty address makes this the main till again, so the result below is due to the missing
  // channel store.
  Put("sync.primary_url", "");
  std::string b = Queue("order-b", "accept");
  // The missing store is checked before anything else, so the call returns without reaching the
  // code that blocks or sends.
  services_.Channels = nullptr;
  Upload();
  EXPECT_EQ(State(b), "pending") << "a till that records no channel orders neither sends nor blocks";
  EXPECT_TRUE(Posts("/v1/stores/channel/orders/actions").empty());
}

}  // namespace
}  // namespace cv::cloudsync
