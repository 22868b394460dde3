// Imports through import plug-ins on the real server: a C plug-in compiled at
// test time and run by the real WebAssembly runtime, its rows applied by the
// real catalogue sync, reached through the import page's routes and the data
// management API.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>

#include <nlohmann/json.hpp>

#include "catimport/catsync/catsync.h"
#include "catimport/upload/upload.h"
#include "internal/dbtest/log_capture.h"
#include "internal/l10n/currency.h"
#include "internal/pages/dataapi/data_api.h"
#include "internal/pages/import_plugins_test.h"
#include "internal/pages/importer_plugin_test.h"
#include "internal/pages/importscreens/file_importers.h"
#include "internal/pages/importscreens/routes.h"
#include "internal/pages/importscreens/system_import.h"
#include "internal/pages/pluginimport/rows_import.h"
#include "internal/paths/paths.h"
#include "internal/pluginreg/settings_repo.h"
#include "internal/secrets/keystore.h"
#include "internal/settings/store.h"
#include "platform/wasm/wasm_testing.h"
#include "tests/support/eventually.h"

namespace cv::pages::importscreens {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// An entry whose source is api is run through the from-system route; the file entry below gets a
// 404 there.
constexpr const char* kAPI = R"({"source":"api","entities":["items","stock"]})";
// Claims only an upload with a csv extension, in either case, whose header row has both names.
// Further columns, such as Price in kExport, do not stop the claim.
constexpr const char* kSheet =
    R"({"source":"file","entities":["items"],"file_formats":["csv"],"file_headers":["Item ID","Name"]})";
// Two data rows, so a first run counts 2 new and a run after a commit counts 2 unchanged.
const std::string kExport = "Item ID,Name,Price\nF1,Bread,250\nF2,Milk,99\n";

// Runs each test against the served router with a temporary folder of its own. The compiled module
// is shared by the suite, while the commit gate (hold_commits_ and the two promises) is fresh for
// each test, because a promise can be set only once.
class PluginRowImportE2E : public pages::testing::ImportPluginTest {
 protected:
  // Compiles the importer once for the suite, as each installed plug-in uses the same bytes.
  // Comparing err with an empty string puts the compiler's message into the failure.
  static void SetUpTestSuite() {
    std::string err;
    module_ = new std::string(wasm::testing::WasiC(pages::testing::kCatalogImporter, &err));
    ASSERT_EQ(err, "");
  }
  // The base set-up comes first because fx_, deps_ and router_ are its. Settings and currency are
  // filled in before the routes are registered, and Serve comes last, so the router is complete
  // when the first request arrives.
  void SetUp() override {
    ImportPluginTest::SetUp();
    tmp_ = fs::path(fx_->dir()) / "tmp";
    fs::create_directories(tmp_);
    // The value is copied before setenv replaces it, since getenv's pointer may not outlive that.
    // If TMPDIR was unset the optional stays empty, and TearDown unsets it again instead of
    // leaving an empty value.
    if (const char* old = std::getenv("TMPDIR")) saved_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    deps_.State.Currency = "EUR";
    l10n::InitCurrency("EUR");
    // Wraps the real sync instead of replacing it, so rows are still applied by catsync::Run; the
    // wrapper only adds a point where a test can hold one commit.
    pluginimport::SetCatalogRowSyncForTest([this](const Context& ctx, db::DB& db, const std::vector<std::string>& rows,
                                           const catsync::RunOptions& opts) {
      // A preview stops at the first condition and does not use up the hold. The exchange lets
      // exactly one commit see true; a later one passes straight through, which also keeps
      // set_value from being called twice and throwing.
      if (opts.Commit && hold_commits_.exchange(false)) {
        commit_started_.set_value();
        release_commit_.get_future().wait();
      }
      return catsync::Run(ctx, db, rows, opts);
    });
    dataapi::registerDataAPI(router_, deps_, plugins_, sale_services_);
    // The family is found by name, so a name the package does not serve fails here and not as a
    // 404 in some later request.
    ASSERT_TRUE(registerRoutes(router_, deps_, sale_services_, "registerImport"));
    Serve();
  }
  void TearDown() override {
    // The hook captures this, so it is cleared before the fixture is torn down and destroyed.
    pluginimport::SetCatalogRowSyncForTest({});
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    ImportPluginTest::TearDown();
  }
  void Install(const std::string& id, const std::vector<EntrySpec>& entries, const std::string& name = "") {
    ImportPluginTest::Install(*module_, id, entries, {"events:receive", "items:write", "stock:write"}, name);
  }

