#include "internal/wasmrt/runtime.h"
#include "internal/wasmrt/runtime_fixture_test.h"
#include "internal/wasmrt/warm_up.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/plugins/job_call.h"
#include "internal/dbtest/log_capture.h"
#include "internal/eventbus/bus.h"
#include "internal/paths/paths.h"
#include "internal/payments/payment_bus.h"
#include "internal/pluginreg/registry_fixture_test.h"
#include "internal/plugins/import_row_sink.h"
#include "internal/pos/tap_confirm.h"
#include "platform/wasm/wasm_testing.h"
#include "tests/support/eventually.h"

namespace cv::wasmrt {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;


TEST_F(RuntimeTest, EachEventRunsWithItsDocumentOnStandardInput) {
  Install("acme", *plugin_, {});
  rt_->Sync(ctx_, db_);
  auto out = Handle(Ev("echo.ask", R"({"item_id":"i1"})"));
  ASSERT_TRUE(out) << out.error();
  auto doc = Json::parse(*out);
  EXPECT_EQ(doc["id"], "ev-1");
  EXPECT_EQ(doc["type"], "echo.ask");
  EXPECT_EQ(doc["payload"], Json::parse(R"({"item_id":"i1"})"));
  EXPECT_FALSE(doc.contains("hop"));
  EXPECT_EQ(doc["timestamp"].get<std::string>().back(), 'Z');
  auto hop = Handle(Ev("sale.completed", "{}", 2));
  ASSERT_TRUE(hop);
  EXPECT_EQ(Json::parse(*hop)["hop"], 2);

  auto quiet = Handle(Ev("quiet.ask"));
  ASSERT_TRUE(quiet);
  EXPECT_EQ(*quiet, "");  // only white space: no answer

  auto bad = Handle(Ev("echo.ask", "{not json"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("encode event: ", 0), 0u);

  auto missing = rt_->HandleEvent(ctx_, "nobody", 0ns, Ev("echo.ask"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "module not loaded: nobody");
}

TEST_F(RuntimeTest, FailuresAndPaymentDeclines) {
  dbtest::LogCapture logs;
  Install("acme", *plugin_, {});
  rt_->Sync(ctx_, db_);

  auto declined = Handle(Ev("payment.card.refund"));
  ASSERT_FALSE(declined);
  const auto* exit = As<payments::HandlerExitError>(declined.error());
  ASSERT_NE(exit, nullptr) << declined.error().message();
  EXPECT_EQ(exit->ExitCode, 2);
  EXPECT_EQ(payments::DeclineCode(declined.error()), "insufficient_funds");
  EXPECT_EQ(declined.error().message(), "wasm handler: exit code 2");
  EXPECT_EQ(logs.Matching("[wasm:acme] declined by the bank").size(), 1u);  // stderr even when the call fails
  EXPECT_EQ(logs.Matching("[wasm:acme] result (payment.card.refund, ").size(), 1u);

  struct Case {
    const char* type;
    const char* want;
  };
  const Case plain[] = {
      {"payment.card.authorize", "wasm handler: exit code 2"},  // no answer: no decline
      {"tax.rate.ask", "wasm handler: exit code 3"},            // an ask's answer is dropped
  };
  for (const auto& c : plain) {
    auto out = Handle(Ev(c.type));
    ASSERT_FALSE(out) << c.type;
    EXPECT_EQ(out.error().message(), c.want);
    EXPECT_EQ(As<payments::HandlerExitError>(out.error()), nullptr) << c.type;
    EXPECT_FALSE(payments::OutcomeUnknown(out.error())) << c.type << ": a guest that exits said how it ended";
  }
  EXPECT_FALSE(payments::OutcomeUnknown(declined.error()));
}

TEST_F(RuntimeTest, APaymentStepCarriesTheBindingOfItsDispatch) {
  Install("acme", *plugin_, {}, {"events:receive", "device:tap_to_pay"});
  rt_->Sync(ctx_, db_);
  const pos::BrokerBinding auth{.Kind = pos::kBindAuthorize, .AmountMinor = 700, .Provider = "stripe",
                                .AttemptKey = "att-9", .Currency = "EUR"};
  EXPECT_EQ(Handle(Ev("payment.tap.authorize")).value(), "-2");
  {
    auto bound = pos::BindDispatch(auth);
    // A plug-in's own event is never bound, whatever the thread holds.
    EXPECT_EQ(Handle(Ev("payment.tap.authorize", "{}", 1)).value(), "-2");
    // No device on this till: declined, and the attempt is open.
    auto got = Handle(Ev("payment.tap.authorize"));
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->ends_with(R"({"reason":"not_foreground","status":"declined"})")) << *got;
  }
  EXPECT_EQ(Text("SELECT state FROM payment_attempts WHERE idempotency_key = 'att-9'"), "pending");
  EXPECT_EQ(Handle(Ev("payment.tap.authorize")).value(), "-2");
}

TEST_F(RuntimeTest, AnswersAreCappedAtOneMebibyte) {
  Install("acme", *plugin_, {});
  rt_->Sync(ctx_, db_);
  // Writing a mebibyte through the interpreter is slow on a loaded or
  // instrumented build; the cap is under test here, not the time limit.
  rt_->SetBaseTimeouts(60s, 60s);
  auto fits = Handle(Ev("ui.view.ask", R"({"size":1048576})"));
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->size(), 1048576u);
  auto over = Handle(Ev("ui.view.ask", R"({"size":1048577})"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "wasm handler: acme answer to ui.view.ask exceeds 1048576 bytes");
}

TEST_F(RuntimeTest, ALoopingOrSleepingPluginStopsAtItsLimit) {
  Install("acme", *plugin_, {});
  rt_->Sync(ctx_, db_);
  rt_->SetBaseTimeouts(300ms, 1s);
  for (const char* type : {"loop.ask", "sleep.ask"}) {
    auto t0 = std::chrono::steady_clock::now();
    // Raised by another plug-in (hop 1): off the sale path, so the first
    // overrun holds the second back from nothing.
    auto out = Handle(Ev(type, "{}", 1));
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(out) << type;
    EXPECT_EQ(out.error().message(), "wasm handler: time limit of 300ms reached") << type;
    const auto* stopped = As<payments::HandlerStoppedError>(out.error());
    ASSERT_NE(stopped, nullptr) << type << ": a stopped call says so";
    EXPECT_EQ(stopped->PluginID, "acme");
    EXPECT_TRUE(payments::OutcomeUnknown(out.error())) << type;
    EXPECT_LT(took, testsupport::kHangLimit) << type << ": stopped at its limit";
  }
  // The runtime goes on serving, given the time a busy machine takes.
  rt_->SetBaseTimeouts(testsupport::kHangLimit, testsupport::kHangLimit);
  EXPECT_TRUE(Handle(Ev("quiet.ask", "{}", 1)));
}

// A plug-in whose asks run past their limit: after the first, its sale-path
// asks fail at once for a while (its other events still run); the third
// within a minute stops it, and the registry keeps it stopped across a
// synchronisation until its row is cleared (a manager's retry).
TEST_F(RuntimeTest, APlugInThatKeepsRunningOverIsHeldBackThenStopped) {
  dbtest::LogCapture logs;
  clock::ScopedPin pin(clock::Now());
  Install("acme", *plugin_, {"loop.ask", "quiet.ask", "sale.completed"});
  rt_->Sync(ctx_, db_);
  rt_->SetBaseTimeouts(300ms, 1s);
  auto over = Handle(Ev("loop.ask"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "wasm handler: time limit of 300ms reached");
  EXPECT_EQ(logs.Matching("[wasm:acme] loop.ask ran past its time limit of 300ms; its sale-path asks are held back "
                          "for 15s").size(),
            1u);

  struct Step {
    std::chrono::seconds later;
    std::string type;
    int hop;
    std::string want;  // the error's beginning, "" for an answer
  } steps[] = {
      {0s, "quiet.ask", 0, "wasm handler: acme is held back for 15s more after a call ran past its time limit"},
      {10s, "loop.ask", 0, "wasm handler: acme is held back for 5s more"},
      {0s, "quiet.ask", 1, ""},       // an ask a plug-in raised is not the sale's
      {0s, "sale.completed", 0, ""},  // nor is a business event
      {5s, "quiet.ask", 0, ""},       // the hold-back is over
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.type);
    pin.Advance(st.later);
    auto out = Handle(Ev(st.type, "{}", st.hop));
    if (st.want.empty()) {
      EXPECT_TRUE(out) << out.error();
    } else {
      ASSERT_FALSE(out);
      EXPECT_TRUE(Is(out.error(), ErrPluginHeldBack)) << out.error();
      EXPECT_TRUE(out.error().message().starts_with(st.want)) << out.error();
    }
  }
  EXPECT_TRUE(rt_->Stopped().empty());

  const uint64_t g = bus_->Generation();
  ASSERT_FALSE(Handle(Ev("loop.ask")));
  pin.Advance(20s);
  ASSERT_FALSE(Handle(Ev("loop.ask")));  // the third within a minute
  auto stopped = rt_->Stopped();
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped["acme"].EventType, "loop.ask");
  EXPECT_EQ(stopped["acme"].Version, "1.0.0");
  EXPECT_GT(bus_->Generation(), g);
  EXPECT_EQ(Text("SELECT version || ' ' || event_type || ' ' || overruns || ' ' || limit_ms FROM plugin_stalls"),
            "1.0.0 loop.ask 3 300");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'plugin_stalled' AND entity_id = 'acme'"), 1);
  EXPECT_EQ(logs.Matching("wasm: acme stopped: 3 of its calls ran past their time limit within 1m0s").size(), 1u);
  pin.Advance(1h);
  for (const char* type : {"quiet.ask", "sale.completed", "payment.card.authorize"}) {
    auto out = Handle(Ev(type));
    ASSERT_FALSE(out) << type;
    EXPECT_TRUE(Is(out.error(), ErrPluginStopped)) << out.error();
  }

  rt_->Sync(ctx_, db_);
  EXPECT_FALSE(rt_->Loaded("acme")) << "stopped across a reload";
  EXPECT_FALSE(bus_->HasSubscribers("quiet.ask"));
  EXPECT_EQ(logs.Matching("wasm sync: acme stays stopped").size(), 1u);

  Exec("DELETE FROM plugin_stalls");
  rt_->Sync(ctx_, db_);
  EXPECT_TRUE(rt_->Loaded("acme"));
  EXPECT_TRUE(rt_->Stopped().empty());
  EXPECT_TRUE(Handle(Ev("quiet.ask")));
  ASSERT_FALSE(Handle(Ev("loop.ask")));
  EXPECT_TRUE(rt_->Stopped().empty()) << "a retried plug-in starts with no overruns against it";
  rt_->Close(ctx_);
}

// An asker that remembers a failure for half a minute asks a stuck plug-in
// too seldom for three overruns to fall within the minute: the plug-in is
// stopped all the same once one event's calls ran over three times in a
// row, and only a call of that event that ends in time starts the count
// again.
TEST_F(RuntimeTest, APlugInThatRunsOverEveryTimeItIsAskedIsStoppedHoweverSeldomItIsAsked) {
  struct Call {
    std::string type, payload;
  };
  const Call slow{"flaky.ask", "{}"}, fast{"flaky.ask", R"({"fast":true})"}, other{"quiet.ask", "{}"};
  struct Case {
    std::string name;
    std::vector<Call> calls;  // 31 s apart: past the hold-back, never three within a minute
    bool stopped;
  };
  const std::vector<Case> cases = {
      {"three in a row", {slow, slow, slow}, true},
      {"another event's answers in between", {slow, other, slow, other, slow}, true},
      {"the event answered in time in between", {slow, slow, fast, slow, slow}, false},
  };
  Install("acme", *plugin_, {"flaky.ask", "quiet.ask"});
  rt_->SetBaseTimeouts(300ms, 1s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM plugin_stalls");  // a manager's retry: a fresh count
    rt_->Sync(ctx_, db_);
    ASSERT_TRUE(rt_->Loaded("acme"));
    clock::ScopedPin pin(clock::Now());
    dbtest::LogCapture logs;
    for (const auto& call : c.calls) {
      pin.Advance(31s);
      // The log lines each call leaves are what the case checks.
      (void)Handle(Ev(call.type, call.payload));
    }
    auto stopped = rt_->Stopped();
    EXPECT_EQ(stopped.contains("acme"), c.stopped);
    if (!c.stopped) continue;
    EXPECT_EQ(Text("SELECT event_type || ' ' || overruns || ' ' || window_s FROM plugin_stalls"), "flaky.ask 3 0");
    EXPECT_EQ(logs.Matching("wasm: acme stopped: 3 of its calls for flaky.ask in a row ran past their time limit")
                  .size(),
              1u);
    pin.Advance(31s);
    auto refused = Handle(Ev("quiet.ask"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), ErrPluginStopped)) << refused.error();
    EXPECT_NE(payments::NotRun(refused.error()), nullptr) << "a stopped plug-in's call never ran";
  }
}

