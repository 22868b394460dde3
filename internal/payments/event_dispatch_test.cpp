// The dispatch of payment actions over a real registry and a scripted
// payment plug-in.

#include "internal/payments/event_dispatch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/dbtest/store_test.h"
#include "internal/payments/payments_testing.h"

namespace cv::payments {
namespace {

using testing::InstallPaymentPlugin;
using testing::Script;
using testing::ScriptedBus;

// One bus and one payload serve a whole test, so recorded calls pile up and a "plugin_id" written
// by one dispatch is still there for the next.
class DispatchTest : public dbtest::StoreTest {
 protected:
  // payload_ goes in by reference, which lets a test see what the dispatch wrote into it.
  DispatchOutcome Dispatch(std::string_view key, std::string_view action, std::string_view id = "") {
    return DispatchPaymentEvent(ctx_, DB(), bus_, key, action, id, payload_);
  }
  ScriptedBus bus_;
  nlohmann::json payload_ = {{"amount", 1250}};
};

// The last word of the name is not enough: "payment.card.readers" blocks while "cardpay.readers"
// does not. It is also matched whole, so "refunds" does not pass for "refund".
TEST(PaymentBusRules, BlockingEventsByTheirName) {
  struct Case {
    std::string_view event;
    bool blocking;
  } cases[] = {
      {"payment.card.refund", true},   {"cardpay.refund", true},      {"payment.tap.authorize", true},
      {"tax.rate.ask", true},          {"payment.card.readers", true}, {"cardpay.readers", false},
      {"payment.card.captured", false}, {"sale.completed", false},     {"payment.card.refunds", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBlockingEvent(c.event), c.blocking) << c.event;
}

TEST(PaymentBusRules, DeclineCodeIsReadFromTheRefusalOutput) {
  // Builds the error a handler leaves when it exits with status 1, with its output kept in the
  // detail.
  auto refusal = [](std::string out) { return Error("handler failed").WithDetail(HandlerExitError{"p", 1, out}); };
  // The detail must be found through a wrapping error. Plain text, a code that is a number and an
  // error without detail all give an empty code instead of failing.
  EXPECT_EQ(DeclineCode(Wrap(refusal(R"({"decline_code":"outcome_unknown"})"), "publish")), "outcome_unknown");
  EXPECT_EQ(DeclineCode(refusal("card declined")), "");
  EXPECT_EQ(DeclineCode(refusal(R"({"decline_code":7})")), "");
  EXPECT_EQ(DeclineCode(Error("no detail")), "");
}

TEST_F(DispatchTest, EventNameAndAnswerFollowTheTriggerAndTheAction) {
  struct Case {
    std::string trigger;
    std::string action;
    std::string event;
    std::string answer;  // what reaches the caller
  } cases[] = {
      {"payment.card.requested", "refund", "payment.card.refund", R"({"refund_id":"r1"})"},
      {"cardpay", "refund", "cardpay.refund", R"({"refund_id":"r1"})"},
      {"payment.card.requested", "readers", "payment.card.readers", R"({"refund_id":"r1"})"},
      // Queued, not blocking: the plug-in gets it, the caller gets no bytes.
      {"cardpay", "readers", "cardpay.readers", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    // A fresh key for each case: with a shared one, an entry installed earlier could be found
    // first and its trigger used.
    std::string key = fmt::format("card{}", n++);
    ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, DB(), "acme-pay", key, c.trigger));
    bus_.Subscribe(c.event, Script{.answer = R"({"refund_id":"r1"})"});
    auto out = Dispatch(key, c.action);
    EXPECT_TRUE(out.Handled);
    EXPECT_FALSE(out.Err);
    // For the queued event this is empty although Handled is true, so an empty answer does not
    // mean that nobody took the action.
    EXPECT_EQ(out.Answer, c.answer);
    ASSERT_FALSE(bus_.Calls().empty());
    EXPECT_EQ(bus_.Calls().back().event, c.event);
  }
}

TEST_F(DispatchTest, AMethodWithoutALoadedPluginIsNotHandled) {
  // Declares no hook and has no subscriber, unlike gone-pay below, which declares its refund. That
  // difference decides between passing unhandled and an error.
  ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, DB(), "idle-pay", "idle", "payment.idle.requested"));
  ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, DB(), "gone-pay", "gone", "payment.gone.requested", {"payment.gone.refund"}));
  ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, DB(), "bare-pay", "bare", ""));
  // Switched off: the plug-in, or only its entry; one that never took
  // refunds, switched off, still takes none.
  ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, DB(), "off-pay", "off", "payment.off.requested"));
  // Here only the entry is switched off, and the declared hook keeps the action routed without any
  // subscriber.
  ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, DB(), "dim-pay", "dim", "payment.dim.requested", {"payment.dim.refund"}));
  ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, DB(), "nap-pay", "nap", "payment.nap.requested"));
  // nap-pay is switched off like off-pay, but neither declares nor subscribes a refund, so its
  // action passes unhandled.
  Exec("UPDATE plugins SET is_active = 0 WHERE id IN ('off-pay', 'nap-pay')");
  Exec("UPDATE plugin_entries SET is_active = 0 WHERE plugin_id = 'dim-pay'");
  // off-pay declares no hook, so this subscription alone is what makes its switched-off state an
  // error.
  bus_.Subscribe("payment.off.refund");
  // Uninstalled: its tender stays in the books, naming it; the shop's own
  // card tender never names a plug-in.
  Exec("INSERT INTO payment_methods (id, name, type, is_active, plugin_id) VALUES ('left', 'Left', 'card', 0, "
       "'left-pay')");
  struct Case {
    std::string key;
    std::string error;   // "" for none
    std::string plugin;  // who the route names: "" when nobody stands behind the method
    std::string absent;
  } cases[] = {
      {"cash", "", "", ""},  // no entry at all
      {"card", "", "", ""},
      {"idle", "", "", ""},  // neither subscribed nor declared
      {"bare", "", "", ""},  // an entry without a trigger event
      {"off", "payment gate: plugin off-pay is switched off", "off-pay", "switched_off"},
      {"dim", "payment gate: plugin dim-pay is switched off", "dim-pay", "switched_off"},
      {"nap", "", "", ""},
      {"left", "payment gate: plugin left-pay is uninstalled", "left-pay", "uninstalled"},
      {"gone", "payment gate: plugin gone-pay declares payment.gone.refund but is not loaded", "gone-pay", ""},
      {"Idle", "", "", ""},  // keys are case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto out = Dispatch(c.key, "refund");
    EXPECT_FALSE(out.Handled);
    EXPECT_EQ(out.Err ? out.Err->message() : "", c.error);
    const auto* not_run = out.Err ? NotRun(*out.Err) : nullptr;
    // A plug-in named without a reason for its absence must be the unloaded one; in this table
    // that is "gone".
    EXPECT_EQ(not_run ? not_run->Why : "", c.absent.empty() && !c.plugin.empty() ? "not_loaded" : c.absent);
    // The payload is shared by all the cases, so a stray write in one would also show in those
    // after it.
    EXPECT_FALSE(payload_.contains("plugin_id"));
    // The route is asked separately and must agree with the dispatch on who owns the method.
    auto route = RoutePaymentAction(ctx_, DB(), bus_, c.key, "refund");
    ASSERT_TRUE(route) << route.error();
    EXPECT_EQ(route->PluginID, c.plugin);
    EXPECT_EQ(route->Absent, c.absent);
    EXPECT_FALSE(route->Loaded);
  }
  EXPECT_TRUE(bus_.Calls().empty()) << "neither the dispatch nor the route sends anything";

  // Nothing in the registry changes: the subscription alone turns "idle" from unhandled into a
  // loaded route.
  bus_.Subscribe("payment.idle.refund");
  auto loaded = RoutePaymentAction(ctx_, DB(), bus_, "idle", "refund");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->PluginID, "idle-pay");
  EXPECT_EQ(loaded->Event, "payment.idle.refund");
  EXPECT_TRUE(loaded->Loaded);
  EXPECT_TRUE(bus_.Calls().empty());
}