  // Posts as the manager unless a token is given. The plug-in is fixed to acme, so entries of
  // other plug-ins cannot be run through this helper.
  http::testing::CurlResult FromSystem(const std::string& entry, const std::string& mode,
                                       const std::string& token = "") {
    return PostForm("/api/import/from-system", token.empty() ? manager_token_ : token,
                    {{"plugin_id", "acme"}, {"entry_key", entry}, {"mode", mode}});
  }
  // The import page's upload form, sent with one file.
  http::testing::CurlResult Upload(const std::string& name, const std::string& bytes,
                                   const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    // The body is built by hand: two dashes and the boundary open each part, an empty line ends
    // the part's headers, and the boundary with two more dashes closes the form. The fields go
    // ahead of the file, and the boundary must not occur in the file's bytes.
    const std::string b = "cvboundary0e2e";
    std::string body;
    for (const auto& [k, v] : fields) {
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    }
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
            "\"\r\nContent-Type: text/csv\r\n\r\n" + bytes + "\r\n--" + b + "--\r\n";
    return client_.Do("POST", URL("/api/import"), body,
                      {Cookie(manager_token_), "Content-Type: multipart/form-data; boundary=" + b});
  }
  // Commits an upload staged by an earlier preview. Only its id is sent, not the bytes, and the
  // file name is the same whatever name the upload had.
  http::testing::CurlResult FromFile(const std::string& staged, const std::string& token = "") {
    return PostForm("/api/import/from-file", token.empty() ? manager_token_ : token,
                    {{"plugin_id", "acme"}, {"entry_key", "sheet"}, {"staged_id", staged}, {"file_name", "export.CSV"}});
  }

  // The count a result fragment shows under its marker; -1 without one.
  static int64_t Shown(const std::string& body, const std::string& count) {
    std::smatch m;
    // The lazy match takes the first number in a strong element after the marker. A dot does not
    // match a line break, so marker and number must stand on one line of the page. The result -1
    // keeps a missing marker apart from a count of 0.
    if (!std::regex_search(body, m, std::regex("data-count=\"" + count + "\">.*?<strong>(\\d+)</strong>"))) return -1;
    return std::stoll(m[1].str());
  }
  // The id stands in JSON inside an HTML attribute, which is why the pattern expects escaped
  // quotes around it. It must be 32 lower-case hex digits; otherwise the result is empty, which
  // callers check before using it.
  static std::string StagedID(const std::string& body) {
    std::smatch m;
    return std::regex_search(body, m, std::regex("staged_id&#34;:&#34;([0-9a-f]{32})")) ? m[1].str() : "";
  }
  // Writes the catalogue as text for comparing before and after, one line per item and barcode.
  // COALESCE is needed because joining text with NULL gives NULL and would lose the whole line.
  // updated_at is included so that rewriting an item with equal values still shows, and the order
  // by name keeps two readings comparable.
  std::string Catalogue() {
    std::string out;
    auto rows = fx_->db().Query(ctx_,
                                "SELECT i.name || ' ' || i.base_price || ' ' || COALESCE(c.name, '-') || ' ' || "
                                "COALESCE(t.name, '-') || ' ' || COALESCE(b.barcode, '-') || ' ' || i.updated_at "
                                "FROM items i LEFT JOIN categories c ON c.id = i.category_id LEFT JOIN tax_codes t "
                                "ON t.id = i.tax_code_id LEFT JOIN item_barcodes b ON b.item_id = i.id ORDER BY i.name");
    while (rows && rows->Next()) {
      std::string line;
      EXPECT_TRUE(rows->Scan(line));
      out += line + "\n";
    }
    return out;
  }

