/*
 * Tests of the event bus and its payload encoders, run against the registry fixture's database. A
 * test first writes plug-in, hook and permission rows, then subscribes, because a subscription is
 * refused without active hooks. It then publishes or asks, and judges the outcome from three
 * sides: the returned result, what reached handlers or queues, and the rows left in audit_log. No
 * worker drains the queues here, so a queue's size is a direct count of what was delivered to it
 * and not yet popped.
 */
#include "internal/eventbus/bus.h"

#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/payments/event_dispatch.h"
#include "internal/payments/payment_bus.h"
#include "internal/pluginreg/registry_fixture_test.h"

namespace cv::eventbus {
namespace {

using Json = nlohmann::json;

// Sets up plug-ins as plain database rows and keeps two views of what the bus did: calls_ for
// handlers that ran in the publisher's own task, and the audit rows read back by Dispatches and
// Published.
class BusTest : public pluginreg::RegistryTest {
 protected:
  // The base set-up runs first, since the bus is built on the fixture's database straight after
  // it.
  void SetUp() override {
    RegistryTest::SetUp();
    // The bus wants a shared_ptr, but the fixture keeps ownership of the database. The empty
    // deleter stops the bus from destroying it when bus_ goes away.
    bus_ = std::make_unique<EventBus>(std::shared_ptr<db::DB>(&DB(), [](db::DB*) {}));
  }
  // An installed plug-in with hooks on the given events; receiving is
  // granted unless told otherwise.
  void Plug(const std::string& id, const std::vector<std::string>& events, bool receive = true) {
    // The plug-in row goes in first, as the hook and permission rows refer to it by id.
    Plugin({.id = id});
    for (const auto& e : events) {
      Exec(fmt::format("INSERT INTO plugin_hooks (id, plugin_id, event, action) VALUES ('{}/{}', '{}', '{}', 'run')",
                       id, e, id, e));
    }
    // With receive false a row is still written, holding granted = 0, so the tests of denial cover
    // an explicit refusal and not a permission that was never mentioned.
    Grant(id, "events:receive", receive);
  }
  void Grant(const std::string& id, const std::string& perm, bool granted = true) {
    // The id is built from plug-in and permission, so a second call for the same pair replaces the
    // earlier row instead of clashing with it. That lets a test change a grant after Plug has set
    // it.
    Exec(fmt::format("INSERT OR REPLACE INTO plugin_permissions (id, plugin_id, permission, granted) "
                     "VALUES ('{}/{}', '{}', '{}', {})",
                     id, perm, id, perm, granted ? 1 : 0));
  }
  // The key is the middle part of a payment step's name: an entry with key "card" makes its
  // plug-in the owner of "payment.card.authorize".
  void PaymentEntry(const std::string& plugin, const std::string& key, const std::string& trigger) {
    Exec(fmt::format("INSERT INTO plugin_entries (id, plugin_id, type, key, label, is_active, trigger_event) "
                     "VALUES ('{}/{}', '{}', 'payment', '{}', 'Card', 1, '{}')",
                     plugin, key, plugin, key, trigger));
  }
  // A subscription whose handler answers `answer` (or fails with `fail`)
  // and records what reached it.
  std::shared_ptr<EventQueue> Sub(const std::string& id, const std::vector<std::string>& types, std::string answer = "",
                                  std::optional<Error> fail = std::nullopt) {
    // The call is noted before the handler fails, so calls_ also shows handlers that ran and
    // returned an error. Answer and error are captured by value because the handler outlives this
    // function's arguments.
    auto q = bus_->SubscribeWithHandler(ctx_, id, types, [this, id, answer, fail](const Context&, const Event& e) -> Result<std::string> {
      calls_.push_back(id + ":" + e.Payload);
      if (fail) return Fail(*fail);
      return answer;
    });
    // A refused subscription marks the test as failed and gives back null; ASSERT cannot be used
    // in a function that returns a value.
    EXPECT_TRUE(q) << q.error();
    return q ? *q : nullptr;
  }
  // "plugin status[ error]" of every dispatch row, in order.
  std::vector<std::string> Dispatches() {
    std::vector<std::string> out;
    // Ordering by rowid gives the order of writing, which the tests rely on to show who was tried
    // first.
    auto rows = DB().Query(ctx_, "SELECT entity_id, data_json FROM audit_log WHERE action = 'event_dispatch' ORDER BY rowid");
    EXPECT_TRUE(rows);
    while (rows && rows->Next()) {
      std::string plugin, data;
      EXPECT_TRUE(rows->Scan(plugin, data));
      // data_json holds a JSON string, so parsing it strips the quotes and escapes. The 7 skipped
      // below is the length of "status=": a text ending in "status=enqueued" for alpha becomes
      // "alpha enqueued".
      std::string text = Json::parse(data).get<std::string>();
      auto st = text.find("status=");
      out.push_back(plugin + " " + text.substr(st + 7));
    }
    return out;
  }
  // Texts of the publish rows in the order they were written, one for each row, unlike Dispatches,
  // which has one entry per plug-in tried.
  std::vector<std::string> Published() {
    std::vector<std::string> out;
    auto rows = DB().Query(ctx_, "SELECT data_json FROM audit_log WHERE action = 'event_published' ORDER BY rowid");
    while (rows && rows->Next()) {
      std::string data;
      EXPECT_TRUE(rows->Scan(data));
      out.push_back(Json::parse(data).get<std::string>());
    }
    return out;
  }

