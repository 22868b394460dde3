// A plug-in's settings page on the real program in a real browser: a manager
// edits settings grouped in tabs with a field shown only for one choice,
// saves a refused address and then a good one.
#include <gtest/gtest.h>

#include "internal/plugins/manager/packages.h"
#include "internal/plugins/manifest/manifest.h"
#include "internal/plugins/verify/testpkg.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace plugin_settings_flow {

// Holds a manifest text with the settings under test, which the test below copies into a signed
// package for the browser script to import. Between them the fields cover a switch, a choice, an
// address, a secret and an amount. The test account field depends on the mode being "test", while
// the mode defaults to "live".
constexpr const char* kSettings = R"({"id":"x","name":"x","version":"1","runtime":"none",
  "settings_tabs":[{"id":"conn","label":"Connection","help":"Where the terminal service answers."}],
  "settings":[
    {"key":"enabled","type":"bool","label":"Take card payments","default_value":true},
    {"key":"mode","type":"choice","label":"Mode","default_value":"live",
     "options":[{"value":"live","label":"Live"},{"value":"test","label":"Test account"}]},
    {"key":"test_account","type":"text","label":"Test account number","show_when":{"key":"mode","in":["test"]}},
    {"key":"endpoint","type":"endpoint","tab":"conn","required":true,"label":"Service address","placeholder":"https://"},
    {"key":"api_key","type":"secret","tab":"conn","label":"Access key"},
    {"key":"fee","type":"money","tab":"conn","label":"Fee per payment","default_value":25}]})";

TEST(Browser, PluginSettings) {
  testsupport::TempDir tmp("browser-plugin-settings");
  plugins::testpkg::Signer signer;
  std::string base = tmp / "build";
  std::string release = base + "/com.example.pay/1.0.0";
  // The explicit length 8 matters: the literal begins with a zero byte, so without it the string
  // would be empty. The bytes are the WebAssembly magic number and version, a module with no
  // sections.
  plugins::testpkg::WriteFile(release, "plugin.wasm", std::string("\0asm\x01\0\0\0", 8));
  auto m = plugins::testpkg::MinimalManifest("com.example.pay", "1.0.0");
  m.Name = "Card Terminal";
  m.Permissions = {"net:@setting:endpoint"};
  auto declared = plugins::manifest::ParseManifestText(kSettings);
  ASSERT_TRUE(declared) << declared.error().message();
  // Only the settings and tabs are taken over; the "x" id and name merely fill the parsed text.
  // This has to come before WriteSigned, which writes the manifest as it then stands.
  m.Settings = declared->Settings;
  m.SettingsTabs = declared->SettingsTabs;
  plugins::testpkg::WriteSigned(signer, m, release);
  auto pkg = plugins::manager::ExportPlugin(base, "com.example.pay", "1.0.0", tmp / "pay.tar.gz");
  ASSERT_TRUE(pkg) << pkg.error().message();

  // The signer is made for this run, so the program is given its public key through the
  // environment.
  browsertest::RunScriptOnProgram(tmp.path(), "plugin_settings.js", nullptr, {pkg->Path},
                                  {{"CV_MARKETPLACE_PUBLIC_KEY", signer.PublicKeyHex()}});
}

}  // namespace plugin_settings_flow
}  // namespace cv