  static std::string* module_;
  fs::path tmp_;
  std::optional<std::string> saved_tmpdir_;
  // Atomic because the test's thread sets it while the thread serving a request reads and clears
  // it.
  std::atomic<bool> hold_commits_{false};
  std::promise<void> commit_started_, release_commit_;
};

std::string* PluginRowImportE2E::module_ = nullptr;

// The importer delivers three products, two good and one with a bad price. The good ones are
// committed despite the issue, and a second commit must change nothing.
TEST_F(PluginRowImportE2E, AnotherSystemPreviewedCommittedAndCommittedAgain) {
  Install("acme", {{"shop", kAPI}}, "Acme POS");

  auto preview = FromSystem("shop", "preview");
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(preview.body.find("data-import-system-result=\"preview\""), std::string::npos);
  // 2 new and 1 issue account for the 3 products the importer's message speaks of.
  EXPECT_EQ(Shown(preview.body, "new"), 2);
  EXPECT_EQ(Shown(preview.body, "issues"), 1);
  EXPECT_NE(preview.body.find("Message from the importer: 3 products read"), std::string::npos);
  // The issue in the till's words, never the sync's English.
  EXPECT_NE(preview.body.find("The price is missing or out of range."), std::string::npos);
  EXPECT_EQ(preview.body.find("price_minor is missing"), std::string::npos);
  // The data API's preview answers the same and writes nothing either.
  auto api = PostForm("/api/data/import", manager_token_, {{"entry_key", "shop"}, {"mode", "preview"}});
  ASSERT_EQ(api.status, 200) << api.body;
  auto data = Json::parse(api.body)["data"];
  // The whole object is compared, so a missing or an additional count fails too. The bad product
  // is the third row, hence sample 2 below.
  EXPECT_EQ(data["counts"], Json({{"new", 2}, {"updated", 0}, {"unchanged", 0}, {"issues", 1}}));
  EXPECT_EQ(data["samples"][2]["issue_code"], "price_invalid");
  // Checked after both previews, so neither the page's route nor the data API's may have written
  // an item or a link.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM import_source_links"), 0);

  auto commit = FromSystem("shop", "commit");
  ASSERT_EQ(commit.status, 200) << commit.body;
  EXPECT_NE(commit.body.find("data-import-system-result=\"commit\""), std::string::npos);
  EXPECT_NE(commit.body.find("notice-block-warn"), std::string::npos) << "a commit with issues is a warning";
  EXPECT_EQ(Shown(commit.body, "new"), 2);
  EXPECT_NE(commit.body.find("href=\"/items\""), std::string::npos);
  // The inner joins drop an item that lacks a barcode, category or tax code, so the 1 proves that
  // all four rows were written and linked to each other.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items i JOIN item_barcodes b ON b.item_id = i.id JOIN categories c "
                  "ON c.id = i.category_id JOIN tax_codes t ON t.id = i.tax_code_id WHERE i.name = 'Cola' AND "
                  "b.barcode = '4006381333931' AND c.name = 'Drinks' AND t.name = 'Imported 19%'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_movements WHERE type = 'receive' AND quantity = 12"), 1);
  // The source is the plug-in id, a hash sign and the entry key. There are two links for the two
  // good rows and none for the row with the issue.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM import_source_links WHERE source = 'acme#shop'"), 2);
  auto audits = AuditRows("import_sync");
  // Two previews ran before this commit, so a single row also shows that previews leave no
  // import_sync audit.
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(Json::parse(audits[0].DataJSON)["new"], 2);

  // The same rows again: every good row unchanged, nothing written.
  const std::string before = Catalogue();
  auto again = FromSystem("shop", "commit");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Shown(again.body, "unchanged"), 2);
  EXPECT_EQ(Shown(again.body, "new"), 0);
  // Equal text includes updated_at, so the unchanged items were not even touched.
  EXPECT_EQ(Catalogue(), before);
  // Counts movements of every type: the 12 pieces must not be received a second time.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_movements"), 1);

  // A till that follows a main till previews but commits nothing.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://main.example:8443"));
  auto replica = FromSystem("shop", "commit");
  EXPECT_EQ(replica.status, 409);
  EXPECT_NE(replica.body.find(l10n::T("en", "import.error.replica_use_primary").str()), std::string::npos);
  // Trying again cannot help while the main till's address is set, so no retry is offered.
  EXPECT_EQ(replica.body.find("data-import-system-retry"), std::string::npos);
  EXPECT_EQ(FromSystem("shop", "preview").status, 200);

  // The manager's preview has just succeeded in the same state, so this refusal comes from the
  // role and not from the main till setting.
  auto cashier = FromSystem("shop", "preview", cashier_token_);
  EXPECT_EQ(cashier.status, 403);
  EXPECT_EQ(cashier.body, "Manager or admin required\n");
}

