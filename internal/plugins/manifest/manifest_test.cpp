/*
 * Checks the manifest reader, the writer and the rule helpers beside them, partly against the JSON
 * cases in tests/manifests and partly against tables written inline. The case files feed two
 * tests: one compares the outcome of a full parse with a stored verdict, the other decodes without
 * the later rules, writes the record and decodes it again. The remaining tests call one helper or
 * parse one text each, so a failure there points straight at a rule. The warning test swaps the
 * output of the shared logger while it runs and has to put the old one back.
 */
#include "internal/plugins/manifest/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/logging/logger.h"
#include "internal/plugins/manifest/decode.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace cv::plugins::manifest {
namespace {

namespace fs = std::filesystem;

// Without CV_SOURCE_DIR the path is relative, so the tests then have to be started from the source
// root; in another directory the iterator finds no folder and throws.
fs::path casesDir() {
  const char* root = std::getenv("CV_SOURCE_DIR");
  return fs::path(root ? root : ".") / "tests/manifests";
}

// Folds both outcomes into one string so a single comparison covers them: an accepted manifest
// gives "ok " and its effective summary, a refused one gives the bare error text. The platform is
// fixed to linux because limits differ by platform and the stored verdicts need one answer.
std::string verdict(std::string_view text) {
  auto m = ParseManifestText(text);
  return m ? "ok " + EffectiveSummary(*m, "linux") : m.error().message();
}

// The same table the developer tool is tested with: each file beside the
// verdict it must get.
TEST(ParseManifest, EveryCaseGetsItsVerdict) {
  size_t n = 0;
  for (const auto& f : fs::directory_iterator(casesDir())) {
    if (f.path().extension() != ".json") continue;
    // The verdict lies beside its case, x.json with x.want. Newlines at its end are dropped, since
    // the computed verdict carries none.
    std::string want = testsupport::ReadFile(fs::path(f.path()).replace_extension(".want").string());
    while (!want.empty() && want.back() == '\n') want.pop_back();
    EXPECT_EQ(verdict(testsupport::ReadFile(f.path().string())), want) << f.path().filename();
    ++n;
  }
  // A loop over an empty folder would pass without checking a thing, so the number of cases seen
  // is tested too.
  EXPECT_GT(n, 50u);
}

// Every case of the shared table that decodes (accepted or refused by a rule
// later) reads back from its written form as the same record, and writing
// that record again gives the same bytes.
TEST(MarshalManifest, EveryDecodedCaseSurvivesTheRoundTrip) {
  size_t decoded = 0;
  for (const auto& f : fs::directory_iterator(casesDir())) {
    if (f.path().extension() != ".json") continue;
    // DecodeManifest is used in place of ParseManifestText so that records breaking a later rule
    // still reach the writer. Texts that do not decode have no record to compare and are skipped.
    auto m = DecodeManifest(testsupport::ReadFile(f.path().string()));
    if (!m) continue;
    ++decoded;
    auto text = MarshalManifest(*m);
    ASSERT_TRUE(text) << f.path().filename() << ": " << text.error().message();
    auto again = DecodeManifest(*text);
    ASSERT_TRUE(again) << f.path().filename() << ": " << again.error().message() << "\n" << *text;
    EXPECT_TRUE(*again == *m) << f.path().filename() << "\n" << *text;
    // Equal records do not prove equal bytes, so the second writing is compared as text as well.
    EXPECT_EQ(MarshalManifest(*again).value(), *text) << f.path().filename();
  }
  EXPECT_GT(decoded, 0u);
}

TEST(ParseManifest, ReadsTheStreamAndKeepsDeclarations) {
  // The second config member, "CONFIG", replaces the first as a whole. Inside it "b" appears twice
  // and 3 wins over 1, while "B" is a different key and stays. Sorting by byte puts "B" before
  // "a". The key "url" is declared twice on purpose, as an endpoint and then as a secret.
  std::istringstream in(R"({"id":"acme.pay","name":"Acme","version":"1.0.0","runtime":"none",
    "entries":[{"type":"page","key":"home","route":"/plugin/acme","config":{"b":1,"a":[2]},
      "CONFIG":{"b":1,"a":[{"Mode":"x","mode":"y"}],"B":2,"b":3}}],
    "settings":[{"key":"url","type":"endpoint"},{"key":"url","type":"secret"},{"key":"n","type":"number","min":0},
      {"key":"rows","type":"list","title_field":"x","max_items":1,"fields":[{"key":"x"}]}],
    "limits":{"storage_mb":4096}})");
  auto m = ParseManifest(in);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Runtime, "none");
  ASSERT_EQ(m->Entries.size(), 1u);
  // The record's members match in any letter case, the later twin winning;
  // the keys of the plug-in's own config stay as written.
  EXPECT_EQ(m->Entries[0].Config, R"({"B":2,"a":[{"Mode":"x","mode":"y"}],"b":3})");
  ASSERT_EQ(m->Settings.size(), 4u);
  // A minimum of 0 is a declared bound and must not read as absent, which is what Max shows.
  EXPECT_EQ(m->Settings[2].Min, std::optional<int64_t>(0));
  EXPECT_FALSE(m->Settings[2].Max.has_value());
  EXPECT_EQ(m->Settings[3].Fields.size(), 1u);
  // The first declaration of a key decides.
  EXPECT_TRUE(m->SettingDeclaredEndpoint("url"));
  EXPECT_FALSE(m->SettingDeclaredSecret("url"));
  EXPECT_FALSE(m->SettingDeclaredEndpoint("other"));
  // The manifest asks for 4096 MB, above either cap, so each platform answers with its own cap.
  EXPECT_EQ(m->EffectiveLimits("linux").StorageMB, 2048);
  EXPECT_EQ(m->EffectiveLimits("ios").StorageMB, 512);
  EXPECT_EQ(m->EffectiveLimits("android").StorageMB, 512);
}

