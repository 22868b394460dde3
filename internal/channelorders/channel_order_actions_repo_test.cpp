// The channel action queue on a real migrated database: what may be queued
// and when, what a queued action writes, the order in which actions go out,
// and what each of the cloud's answers changes.

#include "internal/channelorders/channel_order_actions_repo.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/channelorders/channel_orders_repo.h"
#include "internal/clock/clock.h"
#include "internal/dbtest/log_capture.h"
#include "internal/dbtest/store_test.h"

namespace cv::channelorders {
namespace {

using Actions = std::vector<std::string>;

// Takes queued actions through their whole life: orders go in by plain SQL, actions are queued
// through the repository, then answered, blocked or dismissed, and the tables are read back. The
// tests on the database share one fixture, which holds the repository and a pinned clock. Queuing
// is given its time as an argument, while the answers take none and follow the pinned clock. Since
// a blocked action stops all queuing and a new action clears its order's outcomes, the sequence of
// steps in a test is part of what it checks.
const Time kActionsNow = ParseRFC3339("2026-05-04T09:30:00Z")->time;
const ChannelShipment kShipment{"DHL", "JD0001", "https://track.example/JD0001"};
const ChannelCancel kCancel{"out of stock", true};

TEST(ChannelOrderAllowedActions, FollowTheStatusTheRankAndThePendingActions) {
  struct Case {
    std::string status;
    int64_t rank;
    Actions pending;
    Actions want;
  };
  // The lists are compared in order, so the order in which actions are offered counts too. With
  // rank 0 and "accept" and "ship" pending, the higher of 0, 1 and 4 is 4 and nothing is offered.
  // A "refunded" order is closed whatever its rank, a "partially_refunded" one is not.
  const std::vector<Case> cases = {
      {"new", 0, {}, {"accept", "cancel"}},
      {"new", 0, {"accept"}, {"pick", "pack", "ship", "cancel"}},
      {"accepted", 1, {}, {"pick", "pack", "ship", "cancel"}},
      {"picked", 2, {}, {"pack", "ship", "cancel"}},
      {"accepted", 1, {"pack"}, {"ship", "cancel"}},
      {"new", 0, {"accept", "ship"}, {}},
      {"shipped", 4, {}, {}},
      {"new", 0, {"cancel"}, {}},
      {"cancelled", 0, {}, {}},
      {"refunded", 1, {}, {}},
      {"partially_refunded", 2, {}, {"pack", "ship", "cancel"}},
      // A pending action below the stored rank does not lower it.
      {"packed", 3, {"accept"}, {"ship", "cancel"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} [{}]", c.status, c.rank, fmt::join(c.pending, ",")));
    EXPECT_EQ(ChannelOrderAllowedActions(c.status, c.rank, c.pending), c.want);
  }
}

class ChannelActions : public dbtest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The staff the audit rows name. Queuing under an id that has no row here fails, which the
    // "ghost" calls below rely on.
    Exec("INSERT INTO users (id, username, display_name, role) VALUES ('staff-1', 'ana', 'Ana', 'cashier'), "
         "('staff-2', 'ben', 'Ben', 'cashier'), ('manager-1', 'mo', 'Mo', 'manager')");
  }
  // An order at revision 5 (and as many more as a test asks for).
  std::string Order(std::string_view external_id = "ext-1", std::string_view status = "new", int64_t rank = 0) {
    // The id follows from the external id ("ext-2" gives "order-ext-2"), so a test with several
    // orders must pass a different external id for each.
    const std::string id = fmt::format("order-{}", external_id);
    Exec("INSERT INTO channel_orders (id, connection_id, plugin_key, external_order_id, revision, placed_at, status, "
         "fulfilment_rank, created_at, updated_at) VALUES (?, 'conn-1', 'webshop', ?, 5, '2026-05-04T08:00:00Z', ?, ?, "
         "'', '')",
         id, external_id, status, rank);
    return id;
  }