TEST_F(RuntimeTest, ALongJobsAskRunsToTheJobsDeadline) {
  Install("acme", *plugin_, {});
  rt_->Sync(ctx_, db_);
  rt_->SetBaseTimeouts(300ms, 1s);
  plugins::JobCallScope job(ctx_, {.Deadline = 2s, .Progress = nullptr});
  auto out = rt_->HandleEvent(job.context(), "acme", 0ns, Ev("sleep.ask"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "wasm handler: time limit of 2s reached");
  EXPECT_EQ(plugins::JobCallLimit({.Deadline = 0s, .Progress = nullptr}), 300s);
  EXPECT_EQ(plugins::JobCallLimit({.Deadline = 301s, .Progress = nullptr}), 300s);
}

TEST_F(RuntimeTest, TimeLimitsPerEventKind) {
  Install("acme", *plugin_, {}, {"events:receive"});
  Install("netty", *plugin_, {}, {"events:receive", "net:api.example.com"});
  Install("broker", *plugin_, {}, {"events:receive", "net:payment_broker"});
  Exec("INSERT INTO plugin_entries (id, plugin_id, type, key, label, is_active, trigger_event, config_json) VALUES "
       "('acme/tap', 'acme', 'payment', 'tap', 'Tap', 1, 'payment.tap.requested', '{\"tap\":true}')");
  rt_->Sync(ctx_, db_);
  struct Case {
    const char* plugin;
    const char* type;
    int hop;
    std::chrono::seconds want;
  };
  const Case cases[] = {
      {"acme", "sale.completed", 0, 2s},
      {"netty", "sale.completed", 0, 10s},
      {"broker", "sale.completed", 0, 2s},  // the payment broker is not a network permission
      {"acme", "payment.card.authorize", 0, 2s},
      {"netty", "payment.card.authorize", 0, 30s},
      {"acme", "payment.tap.authorize", 0, 120s},
      {"netty", "payment.tap.refund", 0, 30s},  // the tap entry is acme's, not netty's
      {"acme", "export.requested.ask", 0, 30s},
      {"acme", "import.requested.ask", 0, 300s},
      {"netty", "payment.tap.authorize", 1, 10s},  // a plug-in's own event gets the base only
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rt_->TimeoutForEvent(c.plugin, Ev(c.type, "{}", c.hop)), c.want) << c.plugin << " " << c.type;
  }
}