TEST(ParseManifest, RefusesOversizedInputBeforeDecoding) {
  std::string big = R"({"id":"acme.pay","name":"Acme","version":"1","entrypoint":"p","description":")";
  // The description alone is 1,048,576 bytes and the JSON is properly closed, so the refusal comes
  // from the size and not from a broken text.
  big += std::string(1 << 20, 'x') + "\"}";
  EXPECT_EQ(verdict(big), "parse manifest json: too large");
}

TEST(ParseManifest, WarnsOfADefaultedRuntimeOncePerIDEvenFromManyThreads) {
  auto capture = std::make_shared<testsupport::LogCapture>();
  auto saved = logging::L().Output();
  logging::L().SetOutput(capture);
  auto text = [](std::string_view id) {
    // Doubled braces are how fmt writes a literal brace; only the "{}" pair takes the id.
    return fmt::format(R"({{"id":"{}","name":"n","version":"1","entrypoint":"p.wasm"}})", id);
  };
  std::vector<std::thread> threads;
  // 8 threads with 20 parses each make 160 parses of one id, which may leave one warning. The ids
  // here should not be parsed by another test in the same process, or the warning would already be
  // spent.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) ASSERT_TRUE(ParseManifestText(text("warn.once")));
    });
  }
  // The threads are joined before the log is read, so no warning can arrive after the count.
  for (auto& t : threads) t.join();
  ASSERT_TRUE(ParseManifestText(text("warn.other")));
  logging::L().SetOutput(saved);
  std::string log = capture->text();
  auto count = [&](std::string_view needle) {
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("plugin warn.once: manifest declares no runtime — defaulting to \"wasm\" (the sandbox); declare it "
                  "explicitly"),
            1u);
  EXPECT_EQ(count("plugin warn.other: manifest declares no runtime"), 1u);
}

TEST(PluginIDAndVersion, FollowThePathAndNamespaceRules) {
  // Near misses that must pass: "com10" and "com.extra" are not Windows device names, and
  // "salesforce" only begins like the namespace "sale", which is compared as a whole segment.
  for (std::string_view id : {"com.acme.tax", "acme-pay_2", "salesforce.sync", "tills.extra", "com10", "console",
                              "com.extra", "lpt.extra", "1acme"}) {
    EXPECT_TRUE(ValidatePluginID(id)) << id;
  }
  // A device name is refused with an extension too, as in "nul.plugin".
  for (std::string_view id : {"", "-acme", "acme.pay.", "con", "nul.plugin", "aux.extra", "lpt9", "com0", "acme pay",
                              "acmé"}) {
    EXPECT_FALSE(ValidatePluginID(id)) << id;
  }
  for (std::string_view id : {"sale", "ui.tweaks", "fiscal", "payments.x"}) {
    auto st = ValidatePluginID(id);
    ASSERT_FALSE(st) << id;
    // The reason is checked as well, since these ids could otherwise be refused by an unrelated
    // rule.
    EXPECT_NE(st.error().message().find("is a core event namespace"), std::string::npos) << id;
  }
  for (std::string_view v : {"1.0.0", "2024.1+build_7", "1.2.3-rc1", "V2"}) EXPECT_TRUE(ValidatePluginVersion(v)) << v;
  for (std::string_view v : {"", "1.0.", "1.0/2", "-1", "nul"}) EXPECT_FALSE(ValidatePluginVersion(v)) << v;
}