  Result<EnqueuedAction> Queue(std::string_view order_id, std::string_view action,
                               const std::optional<ChannelShipment>& ship = std::nullopt,
                               const std::optional<ChannelCancel>& cancel = std::nullopt) {
    // Every action gets the same created_at, so the queue order the tests expect cannot come from
    // the time.
    return repo_.Enqueue(ctx_, DB(), order_id, action, "staff-1", ship, cancel, kActionsNow);
  }
  // Queues an action that must be new. A deduplicated answer counts as a failure, because its id
  // belongs to an older row and the later steps would work on that one. The checks are EXPECT
  // since ASSERT cannot be used in a function that returns a value; on failure the id is empty.
  std::string MustQueue(std::string_view order_id, std::string_view action,
                        const std::optional<ChannelShipment>& ship = std::nullopt,
                        const std::optional<ChannelCancel>& cancel = std::nullopt) {
    auto r = Queue(order_id, action, ship, cancel);
    EXPECT_TRUE(r) << r.error();
    EXPECT_FALSE(r && r->Deduplicated);
    return r ? r->ActionID : "";
  }

  // "<action>:<state>:<base revision>" of the order's rows in queue order.
  Actions Rows(std::string_view order_id) {
    auto list = repo_.ListForOrder(ctx_, DB(), order_id);
    EXPECT_TRUE(list) << list.error();
    Actions out;
    // A failed read gives an empty list here, after the check above has already failed the test.
    // The loop keeps the temporary from value_or alive until it ends.
    for (const auto& a : list.value_or(std::vector<ChannelOrderAction>{})) {
      out.push_back(fmt::format("{}:{}:{}", a.Action, a.State, a.BaseRevision));
    }
    return out;
  }

  // Answers take no time argument, so their answered time is fixed through this pin. It is built
  // with the fixture, before SetUp runs.
  clock::ScopedPin pin_{kActionsNow};
  ChannelOrderActionsRepo repo_;
};

TEST_F(ChannelActions, AQueuedActionCarriesItsOrderItsPayloadAndItsAuditRow) {
  const std::string order = Order();
  const std::string accept = MustQueue(order, "accept");
  const std::string ship = MustQueue(order, "ship", kShipment);
  auto list = repo_.ListForOrder(ctx_, DB(), order);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  const ChannelOrderAction& a = (*list)[0];
  EXPECT_EQ(a.ActionID, accept);
  EXPECT_EQ(a.ConnectionID, "conn-1");
  EXPECT_EQ(a.ExternalOrderID, "ext-1");
  EXPECT_EQ(a.BaseRevision, 5);
  EXPECT_EQ(a.CreatedAt, "2026-05-04T09:30:00Z");
  EXPECT_EQ(a.StaffID, "staff-1");
  EXPECT_EQ(a.State, "pending");
  EXPECT_FALSE(a.Shipment);
  EXPECT_FALSE(a.Cancel);
  EXPECT_EQ((*list)[1].ActionID, ship);
  EXPECT_EQ((*list)[1].Shipment, kShipment);
  EXPECT_EQ(accept.size(), 36u);
  // Two audit rows exist for this order by now; the lowest rowid is the one of "accept", which was
  // queued first.
  EXPECT_EQ(Text("SELECT data_json FROM audit_log WHERE action = 'channel_order_action_queued' "
                 "AND entity_type = 'channel_order' AND entity_id = ? AND actor_id = 'staff-1' ORDER BY rowid LIMIT 1",
                 order),
            fmt::format(R"({{"action_id":"{}","action":"accept"}})", accept));
  // One audit row for each of the two queued actions.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE created_at = '2026-05-04T09:30:00Z'"), 2);
  // Queuing changes nothing of the order.
  EXPECT_EQ(Text("SELECT status || fulfilment_rank || revision FROM channel_orders"), "new05");

  // The cancel needs an order of its own: the pending "ship" raises the first one to 4, where
  // nothing is offered any more.
  const std::string other = Order("ext-2");
  MustQueue(other, "cancel", std::nullopt, kCancel);
  list = repo_.ListForOrder(ctx_, DB(), other);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->front().Cancel, kCancel);
}

