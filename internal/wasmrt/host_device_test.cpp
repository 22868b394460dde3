/*
 * Drives the device and progress calls from a small C guest that reads one command per line and
 * prints each result code, with the data that fits. The fixture compiles that guest once and sets
 * up a plug-in whose "device-info" permission starts ungranted, so a test must grant it before
 * expecting data. Printed lines are then compared with the audit log, the settings table and the
 * host's own functions. The offset formatter is tested directly, without a guest.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/pluginreg/registry_fixture_test.h"
#include "internal/wasmrt/host_http.h"
#include "internal/wasmrt/host_module.h"
#include "internal/wasmrt/line_guest_test.h"

namespace cv::wasmrt {
namespace {

// One device or progress call per line: "id|ips|tz <cap>", "progress <percent>
// <message>" ("-" for none, "long" for 257 bytes); prints the result and
// what fits.
const char* kDeviceGuest = R"(
#include <stdio.h>
#include <string.h>
#define CV(name) __attribute__((import_module("cv"), import_name(#name)))
CV(device_id_get) int device_id_get(char* out, int cap);
CV(device_local_ips_get) int device_local_ips_get(char* out, int cap);
CV(device_timezone_get) int device_timezone_get(char* out, int cap);
CV(job_progress) int job_progress(int percent, const char* msg, int len);
static char line[1024], out[4096], big[300];
int main(void) {
  memset(big, 'm', sizeof big);
  while (fgets(line, sizeof line, stdin)) {
    char what[32] = {0}, msg[256] = {0};
    int x = 0, rc;
    if (sscanf(line, "progress %d %255s", &x, msg) == 2) {
      if (strcmp(msg, "long") == 0) rc = job_progress(x, big, 257);
      else rc = job_progress(x, msg, strcmp(msg, "-") == 0 ? 0 : (int)strlen(msg));
      printf("%d\n", rc);
      continue;
    }
    if (sscanf(line, "%31s %d", what, &x) != 2) return 2;
    if (strcmp(what, "id") == 0) rc = device_id_get(out, x);
    else if (strcmp(what, "ips") == 0) rc = device_local_ips_get(out, x);
    else rc = device_timezone_get(out, x);
    printf("%d", rc);
    if (rc > 0) printf(" %.*s", rc < x ? rc : x, out);
    printf("\n");
  }
  return 0;
}
)";

class DeviceInfoTest : public pluginreg::RegistryTest {
 protected:
  // Runs once for the suite, so the C compiler is not started again for each test; the tests share
  // the module as const.
  static void SetUpTestSuite() { module_ = new std::shared_ptr<const wasm::Module>(testing::CompileC(kDeviceGuest)); }
  void SetUp() override {
    RegistryTest::SetUp();
    Plugin({.id = "acme"});
    // The permission is requested but not granted, the state in which a call must be refused.
    Exec("INSERT INTO plugin_permissions (id, plugin_id, permission, granted) VALUES "
         "('acme/device-info', 'acme', 'device-info', 0)");
    st_.pluginID = "acme";
    st_.db = &DB();
    st_.ctx = ctx_;
  }
  // Uses the fixture's state unless the test passes its own, as the job test does to add a
  // callback.
  std::vector<std::string> Run(const std::vector<std::string>& lines, HostState* st = nullptr) {
    return testing::RunLines(**module_, st ? st : &st_, lines);
  }
  int64_t Reads() { return Count("SELECT COUNT(*) FROM audit_log WHERE action = 'device_info_read'"); }

  static std::shared_ptr<const wasm::Module>* module_;
  HostState st_;
};
std::shared_ptr<const wasm::Module>* DeviceInfoTest::module_ = nullptr;

TEST_F(DeviceInfoTest, HandedOutOnlyWithTheGrantAndAudited) {
  // Each refused call leaves one denial row and no read row.
  EXPECT_EQ(Run({"id 100", "ips 100", "tz 100"}), (std::vector<std::string>{"-2", "-2", "-2"}));
  EXPECT_EQ(Reads(), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'permission_denied'"), 3);

  Exec("UPDATE plugin_permissions SET granted = 1");
  auto got = Run({"id 0", "id 100", "id 100", "ips 4000", "tz 100"});
  ASSERT_EQ(got.size(), 5u);
  // The result 36 is positive, so the guest prints a space and then the smaller of 36 and the
  // capacity 0, that is no bytes.
  EXPECT_EQ(got[0], "36 ");  // the length alone, and still a hand-out
  // Three characters for the printed "36 " and 36 for the UUID.
  EXPECT_EQ(got[1].size(), 3u + 36u);
  EXPECT_EQ(got[1], got[2]);  // one identifier for good
  EXPECT_EQ(got[1].substr(3), Text("SELECT value FROM settings WHERE key = 'till_identity.device_info_id'"));
  // The length before the space varies with the machine's addresses, so the JSON is found by the
  // first space. Parsing without exceptions lets the assertion report bad text.
  auto ips = nlohmann::json::parse(got[3].substr(got[3].find(' ') + 1), nullptr, false);
  ASSERT_TRUE(ips.is_array()) << got[3];
  EXPECT_EQ(ips.dump(), DeviceLocalIPsJSON().value());
  for (const auto& ip : ips) EXPECT_NE(ip, "127.0.0.1");
  // Only the length and prefix are fixed, because the offset depends on the machine: "UTC+hh:mm"
  // has 9 characters.
  EXPECT_TRUE(got[4].starts_with("9 UTC")) << got[4];
  EXPECT_EQ(Reads(), 5);
}

TEST(DeviceInfo, UTCOffsets) {
  // Covers zero, both signs and zones off the full hour: 45900 is 12 hours plus 2700 seconds, so
  // 12:45.
  for (auto [secs, want] : {std::pair{0, "UTC+00:00"}, std::pair{19800, "UTC+05:30"}, std::pair{-18000, "UTC-05:00"},
                            std::pair{-12600, "UTC-03:30"}, std::pair{45900, "UTC+12:45"}}) {
    EXPECT_EQ(FormatUTCOffset(secs), want) << secs;
  }
}

TEST_F(DeviceInfoTest, JobProgressOnlyInALongJob) {
  // The fixture's state has no progress callback, hence kNotFound.
  EXPECT_EQ(Run({"progress 10 -"}), std::vector<std::string>{"-1"});
  std::vector<std::pair<int, std::string>> seen;
  // A copy, so the callback added here does not touch the fixture's own state.
  HostState job = st_;
  job.jobProgress = [&](int percent, std::string msg) -> Status {
    if (msg == "unknown.key") return Fail(Error("not a message of the plug-in"));
    seen.emplace_back(percent, std::move(msg));
    return Ok();
  };
  // 250 is capped to 100. The 257-byte message is refused before the callback runs, while
  // "unknown.key" reaches it and is rejected there; both give -4, and neither is in the seen list.
  EXPECT_EQ(Run({"progress 40 import.step", "progress 250 -", "progress 5 long", "progress 5 unknown.key"}, &job),
            (std::vector<std::string>{"0", "0", "-4", "-4"}));
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{40, "import.step"}, {100, ""}}));
}

}  // namespace
}  // namespace cv::wasmrt