  std::unique_ptr<EventBus> bus_;
  // Entries read "plugin:payload". Queued deliveries never appear here, since nothing in these
  // tests pops a queue and runs the handler on it.
  std::vector<std::string> calls_;
};

TEST_F(BusTest, SubscribingNeedsAnActiveHookForEveryType) {
  Plug("alpha", {"sale.completed"});
  // One of the two types has a hook and the other has none. The missing one must fail the whole
  // call, so a plug-in never ends up half subscribed.
  auto q = bus_->SubscribeWithHandler(ctx_, "alpha", {"sale.completed", "shift.closed"}, nullptr);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "no active hook for event shift.closed");
  EXPECT_FALSE(bus_->HasSubscribers("sale.completed"));  // nothing subscribed on failure
  // Read after the refused attempt, so the step of one below belongs to the successful
  // subscription alone.
  uint64_t g = bus_->Generation();
  Sub("alpha", {"sale.completed"});
  EXPECT_EQ(bus_->Generation(), g + 1);
  EXPECT_EQ(bus_->SubscriberIDs("sale.completed"), std::vector<std::string>{"alpha"});
}

// Inside the caller's transaction the rows of a publish (its own and every
// dispatch) are the caller's to keep or drop, and a subscriber still gets
// the event at once; a blocking event is refused there.
TEST_F(BusTest, PublishRecordedInWritesThroughTheCallersTransaction) {
  Plug("alpha", {"sale.completed"});
  auto q = Sub("alpha", {"sale.completed"});
  // The rollback pass comes first, so any row it wrongly left behind would show up in the totals
  // checked after the loop.
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit);
    auto tx = DB().Begin(ctx_);
    ASSERT_TRUE(tx) << tx.error();
    ASSERT_TRUE(bus_->PublishRecordedIn(ctx_, *tx, "sale.completed", R"({"sale_id":"s1"})"));
    ASSERT_TRUE(bus_->PublishRecordedIn(ctx_, *tx, "stock.adjusted", "{}"));
    // The queue is not drained between passes. The first pass leaves 1 event there even though its
    // transaction is then rolled back, and the second makes it 2: without held deliveries a
    // rollback takes back the rows but not the event.
    EXPECT_EQ(q->Size(), commit ? 2u : 1u) << "delivered before the caller commits";
    if (commit) {
      ASSERT_TRUE(tx->Commit());
    } else {
      ASSERT_TRUE(tx->Rollback());
    }
  }
  // Four publishes were made, two in each pass, and only the committed pass's two rows remain. An
  // event with no subscriber still leaves a row, counting 0.
  EXPECT_EQ(Published(), (std::vector<std::string>{"event_type=sale.completed, subscribers=1",
                                                   "event_type=stock.adjusted, subscribers=0"}));
  EXPECT_EQ(Dispatches(), std::vector<std::string>{"alpha enqueued"});

  bus_->SetEventMode("sale.completed", DispatchBlocking);
  auto tx = DB().Begin(ctx_);
  ASSERT_TRUE(tx);
  EXPECT_FALSE(bus_->PublishRecordedIn(ctx_, *tx, "sale.completed", "{}"));
  // No mode was set for this type and nobody subscribes to it, yet it is refused inside a
  // transaction as well.
  EXPECT_FALSE(bus_->PublishRecordedIn(ctx_, *tx, "payment.card.authorize", "{}"));
}