TEST_F(ChannelActions, AnActionAndItsAuditRowStandOrFallTogether) {
  const std::string order = Order();
  // Leaves a refused row that the failing Enqueue below would clear, so a rollback that misses the
  // clearing shows up as a lost row.
  ASSERT_TRUE(repo_.AnswerRefused(ctx_, DB(), MustQueue(order, "accept"), "bad_state"));
  // An actor the audit trail cannot name fails the audit row, and with it
  // the action and the clearing of the refused one, in a caller's
  // transaction too.
  auto r = repo_.Enqueue(ctx_, DB(), order, "cancel", "ghost", std::nullopt, kCancel, kActionsNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(Rows(order), (Actions{"accept:refused:5"}));
  // The callback answers Ok although Enqueue failed inside it, so the outer transaction commits.
  // Enqueue therefore has to undo just its own statements: undoing too much would lose the
  // setting, undoing too little would leave the cancel or drop the refused row.
  auto st = db::WithTx(ctx_, DB(), [&](db::Tx& tx) -> Status {
    if (auto w = tx.Exec(ctx_, "INSERT INTO settings (key, value) VALUES ('k', 'v')"); !w) return Fail(w.error());
    EXPECT_FALSE(repo_.Enqueue(ctx_, tx, order, "cancel", "ghost", std::nullopt, kCancel, kActionsNow));
    return Ok();
  });
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'k'"), "v");
  EXPECT_EQ(Rows(order), (Actions{"accept:refused:5"}));
  // The one row is from queuing "accept"; the refusal writes none, and both failed calls left
  // none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log"), 1);
}

TEST_F(ChannelActions, EnqueueRefusesWhatDoesNotFit) {
  struct Case {
    std::string name;
    std::string status;
    int64_t rank;
    Actions queued_before;
    std::string action;
    bool with_shipment, with_cancel;
    const Error* want;  // nullptr: queued
  };
  // Each refusal has a single cause. "accept with a cancel record" runs at rank 0, where accept is
  // offered, so only the record can be at fault; the refunded order gets the record a cancel
  // needs, so only its status can be.
  const std::vector<Case> cases = {
      {"ship without shipment", "accepted", 1, {}, "ship", false, false, &ErrChannelOrderActionNotAllowed},
      {"accept with a cancel record", "new", 0, {}, "accept", false, true, &ErrChannelOrderActionNotAllowed},
      {"cancel without a cancel record", "new", 0, {}, "cancel", false, false, &ErrChannelOrderActionNotAllowed},
      {"pack with a shipment", "accepted", 1, {}, "pack", true, false, &ErrChannelOrderActionNotAllowed},
      {"ship with its shipment", "accepted", 1, {}, "ship", true, false, nullptr},
      {"cancel with its record", "packed", 3, {}, "cancel", false, true, nullptr},
      {"pick before accept", "new", 0, {}, "pick", false, false, &ErrChannelOrderActionNotAllowed},
      {"pick once accept is queued", "new", 0, {"accept"}, "pick", false, false, nullptr},
      {"accept after shipping", "shipped", 4, {}, "accept", false, false, &ErrChannelOrderActionNotAllowed},
      {"anything once cancel is queued", "new", 0, {"cancel"}, "accept", false, false,
       &ErrChannelOrderActionNotAllowed},
      {"anything on a refunded order", "refunded", 2, {}, "cancel", false, true, &ErrChannelOrderActionNotAllowed},
      {"an unknown action", "new", 0, {}, "refund", false, false, &ErrChannelOrderActionNotAllowed},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string order = Order(fmt::format("ext-{}", n++), c.status, c.rank);
    for (const std::string& a : c.queued_before) {
      // "cancel" is not accepted without its record, and the other actions are not accepted with
      // one.
      MustQueue(order, a, std::nullopt, a == "cancel" ? std::optional(kCancel) : std::nullopt);
    }
    // Rows of the earlier cases stay in the tables, so the counts are compared with those just
    // before the call, not with fixed numbers.
    const int64_t rows_before = Count("SELECT COUNT(*) FROM channel_order_actions");
    const int64_t audit_before = Count("SELECT COUNT(*) FROM audit_log");
    auto r = Queue(order, c.action, c.with_shipment ? std::optional(kShipment) : std::nullopt,
                   c.with_cancel ? std::optional(kCancel) : std::nullopt);
    if (c.want == nullptr) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(Count("SELECT COUNT(*) FROM channel_order_actions"), rows_before + 1);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), *c.want)) << r.error();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM channel_order_actions"), rows_before);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log"), audit_before);
  }
  // "accept" would fit a new order, so the missing order is the only reason to refuse.
  auto missing = Queue("no-such-order", "accept");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrChannelOrderNotFound));
}