TEST(EntryConfigJSON, MergesTheEntryMembersIntoItsConfig) {
  struct Case {
    const char* name;
    ManifestEntry entry;
    std::string want;
  };
  // Two cases differ on purpose: a "source" found only in the config is dropped, but a "view"
  // found only there is kept. Headers that are all blank still yield "{}" and not the empty text.
  const std::vector<Case> cases = {
      {"nothing to store", {}, ""},
      {"only blank headers", {.FileHeaders = {" ", ""}}, "{}"},
      {"config source dropped when the entry has none", {.Config = R"({"source":"x","k":1})"}, R"({"k":1})"},
      {"config view kept when the entry has none", {.Config = R"({"view":"cfg"})"}, R"({"view":"cfg"})"},
      {"entry view replaces the config's", {.Config = R"({"view":"cfg"})", .View = "own"}, R"({"view":"own"})"},
      {"headers trimmed, slot stored as content_slot",
       {.FileHeaders = {" SKU ", "", "Name"}, .Slot = "eod.footer"},
       R"({"content_slot":"eod.footer","file_headers":["SKU","Name"]})"},
      {"lists and opens_view",
       {.Config = R"({"opens_view":"old","entities":["kept"]})",
        .FileFormats = {"csv"},
        .Source = "file",
        .OpensView = "new"},
       R"({"entities":["kept"],"file_formats":["csv"],"opens_view":"new","source":"file"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(entryConfigJSON(c.entry), c.want) << c.name;
}

TEST(NormGrantHost, ComparesHostsInOneForm) {
  struct Case {
    std::string_view in, want;
  };
  // Spellings of one host must end up equal: case, outer blanks, a final dot and brackets go, an
  // IPv4-mapped address becomes plain IPv4, and international names turn into their xn-- form.
  for (auto c : std::vector<Case>{{" API.Example.COM. ", "api.example.com"},
                                  {"[2001:DB8::0:1]", "2001:db8::1"},
                                  {"::ffff:10.0.0.1", "10.0.0.1"},
                                  {"fe80::1%eth0", "fe80::1%eth0"},
                                  {"bücher.example", "xn--bcher-kva.example"},
                                  {"Bücher.Example.", "xn--bcher-kva.example"},
                                  {"under_score.lan", "under_score.lan"},
                                  {"", ""}}) {
    EXPECT_EQ(normGrantHost(c.in), c.want) << c.in;
  }
  EXPECT_TRUE(validGrantHost("Shop.Example.com."));
  EXPECT_TRUE(validGrantHost("[::1]"));
  for (std::string_view bad : {"", "*.example.com", "a..b", "-a.example", "host:80", "a b", "x/y"}) {
    EXPECT_FALSE(validGrantHost(bad)) << bad;
  }
}

TEST(ValidEndpointURL, AcceptsOnlyPlainHTTPAddresses) {
  for (std::string_view ok : {"https://api.example.com", "HTTP://10.0.0.2:8080/v1/", "https://[::1]:443/x"}) {
    EXPECT_TRUE(ValidEndpointURL(ok)) << ok;
  }
  // The edge cases include an empty query, a colon without a port, ports just outside 1 to 65535,
  // and an IPv6 address without brackets.
  for (std::string_view bad : {"", " https://a.example", "ftp://a.example", "https:a.example", "https://u:p@a.example",
                               "https://a.example/?", "https://a.example/#x", "https://", "https://a.example:",
                               "https://a.example:0", "https://a.example:65536", "https://::1/"}) {
    EXPECT_FALSE(ValidEndpointURL(bad)) << bad;
  }
}

TEST(NetworkGrants, SplitAddressesAndTellProbeableHosts) {
  std::string host;
  int64_t port = 0;
  ASSERT_TRUE(splitTCPGrantAddr("[::1]:9100", host, port));
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, 9100);
  EXPECT_FALSE(splitTCPGrantAddr("printer.lan", host, port));
  // Without brackets the last colon could belong to the address or to the port, so the text is
  // refused.
  EXPECT_FALSE(splitTCPGrantAddr("::1:9100", host, port));
  EXPECT_FALSE(splitTCPGrantAddr("printer.lan:x", host, port));
  EXPECT_TRUE(probeableHost("tax.example.com"));
  for (std::string_view h : {"localhost", "printer.lan", "nas.home.arpa", "10.0.0.1", "a.example:443"}) {
    EXPECT_FALSE(probeableHost(h)) << h;
  }
  EXPECT_TRUE(IsTapEntryConfig(R"({"tap":true})"));
  // Only the JSON boolean true marks a tap; the text "true" and broken JSON both answer false.
  for (std::string_view cfg : {"", "[]", R"({"tap":"true"})", R"({"tap":false})", "{"}) {
    EXPECT_FALSE(IsTapEntryConfig(cfg)) << cfg;
  }
}

}  // namespace
}  // namespace cv::plugins::manifest
