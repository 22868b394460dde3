// Two real tills on loopback, each with its own data folder and port: one
// joins the other by the code the main till shows, one by a pair request a
// manager approves, a joined till earns its cloud credential through its main
// till, and a staged join whose sales cannot reach the new main till waits at
// the start instead of wiping them.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/base/read_file.h"
#include "internal/db/db.h"
#include "internal/db/sql_functions.h"
#include "internal/fleet/replica_identity.h"
#include "internal/fleet/tills_repo.h"
#include "tests/e2e/support/process.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/files.h"

namespace cv::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Reply {
  long status = 0;
  std::string body, headers;
  std::string Header(std::string_view name) const {
    std::string lower_name = ToLower(std::string(name)) + ":";
    std::istringstream in(headers);
    for (std::string line; std::getline(in, line);) {
      if (ToLower(line).starts_with(lower_name)) {
        std::string v = line.substr(lower_name.size());
        while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
        while (!v.empty() && v.front() == ' ') v.erase(v.begin());
        return v;
      }
    }
    return "";
  }
  static std::string ToLower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
};

std::string Encode(std::initializer_list<std::pair<std::string, std::string>> fields) {
  std::string out;
  CURL* c = curl_easy_init();
  for (const auto& [k, v] : fields) {
    char* ek = curl_easy_escape(c, k.c_str(), static_cast<int>(k.size()));
    char* ev = curl_easy_escape(c, v.c_str(), static_cast<int>(v.size()));
    if (!out.empty()) out += "&";
    out += std::string(ek) + "=" + ev;
    curl_free(ek);
    curl_free(ev);
  }
  curl_easy_cleanup(c);
  return out;
}

// One till of the test: the real program on its own data folder and port,
// and a browser-like client of it that keeps its session cookie.
class Till {
 public:
  explicit Till(std::string dir) : dir_(std::move(dir)), port_(FreeLoopbackPort()) { fs::create_directories(dir_); }
  ~Till() { Stop(); }

  void Start() {
    std::map<std::string, std::string> env = {{"CV_DATA_DIR", dir_},
                                              {"CV_LISTEN_ADDR", Addr()},
                                              {"CV_OPEN_BROWSER", "0"},
                                              {"CV_LAN_DISCOVERY", "false"},
                                              {"CV_LOG_LEVEL", "debug"}};
    env.insert(Env.begin(), Env.end());
    proc_ = std::make_unique<Process>(PosBinary(), ProcessOptions{.env = env, .cwd = dir_});
    ASSERT_TRUE(proc_->WaitForOutput("listening on " + Addr(), testsupport::kHangLimit)) << proc_->Output();
  }
  void Stop() {
    if (!proc_) return;
    proc_->Signal(SIGTERM);
    EXPECT_EQ(proc_->Wait(testsupport::kHangLimit), 0) << proc_->Output();
    output_ += proc_->Output();
    proc_.reset();
  }
  std::string Output() const { return output_ + (proc_ ? proc_->Output() : std::string()); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Base() const { return "http://" + Addr(); }
  std::string DB() const { return dir_ + "/corvane-pos.db"; }
  std::map<std::string, std::string> Env;  // more of the program's environment

  Reply Do(const std::string& method, const std::string& path, const std::string& form = "",
           std::vector<std::string> headers = {}) {
    Reply r;
    auto append = +[](char* p, size_t size, size_t n, void* out) {
      static_cast<std::string*>(out)->append(p, size * n);
      return size * n;
    };
    CURL* c = curl_easy_init();
    std::string url = Base() + path;
    headers.push_back("Origin: " + Base());
    if (!cookie_.empty()) headers.push_back("Cookie: " + cookie_);
    if (method == "POST") headers.push_back("Content-Type: application/x-www-form-urlencoded");
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(testsupport::kHangLimit).count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    std::smatch m;
    if (std::regex_search(r.headers, m, std::regex("Set-Cookie: (cv_session=[^;]+)", std::regex::icase))) {
      cookie_ = m[1].str();
    }
    return r;
  }

  // The first-run wizard, done: the shop's administrator is signed in.
  void SetUp(const std::string& shop, const std::string& till_name, const std::string& pin) {
    Reply page = Do("GET", "/setup?lang=en");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page.body, m, std::regex(R"re(name="setup_nonce" value="([0-9a-f]{32})")re")))
        << page.body;
    Reply done = Do("POST", "/api/setup",
                    Encode({{"setup_nonce", m[1].str()}, {"country", "DE"}, {"currency", "EUR"},
                            {"tax_rate_pct", "19"}, {"tax_inclusive", "on"}, {"currency_touched", "1"},
                            {"store_name", shop}, {"till_name", till_name}, {"shop_type", "retail"},
                            {"pin", pin}, {"pin_confirm", pin}}));
    ASSERT_EQ(done.status, 303) << done.body;
    ASSERT_FALSE(cookie_.empty());
  }

  std::string Value(std::string_view sql) const {
    auto d = db::OpenReadOnly(DB());
    if (!d) return "(cannot open)";
    std::optional<std::string> v;
    auto st = (*d)->QueryRow(Context(), sql).Scan(v);
    (*d)->Close();
    return st ? v.value_or("(null)") : "(no row)";
  }

 private:
  std::string dir_;
  int port_;
  std::unique_ptr<Process> proc_;
  std::string cookie_, output_;
};