// The pending action has to be looked up before the allowed actions are asked for: a pending
// "accept" counts as 1, where "accept" is no longer offered, and the second tap would otherwise be
// refused instead of answered with the first id.
TEST_F(ChannelActions, ARepeatedTapReturnsThePendingActionAndWritesNothing) {
  const std::string order = Order();
  const std::string first = MustQueue(order, "accept");
  auto again = Queue(order, "accept");
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->Deduplicated);
  EXPECT_EQ(again->ActionID, first);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM channel_order_actions"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log"), 1);
}

TEST_F(ChannelActions, ABlockedActionStopsEveryOrderUntilStaffDismissIt) {
  const std::string a = Order("ext-a"), b = Order("ext-b");
  // Both blocked actions belong to the first order. The second has none of its own, so its refusal
  // below shows that the block reaches across orders.
  MustQueue(a, "accept");
  MustQueue(a, "pick");
  auto blocked = repo_.BlockPending(ctx_, DB(), "store_mismatch");
  ASSERT_TRUE(blocked) << blocked.error();
  EXPECT_EQ(*blocked, 2);
  auto state = repo_.Blocked(ctx_, DB());
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->Count, 2);
  EXPECT_EQ(state->Code, "store_mismatch");
  EXPECT_EQ(Rows(a), (Actions{"accept:blocked:5", "pick:blocked:5"}));

  auto refused = Queue(b, "accept");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrChannelOrderActionsBlocked));
  auto sendable = repo_.HasSendable(ctx_, DB());
  ASSERT_TRUE(sendable);
  EXPECT_FALSE(*sendable);

  auto dismissed = repo_.DismissBlocked(ctx_, DB(), "manager-1");
  ASSERT_TRUE(dismissed) << dismissed.error();
  EXPECT_EQ(*dismissed, 2);
  EXPECT_EQ(Text("SELECT data_json || '|' || entity_id || '|' || actor_id FROM audit_log "
                 "WHERE action = 'channel_order_actions_blocked_dismissed'"),
            R"({"count":2}||manager-1)");
  // Works only after the dismissal above. It writes an audit row of its own, so the count for the
  // next check is taken after it.
  MustQueue(b, "accept");
  // Nothing blocked: nothing dismissed and no audit row.
  const int64_t audit_before = Count("SELECT COUNT(*) FROM audit_log");
  dismissed = repo_.DismissBlocked(ctx_, DB(), "manager-1");
  ASSERT_TRUE(dismissed);
  EXPECT_EQ(*dismissed, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log"), audit_before);
  state = repo_.Blocked(ctx_, DB());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Count, 0);
  EXPECT_EQ(state->Code, "");
}

