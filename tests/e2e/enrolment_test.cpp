// The till's cloud identity as the real program reads it at start.

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "internal/cloud/enrol/enrol.h"
#include "internal/db/db.h"
#include "internal/db/sql_functions.h"
#include "internal/secrets/keystore.h"
#include "tests/e2e/support/fleet_till.h"
#include "tests/e2e/support/process.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/files.h"
#include "tests/support/eventually.h"

namespace cv::e2e {
namespace {

using namespace std::chrono_literals;

// Cuts the start-up line out of the console output, without its line break. In "boot\nstartup:
// x\n" the line begins at 5 and the break is at 15, so 10 characters are taken. Without such a
// line the answer is empty, and a line not yet ended by a break is returned as far as it goes.
std::string startupLine(Process& p) {
  std::string out = p.Output();
  size_t at = out.find("startup: ");
  return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

// ASSERT_EQ can only be used in a function returning void. When it fails it leaves this helper,
// not the test that called it, which goes on with its next line.
void stop(Process& p) {
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(testsupport::kHangLimit), 0) << p.Output();
}

// The same options serve both starts, so the change from enrolled=no to enrolled=yes can only come
// from what is written to the database in between.
TEST(Enrolment, TheStartupLineShowsTheStoredRegistration) {
  testsupport::TempDir tmp("cv-e2e-enrol");
  const std::string data = tmp.path() + "/data";
  ProcessOptions opts{.env = {{"CV_DATA_DIR", data},
                              {"CV_MARKETPLACE_ENDPOINT_URL", "https://cloud.example:8443/api"},
                              {"CV_MARKETPLACE_MERCHANT_TOKEN", ""},
                              {"CV_MARKETPLACE_STORE_ID", ""}},
                      .cwd = tmp.path()};
  {
    Process first(PosBinary(), opts);
    ASSERT_TRUE(first.WaitForOutput("startup: ", testsupport::kHangLimit)) << first.Output();
    std::string line = startupLine(first);
    EXPECT_NE(line.find(" cloud_host=cloud.example:8443 enrolled=no store=none role=primary "), std::string::npos)
        << line;
    // The server is stopped before the test opens the same database file and edits it.
    stop(first);
  }

  // The registration as the enrolment stores it, the credential sealed under
  // the till's own key.
  std::string device;
  {
    db::RegisterSQLFunctions();
    auto database = db::Open(data + "/corvane-pos.db");
    ASSERT_TRUE(database) << database.error().message();
    // The default key store is shared by the whole test process. It is pointed at this till's key
    // file before the settings are written, so that the second server can open the credential with
    // the same key.
    secrets::SetDefault(std::make_shared<secrets::KeyStore>(data + "/secrets/plugin_settings_key.bin", nullptr));
    enroll::DBSettings settings(**database);
    Context ctx;
    // No registration has been stored at this point, so the till has its device id before it is
    // enrolled.
    device = settings.Get(ctx, "marketplace.device_id").value().value_or("");
    EXPECT_TRUE(device.starts_with("till-")) << device;
    ASSERT_TRUE(settings.SetMany(ctx, {{"marketplace.store_id", "store-0042"},
                                       {"marketplace.merchant_id", "m-1"},
                                       {"marketplace.token", "tok-e2e-secret"}}));
    // Put back, so later tests in this process do not go on using a key file from a folder that is
    // about to be removed.
    secrets::SetDefault(nullptr);
    (*database)->Close();
  }

  Process second(PosBinary(), opts);
  ASSERT_TRUE(second.WaitForOutput("startup: ", testsupport::kHangLimit)) << second.Output();
  std::string line = startupLine(second);
  // Of "store-0042" only the last four characters are shown, after an ellipsis.
  EXPECT_NE(line.find(" cloud_host=cloud.example:8443 enrolled=yes store=…0042 role=primary "), std::string::npos)
      << line;
  EXPECT_EQ(second.Output().find("tok-e2e-secret"), std::string::npos);
  stop(second);
  // Read after the stop, so what the server logged while shutting down is searched as well as its
  // start.
  EXPECT_EQ(testsupport::ReadFile(data + "/logs/till.log").find("tok-e2e-secret"), std::string::npos);
}

// A shop set in the environment is the shop the start-up line names.
TEST(Enrolment, TheStartupLineShowsAShopSetInTheEnvironment) {
  testsupport::TempDir tmp("cv-e2e-enrol-env");
  // The data folder is new and nothing is stored in it by the test, so enrolled=yes and the shop's
  // last four digits have to come from these variables.
  ProcessOptions opts{.env = {{"CV_DATA_DIR", tmp.path() + "/data"},
                              {"CV_MARKETPLACE_ENDPOINT_URL", "https://cloud.example:8443/api"},
                              {"CV_MARKETPLACE_MERCHANT_TOKEN", "tok-env-0123456789"},
                              {"CV_MARKETPLACE_STORE_ID", "store-0099"}},
                      .cwd = tmp.path()};
  Process till(PosBinary(), opts);
  ASSERT_TRUE(till.WaitForOutput("startup: ", testsupport::kHangLimit)) << till.Output();
  std::string line = startupLine(till);
  EXPECT_NE(line.find(" enrolled=yes store=…0099 role=primary "), std::string::npos) << line;
  stop(till);
}

// The first-run wizard shows the registration notice on its last step; the
// till then registers itself with the cloud without anyone opening Settings.
TEST(Enrolment, ATillSetUpByTheWizardRegistersItself) {
  testsupport::TempDir tmp("cv-e2e-enrol-wizard");
  testsupport::FakeCloud cloud;
  // The cloud's answer is in place before the till starts, since the till may ask for it at a
  // moment the test does not control.
  cloud.SetRegister(testsupport::FakeCloud::Registered("store-0077", "m-77", "tok-wizard-0123456789"));
  Till till(tmp.path() + "/till");
  // Set before Start, because a running process does not see later changes to the environment it
  // was given.
  till.Env = {{"CV_MARKETPLACE_ENDPOINT_URL", cloud.Endpoint()}, {"CV_TEST_CLOUDSYNC_TICK_MS", "200"}};
  till.Start();
  till.SetUp("Corner Shop", "Front counter", "2468");
  // The time itself cannot be known in advance, so it is enough that the row exists.
  EXPECT_NE(till.Value("SELECT value FROM settings WHERE key = 'registration.notice_shown_at'"), "(no row)");
  EXPECT_EQ(till.Value("SELECT value FROM settings WHERE key = 'registration.notice_version'"), "checkin-notice-v2");
  // At least one, not exactly one: the till decides when it asks and may ask again. The request
  // reaching the cloud does not yet mean the till has handled the answer, hence the second wait
  // below.
  ASSERT_TRUE(testsupport::Eventually([&] { return cloud.Count("/api/v1/stores/register") >= 1; },
                                      testsupport::kHangLimit))
      << till.Output();
  // Once the till reports its registration, the settings can be read without racing the code that
  // stores them.
  ASSERT_TRUE(testsupport::Eventually([&] {
    return till.Output().find("enrolment: this till registered itself with the cloud") != std::string::npos;
  })) << till.Output();
  EXPECT_EQ(till.Value("SELECT value FROM settings WHERE key = 'marketplace.store_id'"), "store-0077");
  EXPECT_EQ(till.Value("SELECT value FROM settings WHERE key = 'registration.auto_registered'"), "true");
  till.Stop();
  // Searched after Stop, so the shutdown output is covered too.
  EXPECT_EQ(till.Output().find("tok-wizard-0123456789"), std::string::npos) << "the credential is never logged";
}

}  // namespace
}  // namespace cv::e2e