// A payload made on demand is made only for an event someone hears, and
// then reaches the subscriber as made; an event nobody hears still leaves
// its row. Through the payment bus a sale's events take the same way.
TEST_F(BusTest, PayloadMadeOnDemandOnlyForAnEventSomeoneHears) {
  Plug("alpha", {"sale.completed"});
  auto q = Sub("alpha", {"sale.completed"});
  auto payments_bus = PaymentBusOver(*bus_);
  struct Case {
    std::string name;
    bool through_payment_bus;
  };
  // Both routes must behave alike, so the same two events run through each of them with the same
  // expectations.
  for (const Case& c : {Case{"event bus", false}, Case{"payment bus", true}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> made;
    // Builds a payload function that notes its text when it is called. The text is copied into the
    // function, while the list is shared by reference, so made shows exactly which payloads were
    // asked for.
    auto maker = [&made](std::string text) {
      return [&made, text] {
        made.push_back(text);
        return text;
      };
    };
    payments::HeldDeliveries held;
    auto tx = DB().Begin(ctx_);
    ASSERT_TRUE(tx) << tx.error();
    for (const auto& [type, text] : std::vector<std::pair<std::string, std::string>>{
             {"sale.completed", R"({"sale_id":"s1"})"}, {"stock.adjusted", R"({"sku":"A"})"}}) {
      auto st = c.through_payment_bus
                    ? payments_bus->PublishRecordedInOnDemand(ctx_, *tx, type, maker(text), &held)
                    : bus_->PublishRecordedInOnDemand(ctx_, *tx, type, maker(text), &held);
      ASSERT_TRUE(st) << st.error();
    }
    ASSERT_TRUE(tx->Commit());
    // Delivery follows the commit, so the subscriber does not hear of a sale that could still be
    // rolled back.
    held.Deliver();
    EXPECT_EQ(made, std::vector<std::string>{R"({"sale_id":"s1"})"}) << "only the heard event's text is made";
    ASSERT_EQ(q->Size(), 1u);
    // Taking the event out also empties the queue, which the size check of 1 in the next pass
    // depends on.
    auto e = q->Pop();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Payload, R"({"sale_id":"s1"})");
  }
  EXPECT_EQ(Published(), (std::vector<std::string>{"event_type=sale.completed, subscribers=1",
                                                   "event_type=stock.adjusted, subscribers=0",
                                                   "event_type=sale.completed, subscribers=1",
                                                   "event_type=stock.adjusted, subscribers=0"}));

  bus_->SetEventMode("sale.completed", DispatchBlocking);
  auto tx = DB().Begin(ctx_);
  ASSERT_TRUE(tx);
  // Stays false only if the refusal comes before the payload is made, so a blocked publish does
  // not pay for building its text.
  bool made_blocked = false;
  EXPECT_FALSE(bus_->PublishRecordedInOnDemand(ctx_, *tx, "sale.completed", [&] {
    made_blocked = true;
    return std::string("{}");
  }));
  EXPECT_FALSE(made_blocked);
}

