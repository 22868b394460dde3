#pragma once
// Test support: the registry rows of an active WebAssembly plug-in with an
// active hook on each event and each permission granted, as an install
// leaves them, the process's plug-in bus over a test's database, and the C
// source of a small tax plug-in. Header-only; tests include it.

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/db/db.h"
#include "internal/eventbus/bus.h"

namespace cv::pages::testing {

inline void InsertHookedPlugin(db::DB& db, std::string_view id, std::string_view name, std::string_view version,
                               std::string_view install_state, std::initializer_list<std::string_view> events,
                               std::initializer_list<std::string_view> grants = {}) {
  Context ctx;
  auto exec = [&](const std::string& sql) { ASSERT_TRUE(db.Exec(ctx, sql)) << sql; };
  exec(fmt::format("INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, "
                   "min_pos_version, api_version, published_at) VALUES ('{0}', '{1}', '{2}', 'wasm', "
                   "'plugin.wasm', 'https://market.example/p.zip', 'abc', '2.5.0', '1.0.0', "
                   "'2026-01-01T00:00:00Z')",
                   id, version, name));
  exec(fmt::format("INSERT INTO plugins (id, name, version, entrypoint, runtime, is_active, install_state) "
                   "VALUES ('{0}', '{2}', '{1}', 'plugin.wasm', 'wasm', 1, '{3}')",
                   id, version, name, install_state));
  for (std::string_view event : events) {
    exec(fmt::format("INSERT INTO plugin_hooks (id, plugin_id, event, action) VALUES ('{0}/{1}', '{0}', '{1}', "
                     "'run')",
                     id, event));
  }
  for (std::string_view grant : grants) {
    exec(fmt::format("INSERT INTO plugin_permissions (id, plugin_id, permission, granted) VALUES ('{0}/{1}', "
                     "'{0}', '{1}', 1)",
                     id, grant));
  }
}

// The process's plug-in bus with the test's database attached, for the
// scripted plug-ins a test subscribes; they and the database leave the bus
// when the scope ends.
class SharedBusScope {
 public:
  explicit SharedBusScope(std::shared_ptr<db::DB> db) : bus_(eventbus::SharedBus(std::move(db))) {}
  SharedBusScope(const SharedBusScope&) = delete;
  SharedBusScope& operator=(const SharedBusScope&) = delete;
  ~SharedBusScope() {
    bus_.ResetSubscribers();
    bus_.SetDB(nullptr);
  }
  eventbus::EventBus& bus() { return bus_; }

 private:
  eventbus::EventBus& bus_;
};

// A tax plug-in that answers 7 % for takeaway and has no opinion otherwise.
inline constexpr const char* kTakeawayTaxPluginC = R"(
#include <stdio.h>
#include <string.h>

static char in[1 << 16];

int main(int argc, char **argv) {
  size_t n = fread(in, 1, sizeof in - 1, stdin);
  in[n] = 0;
  if (argc < 2 || strcmp(argv[1], "tax.rate.ask") != 0) return 0;
  if (strstr(in, "\"order_type\":\"takeaway\"")) puts("{\"rate_bp\":700}");
  return 0;
}
)";

}  // namespace cv::pages::testing
