/*
 * Tests the host functions from the guest's side: a small WebAssembly module forwards its
 * arguments to one import and returns the answer. The fixture compiles that module, registers the
 * plug-in "acme" and prepares a HostState, which each test uses or copies and alters to play
 * another kind of caller. Pointers in the cases refer to the texts placed at fixed offsets in the
 * guest's memory. Results are checked as codes or lengths, and side effects through the log, the
 * audit table, the queued events and the bytes written.
 */
#include "internal/wasmrt/host_module.h"

#include <gtest/gtest.h>

#include <cstring>

#include "internal/dbtest/log_capture.h"
#include "internal/pluginreg/registry_fixture_test.h"
#include "internal/pluginreg/settings_repo.h"
#include "internal/pluginreg/storage_repo.h"
#include "platform/wasm/engine.h"
#include "platform/wasm/wasm_testing.h"

namespace cv::wasmrt {
namespace {

// A guest that calls one host function with the arguments it is given and
// hands back the result; its memory is two pages with fixed texts in it.
const char* kModuleGuest = R"((module
  (import "cv" "storage_get" (func $storage_get (param i32 i32 i32 i32) (result i32)))
  (import "cv" "storage_set" (func $storage_set (param i32 i32 i32 i32) (result i32)))
  (import "cv" "settings_get" (func $settings_get (param i32 i32 i32 i32) (result i32)))
  (import "cv" "http_request" (func $http_request (param i32 i32 i32 i32) (result i32)))
  (import "cv" "action_propose" (func $action_propose (param i32 i32 i32 i32 i32 i32) (result i32)))
  (import "cv" "event_publish" (func $event_publish (param i32 i32 i32 i32) (result i32)))
  (import "cv" "log_write" (func $log_write (param i32 i32)))
  (import "cv" "import_file_size" (func $import_file_size (param i32) (result i64)))
  (memory (export "memory") 2)
  (data (i32.const 0) "k")
  (data (i32.const 16) "0123456789")
  (data (i32.const 64) "acme.tick")
  (data (i32.const 80) "acme.Tick")
  (data (i32.const 96) "{\"n\":1}")
  (data (i32.const 112) "not json")
  (data (i32.const 128) "sale.completed")
  (data (i32.const 144) "  hello from the guest  ")
  (data (i32.const 300) "s")
  (data (i32.const 320) "fiscal_register:1")
  (data (i32.const 340) "FISCAL_Register:2")
  (data (i32.const 360) "fiscal_registers")
  (func (export "storage_get") (param i32 i32 i32 i32) (result i32)
    (call $storage_get (local.get 0) (local.get 1) (local.get 2) (local.get 3)))
  (func (export "storage_set") (param i32 i32 i32 i32) (result i32)
    (call $storage_set (local.get 0) (local.get 1) (local.get 2) (local.get 3)))
  (func (export "settings_get") (param i32 i32 i32 i32) (result i32)
    (call $settings_get (local.get 0) (local.get 1) (local.get 2) (local.get 3)))
  (func (export "http_request") (param i32 i32 i32 i32) (result i32)
    (call $http_request (local.get 0) (local.get 1) (local.get 2) (local.get 3)))
  (func (export "action_propose") (param i32 i32 i32 i32) (result i32)
    (call $action_propose (local.get 0) (local.get 1) (local.get 2) (local.get 3) (i32.const 400) (i32.const 16)))
  (func (export "event_publish") (param i32 i32 i32 i32) (result i32)
    (call $event_publish (local.get 0) (local.get 1) (local.get 2) (local.get 3)))
  (func (export "import_file_size") (param i32 i32 i32 i32) (result i32)
    (i32.wrap_i64 (call $import_file_size (local.get 0))))
  (func (export "log_write") (param i32 i32 i32 i32) (result i32)
    (call $log_write (local.get 0) (local.get 1)) (i32.const 0))
))";

