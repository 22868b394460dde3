/*
 * Runs whole cloud restores and key links against a fake cloud and checks what the second till is
 * left with. In the common path the fixture's till uploads a sealed backup, the restorer of an
 * empty second till asks for it, the test answers as the owner, and the run fetches, opens and
 * stages the database beside the live one. Two tests skip the cloud and hand sealed bytes straight
 * to the import step. The run works in the background, so the tests wait on its state or its end
 * before they look at files, audit rows and reports. Loops over cases call TearDown and SetUp by
 * hand, so that a case starts with a fresh second till.
 */
#include "internal/offsite/restorer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "internal/base/base64.h"
#include "internal/clock/clock.h"
#include "internal/config/config.h"
#include "internal/db/backup_import.h"
#include "internal/db/backups.h"
#include "internal/db/restore.h"
#include "internal/offsite/recovery_code.h"
#include "internal/offsite/sealed_file.h"
#include "internal/offsite/service.h"
#include "internal/offsite/upload_fixture_test.h"
#include "internal/settings/settings_repo.h"
#include "tests/support/files.h"

namespace cv::offsite {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::FakeCloud;

// One gzip member of plain; with a name, the header carries it (what other
// gzip writers add).
std::string GzipOf(const std::string& plain, std::string name = "") {
  // The same settings as the upload's compression: level 1, and a window of 15 plus 16, which
  // makes zlib write a gzip header and trailer instead of its own.
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  gz_header h{};
  // zlib reads the name up to its NUL while deflate runs, not when the header is set. The string
  // is a by-value parameter, so it outlives that call; a NUL inside it would end the name early.
  h.name = reinterpret_cast<Bytef*>(name.data());
  if (!name.empty()) {
    EXPECT_EQ(deflateSetHeader(&z, &h), Z_OK);
  }
  // The whole stream is written by a single deflate call, which returns Z_STREAM_END only if
  // everything fits. The bound therefore gets room for the name and some spare bytes on top, and
  // the string is cut to total_out afterwards.
  std::string out(deflateBound(&z, plain.size()) + name.size() + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The uploading till of the fixture, and a second till of the same shop (its
// own database and key folder) that restores from the fake cloud.
class CloudRestore : public testing::UploadFixture {
 public:
  // Also called in the middle of a test, once per case, so whatever outlives a case in the fixture
  // object is reset here: the key folder, the audit rows and the link count. choice is not reset;
  // a test that depends on it sets it for each case. The restorer is made last, because it copies
  // the path of the new database.
  void SetUp() override {
    UploadFixture::SetUp();
    there = dbtest::FreshDB::MustMake();
    ASSERT_TRUE(settings::SettingsRepo(there->db()).Set(ctx, there->db(), "store.name", "Empty till"));
    fs::remove_all(theirkeys.path());
    actions.clear();
    linked = 0;
    r = MakeRestorer();
  }
  void TearDown() override {
    // This has to come before SetUp replaces the second till's database, and before the fixture's
    // members go: mu and actions are declared after r and would be destroyed ahead of it, while a
    // run still going may be writing audit rows through them.
    r.reset();  // ends a run still going
  }

  // The callbacks read conn and choice when they are called, not now, so a test can change either
  // after the restorer exists. The poll pause is 1 ms to keep runs short; tests that care about
  // time replace Sleep and Now.
  std::unique_ptr<Restorer> MakeRestorer() {
    auto out = std::make_unique<Restorer>();
    out->DBPath = there->path();
    out->Cloud = cloud.get();
    out->Keys.Dir = theirkeys.path();
    out->StoreID = [this] { return conn.StoreID; };
    out->LiveStoreID = [this] { return conn.StoreID; };
    out->PollEvery = 1ms;
    out->Choice = [this] { return choice; };
    out->OnLinked = [this] { ++linked; };
    // Takes a snapshot of the second till's live database before a backup is staged over it. A
    // snapshot that fails is passed back as an error instead of being dropped.
    out->BeforeStage = [this](const Context&) -> Status {
      auto snap = db::Snapshot(there->db(), there->path());
      if (!snap) return Fail(snap.error());
      return Ok();
    };
    return out;
  }
  // Turns each audit row into one line, "action key=value key=value". The map is ordered by key,
  // so the text is the same on every run: backup_id comes before file, and file before taken_at.
  // The lock is needed because rows arrive from the run while the test may be reading them.
  AuditFunc Recorder() {
    return [this](std::string_view action, const std::map<std::string, AuditValue>& d) {
      std::lock_guard lock(mu);
      std::string line(action);
      for (const auto& [k, v] : d) {
        line += " " + k + "=" + (std::holds_alternative<int64_t>(v) ? std::to_string(std::get<int64_t>(v))
                                                                      : std::get<std::string>(v));
      }
      actions.push_back(line);
    };
  }
  std::vector<std::string> Actions() {
    std::lock_guard lock(mu);
    return actions;
  }
  // This till's newest backup uploaded; its cloud id.
  std::string Upload() {
    EXPECT_TRUE(up->Round(ctx, true));
    for (const auto& [id, b] : fake.Backups()) {
      if (b.status == "complete") return id;
    }
    ADD_FAILURE() << "nothing uploaded";
    return "";
  }
  // Answers the restore (or key) request the run made, once it is made.
  void Approve(const std::string& prefix = "rr-", const std::string& decision = "approved") {
    // Waits for a pending request whose id starts with the prefix: "rr-" for a restore, "kr-" for
    // a key. The request has to exist before it can be answered, and the run makes it at some
    // moment after Start. If none turns up, the fatal assertion leaves this helper but not the
    // test that called it.
    std::string id;
    ASSERT_TRUE(Eventually([&] {
      for (const auto& [rid, req] : fake.Restores()) {
        if (rid.starts_with(prefix) && req.status == "pending") id = rid;
      }
      return !id.empty();
    }));
    fake.SetRestore(id, decision);
  }
  bool PhaseIs(const std::string& phase) {
    return Eventually([&] { return r->State().Phase == phase; });
  }
  RestoreState Ended() {
    EXPECT_TRUE(r->WaitTimeout(testsupport::kHangLimit));
    return r->State();
  }
  // The results reported to the cloud: "outcome code" each.
  std::vector<std::string> Reported() {
    // The trailing slash in the path keeps out the requests that ask for a restore, which are
    // posted under the backup's id. Scripted refusals are listed too, since a request counts once
    // it was sent, whatever the answer. A success has an empty error code, so it reads "staged "
    // with a blank at the end.
    std::vector<std::string> out;
    for (const auto& q : fake.Requests("POST", "/v1/stores/backups/restore-requests/")) {
      auto j = nlohmann::json::parse(q.body);
      out.push_back(j["outcome"].get<std::string>() + " " + j["error_code"].get<std::string>());
    }
    return out;
  }
  std::string TheirName() {
    std::string v;
    auto st = there->db().QueryRow(ctx, "SELECT value FROM settings WHERE key = 'store.name'").Scan(v);
    return st ? v : "<none>";
  }
  std::vector<std::string> TheirFiles(std::string_view prefix) {
    // A till that never made a backup has no such folder, and a directory iterator would throw on
    // it, so a missing folder counts as no files.
    std::vector<std::string> out;
    if (!fs::exists(there->dir() + "/backups")) return out;
    for (const auto& e : fs::directory_iterator(there->dir() + "/backups")) {
      auto n = e.path().filename().string();
      if (n.starts_with(prefix)) out.push_back(n);
    }
    return out;
  }
  // Nothing of the live data changed and nothing is left to apply.
  void ExpectUntouched() {
    // Four things have to hold together: the live shop name is still the one SetUp wrote, no
    // database waits to be applied, no note lies beside the database, and no partial download is
    // left in the backups folder.
    EXPECT_EQ(TheirName(), "Empty till");
    EXPECT_FALSE(db::PendingRestore(there->path()));
    EXPECT_FALSE(fs::exists(notePath(there->path())));
    EXPECT_TRUE(TheirFiles("restore-").empty());
  }
  std::string UploaderCode() {
    auto k = up->Keys.Load(conn.StoreID);
    EXPECT_TRUE(k);
    return k ? EncodeRecovery(k->generation, k->key.span()) : "";
  }
  // The staged database's shop name.
  std::string StagedShopName() {
    // Reads the pending file itself, not the live database, which keeps its old name until the
    // till restarts. The two names differ, so a test can tell which of them it is looking at.
    auto d = db::OpenReadOnly(fs::path(there->path()).parent_path().string() + "/restore-pending.db");
    EXPECT_TRUE(d);
    if (!d) return "";
    auto v = (*d)->QueryRow(ctx, "SELECT value FROM settings WHERE key = 'store.name'").Get<std::string>();
    (*d)->Close();
    return v ? *v : "<none>";
  }

  std::unique_ptr<dbtest::FreshDB> there;
  dbtest::TempDir theirkeys{"cv-offsite-their-keys"};
  std::unique_ptr<Restorer> r;
  std::string choice;
  std::atomic<int> linked{0};
  std::mutex mu;
  std::vector<std::string> actions;
};

// The key can come from three places: the cloud's copy, the till's own folder, or a code typed by
// the owner. In the last two cases the cloud releases a key that does not open the backup, and the
// run has to go on to another source instead of failing. Whatever the source, the end state has to
// be the same, so the checks after the key step are shared.
TEST_F(CloudRestore, AnApprovedRestoreIsStagedWithTheKeyThatOpensIt) {
  struct Case {
    std::string name;
    std::string choice;  // the uploading owner's key choice
    bool restoring_till_holds_key = false;
    bool types_code = false;
    bool cloud_copy_spoilt = false;  // the copy the cloud releases is not the shop's key
  };
  const Case cases[] = {
      {"the key the cloud releases", "on"},
      {"the paper code typed in a loose form", "", false, true},
      {"the till's own key", "", true},
      {"the paper code when the cloud's copy is not the shop's key", "on", false, true, true},
      {"the till's own key when the cloud's copy is not the shop's key", "on", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Set before the upload, because it is the upload round that leaves a copy of the key with the
    // cloud when the choice is "on". The spoilt cases below rely on that copy being there.
    Put(keys::kKeyInCloud, c.choice);
    const std::string id = Upload();
    const std::string code = UploaderCode();
    const std::string want_fp = Fingerprint(up->Keys.Load(conn.StoreID)->key.span());
    if (c.restoring_till_holds_key) {
      auto k = DecodeRecovery(code);
      ASSERT_TRUE(r->Keys.Save(conn.StoreID, k->generation, k->key.span()));
    }
    if (c.cloud_copy_spoilt) {
      // Only the key bytes are swapped; the generation and fingerprint stay those of the shop's
      // real key. The mismatch therefore shows only when the released bytes themselves are
      // checked.
      auto held = fake.CloudKey();
      ASSERT_FALSE(held.dek_b64.empty());
      held.dek_b64 = Base64Encode(testing::U8(testing::KeyOf('z')));
      fake.SetCloudKey(held);
    }

    ASSERT_TRUE(r->Start(id, "2026-05-01T09:30:00Z", Recorder()));
    // The order matters: nobody has approved yet, so the first run is still waiting and the second
    // Start has to be refused. After Approve the first run could already have ended.
    EXPECT_EQ(r->Start(id, "x", nullptr).error().message(), "a cloud restore is already running");
    Approve();
    if (c.types_code) {
      ASSERT_TRUE(PhaseIs("needkey"));
      EXPECT_EQ(r->State().CloudKeyUnusable, c.cloud_copy_spoilt) << "the screen says why the code is asked for";
      EXPECT_TRUE(Is(r->SubmitKey("CVK1-not-a-code").error(), ErrBadRecoveryCode));
      // Lower case, blanks for dashes, O for 0: still the code.
      std::string loose;
      // For example, a group "7K0A" is typed as "7koa": the zero becomes the letter O and then
      // lower case with the rest. The refused code above must leave the run in "needkey", or this
      // second try would not be accepted.
      for (char ch : code) loose += ch == '-' ? ' ' : static_cast<char>(std::tolower(ch == '0' ? 'O' : ch));
      ASSERT_TRUE(r->SubmitKey(loose));
    }
    auto st = Ended();
    ASSERT_EQ(st.Phase, "ready") << st.ErrCode;
    EXPECT_EQ(st.Total, static_cast<int64_t>(fake.Backups()[id].parts.size()));
    EXPECT_EQ(st.Done, st.Total);
    EXPECT_TRUE(db::PendingRestore(there->path()));
    EXPECT_EQ(StagedShopName(), testing::kShopSecret);
    EXPECT_EQ(TheirName(), "Empty till") << "the live database waits for the restart";
    EXPECT_TRUE(fs::exists(fs::path(there->dir()) / "backups" / st.Staged));
    EXPECT_TRUE(TheirFiles("restore-").empty()) << "the download goes";
    auto note = nlohmann::json::parse(testsupport::ReadFile(notePath(there->path())));
    EXPECT_EQ(note["backup_id"], id);
    EXPECT_EQ(note["taken_at"], "2026-05-01T09:30:00Z");
    struct stat sb{};
    ASSERT_EQ(::stat(notePath(there->path()).c_str(), &sb), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions, which must let
    // the owner alone read and write the note.
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_EQ(Actions(), (std::vector<std::string>{
                             "cloud_restore_requested backup_id=" + id + " taken_at=2026-05-01T09:30:00Z",
                             "cloud_restore_staged backup_id=" + id + " file=" + st.Staged +
                                 " taken_at=2026-05-01T09:30:00Z"}));
    EXPECT_EQ(Reported(), std::vector<std::string>{"staged "});
    // The till now holds the shop's key, whichever way it came.
    auto kept = r->Keys.Load(conn.StoreID);
    ASSERT_TRUE(kept);
    EXPECT_EQ(Fingerprint(kept->key.span()), want_fp);
    // The poll went with the till's own key when it held one.
    auto req = fake.Requests("POST", "/v1/stores/backups/" + id + "/restore-requests");
    // One request for the whole run, even where the first key failed and another was used: falling
    // back to a code or the till's own key does not ask the owner again.
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(req[0].body).contains("have_key"), c.restoring_till_holds_key);
  }
}

// From the owner's approval on, the cloud waits for the restore's outcome:
// it is noted beside the database until the cloud has it, so that a report
// that did not arrive, or a till stopped on the way, still reaches the cloud
// at the next start.
TEST_F(CloudRestore, TheOutcomeTheCloudWaitsForReachesItAfterAStop) {
  config::Config cfg;
  // Acts out the next start of the till: a new Service over the same database, with the one step
  // that reports an unfinished restore called directly. The paths are set on each call because
  // SetUp gives the second till a new database between the parts of this test.
  auto startAgain = [&] {
    cfg.DBPath = there->path();
    cfg.DataDir = there->dir();
    Service svc(cfg, there->db());
    svc.Cloud = std::make_unique<HTTPCloud>([this] { return conn; }, netaccess::NewClient(testsupport::kHangLimit));
    svc.reportUnfinishedRestore();
  };
  // Reported at once: nothing is left to tell.
  Put(keys::kKeyInCloud, "on");
  const std::string id = Upload();
  ASSERT_TRUE(r->Start(id, "2026-05-01T09:30:00Z", Recorder()));
  Approve();
  ASSERT_EQ(Ended().Phase, "ready");
  EXPECT_EQ(Reported(), std::vector<std::string>{"staged "});
  EXPECT_FALSE(fs::exists(unreportedPath(there->path())));

  // The report does not arrive: the outcome waits for the next start.
  TearDown();
  SetUp();
  Put(keys::kKeyInCloud, "on");
  const std::string again = Upload();
  fake.Script("POST", "/v1/stores/backups/restore-requests/", testsupport::FakeCloud::Refused(503, "unavailable"));
  ASSERT_TRUE(r->Start(again, "2026-05-01T09:30:00Z", Recorder()));
  Approve();
  ASSERT_EQ(Ended().Phase, "ready");
  auto owed = readUnreported(there->path());
  ASSERT_TRUE(owed);
  EXPECT_EQ(owed->outcome, "staged");
  // Counted now and compared afterwards, because the refused report is already in the list. The
  // next start must add exactly one more, and then the owed record goes.
  const size_t refused = Reported().size();
  startAgain();
  EXPECT_EQ(Reported().size(), refused + 1) << "told once more, now with an answer";
  EXPECT_EQ(Reported().back(), "staged ");
  EXPECT_FALSE(fs::exists(unreportedPath(there->path())));

  // Stopped on the way: before its backup was staged, and after.
  struct Case {
    std::string name;
    bool staged;
    std::string told;
  } cases[] = {{"stopped before the staging", false, "failed interrupted"},
               {"stopped after the staging", true, "staged "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::string backup = Upload();
    ASSERT_TRUE(r->Start(backup, "t", Recorder()));
    std::string rid;
    ASSERT_TRUE(Eventually([&] {
      for (const auto& [k, q] : fake.Restores()) {
        if (k.starts_with("rr-")) rid = k;
      }
      return !rid.empty();
    }));
    // The run is cancelled only once its request id is known. The record of an owed outcome is
    // then written by hand with that id, which leaves the files as a till stopped in mid-run
    // would, without having to kill a process.
    r->Cancel();
    ASSERT_TRUE(r->WaitTimeout(testsupport::kHangLimit));
    ASSERT_TRUE(writeUnreported(there->path(), {.request_id = rid, .backup_id = backup}));
    if (c.staged) {
      // What staging leaves behind: a note naming the backup, then a database waiting to be
      // applied. With both in place the next start reports "staged "; with the owed record alone
      // it reports "failed interrupted".
      ASSERT_TRUE(writeNote(there->path(), backup, "t", clock::Now() - 2s));
      auto copy = db::Snapshot(there->db(), there->path());
      ASSERT_TRUE(copy) << copy.error().message();
      ASSERT_TRUE(db::StageRestore(there->path(), fs::path(*copy).filename().string()));
    }
    const size_t before = Reported().size();
    startAgain();
    auto told = Reported();
    ASSERT_EQ(told.size(), before + 1);
    EXPECT_EQ(told.back(), c.told);
    EXPECT_FALSE(fs::exists(unreportedPath(there->path())));
  }
}

TEST_F(CloudRestore, EveryRefusalLeavesTheLiveDataAloneAndNothingStaged) {
  struct Case {
    std::string name;
    std::function<void(CloudRestore&, const std::string& id)> setup;  // after the upload, before the start
    std::function<void(testing::UploadFixture&)> before_upload;
    std::string phase, code;
    bool reported;  // the failure goes to the cloud (after the owner approved)
    std::string decision = "approved";  // the owner's answer; "" for none
  };
  // Makes a hook that spoils the uploaded copy and not the uploading till's own database. The SQL
  // runs after the normal strip, so its row reaches the backup whatever the strip removes. The
  // text is captured by value in both lambdas, because the inner one is kept by the uploader after
  // this call has returned.
  auto foreign = [](std::string sql) {
    return [sql](testing::UploadFixture& f) {
      f.up->Strip = [sql](std::string_view src, std::string_view dst) -> Status {
        if (auto st = db::StripCloudIdentityCopy(src, dst); !st) return st;
        auto d = db::openRaw(dst);
        if (!d) return Fail(d.error());
        auto st = (*d)->Exec(Context(), sql);
        (*d)->Close();
        if (!st) return Fail(st.error());
        return Ok();
      };
    };
  };
  const Case cases[] = {
      {"a part whose bytes fail its SHA-256",
       [](CloudRestore& f, const std::string& id) {
         // Three bad answers are scripted and a fourth fetch would get the true part, so ending in
         // "corrupt" also shows that the run gives up within three tries. The empty Sleep takes
         // away the pauses between them.
         f.fake.Script("GET", "/v1/stores/backups/" + id + "/parts/1", {200, "not the part"}, 3);
         f.r->Sleep = [](const Context&, std::chrono::nanoseconds) {};
       },
       nullptr, "failed", "corrupt", true},
      {"a backup of another shop", nullptr,
       foreign("INSERT INTO settings (key, value) VALUES ('marketplace.store_id', 'store-2')"), "failed", "other_shop",
       true},
      {"a backup of a newer version", nullptr,
       foreign("INSERT INTO schema_migrations (version, name) VALUES (99999, '99999_future.sql')"), "failed", "newer",
       true},
      {"a database over the size limit", [](CloudRestore& f, const std::string&) { f.r->MaxBytes = 4096; }, nullptr,
       "failed", "too_large", true},
      {"too little free disk for the download",
       [](CloudRestore& f, const std::string&) { f.r->FreeDisk = [](std::string_view) -> Result<uint64_t> { return 10; }; },
       nullptr, "failed", "disk", true},
      {"a 410 while waiting",
       [](CloudRestore& f, const std::string&) {
         f.fake.Script("GET", "/v1/stores/backups/restore-requests/", FakeCloud::Refusal(410, "expired"));
       },
       nullptr, "expired", "", false, ""},
      {"an approval already used, key and all",
       [](CloudRestore& f, const std::string& id) {
         // The answer carries key fields as an approved one would, yet the status decides: the run
         // has to end as "consumed" and not go on to download with that key.
         f.fake.Script("GET", "/v1/stores/backups/restore-requests/",
                       {200, R"({"status":"consumed","dek_b64":")" + std::string(44, 'A') +
                                 R"(","dek_generation":1,"backup_id":")" + id + R"("})"});
       },
       nullptr, "failed", "consumed", false, ""},
      {"the owner declines", nullptr, nullptr, "denied", "", false, "denied"},
      {"a backup the cloud no longer has",
       [](CloudRestore& f, const std::string& id) {
         f.fake.Script("POST", "/v1/stores/backups/" + id + "/restore-requests", FakeCloud::Refusal(404, "not_found"));
       },
       nullptr, "failed", "not_found", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Put(keys::kKeyInCloud, "on");
    if (c.before_upload) c.before_upload(*this);
    const std::string id = Upload();
    if (c.setup) c.setup(*this, id);
    ASSERT_TRUE(r->Start(id, "2026-05-01T09:30:00Z", Recorder()));
    // With an empty decision the owner is left out, because the scripted answer ends the run by
    // itself. Those failures come before any approval, which is why none of them is reported to
    // the cloud.
    if (!c.decision.empty()) Approve("rr-", c.decision);
    auto st = Ended();
    EXPECT_EQ(st.Phase, c.phase);
    EXPECT_EQ(st.ErrCode, c.code);
    ExpectUntouched();
    // The backups folder may also hold the snapshot taken by BeforeStage, so the prefix alone does
    // not settle it; only names that mark an uploaded backup count as leftovers of the import.
    for (const auto& n : TheirFiles("corvane-pos-")) EXPECT_FALSE(db::IsUploadedBackupName(n)) << "an imported copy stays: " << n;
    EXPECT_EQ(Reported(), c.reported ? std::vector<std::string>{"failed " + c.code} : std::vector<std::string>{});
    EXPECT_FALSE(r->Keys.Load(conn.StoreID)) << "a key that opened nothing is not kept";
  }
}

TEST_F(CloudRestore, CancelDuringTheDownloadChangesNothing) {
  Put(keys::kKeyInCloud, "on");
  const std::string id = Upload();
  std::atomic<bool> backing_off{false};
  // Polls pause for 1 ms, so a pause of 2 s can be told apart as the wait after the failed part.
  // Holding the run there gives the test a fixed point to cancel at: in "downloading", with no
  // part done. The long sleep uses the run's own context, which is what lets Cancel cut it short.
  r->Sleep = [&](const Context& c, std::chrono::nanoseconds d) {
    if (d == 2s) {
      backing_off = true;
      // Cut short when the restore is cancelled; the restorer looks at its context next.
      (void)c.SleepFor(std::chrono::hours(1));
    }
  };
  fake.Script("GET", "/v1/stores/backups/" + id + "/parts/1", {503, ""});
  ASSERT_TRUE(r->Start(id, "t", Recorder()));
  Approve();
  ASSERT_TRUE(Eventually([&] { return backing_off.load(); }));
  EXPECT_EQ(r->State().Phase, "downloading");
  EXPECT_EQ(r->State().Done, 0);
  r->Cancel();
  auto st = Ended();
  EXPECT_EQ(st.Phase, "cancelled");
  ExpectUntouched();
  EXPECT_TRUE(Reported().empty()) << "a cancellation is not reported";
  // A new run may start once this one ended.
  EXPECT_TRUE(r->Start(id, "t", nullptr));
  // The second run has to be over before the test returns, since the Sleep hook refers to
  // backing_off, a local variable of this test.
  r->Cancel();
  EXPECT_TRUE(r->WaitTimeout(testsupport::kHangLimit));
}

// The import reads the download while it goes on, but only as far as the
// parts passed their checks: a part damaged once is fetched again and the
// import never sees the damaged bytes.
TEST_F(CloudRestore, APartDamagedOnceIsFetchedAgainAndOnlyCheckedBytesAreImported) {
  Put(keys::kKeyInCloud, "on");
  // Set before the upload, since the part size decides how the backup is cut. Small parts leave at
  // least one before and one after the damaged part, so the import has data on both sides of it.
  fake.SetPartMax(4096);
  const std::string id = Upload();
  auto parts = fake.Backups().at(id).parts;
  ASSERT_GE(parts.size(), 3u);
  std::string damaged = parts.at(2).bytes;
  // Flipping bits in one byte keeps the part's length, so a size check would pass and only the
  // part's hash can find the damage.
  damaged[damaged.size() / 2] ^= 0x55;
  fake.Script("GET", "/v1/stores/backups/" + id + "/parts/2", {200, damaged});
  r->Sleep = [](const Context&, std::chrono::nanoseconds) {};
  ASSERT_TRUE(r->Start(id, "t", Recorder()));
  Approve();
  auto st = Ended();
  EXPECT_EQ(st.Phase, "ready") << st.ErrCode;
  EXPECT_EQ(fake.Requests("GET", "/v1/stores/backups/" + id + "/parts/2").size(), 2u);
  EXPECT_EQ(StagedShopName(), testing::kShopSecret);
}

// What the decryption hands on must be one whole gzip member and nothing more.
TEST_F(CloudRestore, OnlyOneWholeGzipMemberIsImported) {
  auto snap = db::Snapshot(fx->db(), fx->path());
  ASSERT_TRUE(snap) << snap.error().message();
  std::ifstream in(*snap, std::ios::binary);
  const std::string plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto gzipOf = [&](std::string name) { return GzipOf(plain, std::move(name)); };
  const std::string gz = gzipOf("");
  // A name that puts the first half of the trailer at the end of a sealed
  // chunk and the rest in the next, so the gunzip gets the two in separate
  // writes.
  size_t name = (kChunkSize + 4 - (gz.size() + 1) % kChunkSize) % kChunkSize;  // its bytes and a NUL are added
  // Worked with small numbers: for a chunk of 100 and a gz of 250 bytes the name gets (104 - 51) %
  // 100 = 53 bytes, and 250 + 53 + 1 = 304 ends 4 bytes into a chunk, which splits the 8-byte
  // trailer in the middle. A result of 0 would mean no name at all and no NUL, so a full chunk is
  // used instead, which leaves the same remainder.
  const std::string split = gzipOf(std::string(name == 0 ? kChunkSize : name, 'n'));
  ASSERT_EQ(split.size() % kChunkSize, 4u);
  const BackupID id{7};
  const std::string key = testing::KeyOf('g');
  // The gzip trailer is a 4-byte CRC followed by a 4-byte length. Counted from the end, 8 hits the
  // first byte of the CRC and 4 the first byte of the length.
  auto spoilt = [&](size_t from_end) {
    std::string g = gz;
    g[g.size() - from_end] ^= 0x01;
    return g;
  };
  struct Case {
    const char* name;
    std::string stream, code;
  };
  const Case cases[] = {
      {"one whole member", gz, ""},
      {"one whole member with a name, its trailer split between two writes", split, ""},
      {"a header longer than a sealed chunk, so in two writes", gzipOf(std::string(kChunkSize + 100, 'n')), ""},
      {"a check value that does not match", spoilt(8), "corrupt"},
      {"a length that does not match", spoilt(4), "corrupt"},
      {"more bytes after its end", gz + "x", "corrupt"},
      {"a second member", gz + gz, "corrupt"},
      {"cut short", gz.substr(0, gz.size() - 9), "corrupt"},
      {"its trailer cut short", gz.substr(0, gz.size() - 3), "corrupt"},
      {"seven bytes after its trailer", gz + "1234567", "corrupt"},
      {"not gzip", plain, "corrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sealed;
    // Sealed with the same key and id that the import is given, so the sealing opens in every case
    // and a "corrupt" can come only from what is inside it.
    ASSERT_TRUE(Seal(testing::StringSink(sealed), testing::U8(key), testing::StringSource(c.stream), id));
    auto staged = r->importAndStage(ctx, testing::StringSource(sealed), testing::U8(key), id, "b", "t");
    EXPECT_EQ(staged.code, c.code);
    EXPECT_EQ(db::PendingRestore(there->path()), c.code.empty());
    for (const auto& n : TheirFiles("corvane-pos-")) {
      if (!db::IsUploadedBackupName(n)) continue;
      EXPECT_TRUE(c.code.empty()) << "an imported copy stays: " << n;
      fs::remove(fs::path(there->dir()) / "backups" / n);
    }
    // All cases share one till, so the staged database and the note are removed after each. A
    // leftover from a good case would make PendingRestore true in the next bad one. Removing a
    // file that is not there is no error.
    fs::remove(fs::path(there->dir()) / "restore-pending.db");
    fs::remove(notePath(there->path()));
  }
}

// A backup many times the gunzip's buffers: the gunzip runs ahead of the
// import's writes through its text and falls behind through its varied bytes,
// and each chunk reaches the import intact and in order.
TEST_F(CloudRestore, ABackupLargerThanTheGunzipsBuffersArrivesWhole) {
  const char* rows = "SELECT count(*) || ' ' || sum(length(data_json)) || ' ' || "
                     "group_concat(substr(data_json, 1, 24), '') FROM (SELECT data_json FROM audit_log ORDER BY id)";
  // Of 3000 rows, every fourth holds 2000 random bytes as 4000 hex digits and the others hold 4000
  // times the letter x, about 12 MB in all. The x rows shrink to almost nothing and the random
  // ones by about half, so the ratio of compressed to plain bytes keeps changing along the stream.
  // The query above compares count, total length and the start of each row in id order, so lost,
  // repeated or swapped rows show.
  ASSERT_TRUE(fx->db().Exec(ctx, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                                 "INSERT INTO audit_log (id, entity_type, entity_id, action, data_json) "
                                 "SELECT 'bulk-' || i, 'test', i, 'bulk', CASE WHEN i % 4 = 0 THEN "
                                 "hex(randomblob(2000)) ELSE printf('%.4000c', 'x') END FROM n"));
  auto want = fx->db().QueryRow(ctx, rows).Get<std::string>();
  ASSERT_TRUE(want);
  auto snap = db::Snapshot(fx->db(), fx->path());
  ASSERT_TRUE(snap) << snap.error().message();
  const std::string plain = testsupport::ReadFile(*snap);
  ASSERT_GT(plain.size(), 40u * kChunkSize);
  const BackupID id{9};
  const std::string key = testing::KeyOf('h');
  std::string sealed;
  ASSERT_TRUE(Seal(testing::StringSink(sealed), testing::U8(key), testing::StringSource(GzipOf(plain)), id));
  auto staged = r->importAndStage(ctx, testing::StringSource(sealed), testing::U8(key), id, "b", "t");
  ASSERT_EQ(staged.code, "");
  auto d = db::OpenReadOnly(there->dir() + "/restore-pending.db");
  ASSERT_TRUE(d) << d.error().message();
  auto got = (*d)->QueryRow(ctx, rows).Get<std::string>();
  (*d)->Close();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *want);
}

TEST_F(CloudRestore, ABackupUnderAnOlderKeyOpensWithTheOlderKeysTheTillKeeps) {
  const std::string id = Upload();  // sealed under generation 1
  auto first = up->Keys.Load(conn.StoreID);
  ASSERT_TRUE(first);
  // The restoring till holds the shop's keys with a newer one current, and
  // the cloud releases none.
  ASSERT_TRUE(r->Keys.Save(conn.StoreID, 1, first->key.span()));
  ASSERT_TRUE(r->Keys.Save(conn.StoreID, 3, testing::U8(testing::KeyOf('n'))));
  // Generation 2 is saved after 3, yet 3 stays current: the highest generation counts, not the
  // latest save. The backup is sealed under 1, so the run has to go back past both newer keys to
  // open it.
  ASSERT_TRUE(r->Keys.Save(conn.StoreID, 2, testing::U8(testing::KeyOf('m'))));
  ASSERT_EQ(r->Keys.Load(conn.StoreID)->generation, 3);
  ASSERT_TRUE(r->Start(id, "t", Recorder()));
  Approve();
  auto st = Ended();
  EXPECT_EQ(st.Phase, "ready") << st.ErrCode;
  EXPECT_EQ(StagedShopName(), testing::kShopSecret);
  EXPECT_EQ(r->Keys.Load(conn.StoreID)->generation, 3) << "the current key stays current";
}

TEST_F(CloudRestore, PollingRidesOutFailuresUpToTheLimit) {
  struct Case {
    int failures;
    std::string phase, code;
  };
  // At one minute a poll, nine failures in a row are about nine minutes of the moved clock and the
  // run still recovers, while twelve end it with "other". The limit lies between the two.
  const Case cases[] = {{9, "ready", ""}, {12, "failed", "other"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    TearDown();
    SetUp();
    Put(keys::kKeyInCloud, "on");
    const std::string id = Upload();
    // Each pause between polls is one minute of a clock the test moves.
    Time clock = now;
    std::mutex cm;
    r->PollEvery = 60s;
    r->Now = [&] {
      std::lock_guard l(cm);
      return clock;
    };
    // Returns at once and moves the clock instead, so minutes of polling take no real time. Now
    // and Sleep share the mutex because the clock is a plain local variable; Ended waits for the
    // run before that variable goes out of scope.
    r->Sleep = [&](const Context&, std::chrono::nanoseconds d) {
      std::lock_guard l(cm);
      clock += d;
    };
    fake.Script("GET", "/v1/stores/backups/restore-requests/", {503, ""}, c.failures);
    ASSERT_TRUE(r->Start(id, "t", Recorder()));
    Approve();
    auto st = Ended();
    EXPECT_EQ(st.Phase, c.phase);
    EXPECT_EQ(st.ErrCode, c.code);
  }
}

TEST_F(CloudRestore, AKeyLinkKeepsOnlyTheShopsKey) {
  struct Case {
    std::string name;
    std::string choice;  // this till's; "spoilt", "none" and "gone" are "on" with the cloud's copy so
    bool holds_other_key = false;
    std::string phase, code, refused;  // refused: the audit row's "why"
  };
  const Case cases[] = {
      {"the cloud releases the shop's key", "on", false, "linked", ""},
      {"the owner keeps no copy: the saved code", "off", false, "linked", ""},
      {"the till holds another key", "on", true, "failed", "corrupt", "different_key_held"},
      {"the cloud's copy is not the shop's key: the saved code", "spoilt", false, "linked", ""},
      {"the cloud holds no copy: the saved code, the owner not asked", "none", false, "linked", ""},
      {"the copy went before the owner approved: the saved code", "gone", false, "linked", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const bool spoilt = c.choice == "spoilt", none = c.choice == "none", gone = c.choice == "gone";
    const bool on = c.choice != "off";
    // The uploading till's choice decides whether the cloud holds a copy.
    Put(keys::kKeyInCloud, on && !none && !gone ? "on" : "off");
    Upload();
    ASSERT_TRUE(up->ApplyKeyChoice(ctx));
    choice = on ? "on" : "off";
    if (spoilt) {
      auto held = fake.CloudKey();
      held.dek_b64 = Base64Encode(testing::U8(testing::KeyOf('z')));
      fake.SetCloudKey(held);
    }
    if (gone) {
      // The cloud still says it holds a copy when asked, and releases none.
      const auto held = fake.CloudKey();
      fake.Script("GET", "/v1/stores/backups/key",
                  {200, nlohmann::json{{"generation", *held.generation}, {"fingerprint", *held.fingerprint},
                                       {"key_in_cloud", true}, {"escrow_blocked", false}}
                            .dump()});
    }
    if (c.holds_other_key) {
      // The same generation as the shop's key but other bytes. The link has to be refused and the
      // held key left as it was, because backups sealed under it could not be opened if it were
      // replaced.
      ASSERT_TRUE(r->Keys.Save(conn.StoreID, 1, testing::U8(testing::KeyOf('q'))));
    }
    ASSERT_TRUE(r->StartLink(Recorder()));
    if (!on || none) {
      // Should the cloud be asked anyway, the owner approves, as one would.
      ASSERT_TRUE(Eventually([&] {
        for (const auto& [rid, req] : fake.Restores()) {
          if (rid.starts_with("kr-") && req.status == "pending") fake.SetRestore(rid, "approved");
        }
        return r->State().Phase == "needkey" || !r->Active();
      }));
      ASSERT_EQ(r->State().Phase, "needkey") << r->State().ErrCode;
      EXPECT_TRUE(fake.Requests("POST", "/v1/stores/backups/key-requests").empty()) << "the cloud is not asked";
      // A well-formed code for the wrong key gets an error of its own, unlike a code that cannot
      // be read. The run stays in "needkey" after it, so the right code on the next line is still
      // taken.
      EXPECT_TRUE(Is(r->SubmitKey(EncodeRecovery(1, testing::U8(testing::KeyOf('q')))).error(), ErrKeyNotShops));
      ASSERT_TRUE(r->SubmitKey(UploaderCode()));
    } else {
      Approve("kr-");
    }
    if (gone) {
      ASSERT_TRUE(PhaseIs("needkey")) << r->State().Phase << " " << r->State().ErrCode;
      EXPECT_FALSE(r->State().CloudKeyUnusable);
      ASSERT_TRUE(r->SubmitKey(UploaderCode()));
    }
    if (spoilt) {
      ASSERT_TRUE(PhaseIs("needkey"));
      EXPECT_TRUE(r->State().CloudKeyUnusable);
      ASSERT_TRUE(r->SubmitKey(UploaderCode()));
    }
    auto st = Ended();
    EXPECT_EQ(st.Phase, c.phase);
    EXPECT_EQ(st.ErrCode, c.code);
    auto kept = r->Keys.Load(conn.StoreID);
    ASSERT_TRUE(kept);
    // The recovery code covers both the generation and the key bytes, so comparing codes compares
    // the two at once. In the refused case they must differ, because the till still holds its own
    // key.
    EXPECT_EQ(EncodeRecovery(kept->generation, kept->key.span()) == UploaderCode(), c.phase == "linked");
    EXPECT_EQ(linked.load(), c.phase == "linked" ? 1 : 0);
    auto acts = Actions();
    if (!c.refused.empty()) {
      EXPECT_EQ(acts.back(), "cloud_key_link_refused generation=1 why=" + c.refused);
    } else {
      EXPECT_EQ(acts.back(), c.choice != "on" ? "cloud_key_linked from=saved_key generation=1" : "cloud_key_linked generation=1");
      // The request row has no details, so the whole line is just the action. It comes first when
      // the cloud says it holds a copy, and is absent when the saved code is asked for straight
      // away.
      EXPECT_EQ(acts.front() == "cloud_key_link_requested", on && !none) << "the owner was asked only for a copy there";
    }
  }
  // Outside "needkey" no key is taken.
  EXPECT_TRUE(Is(r->SubmitKey(UploaderCode()).error(), ErrNoKeyAsked));
}

}  // namespace
}  // namespace cv::offsite