TEST_F(ChannelActions, ANewActionClearsTheOrdersShownOutcomesButKeepsItsPendingOnes) {
  const std::string order = Order(), other = Order("ext-2");
  const std::string accept = MustQueue(order, "accept");
  const std::string other_accept = MustQueue(other, "accept");
  ASSERT_TRUE(repo_.AnswerRefused(ctx_, DB(), other_accept, "bad_state"));
  // "pack" must be queued while "accept" is still pending. Had the refusal come first, the order
  // would be back at 0, where "pack" is not offered.
  MustQueue(order, "pack");
  ASSERT_TRUE(repo_.AnswerRefused(ctx_, DB(), accept, "bad_state"));
  EXPECT_EQ(Rows(order), (Actions{"accept:refused:5", "pack:pending:5"}));
  // The pending "pack" counts as 3, which still offers "cancel".
  MustQueue(order, "cancel", std::nullopt, kCancel);
  EXPECT_EQ(Rows(order), (Actions{"pack:pending:5", "cancel:pending:5"}));
  EXPECT_EQ(Rows(other), (Actions{"accept:refused:5"}));
}

TEST_F(ChannelActions, SendableBatchSendsTheLowestPendingActionOfEachOrder) {
  const std::string a = Order("ext-a"), b = Order("ext-b");
  const std::string a1 = MustQueue(a, "accept");
  const std::string a2 = MustQueue(a, "pick");
  const std::string b1 = MustQueue(b, "accept");
  auto ids = [&](int limit) {
    auto batch = repo_.SendableBatch(ctx_, DB(), limit);
    EXPECT_TRUE(batch) << batch.error();
    Actions out;
    for (const auto& x : batch.value_or(std::vector<ChannelOrderAction>{})) out.push_back(x.ActionID);
    return out;
  };
  EXPECT_EQ(ids(10), (Actions{a1, b1}));
  EXPECT_EQ(ids(1), (Actions{a1}));
  // The applied action leaves the queue and frees the next one of its order, which comes ahead of
  // the other order's because it was queued earlier.
  ASSERT_TRUE(repo_.AnswerApplied(ctx_, DB(), a1, 6, ""));
  EXPECT_EQ(ids(10), (Actions{a2, b1}));
  ASSERT_TRUE(repo_.AnswerRefused(ctx_, DB(), a2, "bad_state"));
  EXPECT_EQ(ids(10), (Actions{b1}));

  // With the one left over from above, 56 orders now have a pending action, more than the 50 a
  // batch may hold.
  for (int i = 0; i < 55; ++i) MustQueue(Order(fmt::format("bulk-{}", i)), "accept");
  for (int limit : {0, 80, -3}) EXPECT_EQ(ids(limit).size(), 50u) << "limit " << limit;
  EXPECT_EQ(ids(50).front(), b1);
}

TEST_F(ChannelActions, AppliedAnswersRemoveOrNoteTheActionAndRebaseTheOrdersLaterOnes) {
  const std::string order = Order(), other = Order("ext-2");
  const std::string accept = MustQueue(order, "accept");
  const std::string pack = MustQueue(order, "pack");
  const std::string ship = MustQueue(order, "ship", kShipment);
  // Puts "ship" on a newer revision than the 7 answered next, so that a rebase moving it backwards
  // would be seen.
  Exec("UPDATE channel_order_actions SET base_revision = 8 WHERE action_id = ?", ship);
  const std::string other_accept = MustQueue(other, "accept");
  const std::string other_pick = MustQueue(other, "pick");
  ASSERT_TRUE(repo_.AnswerRefused(ctx_, DB(), other_accept, "bad_state"));

  // Separates the answer time from the queue time: 09:30 becomes 09:32.
  pin_.Advance(std::chrono::minutes(2));
  ASSERT_TRUE(repo_.AnswerApplied(ctx_, DB(), accept, 7, "skipped"));
  // Only "ship" and "cancel" become notes; the order's later actions move to
  // revision 7 unless they are newer already. The other order is untouched.
  EXPECT_EQ(Rows(order), (Actions{"pack:pending:7", "ship:pending:8"}));
  EXPECT_EQ(Rows(other), (Actions{"accept:refused:5", "pick:pending:5"}));

  // Revision 0 means no rebase, so "ship" keeps 8.
  ASSERT_TRUE(repo_.AnswerApplied(ctx_, DB(), pack, 0, "skipped"));
  EXPECT_EQ(Rows(order), (Actions{"ship:pending:8"}));
  // The action becomes a note and keeps 8 despite the answered 9, as only pending actions are
  // moved.
  ASSERT_TRUE(repo_.AnswerApplied(ctx_, DB(), ship, 9, "skipped"));
  EXPECT_EQ(Rows(order), (Actions{"ship:noted:8"}));
  auto list = repo_.ListForOrder(ctx_, DB(), order);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->front().Writeback, "skipped");
  EXPECT_EQ(list->front().AnsweredAt, "2026-05-04T09:32:00Z");

  // A refusal on the other order clears that order's earlier outcome only.
  ASSERT_TRUE(repo_.AnswerRefused(ctx_, DB(), other_pick, "carrier_unknown"));
  EXPECT_EQ(Rows(other), (Actions{"pick:refused:5"}));
  EXPECT_EQ(Rows(order), (Actions{"ship:noted:8"}));
  list = repo_.ListForOrder(ctx_, DB(), other);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->front().ResultCode, "carrier_unknown");
}