// Held for the caller's commit, a publish reaches its subscriber only when
// the caller delivers it: a transaction rolled back is never heard of, and
// the rows of a committed one say what was delivered.
TEST_F(BusTest, HeldDeliveriesReachSubscribersOnlyOnceDelivered) {
  Plug("alpha", {"sale.completed"});
  auto q = Sub("alpha", {"sale.completed"});
  struct Case {
    std::string name;
    bool commit;
    size_t heard;
  };
  // The queue carries over from the rolled back case to the committed one. The final size of 1
  // therefore also shows that nothing from the dropped transaction arrived late.
  const std::vector<Case> cases = {{"rolled back", false, 0}, {"committed", true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    payments::HeldDeliveries held;
    auto tx = DB().Begin(ctx_);
    ASSERT_TRUE(tx) << tx.error();
    ASSERT_TRUE(bus_->PublishRecordedIn(ctx_, *tx, "sale.completed", R"({"sale_id":"s1"})", &held));
    ASSERT_TRUE(bus_->PublishRecordedIn(ctx_, *tx, "stock.adjusted", "{}", &held));
    EXPECT_EQ(q->Size(), 0u) << "nothing is heard inside the transaction";
    if (c.commit) {
      ASSERT_TRUE(tx->Commit());
      held.Deliver();
    } else {
      ASSERT_TRUE(tx->Rollback());
      // Discards what was held, so both branches must leave held empty.
      held.Drop();
    }
    EXPECT_EQ(q->Size(), c.heard);
    EXPECT_TRUE(held.Empty());
  }
  // Rows come from the committed case only. They were written inside the transaction, before
  // Deliver ran, and already count the subscriber as reached.
  EXPECT_EQ(Published(), (std::vector<std::string>{"event_type=sale.completed, subscribers=1",
                                                   "event_type=stock.adjusted, subscribers=0"}));
  EXPECT_EQ(Dispatches(), std::vector<std::string>{"alpha enqueued"});
}

// Who gets a publish and what the audit shows, per dispatch mode and grants.
TEST_F(BusTest, PublishByModeAndGrants) {
  // One publish to alpha and beta, subscribed in that order. Alpha's grant and handler vary, while
  // beta is always able to receive, so beta's part shows how far the publish got after alpha.
  struct Case {
    const char* name;
    bool blocking;
    bool alpha_receives;
    std::optional<std::string> alpha_fails;
    std::string want_answer;  // "" also for asynchronous publishes
    std::string want_error;   // empty when the publish succeeds
    std::vector<std::string> want_rows;
    std::vector<std::string> want_calls;  // blocking handlers called
    size_t alpha_queued, beta_queued;
  };
  // A missing grant means different things by mode: an asynchronous publish passes over the
  // plug-in and succeeds, while a blocking one fails as a whole.
  const Case cases[] = {
      {"async: a plug-in without events:receive is skipped and the row counts only the other",
       false, false, std::nullopt, "", "",
       {"alpha denied, error=permission denied: events:receive not granted for plugin alpha", "beta enqueued"},
       {}, 0, 1},
      {"blocking: both answer, the last answer wins", true, true, std::nullopt, "from-beta", "",
       {"alpha success", "beta success"}, {"alpha:{\"n\":1}", "beta:{\"n\":1}"}, 0, 0},
      {"blocking: a refused plug-in fails the publish before anyone after it runs", true, false, std::nullopt, "",
       "event t.authorize denied for plugin alpha: permission denied: events:receive not granted for plugin alpha",
       {"alpha denied, error=permission denied: events:receive not granted for plugin alpha"}, {}, 0, 0},
      {"blocking: a handler error fails it at that subscriber", true, true, std::string("boom"), "",
       "blocking event t.authorize failed for plugin alpha: boom", {"alpha error, error=boom"}, {"alpha:{\"n\":1}"}, 0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case installs alpha and beta afresh and compares complete lists of audit rows, so
    // leftovers from the case before must go first.
    Exec("DELETE FROM plugins");
    Exec("DELETE FROM audit_log");
    bus_->ResetSubscribers();
    calls_.clear();
    // Modes survive ResetSubscribers, so each mode has a type name of its own. With a shared name,
    // a blocking case would turn a later asynchronous one into a blocking publish.
    const std::string type = c.blocking ? "t.authorize" : "t.happened";
    Plug("alpha", {type}, c.alpha_receives);
    Plug("beta", {type});
    if (c.blocking) bus_->SetEventMode(type, DispatchBlocking);
    // Alpha must subscribe before beta, because subscribers are served in the order they
    // subscribed. Both "last answer wins" and "nobody after it runs" rest on that.
    auto qa = Sub("alpha", {type}, "from-alpha", c.alpha_fails ? std::optional<Error>(Error(*c.alpha_fails)) : std::nullopt);
    auto qb = Sub("beta", {type}, "from-beta");
    // The answering publish is used for both modes; for the asynchronous case it succeeds with an
    // empty answer.
    auto out = bus_->PublishAuthorize(ctx_, type, R"({"n":1})");
    if (c.want_error.empty()) {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(*out, c.want_answer);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), c.want_error);
    }
    EXPECT_EQ(Dispatches(), c.want_rows);
    EXPECT_EQ(calls_, c.want_calls);
    EXPECT_EQ(qa->Size(), c.alpha_queued);
    EXPECT_EQ(qb->Size(), c.beta_queued);
    if (c.want_error.empty()) {
      // The count in the publish row is of deliveries made, not of subscriptions. The asynchronous
      // case gives 0 calls + 0 + 1 queued = 1 although two plug-ins subscribed; the blocking
      // success gives 2 calls + 0 + 0 = 2.
      int delivered = static_cast<int>(c.want_calls.size() + c.alpha_queued + c.beta_queued);
      EXPECT_EQ(Published(), std::vector<std::string>{fmt::format("event_type={}, subscribers={}", type, delivered)});
    } else {
      EXPECT_TRUE(Published().empty());  // a failed blocking publish writes no publish row
    }
  }
}