std::string Unescape(std::string s) {
  for (auto [from, to] : {std::pair<std::string, std::string>{"&#43;", "+"}, {"&#61;", "="}, {"&amp;", "&"}}) {
    for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
  }
  return s;
}

// The code the main till shows for a till to join it.
std::string JoinCode(Till& main) {
  Reply panel = main.Do("POST", "/api/sync/enroll-token", Encode({{"url", "https://" + main.Addr()}}));
  EXPECT_EQ(panel.status, 200) << panel.body;
  std::smatch m;
  EXPECT_TRUE(std::regex_search(panel.body, m, std::regex(R"re(data-testid="pairing-enrol-code">([^<]+)<)re")))
      << panel.body;
  return m.empty() ? "" : Unescape(m[1].str());
}

TEST(FleetJoin, ACodeJoinThroughTheRestart) {
  testsupport::TempDir tmp("cv-e2e-join");
  Till main(tmp.path() + "/main"), joining(tmp.path() + "/joining");
  main.Start();
  main.SetUp("Corner Shop", "Front counter", "2468");
  const std::string code = JoinCode(main);

  joining.Start();
  Reply joined = joining.Do("POST", "/api/setup/join", Encode({{"code", code}, {"name", "Bar"}}));
  ASSERT_EQ(joined.status, 200) << joined.body << joining.Output();
  EXPECT_NE(joined.body.find("Corner Shop"), std::string::npos) << joined.body;
  EXPECT_TRUE(fs::exists(fleet::RestorePendingPath(joining.DB())));
  EXPECT_EQ(fs::status(fleet::ReplicaIdentityPath(joining.DB())).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  Reply restart = joining.Do("POST", "/api/setup/pairing-restart");
  EXPECT_EQ(restart.status, 409) << "this build is closed and opened again by hand: " << restart.body;

  joining.Stop();
  joining.Start();
  EXPECT_TRUE(testsupport::Eventually([&] { return joining.Output().find("replica identity applied") != std::string::npos; }));
  std::string bearer = ReadFile(tmp.path() + "/joining/secrets/sync-bearer").value_or("");
  ASSERT_EQ(bearer.size(), 64u);
  EXPECT_EQ(joining.Value("SELECT value FROM settings WHERE key = 'sync.primary_url'"), "https://" + main.Addr());
  EXPECT_EQ(joining.Value("SELECT value FROM settings WHERE key = 'store.name'"), "Corner Shop") << "the main till's data";
  std::string till_id = joining.Value("SELECT value FROM settings WHERE key = 'sync.till_id'");
  EXPECT_EQ(main.Value("SELECT bearer_hash FROM tills WHERE id = '" + till_id + "'"), fleet::BearerHash(bearer))
      << "the joined till's bearer is the one its roster row holds";
  EXPECT_EQ(main.Value("SELECT name FROM tills WHERE id = '" + till_id + "'"), "Bar");
  EXPECT_EQ(joining.Output().find(bearer), std::string::npos) << "the bearer is never logged";
}

// A joined till earns its own cloud credential: its main till registers the
// device under the shop and hands back the code the till redeems itself.
TEST(FleetJoin, AJoinedTillGetsItsCloudCredentialThroughItsMainTill) {
  testsupport::FakeCloud cloud;
  testsupport::TempDir tmp("cv-e2e-replica");
  Till main(tmp.path() + "/main"), joining(tmp.path() + "/joining");
  main.Env = {{"CV_MARKETPLACE_ENDPOINT_URL", cloud.Endpoint()},
              {"CV_MARKETPLACE_STORE_ID", "store-1"},
              {"CV_MARKETPLACE_MERCHANT_TOKEN", "tok-1"}};
  joining.Env = {{"CV_MARKETPLACE_ENDPOINT_URL", cloud.Endpoint()}};
  main.Start();
  main.SetUp("Corner Shop", "Front counter", "2468");
  Reply unknown = main.Do("POST", "/api/sync/cloud-device", R"({"device_id":"till-x"})",
                          {"Authorization: Bearer " + std::string(64, 'a')});
  EXPECT_EQ(unknown.status, 401) << unknown.body;
  const std::string code = JoinCode(main);
  joining.Start();
  ASSERT_EQ(joining.Do("POST", "/api/setup/join", Encode({{"code", code}, {"name", "Bar"}})).status, 200)
      << joining.Output();
  joining.Stop();
  joining.Start();

  std::string device;
  ASSERT_TRUE(testsupport::Eventually([&] {
    device = joining.Value("SELECT value FROM settings WHERE key = 'marketplace.device_id'");
    return !cloud.RedeemedToken(device).empty() &&
           joining.Value("SELECT value FROM settings WHERE key = 'marketplace.device_registered'") == device;
  })) << joining.Output() << main.Output();
  const std::string till_id = joining.Value("SELECT value FROM settings WHERE key = 'sync.till_id'");
  EXPECT_NE(device, main.Value("SELECT value FROM settings WHERE key = 'marketplace.device_id'"))
      << "the copied data's device id is not kept";
  std::vector<nlohmann::json> mine;
  for (const auto& r : cloud.DeviceRegistrations()) {
    if (r.value("device_id", "") == device) mine.push_back(r);
  }
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].value("device_name", ""), "Bar");
  EXPECT_EQ(mine[0].value("till_id", ""), till_id);
  EXPECT_NE(main.Output().find("registered replica till " + till_id + " as device "), std::string::npos)
      << main.Output();
  EXPECT_EQ(joining.Output().find(cloud.RedeemedToken(device)), std::string::npos) << "the credential is never logged";
}