// Follows the card from no plug-in at all, through the secret settings it lists with and without a
// manifest, to the messages of runs that fail.
TEST_F(PluginRowImportE2E, TheSystemCardAndTheFailuresItShows) {
  auto none = Get("/import", manager_token_);
  ASSERT_EQ(none.status, 200);
  EXPECT_NE(none.body.find("data-import-system-none"), std::string::npos);

  Install("acme", {{"shop", kAPI, 1}, {"locked", kAPI, 2}, {"sheet", kSheet, 3}}, "Acme POS");
  secrets::SetDefault(std::make_shared<secrets::KeyStore>(fx_->dir() + "/secrets/key.bin", nullptr));
  // Resets the default key store on every way out of the test, including the early return of a
  // failed ASSERT, so that later tests do not inherit it.
  struct unsetting {
    ~unsetting() { secrets::SetDefault(nullptr); }
  } unset;
  pluginreg::PluginSettingsRepo settings;
  // Declared as std::function because put is given a second lambda further down, and each lambda
  // has a type of its own. An ASSERT inside it leaves only the lambda, not the test.
  std::function<void(const char*, const char*, const char*, const char*)> put = [&](const char* key, const char* scope, const char* scope_id, const char* value) {
    auto st = settings.UpsertPluginSettingScoped(ctx_, fx_->db(), "acme",
                                                 {.Key = key, .Scope = scope, .ScopeID = scope_id, .ValueJSON = value});
    ASSERT_TRUE(st) << st.error();
  };
  // Values are stored as JSON text, hence the quotes inside the raw strings. api_key is stored at
  // two scopes, and the card must report it as set without showing its value.
  put("api_key", "register", "reg-1", R"("")");
  put("api_key", "global", "", R"("sk-123")");
  put("access_token", "global", "", R"("")");
  put("region", "global", "", R"("eu")");

  auto page = Get("/import", manager_token_);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("data-import-system-entry=\"acme\""), std::string::npos);
  EXPECT_NE(page.body.find("data-secret-key=\"api_key\" data-secret-state=\"set\""), std::string::npos);
  EXPECT_NE(page.body.find("data-secret-key=\"access_token\" data-secret-state=\"not-set\""), std::string::npos);
  EXPECT_EQ(page.body.find("data-secret-key=\"region\""), std::string::npos) << "not a secret";
  EXPECT_EQ(page.body.find("sk-123"), std::string::npos) << "a key never leaves the till";

  // With a manifest: its secret settings, its labels and its order, then the
  // settings it does not declare whose keys look secret.
  Install("beta", {{"shop", kAPI, 4}}, "Beta Till");
  // The stream is a temporary, so the manifest is flushed and closed at the end of this statement,
  // before the page is requested.
  std::ofstream(paths::Plugins({"beta", "1.0.0", "manifest.json"}))
      << R"({"id":"beta","name":"Beta Till","version":"1.0.0","runtime":"none","settings":[
             {"key":"store_number","type":"secret","label":"Store number"},{"key":"region","type":"text"},
             {"key":"api_key","type":"secret","label":"API key"}]})";
  put = [&](const char* key, const char* scope, const char* scope_id, const char* value) {
    auto st = settings.UpsertPluginSettingScoped(ctx_, fx_->db(), "beta",
                                                 {.Key = key, .Scope = scope, .ScopeID = scope_id, .ValueJSON = value});
    ASSERT_TRUE(st) << st.error();
  };
  // Stored in an order unlike the expected one. store_number is shown because the manifest calls
  // it secret, though its key does not look it; region is declared as text and left out;
  // access_token is undeclared, so it comes last under its bare key.
  put("access_token", "global", "", R"("t")");
  put("api_key", "global", "", R"("k")");
  put("region", "global", "", R"("eu")");
  put("store_number", "global", "", R"("")");
  page = Get("/import", manager_token_);
  // The page also has acme's card with settings of its own, so only beta's section is searched.
  const std::string beta = Between(page.body, "data-import-system-entry=\"beta\"", "</section>");
  std::smatch m;
  std::vector<std::string> shown;
  // Each round starts at the end of the last match, so every label is collected once and in page
  // order. The match holds iterators into beta, which therefore has to be a named string.
  for (auto it = beta.cbegin(); std::regex_search(it, beta.cend(), m, std::regex("<dt>([^<]*)</dt>")); it = m[0].second) {
    shown.push_back(m[1].str());
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"Store number", "API key", "access_token"}));

  struct Case {
    std::string entry, mode;
    int status;
    std::string text;
    bool retry;
  } cases[] = {
      {"locked", "commit", 400, "The importer stopped: &lt;b&gt;account locked&lt;/b&gt;", true},
      {"locked", "preview", 400, "The importer stopped: &lt;b&gt;account locked&lt;/b&gt;", false},
      {"sheet", "commit", 404, l10n::T("en", "import.system.error.not_found").str(), false},
      {"shop", "Commit", 400, l10n::T("en", "import.system.error.failed").str(), false},
  };
  // Only the stopped commit offers a retry: a preview, a file entry asked for as a system and a
  // mode in the wrong case do not. The importer's message contains markup, which must arrive
  // escaped and never as a real tag.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry + " " + c.mode);
    auto res = FromSystem(c.entry, c.mode);
    EXPECT_EQ(res.status, c.status);
    EXPECT_NE(res.body.find(c.text), std::string::npos) << res.body;
    // Comparing the two booleans checks both directions, a retry that is missing and one that
    // should not be there.
    EXPECT_EQ(res.body.find("data-import-system-retry") != std::string::npos, c.retry);
    EXPECT_EQ(res.body.find("<b>"), std::string::npos);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items"), 0);
}