// Three entries share one key. a-pay is passed over for want of a trigger, b-pay is taken, and
// c-pay gets nothing although it has a subscriber too.
TEST_F(DispatchTest, TheFirstEntryWithATriggerOfTheKeyIsUsed) {
  ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, DB(), "a-pay", "card", "", {}, 1));
  ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, DB(), "b-pay", "card", "payment.b.requested", {}, 2));
  ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, DB(), "c-pay", "card", "payment.c.requested", {}, 3));
  bus_.Subscribe("payment.b.refund");
  bus_.Subscribe("payment.c.refund");
  auto out = Dispatch("card", "refund");
  EXPECT_TRUE(out.Handled);
  ASSERT_EQ(bus_.Calls().size(), 1u);
  EXPECT_EQ(bus_.Calls()[0].event, "payment.b.refund");
  EXPECT_EQ(payload_["plugin_id"], "b-pay") << "the caller's payload names the plug-in addressed";
  // Compared as parsed JSON, so the spelling of the text does not matter; equality shows that the
  // plug-in also received its own "plugin_id".
  EXPECT_EQ(nlohmann::json::parse(bus_.Calls()[0].payload), payload_);
}

TEST_F(DispatchTest, TheCallersIDIsTheEventIDAndNoneLeavesItToTheBus) {
  ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, DB(), "acme-pay", "card", "payment.card.requested"));
  bus_.Subscribe("payment.card.refund");
  // The events the bus was given are what the test reads.
  (void)Dispatch("card", "refund", "reversal:req-1");
  (void)Dispatch("card", "refund", "");
  auto calls = bus_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "reversal:req-1");
  // The dispatch makes up no id of its own; an empty one is left for the bus to deal with.
  EXPECT_EQ(calls[1].id, "");
}

