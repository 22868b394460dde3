/*
 * Tests the configuration by setting real process environment variables, calling Init and reading
 * the resulting fields. Init reads the environment afresh on each call, so a test can change one
 * variable and call it again. The fixture clears the variables around each test, and the table
 * tests that call Init also clear them between rows. Shop names, loopback URLs and the placeholder
 * pattern are tested directly, without the fixture. The env file tests extend the fixture with a
 * temporary file, because loading one changes the same process environment.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "catimport/catalogrules/catalogrules.h"
#include "internal/config/config.h"
#include "internal/logging/logger.h"
#include "internal/paths/paths.h"

extern char** environ;

namespace cv::config {
namespace {

// Every test starts from an environment without "CV_" variables and without
// LOCALAPPDATA, and leaves it that way.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearCV(); }
  void TearDown() override { ClearCV(); }

  // Collects the names first and removes them afterwards, because unsetenv may shift the environ
  // array while it is being walked.
  static void ClearCV() {
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      // rfind with position 0 can only match at the start, so this is a prefix test. The name ends
      // before the first '=', so a value may contain more of them.
      if (kv.rfind("CV_", 0) == 0) names.push_back(kv.substr(0, kv.find('=')));
    }
    for (const auto& n : names) ::unsetenv(n.c_str());
    ::unsetenv("LOCALAPPDATA");
  }
  static void Set(const char* k, const char* v) { ::setenv(k, v, 1); }
};

TEST_F(ConfigTest, DefaultsWithoutAnyVariable) {
  auto c = Init();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ListenAddr, ":8080");
  EXPECT_EQ(c->DataDir, "./data");
  // The joined path comes out without the leading "./" that DataDir keeps, so the two are not a
  // plain concatenation.
  EXPECT_EQ(c->DBPath, "data/corvane-pos.db");
  EXPECT_EQ(c->Locales.Currency, "GBP");
  EXPECT_EQ(c->Locales.CurrencyDisplay, "auto");
  EXPECT_EQ(c->Locales.Locale, "en-US");
  EXPECT_EQ(c->Locales.TaxRateBP, 2000);
  EXPECT_TRUE(c->Locales.TaxInclusive);
  EXPECT_EQ(c->Theme, "monarch");
  EXPECT_EQ(c->LogLevel, "info");
  EXPECT_TRUE(c->LANDiscovery);
  EXPECT_FALSE(c->Demo);
  EXPECT_FALSE(c->NeverRegister);
  EXPECT_EQ(c->Marketplace.EndpointURL, "http://127.0.0.1:8081/api");
  EXPECT_EQ(c->Marketplace.StoreID, "My Store");
  EXPECT_EQ(c->Marketplace.APIVersion, "1.0.0");
  EXPECT_EQ(c->Marketplace.HealthCheckTimeoutSec, 5);
  EXPECT_EQ(c->Marketplace.FallbackTimeoutSec, 30);
  EXPECT_EQ(c->Marketplace.RequestTimeoutSec, 30);
  EXPECT_EQ(c->StoreName, "My Store");
  EXPECT_EQ(c->DefaultLocale, "en-US");
  EXPECT_EQ(c->CompiledDefaultLocale, "en-US");
}

// One variable at a time: (variable, value or nullptr for unset) -> the field it
// sets, read back as text.
TEST_F(ConfigTest, ParseRulesPerVariable) {
  struct Case {
    const char* var;
    const char* value;
    // A plain function pointer, so rows with different fields fit in one array. The leading + on
    // the lambdas below turns each into such a pointer.
    std::string (*field)(const Config&);
    std::string want;
  };
  auto lan = +[](const Config& c) { return std::string(c.LANDiscovery ? "true" : "false"); };
  auto never = +[](const Config& c) { return std::string(c.NeverRegister ? "true" : "false"); };
  auto tax = +[](const Config& c) { return std::to_string(c.Locales.TaxRateBP); };
  auto incl = +[](const Config& c) { return std::string(c.Locales.TaxInclusive ? "true" : "false"); };
  auto dev = +[](const Config& c) { return std::string(c.DevMode ? "true" : "false"); };
  auto csp = +[](const Config& c) { return std::string(c.CSPReportOnly ? "true" : "false"); };
  auto health = +[](const Config& c) { return std::to_string(c.Marketplace.HealthCheckTimeoutSec); };
  auto listen = +[](const Config& c) { return c.ListenAddr; };
  auto endpoint = +[](const Config& c) { return c.Marketplace.EndpointURL; };
  auto hostid = +[](const Config& c) { return c.HostID; };
  auto currency = +[](const Config& c) { return c.Locales.Currency; };
  // Where it matters, a variable has rows for unset, empty, valid and invalid input. The invalid
  // results differ on purpose: "nope" leaves LAN discovery on, "sometimes" turns tax-inclusive
  // off, "12s" gives 0 and a tax rate of "101" gives 2000. A tax rate of "0" is valid and must not
  // be taken for a missing one.
  const Case cases[] = {
      {"CV_LAN_DISCOVERY", nullptr, lan, "true"},
      {"CV_LAN_DISCOVERY", "", lan, "true"},
      {"CV_LAN_DISCOVERY", "0", lan, "false"},
      {"CV_LAN_DISCOVERY", "false", lan, "false"},
      {"CV_LAN_DISCOVERY", "nope", lan, "true"},
      {"CV_NEVER_REGISTER", nullptr, never, "false"},
      {"CV_NEVER_REGISTER", "  ", never, "false"},
      {"CV_NEVER_REGISTER", "false", never, "false"},
      {"CV_NEVER_REGISTER", "please", never, "true"},
      {"CV_NEVER_REGISTER", "1", never, "true"},
      {"CV_TAX_RATE", nullptr, tax, "2000"},
      {"CV_TAX_RATE", "7,5", tax, "750"},
      {"CV_TAX_RATE", "7.255", tax, "2000"},
      {"CV_TAX_RATE", "101", tax, "2000"},
      {"CV_TAX_RATE", "0", tax, "0"},
      {"CV_TAX_INCLUSIVE", nullptr, incl, "true"},
      {"CV_TAX_INCLUSIVE", "0", incl, "false"},
      {"CV_TAX_INCLUSIVE", "sometimes", incl, "false"},
      {"CV_DEV_MODE", "true", dev, "true"},
      {"CV_DEV_MODE", "yes", dev, "false"},
      {"CV_CSP_REPORT_ONLY", "T", csp, "true"},
      {"CV_MARKETPLACE_HEALTH_CHECK_TIMEOUT_SEC", "12", health, "12"},
      {"CV_MARKETPLACE_HEALTH_CHECK_TIMEOUT_SEC", "12s", health, "0"},
      {"CV_MARKETPLACE_HEALTH_CHECK_TIMEOUT_SEC", "", health, "5"},
      {"CV_LISTEN_ADDR", "", listen, ":8080"},
      {"CV_LISTEN_ADDR", "127.0.0.1:9123", listen, "127.0.0.1:9123"},
      {"CV_MARKETPLACE_ENDPOINT_URL", "", endpoint, "http://127.0.0.1:8081/api"},
      {"CV_MARKETPLACE_ENDPOINT_URL", "https://cloud.example/api", endpoint, "https://cloud.example/api"},
      {"CV_HOST_ID", "  host-7  ", hostid, "host-7"},
      {"CV_CURRENCY", "eur", currency, "eur"},
  };
  for (const auto& c : cases) {
    // Without this, the variable of an earlier row would still be set when the next variable is
    // tested.
    ClearCV();
    // A null value leaves the variable unset, while "" sets it to empty; the rows need both
    // states.
    if (c.value) Set(c.var, c.value);
    auto cfg = Init();
    ASSERT_TRUE(cfg) << c.var;
    EXPECT_EQ(c.field(*cfg), c.want) << c.var << "=" << (c.value ? c.value : "<unset>");
  }
}

TEST_F(ConfigTest, DemoMustBeABoolean) {
  Set("CV_DEMO", "yes");
  auto c = Init();
  ASSERT_FALSE(c);
  // Pins the whole text, including the value quoted in both places.
  EXPECT_EQ(c.error().message(), R"(CV_DEMO="yes" is not a boolean: strconv.ParseBool: parsing "yes": invalid syntax)");

  Set("CV_DEMO", "1");
  ASSERT_TRUE(Init());
  EXPECT_TRUE(Init()->Demo);
}

TEST_F(ConfigTest, DataFolderMovesTheDatabaseUnlessItIsNamed) {
  Set("CV_DATA_DIR", "/srv/till");
  auto c = Init();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->DBPath, "/srv/till/corvane-pos.db");
  // Goes through paths rather than the returned Config, which shows that Init published the folder
  // and did not just store it.
  EXPECT_EQ(paths::Data({"logs"}), "/srv/till/logs");

  Set("CV_DB_PATH", "/elsewhere/shop.db");
  EXPECT_EQ(Init()->DBPath, "/elsewhere/shop.db");

  // Removes CV_DATA_DIR, which would otherwise win over the LOCALAPPDATA default tested next.
  ClearCV();
  Set("LOCALAPPDATA", "/home/u/AppData/Local");
  EXPECT_EQ(Init()->DataDir, "/home/u/AppData/Local/Corvane");
}

TEST_F(ConfigTest, AutoRegisterNeedsALoopbackEndpoint) {
  Set("CV_E2E_AUTO_REGISTER", " true ");
  EXPECT_TRUE(Init()->E2EAutoRegister);
  Set("CV_MARKETPLACE_ENDPOINT_URL", "https://cloud.example/api");
  EXPECT_FALSE(Init()->E2EAutoRegister);
}

TEST_F(ConfigTest, StoreNameFallsBackOnlyWhenUnusable) {
  logging::ResetProblemsForTest();
  struct Case {
    std::string value, want_name;
    // 80 characters is the longest accepted name and 81 the first refused. "CORVANE STORE" is a
    // placeholder and stays without a warning, and the last row hides U+202E, a right-to-left
    // override, between two words.
    bool warned;
  } cases[] = {
      {std::string(80, 'a'), std::string(80, 'a'), false},
      {std::string(81, 'a'), "My Store", true},
      {"CORVANE STORE", "CORVANE STORE", false},
      {"   ", "   ", false},  // blank stays as read, without a warning
      {" The Deli ", " The Deli ", false},
      {"Bad\xe2\x80\xaeName", "My Store", true},
  };
  for (const auto& c : cases) {
    ClearCV();
    // Warnings collected for an earlier row would otherwise count for this one.
    logging::ResetProblemsForTest();
    Set("CV_STORE_NAME", c.value.c_str());
    auto cfg = Init();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->StoreName, c.want_name) << c.value;
    bool warned = false;
    for (const auto& p : logging::Recent()) {
      // Looks for a fixed part of the message, so other warnings do not count and the error text
      // in brackets may vary.
      if (p.Msg.find("CV_STORE_NAME is not usable") != std::string::npos) warned = true;
    }
    EXPECT_EQ(warned, c.warned) << c.value;
  }
  // The shop id keeps the raw value even when the name was replaced.
  ClearCV();
  Set("CV_STORE_NAME", std::string(81, 'b').c_str());
  EXPECT_EQ(Init()->Marketplace.StoreID, std::string(81, 'b'));
}

TEST(StoreName, Rules) {
  struct Case {
    std::string in;
    std::string want;  // the name, or the error text
    bool ok;
  } cases[] = {
      {"  Corner Shop  ", "Corner Shop", true},
      {"", "store name required", false},
      {"my store", "store name required", false},
      {"\xe2\x80\x8d", "store name required", false},  // a joiner alone
      {std::string(81, 'x'), "store name too long", false},
      {"Caf\xc3\xa9 \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x8d\xb3", "Caf\xc3\xa9 \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x8d\xb3", true},
      {"Soft\xc2\xad" "hyphen", "store name has invalid characters", false},
      {"zero\xe2\x80\x8bwidth", "store name has invalid characters", false},
      {"iso\xe2\x81\xa7late\xe2\x81\xa9", "store name has invalid characters", false},
      {"bad\xff", "store name has invalid characters", false},
  };
  for (const auto& c : cases) {
    auto r = NormalizeStoreName(c.in);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.want) << c.in;
    }
  }

  auto line_break = CheckStoreName("two\nlines");
  ASSERT_FALSE(line_break);
  // Both checks must hold on one error: callers can test for the general shop-name error or for
  // the exact rule that was broken.
  EXPECT_TRUE(Is(line_break.error(), ErrStoreNameInvalid));
  EXPECT_TRUE(Is(line_break.error(), catalogrules::ErrNameNotSingleLine));
  // A single space passes the one-line rule and is then trimmed to nothing, so the answer is
  // "required" and not "invalid".
  EXPECT_TRUE(Is(CheckStoreName(" ").error(), ErrStoreNameRequired));
}

TEST(LoopbackURL, Table) {
  struct Case {
    const char* url;
    bool want;
  } cases[] = {
      {"http://localhost", true},     {"https://localhost:8443/x", true}, {"http://127.0.0.1:8081/api", true},
      {"http://127.9.8.7", true},     {"http://[::1]:9000/", true},       {"http://LOCALHOST/", false},
      {"ftp://127.0.0.1/", false},    {"http://10.0.0.1/", false},        {"http://localhost.example/", false},
      {"not a url", false},           {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackURL(c.url), c.want) << c.url;
}

TEST(Placeholders, PatternFindsEachPlaceholder) {
  // The four matches are %s, %d, %[1]q and %5.2f. The closing %% adds none, because no letter
  // follows either sign.
  re2::StringPiece text("%s sold %d of %[1]q at %5.2f%%");
  int count = 0;
  while (RE2::FindAndConsume(&text, PlaceholderPattern())) ++count;
  EXPECT_EQ(count, 4);
}

// Inherits the clearing of "CV_" variables, which also removes those that LoadEnvFile puts into
// the environment.
class EnvFileTest : public ConfigTest {
 protected:
  ~EnvFileTest() override {
    // With an error code, remove_all reports failure without throwing, which matters in a
    // destructor. A folder that was never created is not an error.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Write(const std::string& body) {
    std::filesystem::create_directories(dir_);
    auto p = dir_ / "pos.env";
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before the path is returned.
    std::ofstream(p) << body;
    return p.string();
  }

 private:
  // The process id keeps test programs running at the same time out of each other's folder.
  std::filesystem::path dir_ = std::filesystem::temp_directory_path() / ("cv-envfile-" + std::to_string(::getpid()));
};

TEST_F(EnvFileTest, ProcessEnvironmentWinsEvenWhenEmpty) {
  Set("CV_LISTEN_ADDR", ":9999");
  // Set but empty: the loader must leave it alone although the file has "night", and Init then
  // falls back to its default theme.
  Set("CV_THEME", "");
  auto path = Write(
      "# a comment\n"
      "CV_LISTEN_ADDR=:7777\n"
      "export CV_CURRENCY=EUR\n"
      "CV_THEME=night\n"
      "CV_STORE_NAME=\"The \\\"Corner\\\" Shop\"\n"
      "CV_DEMO_TOKEN='lit$eral # kept'\n"
      "CV_LOG_LEVEL=debug # trailing comment\n");
  ASSERT_TRUE(LoadEnvFile(path));
  auto c = Init();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ListenAddr, ":9999");
  EXPECT_EQ(c->Locales.Currency, "EUR");
  EXPECT_EQ(c->Theme, "monarch") << "an empty process variable still wins over the file, then counts as unset";
  EXPECT_EQ(c->StoreName, "The \"Corner\" Shop");
  EXPECT_EQ(c->DemoToken, "lit$eral # kept");
  EXPECT_EQ(c->LogLevel, "debug");
}

TEST_F(EnvFileTest, MissingOrMalformedFileSetsNothing) {
  EXPECT_FALSE(LoadEnvFile("/nonexistent/pos.env"));
  // The first line is valid on its own. The check below shows that it is not applied once a later
  // line turns out to be malformed.
  auto path = Write("CV_CURRENCY=EUR\nthis line has no separator\n");
  EXPECT_FALSE(LoadEnvFile(path));
  EXPECT_EQ(std::getenv("CV_CURRENCY"), nullptr);
}

}  // namespace
}  // namespace cv::config