TEST_F(RuntimeTest, EventsPublishedByAFailingCallAreStillDelivered) {
  Install("acme", *plugin_, {"acme.publish"});
  Install("fan", *plugin_, {"acme.done"});
  rt_->Sync(ctx_, db_);
  auto out = rt_->HandleEvent(ctx_, "acme", 0ns, Ev("acme.publish"));
  ASSERT_FALSE(out);
  // The fan's queue worker runs it; its audit row shows the enqueue.
  EXPECT_TRUE(testsupport::Eventually([&] {
    return Count("SELECT COUNT(*) FROM audit_log WHERE action = 'event_published' AND "
                 "data_json LIKE '%plugin_id=acme%'") != 0;
  }));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'event_published' AND data_json LIKE "
                  "'%event_type=acme.done, subscribers=1, plugin_id=acme%'"),
            1);
}

TEST_F(RuntimeTest, ConcurrentCallsStayWithinTheGate) {
  Install("acme", *plugin_, {});
  rt_->Sync(ctx_, db_);
  rt_->SetBaseTimeouts(testsupport::kHangLimit, testsupport::kHangLimit);
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 16; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      auto out = rt_->HandleEvent(ctx_, "acme", 0ns, Ev("echo.ask", fmt::format(R"({{"n":{}}})", i)));
      return out && Json::parse(*out)["payload"]["n"] == i;
    }));
  }
  int good = 0;
  for (auto& c : calls) good += c.get();
  EXPECT_EQ(good, 16);
  EXPECT_EQ(rt_->Gate().Total(), 0);
}

