#pragma once
// Test support for runs of import plug-ins on the real server: a WebAssembly
// plug-in installed with its import entries, its ask hook and its grants, and
// the plug-in runtime brought in line with the registry.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/eventbus/bus.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/paths/paths.h"
#include "internal/wasmrt/runtime.h"

namespace cv::pages::testing {

class ImportPluginTest : public PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    paths::SetDataDir(fx_->dir());
  }
  void TearDown() override {
    rt_.reset();
    eventbus::SharedBus().ResetSubscribers();
    PagesTest::TearDown();
  }

  void Exec(const std::string& sql) {
    auto res = fx_->db().Exec(ctx_, sql);
    ASSERT_TRUE(res) << sql << ": " << res.error().message();
  }
  int64_t Count(const std::string& sql) { return fx_->db().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1); }

  struct EntrySpec {
    std::string key;
    std::string config;  // the entry's configuration JSON
    int sort = 0;
  };
  // An active plug-in of the module with its import entries, the ask hook and
  // the grants; then the runtime loads it.
  void Install(const std::string& module, const std::string& id, const std::vector<EntrySpec>& entries,
               const std::vector<std::string>& grants = {"events:receive", "items:write"}, const std::string& name = "") {
    Register(id, entries, name);
    auto dir = std::filesystem::path(paths::Plugins()) / id / "1.0.0";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "plugin.wasm", std::ios::binary) << module;
    Exec(fmt::format("INSERT INTO plugin_hooks (id, plugin_id, event, action) VALUES ('{0}/ask', '{0}', "
                     "'import.requested.ask', 'run')",
                     id));
    for (const auto& g : grants) Grant(id, g);
    if (!rt_) rt_ = std::make_unique<wasmrt::WasmRuntime>(paths::Plugins());
    rt_->Sync(ctx_, deps_.Db);
    ASSERT_TRUE(rt_->Loaded(id));
  }
  // The registry's rows of an active plug-in and its import entries alone.
  void Register(const std::string& id, const std::vector<EntrySpec>& entries, const std::string& name = "") {
    Exec(fmt::format("INSERT OR IGNORE INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, "
                     "sha256, min_pos_version, api_version, published_at) VALUES ('{0}', '1.0.0', '{0}', 'wasm', "
                     "'plugin.wasm', 'https://market.example/p.zip', 'abc', '2.5.0', '1.0.0', "
                     "'2026-01-01T00:00:00Z')",
                     id));
    Exec(fmt::format("INSERT INTO plugins (id, name, version, entrypoint, runtime, is_active, install_state) "
                     "VALUES ('{0}', '{1}', '1.0.0', 'plugin.wasm', 'wasm', 1, 'installed')",
                     id, name.empty() ? id : name));
    for (const auto& e : entries) {
      Exec(fmt::format("INSERT INTO plugin_entries (id, plugin_id, type, key, label, sort_order, is_active, "
                       "config_json) VALUES ('{0}/{1}', '{0}', 'import', '{1}', '{1}', {2}, 1, '{3}')",
                       id, e.key, e.sort, e.config));
    }
  }
  void Grant(const std::string& id, const std::string& perm, bool granted = true) {
    Exec(fmt::format("INSERT OR REPLACE INTO plugin_permissions (id, plugin_id, permission, granted) "
                     "VALUES ('{0}/{1}', '{0}', '{1}', {2})",
                     id, perm, granted ? 1 : 0));
  }

  std::unique_ptr<wasmrt::WasmRuntime> rt_;
};

}  // namespace cv::pages::testing