// Each test gets a fresh fixture, so queued events and limiter counts do not leak from one test to
// the next.
class HostModuleTest : public pluginreg::RegistryTest {
 protected:
  // The base class goes first, because the state below takes its database and context from there.
  // The state keeps plain pointers to rate_ and logs_, which live as long as the fixture does.
  void SetUp() override {
    RegistryTest::SetUp();
    std::string err;
    std::string bin = wasm::testing::Wat(kModuleGuest, &err);
    ASSERT_EQ(err, "");
    auto c = wasm::Compile(reinterpret_cast<const uint8_t*>(bin.data()), bin.size());
    ASSERT_TRUE(c.module) << c.error;
    module_ = c.module;
    Plugin({.id = "acme"});
    Grant("storage");
    st_.pluginID = "acme";
    st_.db = &DB();
    st_.ctx = ctx_;
    st_.publishRate = &rate_;
    st_.logRate = &logs_;
  }
  // The row's id is made from plug-in and permission, so a second call replaces the first. That is
  // how a test withdraws a permission granted in SetUp.
  void Grant(const std::string& perm, bool granted = true) {
    Exec(fmt::format("INSERT OR REPLACE INTO plugin_permissions (id, plugin_id, permission, granted) VALUES "
                     "('acme/{}', 'acme', '{}', {})",
                     perm, perm, granted ? 1 : 0));
  }
  // The result of one host call made by the guest.
  int32_t Call(const std::string& fn, std::vector<uint64_t> args, HostState* st) {
    wasm::RunOptions o;
    o.entry = fn;
    // All exported wrappers take four i32 values, so shorter lists are filled with zeros. For
    // import_file_size only the first one is used.
    args.resize(4);
    o.args = args;
    o.host = &CvHostModule();
    // The HostState reaches the host functions through this pointer; null stands for a call
    // without state.
    o.user = st;
    auto out = wasm::Run(*module_, o);
    EXPECT_EQ(out.status, wasm::RunStatus::kReturned) << out.message;
    return out.results.empty() ? 0 : static_cast<int32_t>(out.results[0]);
  }
  int32_t Call(const std::string& fn, std::vector<uint64_t> args) { return Call(fn, std::move(args), &st_); }

  std::shared_ptr<const wasm::Module> module_;
  HostState st_;
  RateLimiter rate_ = NewPublishRateLimiter();
  LogLimiter logs_;
};

TEST_F(HostModuleTest, StorageAndSettingsByTheOutBufferProtocol) {
  // Seeding goes straight to the repository, past the checks in storage_set. The register entry
  // below could not be written from the guest.
  ASSERT_TRUE(pluginreg::PluginStorageRepo().StorageSet(ctx_, DB(), "acme", "k", "0123456789"));
  ASSERT_TRUE(pluginreg::PluginStorageRepo().StorageSet(ctx_, DB(), "acme", "fiscal_register:1", "0123456789"));
  // Values are stored as JSON, so the text setting keeps its quotes in the table and loses them
  // only in settings_get.
  for (auto [key, value] : {std::pair{"s", R"("abc")"}, std::pair{"n", "42"}}) {
    ASSERT_TRUE(pluginreg::PluginSettingsRepo().UpsertPluginSettingScoped(
        ctx_, DB(), "acme", {.Key = key, .Scope = "global", .ValueJSON = value}));
  }
  struct Case {
    const char* name;
    const char* fn;
    std::vector<uint64_t> args;
    int32_t want;
  };
  // The guest has two pages, 131,072 bytes: ten bytes at 131070 run over the end, and 140000 is
  // wholly outside. The over-long key and value do lie inside the memory, so it is the size limit
  // that refuses them. Offset 16 with length 2 is the key "01", which the storage case writes and
  // the settings case still misses, as the two stores are separate. The key at 360 lacks the colon
  // of a register entry and is therefore writable.
  const Case cases[] = {
      {"capacity 0 asks for the length alone", "storage_get", {0, 1, 200, 0}, 10},
      {"a short buffer gets what fits and the full length", "storage_get", {0, 1, 200, 4}, 10},
      {"an out buffer past the memory", "storage_get", {0, 1, 131070, 10}, kBadArgument},
      {"a key range past the memory", "storage_get", {140000, 1, 200, 4}, kBadArgument},
      {"an empty key", "storage_get", {0, 0, 200, 4}, kBadArgument},
      {"a missing key", "storage_get", {16, 3, 200, 4}, kNotFound},
      {"an empty value is stored", "storage_set", {16, 2, 0, 0}, 0},
      {"a key of 129 bytes", "storage_set", {1000, 129, 16, 1}, kBadArgument},
      {"a value of 65,537 bytes", "storage_set", {0, 1, 1000, 65537}, kBadArgument},
      {"a register entry of the till is not the plug-in's to write", "storage_set", {320, 17, 16, 2}, kRefused},
      {"nor in other letter case", "storage_set", {340, 17, 16, 2}, kRefused},
      {"a key that only looks alike is the plug-in's own", "storage_set", {360, 16, 16, 2}, 0},
      {"a register entry stays readable", "storage_get", {320, 17, 200, 4}, 10},
      {"a setting stored as a JSON string answers its text", "settings_get", {300, 1, 400, 16}, 3},
      {"a missing setting", "settings_get", {16, 2, 400, 16}, kNotFound},
      {"an empty setting key", "settings_get", {300, 0, 400, 16}, kBadArgument},
      {"a family not built yet answers as for a permission not held", "action_propose", {0, 1, 0, 1}, kRefused},
  };
  // The cases share one database and run in order, so a write made by one is visible to those
  // after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(c.fn, c.args), c.want);
  }
}

