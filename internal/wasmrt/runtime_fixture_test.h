/*
 * Compiles one C program to WebAssembly and lets a test install those bytes under any plug-in id.
 * The guest takes the event type from argv[1] and the event document from standard input, and
 * answers through standard output and its exit code; a type no branch matches exits 0 with no
 * output. Install only writes database rows and the module file, so a test calls rt_->Sync next to
 * load them. Handle then calls the runtime directly, while events sent through bus_ take the
 * subscriber path.
 */
#pragma once
// Test support: a runtime over a registry in a temporary folder, with one C
// plug-in whose behaviour follows the event type it is run for.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/clock/clock.h"
#include "internal/eventbus/bus.h"
#include "internal/paths/paths.h"
#include "internal/pluginreg/registry_fixture_test.h"
#include "internal/wasmrt/runtime.h"
#include "platform/wasm/wasm_testing.h"

namespace cv::wasmrt {
namespace {

using namespace std::chrono_literals;

// One C plug-in whose behaviour follows the event type it is run for.
const char* kPlugin = R"(
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

__attribute__((import_module("cv"), import_name("event_publish")))
int event_publish(const char*, int, const char*, int);
__attribute__((import_module("cv"), import_name("tap_to_pay_request")))
int tap_to_pay_request(int, int, char*, int);

static char in[1 << 16];

int main(int argc, char **argv) {
  size_t n = fread(in, 1, sizeof in - 1, stdin);
  in[n] = 0;
  const char *t = argc > 1 ? argv[1] : "";
  if (!strcmp(t, "echo.ask") || !strcmp(t, "sale.completed") || strstr(t, ".tick")) { fputs(in, stdout); return 0; }
  if (!strcmp(t, "quiet.ask")) { fputs("  \n", stdout); return 0; }
  if (!strcmp(t, "payment.card.refund")) {
    printf("{\"decline_code\":\"insufficient_funds\"}");
    fprintf(stderr, "declined by the bank\n");
    return 2;
  }
  if (!strcmp(t, "payment.card.authorize")) return 2;
  if (!strcmp(t, "payment.tap.authorize")) {
    static char out[512];
    int rc = tap_to_pay_request(0, 0, out, sizeof out);
    printf("%d %.*s", rc, rc > 0 ? rc : 0, out);
    return 0;
  }
  if (!strcmp(t, "tax.rate.ask")) { printf("{\"rate_bp\":1}"); return 3; }
  if (!strcmp(t, "ui.view.ask")) {
    const char *p = strstr(in, "\"size\":");
    long size = p ? atol(p + 7) : 0;
    for (long i = 0; i < size; ++i) putchar('x');
    return 0;
  }
  if (!strcmp(t, "loop.ask")) { for (volatile int i = 0;; ++i) {} }
  if (!strcmp(t, "flaky.ask")) {
    if (strstr(in, "\"fast\"")) { fputs("{}", stdout); return 0; }
    for (volatile int i = 0;; ++i) {}
  }
  if (!strcmp(t, "sleep.ask")) { sleep(3600); return 0; }
  if (!strcmp(t, "acme.publish")) {
    event_publish("acme.done", 9, "{\"ok\":true}", 11);
    return 1;
  }
  return 0;
}
)";

class RuntimeTest : public pluginreg::RegistryTest {
 protected:
  // Compiled once for every suite built on this fixture.
  static void SetUpTestSuite() {
    // The pointer is static, so a later suite in the same program finds the bytes there and skips
    // the compile.
    if (plugin_) return;
    std::string err;
    plugin_ = new std::string(wasm::testing::WasiC(kPlugin, &err));
    ASSERT_EQ(err, "");
  }
  void SetUp() override {
    RegistryTest::SetUp();
    // Must come before paths::Plugins() is read below: the runtime and Install have to agree on
    // the folder.
    paths::SetDataDir(fx_->dir());
    // The empty deleter makes this a borrowed handle: dropping the last copy does not delete the
    // database behind DB().
    db_ = std::shared_ptr<db::DB>(&DB(), [](db::DB*) {});
    bus_ = std::make_unique<eventbus::EventBus>(db_);
    rt_ = std::make_unique<WasmRuntime>(paths::Plugins(), bus_.get());
    // The load step alone, so its log lines do not depend on the machine's
    // processors; the warm-up's tests set their own.
    rt_->SetCompileWorkers(1);
  }
  void TearDown() override {
    // The runtime goes first, while the bus and the database it works with still exist.
    rt_.reset();
    RegistryTest::TearDown();
  }
  // An installed plug-in with its module file, hooks and grants.
  void Install(const std::string& id, const std::string& bytes, const std::vector<std::string>& hooks,
               const std::vector<std::string>& grants = {"events:receive"}, bool active = true,
               const std::string& state = "installed") {
    Plugin({.id = id, .active = active, .state = state});
    auto dir = std::filesystem::path(paths::Plugins()) / id / "1.0.0";
    std::filesystem::create_directories(dir);
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before any Sync reads it.
    std::ofstream(dir / "plugin.wasm", std::ios::binary) << bytes;
    for (const auto& h : hooks) {
      Exec(fmt::format("INSERT INTO plugin_hooks (id, plugin_id, event, action) VALUES ('{}/{}', '{}', '{}', 'run')",
                       id, h, id, h));
    }
    for (const auto& g : grants) Grant(id, g);
  }
  void Grant(const std::string& id, const std::string& perm, bool granted = true) {
    // The row id joins plug-in and permission, e.g. acme/events:receive, so granting the same pair
    // again with granted = false addresses the same row.
    Exec(fmt::format("INSERT OR REPLACE INTO plugin_permissions (id, plugin_id, permission, granted) "
                     "VALUES ('{}/{}', '{}', '{}', {})",
                     id, perm, id, perm, granted ? 1 : 0));
  }
  std::string State(const std::string& id) { return Text("SELECT install_state FROM plugins WHERE id = ?", id); }
  eventbus::Event Ev(const std::string& type, std::string payload = "{}", int hop = 0) {
    // The timestamp follows a pinned clock. A hop above 0 marks an event raised by a plug-in,
    // which the runtime treats as off the sale path.
    return {.ID = "ev-1", .Type = type, .Timestamp = cv::clock::Now(), .Payload = std::move(payload), .Hop = hop};
  }
  // Needs no hook row, since the bus is bypassed, but fails with "module not loaded" before a
  // Sync. With 0ns the runtime's own limits apply, such as those from SetBaseTimeouts.
  Result<std::string> Handle(const eventbus::Event& e) { return rt_->HandleEvent(ctx_, "acme", 0ns, e); }

  static std::string* plugin_;
  std::shared_ptr<db::DB> db_;
  std::unique_ptr<eventbus::EventBus> bus_;
  // Holds a raw pointer to bus_, so it stays declared after it: members are destroyed in reverse
  // order.
  std::unique_ptr<WasmRuntime> rt_;
};

std::string* RuntimeTest::plugin_ = nullptr;

}  // namespace
}  // namespace cv::wasmrt