TEST_F(ChannelActions, AnAnswerForAnUnknownActionChangesNothingAndIsLogged) {
  // One order keeps a pending row and the other a refused one, so a wrong change to either kind
  // would show.
  const std::string order = Order(), other = Order("ext-2");
  MustQueue(order, "accept");
  ASSERT_TRUE(repo_.AnswerRefused(ctx_, DB(), MustQueue(other, "accept"), "bad_state"));
  dbtest::LogCapture log;
  ASSERT_TRUE(repo_.AnswerApplied(ctx_, DB(), "no-such-action", 9, ""));
  ASSERT_TRUE(repo_.AnswerRefused(ctx_, DB(), "no-such-action-2", "bad_state"));
  EXPECT_EQ(Rows(order), (Actions{"accept:pending:5"}));
  EXPECT_EQ(Rows(other), (Actions{"accept:refused:5"}));
  EXPECT_EQ(log.Matching("[WARN]").size(), 2u);
  // The space at the end keeps this from matching "no-such-action-2" as well.
  EXPECT_EQ(log.Matching("unknown action no-such-action ").size(), 1u);
  EXPECT_EQ(log.Matching("unknown action no-such-action-2").size(), 1u);
}

// Queued by staff-1 and dismissed by staff-2, so the actor in the audit row proves to be the one
// who dismissed.
TEST_F(ChannelActions, DismissRemovesOnlyAnAnsweredActionOfThatOrder) {
  const std::string order = Order(), other = Order("ext-2");
  const std::string accept = MustQueue(order, "accept");
  auto d = repo_.Dismiss(ctx_, DB(), order, accept, "staff-2");
  ASSERT_TRUE(d) << d.error();
  EXPECT_FALSE(*d) << "a pending action stays";
  ASSERT_TRUE(repo_.AnswerRefused(ctx_, DB(), accept, "bad_state"));
  d = repo_.Dismiss(ctx_, DB(), other, accept, "staff-2");
  ASSERT_TRUE(d);
  EXPECT_FALSE(*d) << "another order's action stays";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'channel_order_action_dismissed'"), 0);
  d = repo_.Dismiss(ctx_, DB(), order, accept, "staff-2");
  ASSERT_TRUE(d);
  EXPECT_TRUE(*d);
  EXPECT_TRUE(Rows(order).empty());
  EXPECT_EQ(Text("SELECT data_json || '|' || entity_id || '|' || actor_id FROM audit_log "
                 "WHERE action = 'channel_order_action_dismissed'"),
            fmt::format(R"({{"action_id":"{}"}}|{}|staff-2)", accept, order));
}

TEST_F(ChannelActions, AnOrderDeletedTakesItsActionsWithIt) {
  const std::string order = Order();
  MustQueue(order, "accept");
  // The delete is plain SQL and bypasses the repository, so the database itself has to remove the
  // actions.
  Exec("DELETE FROM channel_orders WHERE id = ?", order);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM channel_order_actions"), 0);
}

}  // namespace
}  // namespace cv::channelorders
