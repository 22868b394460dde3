/*
 * Has a small C guest store and read back settings of a plug-in whose manifest declares one
 * secret, "token", and one text setting, "name". The fixture writes that manifest to disk, grants
 * secret:write and sets up a key store, since the host call needs all three to get as far as
 * storing. The test then looks at the result codes the guest prints, and past them at the settings
 * table, the log, the event bus and the audit rows.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/dbtest/log_capture.h"
#include "internal/eventbus/bus.h"
#include "internal/paths/paths.h"
#include "internal/pluginreg/registry_fixture_test.h"
#include "internal/pluginreg/settings_repo.h"
#include "internal/secrets/keystore.h"
#include "internal/wasmrt/host_module.h"
#include "internal/wasmrt/line_guest_test.h"

namespace cv::wasmrt {
namespace {

// A plug-in that runs one secret_set per line, "<key> <value>" ("-" for an
// empty text; key "long" is 129 bytes, "bad" is not UTF-8), and then reads
// the key back with settings_get when asked ("get <key>").
const char* kSecretGuest = R"(
#include <stdio.h>
#include <string.h>
#define CV(name) __attribute__((import_module("cv"), import_name(#name)))
CV(secret_set) int secret_set(const char* k, int kl, const char* v, int vl);
CV(settings_get) int settings_get(const char* k, int kl, char* out, int cap);
static char line[1024], out[1024], big[200];
int main(void) {
  memset(big, 'k', sizeof big);
  while (fgets(line, sizeof line, stdin)) {
    char k[256] = {0}, v[512] = {0};
    if (sscanf(line, "get %255s", k) == 1) {
      int rc = settings_get(k, (int)strlen(k), out, sizeof out);
      printf("%d", rc);
      if (rc >= 0) printf(" [%.*s]", rc, out);
      printf("\n");
      continue;
    }
    if (sscanf(line, "%255s %511s", k, v) != 2) return 2;
    if (strcmp(v, "-") == 0) v[0] = 0;
    const char* key = k;
    int kl = (int)strlen(k);
    if (strcmp(k, "long") == 0) key = big, kl = 129;
    if (strcmp(k, "bad") == 0) key = "\xff\xfe", kl = 2;
    if (strcmp(k, "-") == 0) kl = 0;
    printf("%d\n", secret_set(key, kl, v, (int)strlen(v)));
  }
  return 0;
}
)";

// Each test starts with version 1.0.0 of "acme" installed in the fixture's own directory and a
// HostState that names it.
class SecretSetTest : public pluginreg::RegistryTest {
 protected:
  static void SetUpTestSuite() { module_ = new std::shared_ptr<const wasm::Module>(testing::CompileC(kSecretGuest)); }
  void SetUp() override {
    RegistryTest::SetUp();
    // Comes before paths::Plugins() is asked below, so that the manifest lands under the fixture's
    // directory.
    paths::SetDataDir(fx_->dir());
    secrets::SetDefault(std::make_shared<secrets::KeyStore>(fx_->dir() + "/secrets/key.bin", nullptr));
    Plugin({.id = "acme"});
    auto dir = std::filesystem::path(paths::Plugins()) / "acme" / "1.0.0";
    // std::ofstream creates a file but no directories, so these must exist first.
    std::filesystem::create_directories(dir);
    // The stream is a temporary: it is closed at the end of this statement, and the manifest is
    // complete on disk before a test runs.
    std::ofstream(dir / "manifest.json")
        << R"({"id":"acme","name":"Acme","version":"1.0.0","runtime":"wasm","entrypoint":"plugin.wasm",)"
        << R"("permissions":["secret:write"],)"
        << R"("settings":[{"key":"token","type":"secret"},{"key":"name","type":"text"}]})";
    Exec("INSERT INTO plugin_permissions (id, plugin_id, permission, granted) VALUES "
         "('acme/secret:write', 'acme', 'secret:write', 1)");
    st_.pluginID = "acme";
    st_.db = &DB();
    st_.ctx = ctx_;
  }
  void TearDown() override { secrets::SetDefault(nullptr); }
  // Uses st_ unless a test passes another HostState, as the last two calls below do.
  std::vector<std::string> Run(const std::vector<std::string>& lines, HostState* st = nullptr) {
    return testing::RunLines(**module_, st ? st : &st_, lines);
  }
  int64_t Denials() { return Count("SELECT COUNT(*) FROM audit_log WHERE action = 'permission_denied'"); }

  static std::shared_ptr<const wasm::Module>* module_;
  HostState st_;
};
std::shared_ptr<const wasm::Module>* SecretSetTest::module_ = nullptr;

TEST_F(SecretSetTest, StoresDeclaredSecretsSealed) {
  dbtest::LogCapture logs;
  // Taken before the first store, to be compared after the steps.
  const uint64_t generation = eventbus::SharedBus().Generation();
  // The steps depend on their order: each "get token" reads what the line before it stored, so "12
  // [s3cr3t-value]" is 12 bytes and "0 []" is an empty value, not a failure.
  const std::vector<testing::Step> steps = {
      {"a declared secret", "token s3cr3t-value", "0"},
      {"read back opened", "get token", "12 [s3cr3t-value]"},
      {"an empty value", "token -", "0"},
      {"", "get token", "0 []"},
      {"a setting of another type", "name anything", "-2"},
      {"a setting never declared", "other x", "-2"},
      {"a key of 129 bytes", "long x", "-4"},
      {"a key that is no UTF-8", "bad x", "-4"},
      {"an empty key", "- x", "-4"},
      {"the last stored value stays", "token again", "0"},
  };
  testing::ExpectSteps([&](const std::vector<std::string>& lines) { return Run(lines); }, steps);
  // Looks for the last value and the first one as plain text in the table; a value stored unsealed
  // would be found.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_settings WHERE value_json LIKE '%again%' OR value_json LIKE '%s3cr3t%'"), 0);
  // "token" was stored three times and still has one row, so a store replaces the value before it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_settings WHERE key = 'token' AND scope = 'global'"), 1);
  EXPECT_GT(eventbus::SharedBus().Generation(), generation);
  // "name" is declared, but as text, and is denied just like a key the manifest does not have.
  EXPECT_EQ(logs.Matching("[wasm:acme] secret_set denied: name is not a declared secret setting").size(), 1u);
  EXPECT_TRUE(logs.Matching("s3cr3t").empty());
  EXPECT_EQ(Denials(), 0);  // bad arguments are refused before the permission is asked

  Exec("UPDATE plugin_permissions SET granted = 0");
  // The same key was accepted a moment ago; only the grant has changed.
  EXPECT_EQ(Run({"token x"}), std::vector<std::string>{"-2"});
  EXPECT_EQ(Denials(), 1);
  HostState import_call = st_;
  import_call.fileImport = true;
  HostState none;
  EXPECT_EQ(Run({"token x"}, &import_call), std::vector<std::string>{"-2"});
  // An empty HostState gets -3 and not the -2 of a refusal: the call ends before the permission
  // lookup, which needs its database.
  EXPECT_EQ(Run({"token x"}, &none), std::vector<std::string>{"-3"});
}

}  // namespace
}  // namespace cv::wasmrt