TEST(FleetJoin, APairRequestApprovedByAManager) {
  testsupport::TempDir tmp("cv-e2e-pair");
  Till main(tmp.path() + "/main"), joining(tmp.path() + "/joining");
  main.Start();
  main.SetUp("Corner Shop", "Front counter", "2468");
  ASSERT_EQ(main.Do("GET", "/api/sync/pair-requests").status, 200);
  const std::string main_id = main.Value("SELECT value FROM settings WHERE key = 'lan_discovery.till_id'");
  joining.Start();

  Reply start = joining.Do("POST", "/api/setup/pair-start",
                           Encode({{"base_url", main.Base()}, {"till_id", main_id}, {"name", "Kiosk"}}));
  ASSERT_EQ(start.status, 200) << start.body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(start.body, m, std::regex(R"re(data-testid="pairing-wait-code">([0-9]{6})<)re")))
      << start.body;
  const std::string shown = m[1].str();
  Reply list = main.Do("GET", "/api/sync/pair-requests");
  auto pending = nlohmann::json::parse(list.body)["data"]["pending"];
  ASSERT_EQ(pending.size(), 1u) << list.body;
  EXPECT_EQ(pending[0]["verification_code"], shown) << "both screens show one code";
  const std::string id = pending[0]["id"];

  EXPECT_EQ(main.Do("POST", "/api/sync/pair-requests/" + id + "/approve", Encode({{"manager_pin", "1111"}})).status, 403);
  Reply still = joining.Do("GET", "/api/setup/pair-status");
  EXPECT_NE(still.body.find("data-status=\"waiting\""), std::string::npos) << still.body;
  Reply approved = main.Do("POST", "/api/sync/pair-requests/" + id + "/approve",
                           Encode({{"manager_pin", "2468"}, {"role", "satellite"}}));
  ASSERT_EQ(approved.status, 200) << approved.body;

  // The status poll waits for its next turn at the main till, then joins.
  Reply status;
  ASSERT_TRUE(testsupport::Eventually([&] {
    status = joining.Do("GET", "/api/setup/pair-status");
    return status.body.find("data-status=\"waiting\"") == std::string::npos;
  })) << status.body;
  ASSERT_NE(status.body.find("data-status=\"joined\""), std::string::npos) << status.body << joining.Output();
  joining.Stop();
  joining.Start();
  EXPECT_TRUE(testsupport::Eventually([&] { return joining.Output().find("replica identity applied") != std::string::npos; }));
  EXPECT_EQ(joining.Value("SELECT value FROM settings WHERE key = 'sync.till_role'"), "satellite");
  EXPECT_EQ(main.Value("SELECT role FROM tills WHERE name = 'Kiosk'"), "satellite");
}