TEST_F(BusTest, PublishingToNobodyWritesARowCountingNone) {
  // Having no subscriber is a success for an ordinary event, and an id is still handed out. A
  // payment step without its owner is refused instead.
  auto id = bus_->Publish(ctx_, "stock.adjusted", "{}");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ(Published(), std::vector<std::string>{"event_type=stock.adjusted, subscribers=0"});
}

TEST_F(BusTest, CardFieldsReachOnlyPluginsThatReconcilePayments) {
  Plug("books", {"sale.completed"});
  Plug("recon", {"sale.completed"});
  // The only difference between the two plug-ins. Both get the same sale, but the payload is cut
  // down per subscriber according to this permission.
  Grant("recon", "payments:reconciliation");
  auto qb = Sub("books", {"sale.completed"});
  auto qr = Sub("recon", {"sale.completed"});
  SaleCompletedEvent sale{.SaleID = "s1", .PaymentMethod = "card"};
  sale.Payments = std::vector<SalePayment>{
      {.Method = "card", .AmountCents = 500, .Reference = "r1", .MaskedPAN = "****4242", .AuthCode = "A1",
       .TerminalID = "T9", .TraceID = "tr"}};
  ASSERT_TRUE(bus_->PublishSaleCompleted(ctx_, sale));
  auto books = Json::parse(qb->Pop()->Payload);
  auto recon = Json::parse(qr->Pop()->Payload);
  // The whole object is compared, so the four card fields must be gone altogether; an empty string
  // or null in their place would fail here.
  EXPECT_EQ(books["payments"][0], Json::parse(R"({"method":"card","amount_cents":500,"reference":"r1"})"));
  EXPECT_EQ(recon["payments"][0]["masked_pan"], "****4242");
  EXPECT_EQ(recon["payments"][0]["trace_id"], "tr");
  // The sale was given no CompletedAt, so the time seen here comes from the publishing itself.
  EXPECT_NE(bus_->LastSaleCompletedAt(), Time{});
}