TEST_F(RuntimeTest, AnAIAgentSeesOnlyWhatItWasGranted) {
  Install("aibot", *plugin_, {}, {"events:receive", "ai.agent", "ai.send.sales", "ai.send.staff"});
  rt_->Sync(ctx_, db_);
  auto sale = rt_->HandleEvent(ctx_, "aibot", 0ns, Ev("sale.completed"));
  ASSERT_FALSE(sale);
  EXPECT_TRUE(Is(sale.error(), eventbus::ErrEventWithheldFromAI));
  EXPECT_EQ(sale.error().message(), "event withheld from ai.agent plugin: sale.completed needs ai.send.customers");
  auto unknown = rt_->HandleEvent(ctx_, "aibot", 0ns, Ev("tax.rate.ask"));
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("has no AI data class"), std::string::npos);
  EXPECT_TRUE(rt_->HandleEvent(ctx_, "aibot", 0ns, Ev("ui.view.ask")));
  auto own = Ev("aibot.report", "{}", 1);
  own.Publisher = "aibot";
  EXPECT_TRUE(rt_->HandleEvent(ctx_, "aibot", 0ns, own));
  // A second refusal within the minute writes no second row.
  ASSERT_FALSE(rt_->HandleEvent(ctx_, "aibot", 0ns, Ev("sale.completed")));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'permission_denied' AND data_json LIKE "
                  "'%ai.send.customers%'"),
            1);
}