TEST(FleetJoin, AStagedJoinWhoseSalesCannotBeSentWaits) {
  testsupport::TempDir tmp("cv-e2e-held");
  Till till(tmp.path() + "/till");
  till.Start();
  till.Stop();
  {
    db::RegisterSQLFunctions();
    auto d = db::Open(till.DB());
    ASSERT_TRUE(d) << d.error().message();
    ASSERT_TRUE((*d)->Exec(Context(), "INSERT INTO sales (id, receipt_no, subtotal, total, created_at) VALUES "
                                      "('s1', 'A-1', 100, 100, '2026-03-14T10:00:00Z'), "
                                      "('s2', 'A-2', 100, 100, '2026-03-14T10:00:01Z')"));
    (*d)->Close();
  }
  // The new main till is gone: nothing listens where the staged join names it.
  ASSERT_TRUE(fleet::StageRestoreFromReader(till.DB(), [](std::span<char>) -> Result<size_t> { return size_t{0}; }));
  ASSERT_TRUE(fleet::StageReplicaIdentity(till.DB(), {.PrimaryURL = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()),
                                                      .TillID = "t2",
                                                      .Bearer = "bearer-of-the-staged-join",
                                                      .PrimaryCertPin = std::string(64, 'a')}));
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "the first start" : "the next start tries again");
    size_t from = till.Output().size();
    till.Start();
    EXPECT_TRUE(testsupport::Eventually([&] {
      return till.Output().find("2 sale(s) of this till could not be sent to its new main till", from) != std::string::npos;
    })) << till.Output();
    till.Stop();
    EXPECT_TRUE(fs::exists(fleet::RestorePendingPath(till.DB())));
    EXPECT_TRUE(fs::exists(fleet::ReplicaIdentityPath(till.DB())));
    EXPECT_EQ(till.Value("SELECT count(*) FROM sales"), "2") << "the live database stays";
    EXPECT_EQ(till.Value("SELECT value FROM settings WHERE key = 'join.staged_held'"), "2");
    EXPECT_EQ(till.Output().find("replica identity applied"), std::string::npos);
  }
  EXPECT_EQ(till.Output().find("bearer-of-the-staged-join"), std::string::npos);
}

}  // namespace
}  // namespace cv::e2e