// A payment step reaches the plug-in whose payment entry it belongs to and
// no one else, so a card is never charged twice.
TEST_F(BusTest, PaymentStepsReachOnlyTheEntryOwner) {
  const std::string step = "payment.card.authorize";
  Plug("acquirer", {step});
  Plug("intruder", {step});
  PaymentEntry("acquirer", "card", "payment.card.requested");
  bus_->SetEventMode(step, DispatchBlocking);
  // The intruder has the hook and the events:receive grant, and it subscribes first. Ownership of
  // the entry is then the only thing that can keep the step from it.
  Sub("intruder", {step}, R"({"approved":true,"by":"intruder"})");
  Sub("acquirer", {step}, R"({"approved":true})");

  // Through the payment layer's seam, as the till screens send it.
  auto pay = PaymentBusOver(*bus_);
  Json payload = {{"amount", 500}};
  // The dispatch adds the owner's id to the payload on its way, so {"amount":500} reaches the
  // handler as {"amount":500,"plugin_id":"acquirer"}.
  auto out = payments::DispatchPaymentEvent(ctx_, DB(), *pay, "card", "authorize", "attempt-1", payload);
  ASSERT_FALSE(out.Err) << *out.Err;
  EXPECT_TRUE(out.Handled);
  EXPECT_EQ(out.Answer, R"({"approved":true})");
  EXPECT_EQ(calls_, std::vector<std::string>{R"(acquirer:{"amount":500,"plugin_id":"acquirer"})"});
  // The intruder's denial is recorded but does not fail the step, unlike a missing events:receive
  // grant on a blocking publish. Otherwise a stranger's subscription could stop the owner from
  // being reached.
  EXPECT_EQ(Dispatches(), (std::vector<std::string>{"intruder denied, error=not the owner of payment entry card",
                                                    "acquirer success"}));

  // With the owner gone, the step is refused rather than reported done.
  bus_->ResetSubscribers();
  // The acquirer's entry row is still in the database; only its subscription is gone. The step
  // must not fall to whoever happens to be listening.
  Sub("intruder", {step}, R"({"approved":true})");
  auto refused = bus_->PublishAuthorizeWithID(ctx_, "attempt-2", step, "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "blocking event payment.card.authorize: no subscriber owns payment entry card");
}

TEST_F(BusTest, AsksGoOnPastEmptyAndWithheldAnswersAndStopAtAFailure) {
  Plug("a", {"tax.rate.ask"});
  Plug("b", {"tax.rate.ask"});
  Plug("c", {"tax.rate.ask"});
  Sub("a", {"tax.rate.ask"}, "");
  // The error wraps ErrEventWithheldFromAI, and that is what lets the ask move on to c. A plain
  // error at this point would end it, as the "broken" handler does further down.
  Sub("b", {"tax.rate.ask"}, "", Errorw("withheld", {ErrEventWithheldFromAI}));
  Sub("c", {"tax.rate.ask"}, R"({"rate_bp":700})");
  auto out = bus_->AskFrom(ctx_, "tax.rate.ask", "{}");
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->Answered);
  EXPECT_EQ(out->PluginID, "c");
  EXPECT_EQ(out->Answer, R"({"rate_bp":700})");
  EXPECT_EQ(Dispatches(), (std::vector<std::string>{"a success", "b denied, error=withheld", "c success"}));
  EXPECT_TRUE(Published().empty());  // asks write no publish row

  // Plug-in a returns an empty answer, which counts as not answered and not as an error. Nobody
  // else is asked, although c would have had an answer.
  auto only = bus_->AskPlugin(ctx_, "a", "tax.rate.ask", "{}");
  ASSERT_TRUE(only);
  EXPECT_FALSE(only->Answered);
  // A plug-in without a subscription gives the same result as one with nothing to say, so a caller
  // cannot tell the two apart from Answered.
  auto stranger = bus_->AskPlugin(ctx_, "nobody", "tax.rate.ask", "{}");
  ASSERT_TRUE(stranger);
  EXPECT_FALSE(stranger->Answered);

  bus_->ResetSubscribers();
  Sub("a", {"tax.rate.ask"}, "", Error("broken"));
  Sub("c", {"tax.rate.ask"}, R"({"rate_bp":700})");
  auto failed = bus_->Ask(ctx_, "tax.rate.ask", "{}");
  ASSERT_FALSE(failed);
  // The ask ends at a, so c's good answer is not used to cover up the failure.
  EXPECT_EQ(failed.error().message(), "ask tax.rate.ask failed for plugin a: broken");

  // An ask whose time ran out while the plug-in worked still leaves its row.
  bus_->ResetSubscribers();
  // The handler works until the caller's deadline passes, so its error comes back under a context
  // that is already over.
  auto late = bus_->SubscribeWithHandler(ctx_, "a", {"tax.rate.ask"}, [](const Context& c, const Event&) -> Result<std::string> {
    while (!c.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Fail(Error("time limit reached"));
  });
  ASSERT_TRUE(late) << late.error();
  auto [short_ctx, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(20));
  EXPECT_FALSE(bus_->Ask(short_ctx, "tax.rate.ask", "{}"));
  cancel();
  // The row is there although the ask's own context had ended by then, so writing it must not
  // depend on that context still being live.
  EXPECT_EQ(Dispatches().back(), "a error, error=time limit reached");
}

TEST_F(BusTest, AFullQueueDropsAndReportsOncePerSecond) {
  Plug("slow", {"stock.adjusted"});
  auto q = Sub("slow", {"stock.adjusted"});
  // Nothing pops the queue: 100 events fill it, and the 101st and 102nd are dropped. Each publish
  // still succeeds, as a slow plug-in must not fail the publisher.
  for (int i = 0; i < 102; ++i) ASSERT_TRUE(bus_->Publish(ctx_, "stock.adjusted", "{}"));
  EXPECT_EQ(q->Size(), EventQueue::kCapacity);
  auto rows = Dispatches();
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "slow enqueued"), 100);
  // Two drops leave one row, because the second falls within a second of the first and is folded
  // into it.
  EXPECT_EQ(std::count(rows.begin(), rows.end(),
                       "slow dropped, error=channel full (further drops within 1s coalesced into this entry)"),
            1);
  // The last event was dropped, so its row counts 0 deliveries even though slow is still
  // subscribed.
  EXPECT_EQ(Published().back(), "event_type=stock.adjusted, subscribers=0");
}