TEST_F(RuntimeTest, SyncLoadsSubscribesMarksBrokenAndHeals) {
  dbtest::LogCapture logs;
  Install("good", *plugin_, {"sale.completed", "payment.card.authorize"});
  Install("garbage", "this is no module", {"sale.completed"});
  Install("off", *plugin_, {"sale.completed"}, {"events:receive"}, /*active=*/false);
  Install("idle", *plugin_, {}, {"events:receive"}, true, "broken");
  Exec("UPDATE plugins SET entrypoint = './plugin.wasm' WHERE id = 'idle'");
  Install("cloudy", *plugin_, {"sale.completed"});
  std::ofstream(std::filesystem::path(paths::Plugins()) / "cloudy" / "1.0.0" / "manifest.json")
      << R"({"id":"cloudy","name":"Cloudy","version":"1.0.0","runtime":"wasm","entrypoint":"plugin.wasm",)"
      << R"("canonical_type":"channel","hosts":["cloud"],"channel_contract":1,"permissions":["net:{account}"],)"
      << R"("channel":{"kind":"webshop","account":"^[a-z0-9][a-z0-9-]{0,62}$","account_suffix":".myshop.example",)"
      << R"("auth":{"grants":["code"],"authorize_url":"https://{account}/oauth/authorize",)"
      << R"("token_url":"https://{account}/oauth/token","scopes":["read_products"],)"
      << R"("inject":{"header":"X-Shop-Access-Token"}},"capabilities":{"orders":"pull"}}})";
  uint64_t g = bus_->Generation();
  rt_->Sync(ctx_, db_);

  EXPECT_TRUE(rt_->Loaded("good"));
  EXPECT_TRUE(rt_->Loaded("idle"));
  EXPECT_FALSE(rt_->Loaded("garbage"));
  EXPECT_FALSE(rt_->Loaded("off"));
  EXPECT_FALSE(rt_->Loaded("cloudy"));  // runs in the cloud: listed, not run, not broken
  EXPECT_EQ(State("cloudy"), "installed");
  EXPECT_EQ(logs.Matching("wasm sync: cloudy runs in the cloud (hosts [cloud]), not on this till").size(), 1u);
  EXPECT_EQ(State("garbage"), "broken");
  EXPECT_EQ(State("idle"), "installed");  // healed
  EXPECT_EQ(bus_->SubscriberIDs("sale.completed"), std::vector<std::string>{"good"});
  EXPECT_EQ(bus_->Mode("payment.card.authorize"), eventbus::DispatchBlocking);
  EXPECT_GT(bus_->Generation(), g);
  EXPECT_EQ(logs.Matching("wasm plugin good loaded, handling [payment.card.authorize sale.completed]").size(), 1u);
  EXPECT_EQ(logs.Matching("wasm load good@1.0.0: compiled without cache in ").size(), 1u);
  EXPECT_EQ(logs.Matching("wasm load garbage: compile module: ").size(), 1u);
  EXPECT_EQ(logs.Matching("wasm sync: idle recovered").size(), 1u);
  auto summary = logs.Matching("wasm sync: 2 plugins loaded, 1 failed [garbage]");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_NE(summary[0].find("[garbage]: no marketplace listing to re-fetch from (file import)"), std::string::npos);

  // A queued event reaches the plug-in through its worker.
  ASSERT_TRUE(bus_->Publish(ctx_, "sale.completed", "{}"));
  EXPECT_TRUE(testsupport::Eventually([&] { return !logs.Matching("[wasm:good] result: ").empty(); }));
  EXPECT_EQ(logs.Matching("[wasm:good] result: ").size(), 1u);

  // Failing again while broken writes nothing; the plug-in leaves when removed.
  Exec("UPDATE plugins SET is_active = 0 WHERE id = 'good'");
  g = bus_->Generation();
  rt_->Sync(ctx_, db_);
  EXPECT_FALSE(rt_->Loaded("good"));
  EXPECT_FALSE(bus_->HasSubscribers("sale.completed"));
  EXPECT_EQ(bus_->Generation(), g + 1);  // the reset only: no state changed

  rt_->Close(ctx_);
}

