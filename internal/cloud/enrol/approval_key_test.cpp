/*
 * Runs a Store on temporary folders and checks the file it makes, the signatures it gives and the
 * files it refuses. The last test drives the enrolment runtime against a scripted fake cloud and
 * counts the posts of the key report across several starts. It replaces the runtime's waits, so
 * hours of retry delay pass at once, and it lets the runtime go idle before it counts, since an
 * earlier count could miss a post still to come.
 */
#include "internal/cloud/enrol/approval_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/base/read_file.h"
#include "internal/cloud/enrol/enrol_fixture_test.h"
#include "internal/cloud/enrol/labels.h"
#include "internal/dbtest/log_capture.h"
#include "tests/support/eventually.h"

namespace cv::enroll {
namespace {

using namespace std::chrono_literals;
using namespace approvalkey;
namespace fs = std::filesystem;

// Uses lstat, so a link is judged by itself and not by its target. A missing file gives 0, which
// matches none of the modes expected here.
mode_t modeOf(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(ApprovalKey, IsMadeOnceOwnerOnlyAndItsProofsVerify) {
  dbtest::TempDir dir("cv-approval");
  Store keys(dir.path() + "/secrets/approval-ed25519.key");
  dbtest::LogCapture log;
  // On an empty folder this call makes the key, its folder and the log line checked below.
  auto kid = keys.KeyID();
  ASSERT_TRUE(kid);
  EXPECT_EQ(kid->size(), 16u);
  EXPECT_EQ(ReadFile(keys.path()).value().size(), 32u);
  EXPECT_EQ(modeOf(keys.path()), 0600u);
  EXPECT_EQ(modeOf(dir.path() + "/secrets"), 0700u);
  // The same id again, with still one "created" line in the log, shows that the second call read
  // the file and made nothing.
  EXPECT_EQ(keys.KeyID(), kid);
  EXPECT_EQ(log.Matching("approval key created (kid " + *kid + ")").size(), 1u);
  EXPECT_TRUE(log.Matching("self-check").empty());
  for (const auto& e : fs::directory_iterator(dir.path() + "/secrets")) {
    EXPECT_EQ(e.path().filename(), "approval-ed25519.key") << "no temporary file is left";
  }

  auto report = keys.Report("till-1", "store-1");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->kid, *kid);
  // 32 bytes are 256 bits, which take 43 base64 characters of six bits without padding.
  EXPECT_EQ(report->public_key.size(), 43u);
  EXPECT_TRUE(FakeCloud::Verifies(report->public_key,
                                  std::string(kPopLabel) + "\ntill-1\nstore-1\n" + report->public_key, report->pop));
  // The same proof under another device id must fail; otherwise one till's proof could be used for
  // another.
  EXPECT_FALSE(FakeCloud::Verifies(report->public_key,
                                   std::string(kPopLabel) + "\ntill-2\nstore-1\n" + report->public_key, report->pop));
  auto sig = keys.SignApproval("approve", "m-1", "till-1", "store-a", "store-b", "n-1", "2026-05-01T10:00:00+02:00");
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_EQ(sig->size(), 86u);
  EXPECT_TRUE(FakeCloud::Verifies(
      report->public_key,
      std::string(kMoveDecisionLabel) + "\napprove\nm-1\ntill-1\nstore-a\nstore-b\nn-1\n2026-05-01T10:00:00+02:00", *sig));
  auto fp = keys.Fingerprint();
  ASSERT_TRUE(fp);
  // The key id and the fingerprint are cut from the same hash, 16 and 32 digits long, so the one
  // begins the other.
  EXPECT_TRUE(fp->starts_with(*kid));
  EXPECT_EQ(FingerprintGroups(*fp).size(), 39u);
  // With one digit missing the text is no full fingerprint and comes back ungrouped.
  EXPECT_EQ(FingerprintGroups(fp->substr(1)), fp->substr(1));
}

TEST(ApprovalKey, AnUnusableFileIsLeftAsItIsAndWarnedAboutOnce) {
  struct Case {
    const char* name;
    std::string bytes;
    mode_t mode;
    bool link;
    const char* reason;
  } cases[] = {
      {"31 bytes", std::string(31, 'k'), 0600, false, "31 bytes, want 32"},
      {"33 bytes", std::string(33, 'k'), 0600, false, "33 bytes, want 32"},
      {"readable by others", std::string(32, 'k'), 0644, false, "mode 0644, want 0600"},
      {"a symbolic link", std::string(32, 'k'), 0600, true, "a symbolic link"},
  };
  for (const Case& c : cases) {
    dbtest::TempDir dir("cv-approval");
    fs::create_directories(dir.path() + "/secrets");
    std::string path = dir.path() + "/secrets/approval-ed25519.key";
    // In the link case the good bytes and mode belong to a file elsewhere, so the link itself is
    // the only thing wrong.
    std::string real = c.link ? dir.path() + "/elsewhere.key" : path;
    // The stream is a temporary and closes at the end of this statement, so the bytes are on file
    // before the store reads them.
    std::ofstream(real) << c.bytes;
    ::chmod(real.c_str(), c.mode);
    if (c.link) fs::create_symlink(real, path);
    // A new store for each case, because the warning is given once per store. The three calls
    // below each find the file unusable, yet only one line may be logged.
    Store keys(path);
    dbtest::LogCapture log;
    EXPECT_FALSE(keys.Report("till-1", "")) << c.name;
    EXPECT_FALSE(keys.KeyID()) << c.name;
    auto sig = keys.SignApproval("decline", "m", "d", "s", "t", "n", "e");
    ASSERT_FALSE(sig) << c.name;
    EXPECT_TRUE(Is(sig.error(), approvalkey::ErrUnusable)) << c.name;
    EXPECT_THAT(sig.error().message(), ::testing::EndsWith(c.reason)) << c.name;
    EXPECT_EQ(log.Matching("is unusable").size(), 1u) << c.name;
    // Report has a warning of its own for other failures; it must stay silent when the file has
    // already been named.
    EXPECT_TRUE(log.Matching("approval key not reported").empty()) << c.name;
    EXPECT_EQ(ReadFile(real).value(), c.bytes) << c.name << ": never rewritten";
    EXPECT_EQ(modeOf(real), c.mode) << c.name << ": never narrowed";
    EXPECT_EQ(fs::is_symlink(path), c.link) << c.name;
  }
}

TEST(ApprovalKey, SignedMessagesRefuseFieldsThatCouldBeReadTwoWays) {
  // The trailing space matters: the decision is compared exactly and not trimmed.
  EXPECT_EQ(ApprovalMessage("approve ", "m", "d", "s", "t", "n", "e").error().message(),
            "approval: decision must be approve or decline");
  // An empty move id, a carriage return at the end of the nonce and a line feed inside the move
  // id: each is refused with the same message.
  for (auto [move, nonce] : {std::pair{"", "n"}, {"m", "n\r"}, {"m\nx", "n"}}) {
    EXPECT_EQ(ApprovalMessage("decline", move, "d", "s", "t", nonce, "e").error().message(),
              "approval: a field is empty or contains a line break");
  }
  EXPECT_FALSE(ReregisterMessage("d", "k", "a\nb"));
  EXPECT_FALSE(ReregisterMessage("", "k", "c"));

  // Signing never makes a key.
  dbtest::TempDir dir("cv-approval");
  Store keys(dir.path() + "/secrets/approval-ed25519.key");
  EXPECT_EQ(keys.SignReregister("d", "c").error().message(), "reregister: this till has no approval key");
  EXPECT_EQ(keys.SignApproval("decline", "m", "d", "s", "t", "n", "e").error().message(),
            "approval: this till has no approval key");
  EXPECT_FALSE(fs::exists(keys.path()));
}

TEST_F(EnrolTest, TheKeyIsReportedOncePerDeviceAndStore) {
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> waits;
  // Kickable waits are left to last until the context ends. The others are noted and return at
  // once, so the retry delays can be checked without waiting for them.
  setWaitForTest([&](const Context& c, std::chrono::nanoseconds d, bool kickable) {
    if (kickable) return c.SleepFor(24h);  // the automatic registration is not the case here
    std::lock_guard lock(mu);
    waits.push_back(d);
    return !c.Done();
  });
  auto reports = [&] { return cloud_.Requests("POST", "/api/v1/stores/devices/approval-key").size(); };
  // Refused for good: never sent again in this process.
  cloud_.Script("POST", "/api/v1/stores/devices/approval-key", FakeCloud::Refused(404, "not_found"));
  StartRegistered(true);
  ASSERT_TRUE(testsupport::Eventually([&] { return reports() == 1 && runtimeIdle(); }));
  // A new start would send the report again if the refusal had not been remembered; the count must
  // stay at 1.
  Start(cfg_, true);
  ASSERT_TRUE(testsupport::Eventually([&] { return runtimeIdle(); }));
  EXPECT_EQ(reports(), 1u);

  // A failure is tried again after 15 minutes, 1 hour and 6 hours, then left to the next kick.
  resetApprovalReportsForTest();
  // Four failures: the first attempt and its three retries. With the one refused post from before,
  // that makes 5.
  cloud_.Script("POST", "/api/v1/stores/devices/approval-key", FakeCloud::Refused(500, "down"), 4);
  Start(cfg_, true);
  ASSERT_TRUE(testsupport::Eventually([&] { return reports() == 5 && runtimeIdle(); }));
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(waits, ::testing::ElementsAre(900s, 3600s, 21600s));
  }
  // The scripted failures are used up, so this start's post is the sixth and the first to be
  // taken.
  Start(cfg_, true);
  ASSERT_TRUE(testsupport::Eventually([&] { return reports() == 6 && runtimeIdle(); }));
  EXPECT_EQ(cloud_.KeyReports().size(), 1u) << "the last one was taken, its proof verified";
  EXPECT_EQ(cloud_.KeyReports()[0].first, CurrentStatus().DeviceID);
  // Once taken, the report is not sent again for the same device and store, so the count stays at
  // 6.
  Start(cfg_, true);
  ASSERT_TRUE(testsupport::Eventually([&] { return runtimeIdle(); }));
  EXPECT_EQ(reports(), 6u);
  EXPECT_EQ(cloud_.BadProofs(), 0);
}

}  // namespace
}  // namespace cv::enroll