TEST_F(PluginRowImportE2E, AHandedOverFileClaimedPreviewedAndCommitted) {
  Install("acme", {{"sheet", kSheet}}, "Acme POS");
  // The upper-case extension also shows that the format csv is matched without regard to case.
  auto preview = Upload("export.CSV", kExport, {{"commit", "0"}});
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_NE(preview.body.find("data-import-file-plugin=\"acme\""), std::string::npos);
  EXPECT_NE(preview.body.find("Acme POS recognised this file."), std::string::npos);
  EXPECT_NE(preview.body.find("data-import-use-standard"), std::string::npos);
  EXPECT_EQ(Shown(preview.body, "new"), 2);
  const std::string staged = StagedID(preview.body);
  ASSERT_FALSE(staged.empty()) << preview.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items"), 0);

  // Only the user who previewed commits it; a refusal leaves it staged.
  auto other = FromFile(staged, admin_token_);
  EXPECT_EQ(other.status, 400);
  EXPECT_NE(other.body.find(l10n::T("en", "import.error.stage_expired").str()), std::string::npos);
  // Succeeds with the same id the admin was just refused, which proves that the refusal did not
  // use up the staged upload.
  auto commit = FromFile(staged);
  ASSERT_EQ(commit.status, 200) << commit.body;
  EXPECT_EQ(Shown(commit.body, "new"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items WHERE name IN ('Bread', 'Milk')"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM import_source_links WHERE source = 'acme#sheet'"), 2);
  auto audits = AuditRows("import_sync");
  ASSERT_EQ(audits.size(), 1u);
  auto details = Json::parse(audits[0].DataJSON);
  EXPECT_EQ(details["kind"], "file");
  // A SHA-256 hash is 32 bytes, written as 64 hex digits.
  EXPECT_EQ(details["file_sha256"].get<std::string>().size(), 64u);
  // A successful commit uses up the staged upload, so the same id cannot be committed twice.
  auto twice = FromFile(staged);
  EXPECT_EQ(twice.status, 400);
  EXPECT_NE(twice.body.find(l10n::T("en", "import.file_plugin.upload_again").str()), std::string::npos);

  // Without the declared headers, or asked for the standard import, the file
  // is the standard import's.
  for (const auto& [name, bytes, fields] :
       {std::tuple{"prices.csv", std::string("Name,Price\nBread,2.50\n"), std::vector<std::pair<std::string, std::string>>{}},
        std::tuple{"export.csv", kExport, std::vector<std::pair<std::string, std::string>>{{"importer", "core"}}}}) {
    SCOPED_TRACE(name);
    // No commit field is sent, so these are previews; the staged_id checked below shows that the
    // standard import stages its uploads as well.
    auto standard = Upload(name, bytes, fields);
    EXPECT_EQ(standard.status, 200) << standard.body;
    EXPECT_EQ(standard.body.find("data-import-file-plugin"), std::string::npos);
    EXPECT_NE(standard.body.find("staged_id"), std::string::npos) << standard.body;
  }
  // Nothing of the file runs' copies stays behind but the standard previews'.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items"), 2);
}

