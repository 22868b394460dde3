// Cloud restore with the real program: tills of one shop, each with its own
// data folder and port, and one fake cloud. One till copies its backup to the
// cloud; the others restore it, with the key the cloud releases, with the
// paper code typed in, or with neither, and are checked before and after the
// start that applies the restore.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>

#include "internal/base/context.h"
#include "internal/db/db.h"
#include "internal/db/restore.h"
#include "platform/http/testserver_test.h"
#include "tests/e2e/support/process.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/files.h"

namespace cv::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::Eventually;

constexpr const char* kPIN = "1357";

// One till of the shop "store-1" on its own data folder.
class Till {
 public:
  Till(std::string data, const std::string& cloud) : data_(std::move(data)), cloud_(cloud) { fs::create_directories(data_); }
  ~Till() {
    if (p_) Stop();
  }
  // Starts the program and waits until it listens.
  void Start() {
    p_ = std::make_unique<Process>(PosBinary(), ProcessOptions{.env = {{"CV_DATA_DIR", data_},
                                                                       {"CV_LISTEN_ADDR", "127.0.0.1:0"},
                                                                       {"CV_OPEN_BROWSER", "0"},
                                                                       {"CV_MARKETPLACE_ENDPOINT_URL", cloud_},
                                                                       {"CV_MARKETPLACE_STORE_ID", "store-1"},
                                                                       {"CV_MARKETPLACE_MERCHANT_TOKEN", "tok-1"}},
                                                               .cwd = data_});
    ASSERT_TRUE(p_->WaitForOutput("listening on 127.0.0.1:", testsupport::kHangLimit)) << p_->Output();
    std::smatch m;
    std::string out = p_->Output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)")));
    base_ = "http://127.0.0.1:" + m[1].str();
  }
  void Stop() {
    p_->Signal(SIGTERM);
    EXPECT_EQ(p_->Wait(testsupport::kHangLimit), 0) << p_->Output();
    p_.reset();
  }
  // The first run: the shop named, its administrator's PIN, signed in.
  void SetUp(const std::string& shop) {
    auto res = client_.Do("POST", base_ + "/api/auth/setup",
                          "store_name=" + shop + "&pin=" + kPIN + "&pin_confirm=" + kPIN,
                          {"Content-Type: application/x-www-form-urlencoded", "Origin: " + base_});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(res.headers, m, std::regex("cv_session=([^;\r\n]+)"))) << res.status << res.body;
    cookie_ = "Cookie: cv_session=" + m[1].str();
  }
  void SignIn() {
    auto res = client_.Do("POST", base_ + "/api/auth/login", std::string("pin=") + kPIN,
                          {"Content-Type: application/x-www-form-urlencoded", "Origin: " + base_});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(res.headers, m, std::regex("cv_session=([^;\r\n]+)"))) << res.status << res.body;
    cookie_ = "Cookie: cv_session=" + m[1].str();
  }
  http::testing::CurlResult Post(const std::string& path, const std::string& form) {
    return client_.Do("POST", base_ + path, form,
                      {cookie_, "Origin: " + base_, "HX-Request: true", "Content-Type: application/x-www-form-urlencoded"});
  }
  http::testing::CurlResult Get(const std::string& path) { return client_.Do("GET", base_ + path, "", {cookie_}); }
  // The restore region's phase.
  std::string Phase() {
    std::smatch m;
    std::string body = Get("/ui/backup-cloud-restore/status").body;
    return std::regex_search(body, m, std::regex("data-phase=\"([a-z]+)\"")) ? m[1].str() : "?";
  }
  bool PhaseBecomes(const std::string& phase) {
    return Eventually([&] { return Phase() == phase; });
  }
  // A setting of the database, read while the program is stopped.
  std::string Setting(const std::string& key) {
    auto d = db::OpenReadOnly(db());
    EXPECT_TRUE(d);
    if (!d) return "?";
    auto v = (*d)->QueryRow(Context(), "SELECT value FROM settings WHERE key = ?", key).Get<std::string>();
    (*d)->Close();
    return v ? *v : "<none>";
  }
  int64_t Count(const std::string& sql) {
    auto d = db::OpenReadOnly(db());
    EXPECT_TRUE(d);
    if (!d) return -1;
    auto v = (*d)->QueryRow(Context(), sql).Get<int64_t>();
    (*d)->Close();
    return v.value_or(-1);
  }
  std::string db() const { return data_ + "/corvane-pos.db"; }
  const std::string& data() const { return data_; }
  std::string Output() { return p_ ? p_->Output() : ""; }

 private:
  std::string data_, cloud_, base_, cookie_;
  std::unique_ptr<Process> p_;
  http::testing::CurlClient client_;
};

