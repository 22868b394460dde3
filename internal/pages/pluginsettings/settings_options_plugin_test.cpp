// The asked choices of a real plug-in: a C plug-in compiled at test time and
// run by the till's WebAssembly runtime answers "ui.settings.options.ask"
// after the provider typed in the form. An answer that is slow, too large or
// too long leaves the declared options and the failure line, and is logged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/eventbus/bus.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/pluginsettings/settings_options.h"
#include "internal/pages/pluginsettings/settings_page.h"
#include "internal/paths/paths.h"
#include "internal/pluginreg/plugin_repo.h"
#include "internal/plugins/manager/persist.h"
#include "internal/wasmrt/runtime.h"
#include "platform/wasm/wasm_testing.h"
#include "tests/support/log_capture.h"

namespace cv::pages::pluginsettings {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAskingManifest = R"({"id":"acme.ai","name":"Acme AI","version":"1.0.0","runtime":"wasm",
  "entrypoint":"plugin.wasm","permissions":["events:receive"],
  "hooks":[{"event":"ui.settings.options.ask","action":"ask"}],
  "settings":[{"key":"provider","type":"text"},
    {"key":"model","type":"choice","options_ask":true,"depends_on":["provider"],
     "options":[{"value":"basic","label":"Basic"}]}]})";

// Answers by the provider it is sent: never ("slow"), 16 KiB of padding
// around one option ("big"), 33 options ("many"), or two models.
constexpr const char* kAskingPluginC = R"(
#include <stdio.h>
#include <string.h>

static char in[1 << 16];

int main(int argc, char **argv) {
  size_t n = fread(in, 1, sizeof in - 1, stdin);
  in[n] = 0;
  if (argc < 2 || strcmp(argv[1], "ui.settings.options.ask") != 0) return 0;
  if (strstr(in, "\"provider\":\"slow\"")) {
    for (volatile unsigned i = 0;; ++i) {}
  }
  if (strstr(in, "\"provider\":\"big\"")) {
    printf("{\"options\":[");
    for (int i = 0; i < 16400; ++i) putchar(' ');
    puts("{\"value\":\"big\"}]}");
  } else if (strstr(in, "\"provider\":\"many\"")) {
    printf("{\"options\":[");
    for (int i = 0; i < 33; ++i) printf("%s{\"value\":\"m%d\"}", i ? "," : "", i);
    puts("]}");
  } else {
    puts("{\"options\":[{\"value\":\"m1\",\"label\":\"Model one\"},{\"value\":\"m2\",\"label\":\"\"}]}");
  }
  return 0;
}
)";

class AskedOptionsPlugin : public testing::PagesTest {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    module_ = new std::string(wasm::testing::WasiC(kAskingPluginC, &err));
    ASSERT_EQ(err, "");
  }
  void SetUp() override {
    PagesTest::SetUp();
    paths::SetDataDir(fx_->dir());
    auto m = plugins::manifest::ParseManifestText(kAskingManifest);
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_TRUE(plugins::manager::PersistManifest(ctx_, fx_->db(), *m, {.Trust = "trusted"}));
    ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE plugin_permissions SET granted = 1 WHERE plugin_id = 'acme.ai'"));
    for (auto [key, value] : {std::pair{"provider", R"("cloud")"}, std::pair{"model", R"("basic")"}}) {
      ASSERT_TRUE(pluginreg::PluginSettingsRepo().UpsertPluginSettingScoped(
          ctx_, fx_->db(), "acme.ai", {.Key = key, .Scope = "global", .ValueJSON = value}));
    }
    fs::path dir = fs::path(paths::Plugins()) / "acme.ai" / "1.0.0";
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.json") << kAskingManifest;
    std::ofstream(dir / "plugin.wasm", std::ios::binary) << *module_;
    rt_ = std::make_unique<wasmrt::WasmRuntime>(paths::Plugins());
    // The runtime's own limit lies beyond the page's five seconds, so the
    // slow ask is ended by the page.
    rt_->SetBaseTimeouts(std::chrono::seconds(60), std::chrono::seconds(60));
    rt_->Sync(ctx_, deps_.Db);
    ASSERT_TRUE(rt_->Loaded("acme.ai"));
    sharedOptionsCache().dropPlugin("acme.ai");  // nothing kept from an earlier case
    registerPluginSettings(router_, deps_);
    Serve();
  }
  void TearDown() override {
    rt_.reset();
    eventbus::SharedBus().ResetSubscribers();
    PagesTest::TearDown();
  }
  http::testing::CurlResult Ask(const std::string& provider) {
    return PostForm("/api/plugins/acme.ai/settings/model/options", manager_token_,
                    {{"setting_provider", provider}, {"setting_model", "basic"}}, {"Origin: " + Origin()});
  }

  static std::string* module_;
  std::unique_ptr<wasmrt::WasmRuntime> rt_;
};