// A file name sent longer than any file's is cut to 255 bytes in the answer
// (and for the plug-in), never echoed whole.
TEST_F(PluginRowImportE2E, ALongFileNameIsCutInTheAnswer) {
  Install("acme", {{"sheet", kSheet}}, "Acme POS");
  // The first 255 bytes are all the letter a, so the cut removes the extension. That acme still
  // claims the file means the format is read from the full name, before the cut.
  const std::string name = std::string(12000, 'a') + ".CSV";
  auto preview = Upload(name, kExport, {{"commit", "0"}});
  ASSERT_EQ(preview.status, 200) << preview.body.substr(0, 300);
  EXPECT_NE(preview.body.find("data-import-file-plugin=\"acme\""), std::string::npos);
  EXPECT_NE(preview.body.find(std::string(255, 'a')), std::string::npos) << "the name's first 255 bytes stay";
  EXPECT_EQ(preview.body.find(std::string(256, 'a')), std::string::npos) << "no more of it";
  // The whole answer is shorter than the name alone, so the full name cannot be hidden elsewhere
  // in it.
  EXPECT_LT(preview.body.size(), 12000u);
}

// Holds one commit inside the sync while a second one arrives, which must be refused with 409 and
// still be possible later with the same staged id.
TEST_F(PluginRowImportE2E, ACommitRefusedAsBusyKeepsTheStagedUpload) {
  Install("acme", {{"sheet", kSheet}});
  const std::string staged = StagedID(Upload("export.csv", kExport).body);
  ASSERT_FALSE(staged.empty());

  // Set before the first commit is sent, as that commit has to find the hold in place.
  hold_commits_ = true;
  // The flag is needed because the destructor runs the call again after the explicit release, and
  // setting a promise twice throws.
  struct releasing {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!done) p.set_value();
      done = true;
    }
    ~releasing() { (*this)(); }
  } release{release_commit_};
  // This request does not return until the commit is released, so it needs a thread of its own,
  // and a client of its own because the test's thread uses client_ meanwhile. The commit field is
  // 1, so the upload is committed at once without a preview.
  auto first = std::async(std::launch::async, [&] {
    http::testing::CurlClient own;
    const std::string b = "cvboundary0e2e";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"commit\"\r\n\r\n1\r\n--" + b +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"other.csv\"\r\n\r\n" + kExport +
                       "\r\n--" + b + "--\r\n";
    return own.Do("POST", URL("/api/import"), body,
                  {Cookie(manager_token_), "Content-Type: multipart/form-data; boundary=" + b});
  });
  // Once this is signalled the first commit is known to be inside the sync, so the busy answer
  // does not depend on timing.
  ASSERT_EQ(commit_started_.get_future().wait_for(testsupport::kHangLimit), std::future_status::ready);
  auto busy = FromFile(staged);
  EXPECT_EQ(busy.status, 409);
  EXPECT_NE(busy.body.find(l10n::T("en", "import.error.already_in_progress").str()), std::string::npos);
  // Must come before first.get(), which would otherwise wait for a commit that is itself waiting
  // for the release.
  release();
  auto done = first.get();
  EXPECT_EQ(done.status, 200) << done.body;
  // The refused commit's upload was put back: Import can be pressed again.
  auto later = FromFile(staged);
  EXPECT_EQ(later.status, 200) << later.body;
  // The first commit carried the same rows under another file name, so they are unchanged here and
  // not new.
  EXPECT_EQ(Shown(later.body, "unchanged"), 2);
}