// A refusal has reached the plug-in, so it must stay apart from an action that nobody took:
// Handled is true and the error is set as well.
TEST_F(DispatchTest, ARefusalIsHandledAndKeepsItsDeclineCode) {
  ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, DB(), "acme-pay", "card", "payment.card.requested"));
  bus_.Subscribe("payment.card.refund", Script{.refusal = R"({"decline_code":"refund_partial"})"});
  auto out = Dispatch("card", "refund");
  EXPECT_TRUE(out.Handled);
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(DeclineCode(*out.Err), "refund_partial");
  // The refusal's output travels in the error's detail and is not passed off as an answer.
  EXPECT_EQ(out.Answer, "");
}

TEST_F(DispatchTest, AnUnserialisablePayloadFailsHandled) {
  ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, DB(), "acme-pay", "card", "payment.card.requested"));
  bus_.Subscribe("payment.card.refund");
  // The bytes FF and FE cannot occur in UTF-8, so serialising the payload throws.
  payload_["note"] = std::string("\xff\xfe");
  auto out = Dispatch("card", "refund");
  // Handled although the bus was given nothing: a plug-in was found for the action, so the caller
  // must not treat it like cash.
  EXPECT_TRUE(out.Handled);
  EXPECT_TRUE(out.Err);
  EXPECT_TRUE(bus_.Calls().empty());
}

TEST_F(DispatchTest, RegistryFailuresAreErrorsNotHandled) {
  ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, DB(), "acme-pay", "card", "payment.card.requested"));
  // No subscriber is set up, so the route has to ask for the declared hook and meets the missing
  // table. The entries table is still there, which lets the first lookup succeed.
  Exec("DROP TABLE plugin_hooks");
  auto out = Dispatch("card", "refund");
  EXPECT_FALSE(out.Handled);
  ASSERT_TRUE(out.Err);
  // Only the start is compared, since the rest is the database's own wording.
  EXPECT_TRUE(out.Err->message().starts_with("payment gate: hook lookup for \"payment.card.refund\": "))
      << out.Err->message();

  // With this table gone too, the earlier lookup fails first and the message names that step
  // instead.
  Exec("DROP TABLE plugin_entries");
  out = Dispatch("card", "refund");
  EXPECT_FALSE(out.Handled);
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(out.Err->message().starts_with("payment gate: payment-entries lookup for \"card\": "))
      << out.Err->message();
}

}  // namespace
}  // namespace cv::payments