TEST_F(BusTest, ResetClosesQueuesAndKeepsModes) {
  Plug("p", {"x.authorize", "y.done"});
  auto q = Sub("p", {"x.authorize", "y.done"});
  bus_->SetEventMode("x.authorize", DispatchBlocking);
  uint64_t g = bus_->Generation();
  bus_->ResetSubscribers();
  EXPECT_FALSE(bus_->HasSubscribers("x.authorize"));
  EXPECT_FALSE(bus_->HasSubscribers("y.done"));
  // One step for the whole reset, though two types were subscribed.
  EXPECT_EQ(bus_->Generation(), g + 1);
  EXPECT_EQ(bus_->Mode("x.authorize"), DispatchBlocking);
  EXPECT_FALSE(q->Pop());  // closed: its worker ends
}

// Events plug-ins raise go through the queues; denials and the publisher's
// own rows are written at most once a minute with what they stand for.
TEST_F(BusTest, PluginEventsAreQueuedAndTheirAuditIsThrottled) {
  Time t = cv::clock::Now();
  // The bus reads t through a reference, so moving t forward below moves the throttles' time
  // without any waiting.
  bus_->SetClock([&] { return t; });
  // Raising an event needs no hook; hooks matter only for receiving.
  Plug("pub", {});
  Plug("fan", {"pub.tick"});
  Plug("deaf", {"pub.tick"}, /*receive=*/false);
  bus_->SetEventMode("pub.tick", DispatchBlocking);  // never applies to plug-in events
  auto fan = Sub("fan", {"pub.tick"});
  Sub("deaf", {"pub.tick"});
  // Publisher is left unset in the event, so the "pub" found on the popped event must have been
  // filled in by the bus.
  auto raise = [&] { bus_->EnqueuePublished(ctx_, "pub", Event{.ID = "e", .Type = "pub.tick", .Payload = "null", .Hop = 1}); };
  raise();
  raise();
  // Just past the one-minute window, so the third raise is audited again and reports the one
  // swallowed in between.
  t += std::chrono::seconds(61);
  raise();
  // All three events arrive: the throttle holds back audit rows, not deliveries.
  EXPECT_EQ(fan->Size(), 3u);
  EXPECT_EQ(fan->Pop()->Publisher, "pub");
  EXPECT_TRUE(calls_.empty());
  auto rows = Dispatches();
  // Both rows are deaf's denials, from the first and third raise. Fan's three deliveries add none
  // of their own here.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].find("(coalesced=0 earlier denials;"), std::string::npos) << rows[0];
  EXPECT_NE(rows[1].find("(coalesced=1 earlier denials;"), std::string::npos) << rows[1];
  auto pub = Published();
  ASSERT_EQ(pub.size(), 2u);
  // rfind with position 0 tests for a prefix, as the rest of the text is not compared. The count
  // is 1 because deaf was denied.
  EXPECT_EQ(pub[1].rfind("event_type=pub.tick, subscribers=1, plugin_id=pub, coalesced=1 (", 0), 0u) << pub[1];
}