// The claim of an upload, decided before anything of it is staged.
TEST_F(PluginRowImportE2E, WhichEntryClaimsAnUpload) {
  // Registers the entry without handing over a module: the claim needs only the entry's config and
  // the upload's name, size and header row.
  auto entry = [&](const std::string& id, const std::string& key, const std::string& config, int sort) {
    Register(id, {{key, config, sort}});
  };
  entry("acme", "sheet", kSheet, 1);
  // The leading dot and the upper case must not matter: this format still claims notes.txt.
  // Without declared headers, the content of the file is not compared.
  entry("beta", "dotted", R"({"source":"file","entities":["items"],"file_formats":[".TXT"]})", 2);
  const upload::MemoryUpload csv(kExport), other("Name,Price\nBread,2.50\n"), zip(std::string("PK\x03\x04rest", 8));
  const int64_t real = csv.Size();
  // The size is given apart from the bytes, so the limit can be tested without a large file:
  // exactly the limit is claimed, one byte more is not. The dir.csv names show that the extension
  // is taken from the last part of the path, after either kind of slash.
  struct Case {
    const char* name;
    const upload::MemoryUpload* file;
    int64_t size;
    std::string claimer;  // "" for none
  } cases[] = {
      {"export.CSV", &csv, real, "acme"},
      {"prices.csv", &other, other.Size(), ""},
      {"notes.txt", &other, pluginimport::kRowsImportFileLimit, "beta"},
      {"notes.txt", &other, pluginimport::kRowsImportFileLimit + 1, ""},
      {"export", &csv, real, ""},
      {"dir.csv/export", &csv, real, ""},
      {"dir.csv\\export", &csv, real, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.size));
    auto got = claimingFileRowsEntry(ctx_, deps_, c.name, *c.file, c.size);
    EXPECT_EQ(got ? got->PluginID : "", c.claimer);
  }
  // An entry without declared headers claims, until a header row that cannot
  // be read (a ZIP not named as a workbook) stops every claim.
  entry("gamma", "any", R"({"source":"file","entities":["items"],"file_formats":["csv"]})", 0);
  EXPECT_EQ(claimingFileRowsEntry(ctx_, deps_, "prices.csv", other, other.Size()).value().PluginID, "gamma");
  EXPECT_FALSE(claimingFileRowsEntry(ctx_, deps_, "packed.csv", zip, 8));
  // Opened just before the call whose message it has to catch.
  dbtest::LogCapture logs;
  // The sort order does not settle the tie: gamma has 0 and acme 1, yet neither gets the file and
  // the log names the number of claimants.
  EXPECT_FALSE(claimingFileRowsEntry(ctx_, deps_, "export.csv", csv, real)) << "two claimants";
  EXPECT_EQ(logs.Matching("2 import plugins claim an upload; using the standard importer").size(), 1u);
}

}  // namespace
}  // namespace cv::pages::importscreens