// A shutdown waits for the queue workers no longer than it is given, and
// what was still queued is dropped, not run.
TEST_F(RuntimeTest, CloseReturnsByItsDeadlineWhileAWorkerIsBusy) {
  dbtest::LogCapture logs;
  Install("acme", *plugin_, {"loop.ask"});
  rt_->Sync(ctx_, db_);
  // The call runs far longer than the shutdown's deadline, so a close that
  // waited for it would find no drainer still running.
  rt_->SetBaseTimeouts(10s, 10s);
  for (int i = 0; i < 3; ++i) {
    bus_->EnqueuePublished(ctx_, "other", eventbus::Event{.ID = "q", .Type = "loop.ask", .Payload = "{}", .Hop = 1});
  }
  // The worker is inside the first call once it holds the call's slot.
  ASSERT_TRUE(testsupport::Eventually([&] { return rt_->Gate().Total() == 1; }));
  auto [stop_ctx, stop] = WithTimeout(ctx_, 200ms);
  rt_->Close(stop_ctx);
  stop();
  EXPECT_EQ(logs.Matching("plugin event drainers were still running when the shutdown deadline passed").size(), 1u);
  rt_.reset();  // waits for the running call; the two queued events never run
  EXPECT_EQ(logs.Matching("wasm acme handling loop.ask: wasm handler: time limit").size(), 1u);
}