TEST(Payloads, ListsCardFieldsAndUnknownLevels) {
  SaleCompletedEvent sale{.SaleID = "s1", .CompletedAt = Time(std::chrono::seconds(1767225600))};
  auto doc = Json::parse(EncodeSaleCompleted(sale));
  // Lists that were never set are written as null and stay in the document, while an unset
  // order_type is left out. A reader of the payload has to handle both forms.
  EXPECT_TRUE(doc["payments"].is_null());
  EXPECT_TRUE(doc["line_items"].is_null());
  EXPECT_EQ(doc["payment_method"], "");
  EXPECT_FALSE(doc.contains("order_type"));
  EXPECT_EQ(doc["completed_at"], "2026-01-01T00:00:00Z");

  // A cash payment has no card details, and their keys are left out instead of being sent empty.
  sale.Payments = std::vector<SalePayment>{{.Method = "cash", .AmountCents = 100}};
  doc = Json::parse(EncodeSaleCompleted(sale));
  for (const char* k : {"masked_pan", "auth_code", "terminal_id", "trace_id"}) EXPECT_FALSE(doc["payments"][0].contains(k));

  // The fraction is written only as far as it has digits: 123000000 ns past the second gives
  // ".123", and the whole second above gives no fraction at all.
  auto stock = Json::parse(EncodeStockAdjusted({.ItemID = "i", .DeltaQty = -2, .Reason = "sale",
                                                .AdjustedAt = Time(std::chrono::nanoseconds(1767225600123000000))}));
  // An unset new quantity is left out, so it cannot be mistaken for a stock level of 0.
  EXPECT_FALSE(stock.contains("new_qty"));
  EXPECT_EQ(stock["adjusted_at"], "2026-01-01T00:00:00.123Z");

  // Text that is not an object, or whose payments is not a list, yields no result instead of being
  // passed through unredacted.
  EXPECT_FALSE(RedactSaleCompleted("[1,2]"));
  EXPECT_FALSE(RedactSaleCompleted(R"({"payments":"x"})"));
}

}  // namespace
}  // namespace cv::eventbus