class CloudRestoreAcrossTills : public ::testing::Test {
 protected:
  // The restore request the till made, approved by the owner.
  void Approve() {
    std::string id;
    ASSERT_TRUE(Eventually([&] {
      for (const auto& [rid, r] : cloud_.Restores()) {
        if (rid.starts_with("rr-") && r.status == "pending") id = rid;
      }
      return !id.empty();
    }));
    cloud_.SetRestore(id, "approved");
  }
  // What a till holds after the start that applies its staged restore.
  void ExpectRestoredAfterRestart(Till& t, const std::string& device) {
    EXPECT_TRUE(db::PendingRestore(t.db()));
    EXPECT_EQ(t.Setting("store.name"), "Restored Shop") << "nothing changes before the restart";
    t.Start();
    EXPECT_THAT(t.Output(), HasSubstr("staged backup restore applied to"));
    t.Stop();
    EXPECT_FALSE(db::PendingRestore(t.db()));
    EXPECT_EQ(t.Setting("store.name"), "Marigold Shop");
    EXPECT_EQ(t.Setting("marketplace.device_id"), device) << "the till keeps its own identity";
    EXPECT_EQ(t.Count("SELECT COUNT(*) FROM audit_log WHERE action = 'cloud_restore_applied'"), 1);
    EXPECT_FALSE(fs::exists(t.data() + "/cloud-restore-note.json"));
    EXPECT_TRUE(fs::exists(t.data() + "/keys/offsite-backup.key")) << "the key that opened the backup is kept";
  }

  testsupport::TempDir tmp_{"cv-e2e-cloud-restore"};
  testsupport::FakeCloud cloud_;
};

TEST_F(CloudRestoreAcrossTills, ATillRestoresTheShopsBackupWithTheKeyItCanGet) {
  Till main(tmp_.path() + "/main", cloud_.Base());
  main.Start();
  main.SetUp("Marigold+Shop");
  ASSERT_EQ(main.Post("/api/backup/now", "").status, 200);
  auto queued = main.Post("/api/offsite/now", "");
  ASSERT_THAT(queued.body, HasSubstr("backup-cloud-queued"));
  std::string backup;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& [id, b] : cloud_.Backups()) {
      if (b.status == "complete") backup = id;
    }
    return !backup.empty();
  })) << main.Output();
  // The paper code, as the owner printed it.
  auto shown = main.Post("/api/offsite/key/show", std::string("override_pin=") + kPIN);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(shown.body, m, std::regex("data-testid=\"cloud-key-code\">([^<]+)<"))) << shown.body;
  const std::string code = m[1];
  EXPECT_EQ(shown.Header("Cache-Control"), "no-store");

  // A replacement till: first with neither key, then with the paper code.
  Till spare(tmp_.path() + "/spare", cloud_.Base());
  spare.Start();
  spare.SetUp("Restored+Shop");
  spare.Stop();
  const std::string device = spare.Setting("marketplace.device_id");
  ASSERT_TRUE(device.starts_with("till-")) << device;
  spare.Start();
  spare.SignIn();
  const std::string start = "backup_id=" + backup + "&override_pin=" + kPIN;
  ASSERT_EQ(spare.Post("/api/offsite/recover/start", start).status, 200);
  Approve();
  ASSERT_TRUE(spare.PhaseBecomes("needkey"));
  auto cancelled = spare.Post("/api/offsite/recover/cancel", "");
  EXPECT_THAT(cancelled.body, HasSubstr("data-phase=\"cancelled\""));
  EXPECT_FALSE(db::PendingRestore(spare.db())) << "without a key nothing is staged";

  ASSERT_EQ(spare.Post("/api/offsite/recover/start", start).status, 200);
  Approve();
  ASSERT_TRUE(spare.PhaseBecomes("needkey"));
  std::string loose;
  for (char c : code) loose += c == '-' ? ' ' : static_cast<char>(std::tolower(c));
  auto entered = spare.Post("/api/offsite/recover/key", "saved_key=" + std::regex_replace(loose, std::regex(" "), "+"));
  EXPECT_EQ(entered.status, 200) << entered.body;
  ASSERT_TRUE(spare.PhaseBecomes("ready")) << spare.Output();
  spare.Stop();
  ExpectRestoredAfterRestart(spare, device);

  // The owner lets the cloud keep a copy of the key: a third till needs no code.
  auto chosen = main.Post("/api/offsite/key/choice", std::string("choice=on&override_pin=") + kPIN);
  EXPECT_EQ(chosen.status, 200) << chosen.body;
  ASSERT_FALSE(cloud_.CloudKey().dek_b64.empty());
  main.Stop();
  Till third(tmp_.path() + "/third", cloud_.Base());
  third.Start();
  third.SetUp("Restored+Shop");
  third.Stop();
  const std::string third_device = third.Setting("marketplace.device_id");
  third.Start();
  third.SignIn();
  ASSERT_EQ(third.Post("/api/offsite/recover/start", start).status, 200);
  Approve();
  ASSERT_TRUE(third.PhaseBecomes("ready")) << third.Output();
  third.Stop();
  ExpectRestoredAfterRestart(third, third_device);
  EXPECT_NE(third_device, device);

  // Every finished restore was reported; no request or log line carried the code.
  int staged = 0;
  for (const auto& q : cloud_.Requests("POST", "/v1/stores/backups/restore-requests/")) {
    staged += q.body.find("\"staged\"") != std::string::npos;
  }
  EXPECT_EQ(staged, 2);
  for (const auto& q : cloud_.Requests()) EXPECT_EQ(q.body.find(code), std::string::npos) << q.path;
  for (const std::string& log : {main.data(), spare.data(), third.data()}) {
    EXPECT_EQ(testsupport::ReadFile(log + "/logs/till.log").find(code.substr(5, 14)), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace cv::e2e