std::string* AskedOptionsPlugin::module_ = nullptr;

TEST_F(AskedOptionsPlugin, TheOfferedModelsJoinTheDeclaredOnes) {
  auto res = Ask("cloud");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find(R"(<option value="m1" dir="auto">Model one</option>)"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find(R"(<option value="m2" dir="auto">m2</option>)"), std::string::npos) << "an empty label is the value";
  EXPECT_NE(res.body.find(R"(<option value="basic" selected>Basic</option>)"), std::string::npos);
  EXPECT_EQ(res.body.find("data-ask-retry"), std::string::npos);

  // The same ask again is answered from the cache; a save that changed a
  // setting of the plug-in sends it to the plug-in once more.
  auto reached = [&] { return AuditRows("event_dispatch").size(); };
  ASSERT_EQ(reached(), 1u);
  ASSERT_EQ(Ask("cloud").status, 200);
  EXPECT_EQ(reached(), 1u);
  ASSERT_EQ(PostForm("/api/plugins/acme.ai/settings", manager_token_,
                     {{"setting_provider", "other"}, {"setting_model", "basic"}}, {"Origin: " + Origin()})
                .status,
            303);
  auto again = Ask("cloud");
  ASSERT_EQ(again.status, 200);
  EXPECT_NE(again.body.find(R"(value="m1")"), std::string::npos);
  EXPECT_EQ(reached(), 2u);
}

TEST_F(AskedOptionsPlugin, ASlowOversizedOrTooLongAnswerFailsAndIsLogged) {
  const struct {
    const char* provider;
    const char* logged;
  } cases[] = {
      {"slow", "plugin settings: options ask to acme.ai for \"model\" failed: no answer within 5s"},
      {"big", "answer is 16429 bytes, over 16384"},
      {"many", "33 options, over 32"},
  };
  for (const auto& c : cases) {
    http::testing::CurlResult res;
    std::string log = testsupport::Logged([&] { res = Ask(c.provider); });
    ASSERT_EQ(res.status, 200) << c.provider << "\n" << res.body;
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.provider << "\n" << log;
    EXPECT_NE(res.body.find(R"(<option value="basic" selected>Basic</option>)"), std::string::npos)
        << c.provider << ": the current value and the declared options stay\n" << res.body;
    EXPECT_EQ(res.body.find(R"(value="m)"), std::string::npos) << c.provider << ": nothing of the answer is offered";
    EXPECT_EQ(res.body.find(R"(value="big")"), std::string::npos) << c.provider;
    EXPECT_NE(res.body.find("data-ask-retry"), std::string::npos) << c.provider << ": the failure line and its retry";
  }
  EXPECT_EQ(pluginreg::PluginSettingsRepo().GetPluginSetting(ctx_, fx_->db(), "acme.ai", "model", {})->value,
            R"("basic")")
      << "a failed ask leaves the stored value";
}

}  // namespace
}  // namespace cv::pages::pluginsettings