TEST_F(RuntimeTest, ADryAskActsAsNobody) {
  const char* src = R"(
#include <stdio.h>
__attribute__((import_module("cv"), import_name("storage_get")))
int storage_get(const char*, int, char*, int);
int main(void) {
  char out[8];
  printf("{\"rate_bp\":%d}", storage_get("k", 1, out, sizeof out));
  return 0;
}
)";
  std::string err;
  auto bin = wasm::testing::WasiC(src, &err);
  ASSERT_EQ(err, "");
  auto path = std::filesystem::path(fx_->dir()) / "candidate.wasm";
  std::ofstream(path, std::ios::binary) << bin;
  auto out = DryAskWasm(ctx_, "acme", "1.0.0", path.string(), "tax.rate.ask", "{}");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, R"({"rate_bp":-2})");
  auto garbage = DryAskWasm(ctx_, "acme", "1.0.0", (std::filesystem::path(fx_->dir()) / "none.wasm").string(),
                            "tax.rate.ask", "{}");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message().rfind("load module: read module: ", 0), 0u);
}

}  // namespace
}  // namespace cv::wasmrt

namespace cv::wasmrt {
namespace {

// The engine writes compiled code but cannot read it back: the cache stays
// off, says why in the engine's words, and a folder an earlier build left
// goes, once.
TEST(CompileCache, StaysOffAndAnOldFolderGoes) {
  auto dir = std::filesystem::path(wasm::testing::TempDir()) / "old-data";
  std::filesystem::create_directories(dir / "wasm-cache" / "wazero-v1-amd64-windows");
  std::ofstream(dir / "wasm-cache" / "index.json") << R"({"plugins":{}})";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    dbtest::LogCapture logs;
    auto rt = NewWasmRuntimeWithCacheFor((dir / "plugins").string(), (dir / "wasm-cache").string(), "windows");
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(logs.Matching("wasm compile cache: off (engine compiles at load; no compiled-code cache)").size(), 1u);
    EXPECT_EQ(logs.Matching("wasm compile cache: removed ").size(), round == 0 ? 1u : 0u);
    EXPECT_FALSE(std::filesystem::exists(dir / "wasm-cache"));
  }
}

TEST(WarmUp, WorkersFromProcessorsAndMemory) {
  EXPECT_EQ(CompileWarmWorkers(3, 8), 3);
  EXPECT_EQ(CompileWarmWorkers(10, 4), 4);
  EXPECT_EQ(CompileWarmWorkers(0, 4), 1);
  EXPECT_GE(CompileWarmWorkers(2, 0), 1);
  struct Case {
    int workers;
    std::vector<uint64_t> sizes;
    uint64_t available;
    int want;
  } cases[] = {
      // The largest alone needs more than half: one at a time.
      {3, {100'000'000, 50'000'000, 10'000'000}, 6'000'000'000, 1},
      {3, {10'000'000, 50'000'000, 1'000'000}, 6'000'000'000, 3},
      {2, {1'000'000, 1'000'000, 1'000'000}, 6'000'000'000, 2},
      {3, {40'000'000, 40'000'000, 40'000'000}, 6'000'000'000, 2},
      {3, {1, 1}, 0, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(MemoryBoundWorkers(c.workers, c.sizes, c.available), c.want);

  auto dir = std::filesystem::path(wasm::testing::TempDir());
  struct File {
    const char* text;
    std::optional<uint64_t> want;
  } files[] = {
      {"MemTotal:       16000000 kB\nMemFree: 1 kB\nMemAvailable:    5859375 kB\n", 6'000'000'000},
      {"MemTotal:       16000000 kB\n", std::nullopt},
      {"MemAvailable:   lots kB\n", std::nullopt},
      {"MemAvailable:\n", std::nullopt},
  };
  for (const auto& f : files) {
    std::ofstream(dir / "meminfo") << f.text;
    EXPECT_EQ(MemAvailable((dir / "meminfo").string()), f.want) << f.text;
  }
  EXPECT_EQ(MemAvailable((dir / "no-such-meminfo").string()), std::nullopt);
}

// Three modules a synchronisation finds compile side by side before the
// load step, which then takes them; short of memory they load one by one.
TEST_F(RuntimeTest, SyncWarmsUpItsModulesInParallel) {
  // The same plug-in with one custom section more: another module each.
  auto variant = [](int n) { return *plugin_ + std::string("\0\x04\x02" "cv", 5) + static_cast<char>('a' + n); };
  const std::string ids[] = {"alpha", "beta", "gamma"};
  for (int i = 0; i < 3; ++i) Install(ids[i], variant(i), {"sale.completed"});
  auto meminfo = std::filesystem::path(fx_->dir()) / "meminfo";
  rt_->SetMeminfoPath(meminfo.string());
  rt_->SetCompileWorkers(3);

  std::ofstream(meminfo) << "MemAvailable:   8000000 kB\n";
  {
    dbtest::LogCapture logs;
    rt_->Sync(ctx_, db_);
    EXPECT_EQ(logs.Matching("wasm compile: 3 of 3 modules compiled in parallel (3 at a time) in ").size(), 1u);
    for (const auto& id : ids) {
      EXPECT_EQ(logs.Matching("wasm compile " + id + "@1.0.0: compiled in ").size(), 1u) << id;
      EXPECT_EQ(logs.Matching("wasm load " + id + "@1.0.0: compiled in parallel in ").size(), 1u) << id;
      EXPECT_TRUE(rt_->Loaded(id));
    }
    // Loaded at their versions: the next synchronisation has nothing to compile.
    rt_->Sync(ctx_, db_);
    EXPECT_EQ(logs.Matching("wasm compile: ").size(), 1u);
    EXPECT_EQ(logs.Matching("wasm load ").size(), 3u);
  }

  // A fresh runtime on a machine whose free memory fits one compile.
  rt_ = std::make_unique<WasmRuntime>(paths::Plugins(), bus_.get());
  rt_->SetMeminfoPath(meminfo.string());
  rt_->SetCompileWorkers(3);
  std::ofstream(meminfo) << "MemAvailable:   " << variant(0).size() * 32 / 1024 << " kB\n";
  {
    dbtest::LogCapture logs;
    rt_->Sync(ctx_, db_);
    EXPECT_EQ(logs.Matching("wasm compile: 3 modules to compile, 1 at a time for memory (").size(), 1u);
    EXPECT_EQ(logs.Matching("wasm compile: 3 of 3").size(), 0u);
    EXPECT_EQ(logs.Matching("compiled without cache in ").size(), 3u);
  }
  rt_->Close(ctx_);
}

// Submits one row and answers the code it got.
const char* kSubmitter = R"(
#include <stdio.h>
#include <string.h>
__attribute__((import_module("cv"), import_name("import_rows_submit")))
int import_rows_submit(const char*, int);
int main(void) {
  const char *rows = "{\"entity\":\"items\",\"rows\":[{\"name\":\"Tea\"}]}";
  printf("%d", import_rows_submit(rows, (int)strlen(rows)));
  return 0;
}
)";

TEST_F(RuntimeTest, RowsReachOnlyTheSinkOfTheirOwnRunAndPlugIn) {
  std::string err;
  std::string module = wasm::testing::WasiC(kSubmitter, &err);
  ASSERT_EQ(err, "");
  Install("acme", module, {});
  Install("beta", module, {});
  rt_->Sync(ctx_, db_);
  dbtest::LogCapture logs;
  auto sink = std::make_shared<plugins::ImportRowSink>("acme", std::set<std::string, std::less<>>{"items"}, false);
  plugins::ImportRowSinkScope scope(ctx_, sink);
  struct Case {
    const char* name;
    const Context* ctx;
    std::string plugin, type, want;
  } cases[] = {
      {"the run's own ask", &scope.context(), "acme", "import.requested.ask", "1"},
      {"another plug-in under the run's context", &scope.context(), "beta", "import.requested.ask", "-2"},
      {"another event under the run's context", &scope.context(), "acme", "echo.ask", "-2"},
      {"the same ask outside the run", &ctx_, "acme", "import.requested.ask", "-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = rt_->HandleEvent(*c.ctx, c.plugin, 0ns, Ev(c.type));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, c.want);
  }
  EXPECT_EQ(sink->Rows("items"), std::vector<std::string>{R"({"name":"Tea"})"});
  EXPECT_EQ(logs.Matching("[wasm:acme] import_rows_submit denied: not inside an API-source or file-rows import run").size(),
            2u);
}

}  // namespace
}  // namespace cv::wasmrt
