/*
 * Drives whole upload rounds against a fake cloud and judges them by what they leave behind:
 * settings, files in the backups folder, open problems and the requests the cloud received. Since
 * a round records its outcome instead of returning it, a successful return from Round says nothing
 * about the upload itself. The clock and the sleeps belong to the fixture, so hours of waiting
 * pass by changing a variable. Replies scripted for one request path stand in for the cloud's
 * normal answers, and once they are used up the fake answers normally again. The last tests cover
 * the sealing stream, overlapping rounds and cancellation.
 */
#include "internal/offsite/uploader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <random>
#include <thread>

#include "internal/logging/logger.h"
#include "internal/offsite/upload_fixture_test.h"
#include "tests/support/log_capture.h"

namespace cv::offsite {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeCloud;
using Reply = FakeCloud::Reply;

// Open problems are kept by the logging package, not by the fixture, so they must be resolved here
// or one test's problem would show up in the next. Table tests also call TearDown and SetUp by
// hand to give each case fresh state.
class OffsiteUpload : public testing::UploadFixture {
 protected:
  void TearDown() override { logging::ResolveProblemsWhere([](std::string_view) { return true; }); }
};

TEST_F(OffsiteUpload, ARoundSealsTheNewestOwnBackupAndSendsNothingOfTheShopInTheClear) {
  ASSERT_TRUE(up->Round(ctx, false));
  auto backups_held = fake.Backups();
  ASSERT_EQ(backups_held.size(), 1u);
  const auto& [id, b] = *backups_held.begin();
  EXPECT_EQ(b.status, "complete");
  EXPECT_EQ(b.begin["app_version"], "9.9.9");
  EXPECT_EQ(b.begin["format"], 1);
  EXPECT_EQ(b.begin["dek_generation"], 1);
  EXPECT_EQ(b.complete["parts"], static_cast<int64_t>(b.parts.size()));

  std::string plain = Restored(id, b.File());
  // The length is given explicitly because the 16-byte header ends in a NUL, at which a plain C
  // string would stop.
  EXPECT_TRUE(plain.starts_with(std::string("SQLite format 3\0", 16)));
  // The marker has to be found in the restored database first; otherwise its absence from the
  // requests below would prove nothing.
  EXPECT_NE(plain.find(testing::kShopSecret), std::string::npos);
  EXPECT_EQ(b.begin["snapshot_bytes"], static_cast<int64_t>(plain.size()));
  for (const auto& r : fake.Requests()) EXPECT_EQ(r.body.find(testing::kShopSecret), std::string::npos) << r.path;
  EXPECT_EQ(fake.CloudKey().dek_b64, "");  // the owner has not chosen a cloud copy

  EXPECT_EQ(SettingTime(keys::kLastSuccessAt), Secs(now));
  EXPECT_EQ(SettingTime(keys::kLastCopiedAt), Secs(now));
  EXPECT_EQ(Setting(keys::kLastSnapshot), snapshot);
  EXPECT_EQ(Setting(keys::kPendingID), "<none>");
  EXPECT_TRUE(OffsiteFiles().empty());

  // Within 20 hours nothing more happens; forced, the same backup is not sent twice.
  size_t before = fake.Requests().size();
  // 19 hours is still inside the 20-hour wait, which stops the unforced round. The forced one
  // skips that wait and has to stop on the unchanged snapshot. The count covers requests of every
  // kind, so neither round may even ask about the key.
  now += 19h;
  ASSERT_TRUE(up->Round(ctx, false));
  ASSERT_TRUE(up->Round(ctx, true));
  EXPECT_EQ(fake.Requests().size(), before);
  EXPECT_EQ(Setting(keys::kLastError), "<none>");
}

TEST_F(OffsiteUpload, OutcomesAreRecordedWithTheirCodesAndWaits) {
  struct Case {
    std::string name;
    std::function<void(testing::UploadFixture&)> setup;
    std::string error, refused;
    std::chrono::seconds wait;
    std::string attempts = "1";
  };
  // The 409 replies are the refusals: the three key codes all become "needs_link", another code is
  // kept as it is, and a missing one becomes "other". A 403 is an ordinary failure with the first
  // back-off of 15 minutes. Retry-After: 3600 lengthens that wait to one hour.
  const Case cases[] = {
      {"a server error", [](auto& f) { f.fake.Script("POST", "/v1/stores/backups", {500, "oops"}); }, "server", "", 15min},
      {"rate limited with Retry-After",
       [](auto& f) { f.fake.Script("POST", "/v1/stores/backups", {429, "{}", "Retry-After: 3600\r\n"}); }, "rate_limited", "",
       1h},
      {"not enabled", [](auto& f) { f.fake.Script("POST", "/v1/stores/backups", FakeCloud::Refusal(503, "not_enabled")); },
       "not_enabled", "", 15min},
      {"too large", [](auto& f) { f.fake.Script("POST", "/v1/stores/backups", {413, ""}); }, "too_large", "", 15min},
      {"the cloud's size limit", [](auto& f) { f.fake.SetPartMax(0, 1000); }, "too_large", "", 15min},
      {"a refused key", [](auto& f) { f.fake.Script("POST", "/v1/stores/backups", FakeCloud::Refusal(409, "key_mismatch")); },
       "<none>", "needs_link", 24h, "<none>"},
      {"a key the cloud wants first",
       [](auto& f) { f.fake.Script("POST", "/v1/stores/backups", FakeCloud::Refusal(409, "key_required")); }, "<none>",
       "needs_link", 24h, "<none>"},
      {"another key registered meanwhile",
       [](auto& f) { f.fake.Script("POST", "/v1/stores/backups", FakeCloud::Refusal(409, "key_exists")); }, "<none>",
       "needs_link", 24h, "<none>"},
      {"a refusal of its own", [](auto& f) { f.fake.Script("POST", "/v1/stores/backups", FakeCloud::Refusal(409, "quota")); },
       "<none>", "quota", 24h, "<none>"},
      {"a refusal without a code", [](auto& f) { f.fake.Script("POST", "/v1/stores/backups", {409, "{}"}); }, "<none>",
       "other", 24h, "<none>"},
      {"forbidden", [](auto& f) { f.fake.Script("POST", "/v1/stores/backups", FakeCloud::Refusal(403, "forbidden")); },
       "other", "", 15min},
      {"an unusable backup id",
       [](auto& f) {
         // The id has all 32 digits but no hyphens. Only the 8-4-4-4-12 form is accepted, so the
         // round must fail although the cloud answered 200.
         f.fake.Script("POST", "/v1/stores/backups", {200, R"({"backup_id":"0f1e2d3c4b5a69788796a5b4c3d2e1f0"})"});
       },
       "other", "", 15min},
      {"a network failure", [](auto& f) { f.fake.Script("POST", "/v1/stores/backups", {200, "{}", "", false, true}); },
       "network", "", 15min},
      {"too little disk", [](auto& f) { f.up->FreeDisk = [](std::string_view) -> Result<uint64_t> { return 1000; }; },
       "disk", "", 15min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once, so the state is torn down before it is built
    // again.
    TearDown();
    SetUp();
    c.setup(*this);
    ASSERT_TRUE(up->Round(ctx, false));
    EXPECT_EQ(Setting(keys::kLastError), c.error);
    EXPECT_EQ(Setting(keys::kRefusedReason), c.refused.empty() ? "<none>" : c.refused);
    EXPECT_EQ(SettingTime(keys::kNextAttemptAt), Secs(now) + c.wait);
    EXPECT_EQ(Setting(keys::kAttempts), c.attempts);
    // None of these outcomes leaves an upload worth resuming, so the pending entry and the sealed
    // file must both be gone.
    EXPECT_EQ(Setting(keys::kPendingID), "<none>");
    EXPECT_TRUE(OffsiteFiles().empty());
    // Only too little disk raises the problem at once.
    EXPECT_EQ(logging::HasOpenProblem(kProblemFailed), c.error == "disk");
  }
}

TEST_F(OffsiteUpload, FailuresBackOffAndALastingStreakRaisesOneProblem) {
  // The wait doubles from 15 minutes with each failure: the sixth would be 480 minutes but is
  // capped at 360, and the seventh stays there.
  const std::chrono::minutes want[] = {15min, 30min, 60min, 120min, 240min, 360min, 360min};
  for (auto w : want) {
    fake.Script("POST", "/v1/stores/backups", {500, ""});
    ASSERT_TRUE(up->Round(ctx, false));
    EXPECT_EQ(SettingTime(keys::kNextAttemptAt), Secs(now) + w);
    // Before the time nothing is tried.
    size_t before = fake.Requests().size();
    // No reply is scripted for this second round: if it got past the wait it would reach the cloud
    // and raise the request count.
    ASSERT_TRUE(up->Round(ctx, false));
    EXPECT_EQ(fake.Requests().size(), before);
    // The clock lands exactly on the recorded time, so the next pass also shows that the moment
    // itself already counts as due.
    now = SettingTime(keys::kNextAttemptAt);
  }
  EXPECT_EQ(Setting(keys::kAttempts), "7");
  // From the first failure to the seventh only 825 minutes (13 h 45 min) have passed, so many
  // attempts alone do not raise the problem.
  EXPECT_FALSE(logging::HasOpenProblem(kProblemFailed));
  // Moving the start of the streak back by hand spares dozens of rounds. The clock then stands
  // still, which is why the message reads exactly 49h0m0s.
  Put(keys::kFailingSince, FormatRFC3339UTC(now - 49h));
  fake.Script("POST", "/v1/stores/backups", {500, ""}, 2);
  std::string logged = testsupport::Logged([&] {
    // Both rounds are forced because the next attempt is still six hours away.
    ASSERT_TRUE(up->Round(ctx, true));
    ASSERT_TRUE(up->Round(ctx, true));
  });
  EXPECT_TRUE(logging::HasOpenProblem(kProblemFailed));
  EXPECT_NE(logged.find("[Backup] off-site backup is failing (server) for 49h0m0s"), std::string::npos) << logged;
  size_t first = logged.find("[Backup]");
  EXPECT_EQ(logged.find("[Backup]", first + 1), std::string::npos);  // one problem, not one a round

  // Both scripted errors are used up, so this round succeeds, and one success must close the
  // problem and clear the whole streak.
  ASSERT_TRUE(up->Round(ctx, true));
  EXPECT_FALSE(logging::HasOpenProblem(kProblemFailed));
  EXPECT_EQ(Setting(keys::kAttempts), "<none>");
  EXPECT_EQ(Setting(keys::kFailingSince), "<none>");
}

constexpr const char* kFirstID = "00000001-0000-4000-8000-000000000001";  // the fake's first backup id

// Returns the part numbers of the uploads recorded since index from, in the order sent and with
// repeats kept; a path ending in /parts/3 gives 3. Take from as the request count just before the
// round under test.
std::vector<int64_t> PartsPut(FakeCloud& fake, size_t from) {
  std::vector<int64_t> out;
  auto reqs = fake.Requests();
  for (size_t i = from; i < reqs.size(); ++i) {
    if (reqs[i].method == "PUT" && reqs[i].path.find("/parts/") != std::string::npos) {
      out.push_back(std::stoll(reqs[i].path.substr(reqs[i].path.rfind('/') + 1)));
    }
  }
  return out;
}

TEST_F(OffsiteUpload, AnInterruptedUploadResumesAfterARestartWithOnlyTheMissingParts) {
  const std::string part3 = std::string("/v1/stores/backups/") + kFirstID + "/parts/3";
  const std::pair<std::string, std::function<void(FakeCloud&)>> cuts[] = {
      // Every attempt at part 3 fails the same way.
      {"the answer lost", [&](FakeCloud& f) { f.Script("PUT", part3, {200, "", "", false, true}, 3); }},
      {"the connection lost in the middle of the part", [&](FakeCloud& f) { f.DropMidBody("PUT", part3, 3); }},
  };
  for (const auto& [name, cut] : cuts) {
  SCOPED_TRACE(name);
  TearDown();
  SetUp();
  // Small parts split the backup into several, so that something is still missing after the cut at
  // part 3.
  fake.SetPartMax(4096);
  cut(fake);
  ASSERT_TRUE(up->Round(ctx, false));
  EXPECT_EQ(Setting(keys::kLastError), "network");
  // Three attempts at a part have two pauses between them, 2 s and then 4 s. The third failure
  // ends the round without another pause.
  EXPECT_EQ(slept, (std::vector<std::chrono::nanoseconds>{2s, 4s}));
  EXPECT_EQ(Setting(keys::kPendingID), kFirstID);
  EXPECT_EQ(OffsiteFiles(), std::vector<std::string>{std::string("offsite-") + kFirstID + ".cvbk"});
  auto held = fake.Backups()[kFirstID];
  ASSERT_EQ(held.parts.size(), 2u);
  // The part count depends on how well the database compresses, so it is read from the pending
  // entry. If no upload was begun it is 0, and the check below stops the test.
  const int64_t parts = held.begin.is_null() ? 0 : [&] {
    auto meta = nlohmann::json::parse(Setting(keys::kPendingMeta));
    EXPECT_EQ(meta["part_max"], 4096);
    EXPECT_EQ(meta["snapshot"], snapshot);
    return meta["parts"].get<int64_t>();
  }();
  ASSERT_GE(parts, 4);

  // A new process: the settings and the sealed file carry the upload on.
  up = MakeUploader();
  // Resuming obeys the back-off like any other round, so the unforced round below needs the clock
  // at the recorded time.
  now = SettingTime(keys::kNextAttemptAt);
  size_t mark = fake.Requests().size();
  ASSERT_TRUE(up->Round(ctx, false));
  // With five parts in all this gives 3, 4, 5: parts 1 and 2 already arrived and must not be sent
  // again.
  std::vector<int64_t> want;
  for (int64_t n = 3; n <= parts; ++n) want.push_back(n);
  EXPECT_EQ(PartsPut(fake, mark), want);
  EXPECT_EQ(fake.Backups()[kFirstID].status, "complete");
  EXPECT_EQ(fake.Backups().size(), 1u);
  EXPECT_EQ(Setting(keys::kLastError), "<none>");
  EXPECT_TRUE(OffsiteFiles().empty());
  // The parts come from two rounds and two uploader objects, yet must join into one sealed file
  // that opens under the first id.
  EXPECT_EQ(Restored(kFirstID, fake.Backups()[kFirstID].File()).substr(0, 15), "SQLite format 3");
  }
}

TEST_F(OffsiteUpload, APendingUploadTheCloudForgotOrThatWentStaleMakesWayForANewOne) {
  struct Case {
    std::string name;
    std::function<void(OffsiteUpload&)> between;
  };
  // Each case takes away one thing a resume depends on: the cloud's open upload, the cloud's
  // knowledge of it, its age below 24 hours, or the local sealed file.
  const Case cases[] = {
      {"deleted in the cloud", [](OffsiteUpload& f) { f.fake.SetBackupStatus(kFirstID, "deleted"); }},
      {"unknown to the cloud", [](OffsiteUpload& f) { f.fake.Script("GET", "/v1/stores/backups/", FakeCloud::Refusal(404, "not_found")); }},
      {"begun a day ago", [](OffsiteUpload& f) { f.now += 24h; }},
      {"its file gone", [](OffsiteUpload& f) { std::filesystem::remove(f.backups + "/offsite-" + kFirstID + ".cvbk"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // A part the cloud refuses for good: one attempt, and the upload stays pending.
    fake.Script("PUT", std::string("/v1/stores/backups/") + kFirstID + "/parts/1", FakeCloud::Refusal(400, "bad_part"));
    ASSERT_TRUE(up->Round(ctx, false));
    EXPECT_EQ(Setting(keys::kLastError), "other");
    // Unlike a lost connection, a 400 is not tried again within the round, so there is no pause.
    EXPECT_TRUE(slept.empty());
    ASSERT_EQ(Setting(keys::kPendingID), kFirstID);
    c.between(*this);
    // The case that adds 24 hours is already past the 15-minute back-off; taking the later time
    // keeps the clock from running backwards.
    now = std::max(now, SettingTime(keys::kNextAttemptAt));
    ASSERT_TRUE(up->Round(ctx, false));
    auto all = fake.Backups();
    ASSERT_EQ(all.size(), 2u);
    // The map is ordered by id, so its last entry is the upload begun second.
    EXPECT_EQ(all.rbegin()->second.status, "complete");
    EXPECT_EQ(Setting(keys::kPendingID), "<none>");
    EXPECT_TRUE(OffsiteFiles().empty());
  }
}

TEST_F(OffsiteUpload, APendingFileNameFromSettingsNeverLeavesTheBackupsFolder) {
  const std::string outside = fx->dir() + "/keep-me.cvbk";
  std::ofstream(outside) << "precious";
  // The names test the check from several sides: a plain climb out of the folder, a climb hidden
  // behind the right prefix and suffix, a name without the prefix, and one with nothing between
  // prefix and suffix.
  for (std::string name : {"../keep-me.cvbk", "offsite-x/../../keep-me.cvbk", "keep-me.cvbk", "offsite-.cvbk"}) {
    SCOPED_TRACE(name);
    // The entry is written anew for each name because the round before has cleared it.
    Put(keys::kPendingID, kFirstID);
    Put(keys::kPendingFile, name);
    Put(keys::kPendingMeta, R"({"parts":1,"part_max":10,"ciphertext_bytes":10})");
    ASSERT_TRUE(up->Round(ctx, true));
    // The file must survive because dropping a pending upload also removes its sealed file, and a
    // name taken as it stands would point that removal here.
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_EQ(Setting(keys::kPendingFile), "<none>");
  }
}

TEST_F(OffsiteUpload, ACloudStatusListingPartsTheUploadLacksIsRefused) {
  // A refused first part leaves an upload pending, which makes the next rounds ask the cloud for
  // its status.
  fake.Script("PUT", std::string("/v1/stores/backups/") + kFirstID + "/parts/1", FakeCloud::Refusal(400, "bad_part"));
  ASSERT_TRUE(up->Round(ctx, false));
  // Parts are numbered from 1, so 0 lies below the range and 1000000000 far above what this upload
  // has.
  for (std::string n : {"0", "1000000000"}) {
    SCOPED_TRACE(n);
    fake.Script("GET", std::string("/v1/stores/backups/") + kFirstID,
                {200, R"({"status":"open","parts":[{"n":)" + n + R"(,"bytes":1,"sha256":"x"}]})"});
    size_t mark = fake.Requests().size();
    ASSERT_TRUE(up->Round(ctx, true));
    EXPECT_TRUE(PartsPut(fake, mark).empty());
    EXPECT_EQ(Setting(keys::kLastError), "other");
    // The upload stays pending, so a later round can still finish it once the cloud gives a usable
    // status.
    EXPECT_EQ(Setting(keys::kPendingID), kFirstID);
  }
}

TEST_F(OffsiteUpload, ATillThatLeavesItsShopDropsTheKeyOnlyWhenAnotherCopyExists) {
  // Set before the first round, "on" makes that round leave a copy of the key with the cloud. For
  // an exported key the recorded time alone counts as proof of another copy.
  auto cloudCopy = [](OffsiteUpload& f) { f.Put(keys::kKeyInCloud, "on"); };
  auto exported = [](OffsiteUpload& f) { f.Put(keys::kKeyExportedAt, "2026-01-01T00:00:00Z"); };
  auto onlyHere = [](OffsiteUpload&) {};
  struct Case {
    std::string name;
    std::function<void(OffsiteUpload&)> setup;
    std::string how;  // the revocation's reason, or "left" for a move to another shop
    bool key_kept, problem;
  };
  const Case cases[] = {
      {"revoked as replaced, the cloud holds a copy", cloudCopy, "replaced", false, false},
      {"revoked, the key was exported", exported, "", false, false},
      {"revoked as removed, the only copy", onlyHere, "removed", true, true},
      {"revoked for a reason that keeps the shop", cloudCopy, "paused", true, false},
      {"moved to another shop, the cloud holds a copy", cloudCopy, "left", false, false},
      {"moved to another shop, the only copy", onlyHere, "left", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.setup(*this);
    ASSERT_TRUE(up->Round(ctx, false));  // makes and registers the key
    ASSERT_TRUE(up->Keys.Load("store-1"));
    if (c.how == "left") {
      up->StoreLeft(ctx, "another-store");  // not the key's shop: nothing to do
      ASSERT_TRUE(up->Keys.Load("store-1"));
      // The spaces around the id must be ignored, or the key's own shop would not be recognised.
      up->StoreLeft(ctx, " store-1 ");
    } else {
      // The round must get as far as the key request to learn of the revocation. That takes both
      // 21 hours, to pass the 20-hour wait, and a new backup, since one already sent ends the
      // round early.
      now += 21h;
      NewLocalBackup();
      fake.Script("GET", "/v1/stores/backups/key",
                  FakeCloud::Refusal(403, "device_revoked", c.how.empty() ? "null" : R"({"reason":")" + c.how + "\"}"));
      ASSERT_TRUE(up->Round(ctx, false));
      EXPECT_EQ(Setting(keys::kLastError), "other");
    }
    // The reason is weighed before the copies: "paused" keeps the key although the cloud holds
    // one, and raises no problem. A revocation without a reason counts as leaving the shop.
    EXPECT_EQ(up->Keys.Load("store-1").has_value(), c.key_kept);
    EXPECT_EQ(logging::HasOpenProblem(kProblemKeyOnlyHere), c.problem);
  }
}

TEST_F(OffsiteUpload, OnlyTheTillsOwnBackupsOfKnownAgeAreSent) {
  // The fixture's own backup becomes one a user uploaded; beside it one that claims to come from the future.
  const std::string uploaded = "corvane-pos-" + db::backupStamp(now - 2h) + "-file1.db";
  std::filesystem::rename(backups + "/" + snapshot, backups + "/" + uploaded);
  const std::string future = backups + "/corvane-pos-unstamped.db";
  std::filesystem::copy_file(backups + "/" + uploaded, future);
  // The name carries no stamp, so the modification time is what places this file in the future.
  std::filesystem::last_write_time(future, std::filesystem::file_time_type::clock::now() + std::chrono::hours(24 * 365));
  ASSERT_TRUE(up->Round(ctx, true));
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_EQ(Setting(keys::kLastError), "<none>");
  // No key may exist either: the round looks for a backup to send before it makes a key.
  EXPECT_FALSE(up->Keys.Load("store-1"));
}

TEST_F(OffsiteUpload, TheSealingChainEndsBothSidesOnAFailureAndLeavesNoFile) {
  const std::string key(32, 'k');
  const BackupID id{};
  // Bytes that do not compress, far more than the pipe between compression and sealing holds: the
  // compression is still writing when the sealing fails.
  const std::string big = backups + "/big.bin";
  {
    // The fixed seed gives the same noise on every run. The size is a multiple of 8, so the last
    // 8-byte copy ends exactly at the buffer's end.
    std::mt19937_64 rng(7);
    std::string noise(8 << 20, '\0');
    for (size_t i = 0; i < noise.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(noise.data() + i, &v, 8);
    }
    std::ofstream(big, std::ios::binary) << noise;
  }
  int fd = ::open(big.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const Error full("no space left");
  size_t taken = 0;
  Sink sink = [&](std::string_view b) -> Status {
    // The sink fails after taking a little over 1 MiB of the 8 MiB, well before the input ends.
    if (taken > (1 << 20)) return Fail(full);
    taken += b.size();
    return Ok();
  };
  auto st = sealStream(fd, sink, testing::U8(key), id);
  ::close(fd);
  ASSERT_FALSE(st);
  // The sink's own error must come back, not the write error that the stopped compression meets as
  // a result.
  EXPECT_TRUE(Is(st.error(), full));

  // A source that cannot be read: the compression's error ends the sealing, and the half file goes.
  const std::string dst = backups + "/offsite-x.cvbk";
  auto sealed = sealFile(backups, dst, testing::U8(key), id);  // a folder opens, but does not read
  ASSERT_FALSE(sealed);
  EXPECT_FALSE(std::filesystem::exists(dst));
  // The same destination must work again after the failed attempt.
  ASSERT_TRUE(sealFile(big, dst, testing::U8(key), id));
  EXPECT_TRUE(std::filesystem::exists(dst));
}

TEST_F(OffsiteUpload, ARoundWhileAnotherRunsReturnsAtOnce) {
  std::latch inside(1), release(1);
  std::atomic<int> gates{0};
  up->Gate = [&](const Context&, Time) {
    // Only the first call blocks. A second round that wrongly got this far would pass straight
    // through and show up as a count of 2 instead of hanging the test.
    if (gates++ == 0) {
      inside.count_down();
      release.wait();
    }
    return GateState::GateNotMainTill;
  };
  // The second round's refusal while this one runs is what the test checks.
  std::thread first([&] { (void)up->Round(ctx, true); });
  inside.wait();
  // This must stay an EXPECT: an ASSERT would leave the test while the thread is still joinable,
  // and its destructor would end the process.
  EXPECT_TRUE(up->Round(ctx, true));
  EXPECT_EQ(gates.load(), 1);
  release.count_down();
  first.join();
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(OffsiteUpload, AnEndedContextIsReturnedAndNeverRecorded) {
  auto [c, cancel] = WithCancel(ctx);
  // Had the round gone on to the cloud, this reply would be recorded as a "server" failure with
  // one attempt, which the checks at the end would catch.
  fake.Script("POST", "/v1/stores/backups", {500, ""});
  cancel();
  auto st = up->Round(c, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled)) << st.error().message();
  EXPECT_EQ(Setting(keys::kLastError), "<none>");
  EXPECT_EQ(Setting(keys::kAttempts), "<none>");
}

}  // namespace
}  // namespace cv::offsite