// Return codes cannot show which bytes were written, so this test looks into guest memory right
// after the host function ran.
TEST_F(HostModuleTest, WhatTheGuestGetsBack) {
  ASSERT_TRUE(pluginreg::PluginStorageRepo().StorageSet(ctx_, DB(), "acme", "k", "0123456789"));
  ASSERT_TRUE(pluginreg::PluginSettingsRepo().UpsertPluginSettingScoped(
      ctx_, DB(), "acme", {.Key = "k", .Scope = "global", .ValueJSON = "42"}));
  // The guest reads back the first 4 bytes at the out pointer.
  auto readBack = [&](const char* fn, uint32_t cap) {
    // A copy, because the table from CvHostModule is shared by the whole process and the wrapping
    // below must not change it for other tests.
    wasm::HostModule probe = CvHostModule();
    std::string seen;
    wasm::RunOptions o;
    o.entry = fn;
    o.args = {0, 1, 200, cap};
    o.host = &probe;
    o.user = &st_;
    // Wrap the function so the bytes it wrote are read before the guest ends.
    for (auto& f : probe.funcs) {
      if (f.name != fn) continue;
      // The original function is copied out before f.fn is replaced; calling f.fn from inside the
      // wrapper would call the wrapper itself. The reference to seen is good because the run ends
      // before readBack returns.
      auto inner = f.fn;
      f.fn = [inner, &seen](wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
        // Filling the eight bytes with dots first makes untouched ones visible: a write of four
        // leaves four dots, and a write past the capacity would overwrite some of them.
        uint8_t* before = hc.memory().Span(200, 8);
        std::memset(before, '.', 8);
        inner(hc, a, r);
        seen.assign(reinterpret_cast<char*>(hc.memory().Span(200, 8)), 8);
      };
    }
    auto out = wasm::Run(*module_, o);
    EXPECT_EQ(out.status, wasm::RunStatus::kReturned) << out.message;
    return seen;
  };
  // With capacity 0 nothing is written, though the call still answers the length.
  EXPECT_EQ(readBack("storage_get", 0), "........");
  EXPECT_EQ(readBack("storage_get", 4), "0123....");
  // The value is shorter than its buffer: two bytes are written, with no terminating zero after
  // them.
  EXPECT_EQ(readBack("settings_get", 8), "42......");
}

// The same calls are made by four callers: without state, parsing an import file, as a dry run,
// and without the storage permission. The log and audit counts build up through the test, so the
// order of the blocks matters.
TEST_F(HostModuleTest, WhoMayCallWhat) {
  dbtest::LogCapture logs;
  // Without a call's state nothing is reached, and log_write says nothing.
  EXPECT_EQ(Call("storage_get", {0, 1, 200, 4}, nullptr), kHostFailure);
  // The guest narrows the i64 answer to an i32, so this also shows that a negative code survives
  // the widening.
  EXPECT_EQ(Call("import_file_size", {1}, nullptr), kHostFailure);
  Call("log_write", {144, 24}, nullptr);
  EXPECT_TRUE(logs.Matching("hello from the guest").empty());

  // Parsing an import file reaches only the file, its rows and the log.
  HostState import_call = st_;
  import_call.fileImport = true;
  for (const char* fn : {"storage_get", "storage_set", "settings_get", "http_request", "event_publish"}) {
    EXPECT_EQ(Call(fn, {0, 1, 200, 4}, &import_call), kRefused) << fn;
  }
  // The 24 bytes include two spaces at each end, which are trimmed before the line is logged.
  Call("log_write", {144, 24}, &import_call);
  EXPECT_EQ(logs.Matching("[wasm:acme] hello from the guest").size(), 1u);

  // A candidate run before installation acts as nobody.
  HostState dry;
  dry.pluginID = "acme";
  dry.dry = true;
  dry.publishRate = &rate_;
  for (const char* fn : {"storage_get", "storage_set", "settings_get", "event_publish", "import_file_size"}) {
    // The arguments are a valid event name and payload, so event_publish cannot be refusing
    // because of them.
    EXPECT_EQ(Call(fn, {64, 9, 96, 7}, &dry), kRefused) << fn;
  }
  Call("log_write", {144, 0}, &dry);
  // One line comes from the import call above and one from the dry run.
  EXPECT_EQ(logs.Matching("[wasm:acme] ").size(), 2u);  // an empty message is still a line

  // Without "storage" the call is refused and the refusal audited; a bad
  // range is caught before the permission is looked at.
  Grant("storage", false);
  EXPECT_EQ(Call("storage_get", {0, 1, 200, 4}), kRefused);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'permission_denied' AND entity_id = 'acme'"), 1);
  EXPECT_EQ(Call("storage_set", {140000, 1, 16, 1}), kBadArgument);
  // The count is still 1: the bad key range was answered before the permission check could add a
  // second row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'permission_denied'"), 1);
}

// Goes through the checks on name and payload first, then the two limits that hold however valid
// the event is: depth, and events per call.
TEST_F(HostModuleTest, EventPublish) {
  dbtest::LogCapture logs;
  struct Case {
    const char* name;
    std::vector<uint64_t> args;  // name ptr, name len, payload ptr, payload len
    int32_t want;
  };
  // The long name and the large payload both fit inside guest memory, so their length limits are
  // what refuses them. Length 4 at offset 64 gives just "acme", a name without a second segment.
  const Case cases[] = {
      {"its own namespace", {64, 9, 96, 7}, 0},
      {"an empty payload is null", {64, 9, 0, 0}, 0},
      {"an upper-case letter", {80, 9, 96, 7}, kRefused},
      {"a core namespace", {128, 14, 96, 7}, kRefused},
      {"one segment", {64, 4, 96, 7}, kRefused},
      {"a name over 256 bytes", {64, 257, 96, 7}, kBadArgument},
      {"a payload over 64 KiB", {64, 9, 0, 65537}, kBadArgument},
      {"a payload that is not JSON", {64, 9, 112, 8}, kBadArgument},
      {"a name past the memory", {131070, 9, 96, 7}, kBadArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call("event_publish", c.args), c.want);
  }
  // Only the first two cases succeed, and they are queued in call order; a refused event leaves
  // nothing behind.
  ASSERT_EQ(st_.published.size(), 2u);
  EXPECT_EQ(st_.published[0].Type, "acme.tick");
  EXPECT_EQ(st_.published[0].Payload, R"({"n":1})");
  // The publishing call is at hop 0, so its event is at hop 1.
  EXPECT_EQ(st_.published[0].Hop, 1);
  EXPECT_EQ(st_.published[1].Payload, "null");
  EXPECT_EQ(logs.Matching(R"(event_publish denied: "acme.Tick" is not dot-separated lower-case segments)").size(), 1u);
  EXPECT_EQ(logs.Matching(R"(is in a core event namespace)").size(), 1u);

  // Too deep: dropped, audited once a second.
  HostState deep = st_;
  deep.published.clear();
  // Equal to the limit, so this is the shallowest depth that is refused.
  deep.hop = 3;
  EXPECT_EQ(Call("event_publish", {64, 9, 96, 7}, &deep), kOverLimit);
  EXPECT_EQ(Call("event_publish", {64, 9, 96, 7}, &deep), kOverLimit);
  // Both calls were refused, but the second follows within the same second and adds no row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'event_publish_dropped'"), 1);
  EXPECT_TRUE(deep.published.empty());

  // The 101st event of one call is refused, whatever the bucket holds.
  RateLimiter roomy(1000, 1000);
  HostState busy = st_;
  // Needed for the count: the copy brings along the two events queued above, and the loop would
  // otherwise fail after 98 more.
  busy.published.clear();
  busy.publishRate = &roomy;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Call("event_publish", {64, 9, 96, 7}, &busy), 0) << i;
  EXPECT_EQ(Call("event_publish", {64, 9, 96, 7}, &busy), kOverLimit);
}

}  // namespace
}  // namespace cv::wasmrt
