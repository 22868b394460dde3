/*
 * Builds a working upload setup for each test: SetUp takes a real backup of a fresh database, then
 * makes the settings store and the cloud client, and last the uploader that points at both. Clock,
 * shop id and connection are read through callbacks into the fixture, so a test that changes now
 * or conn changes what the next read gives. The helpers look at the outcome: settings, files in
 * the backups folder, and what a sealed backup holds once opened.
 */
#pragma once
// The fixture of the upload and escrow tests: a real migrated database with a
// local backup, the fake cloud on loopback, a key folder, and an uploader
// wired to all of them with a clock the test moves.

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <memory>

#include "internal/db/backups.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/offsite/sealed_file.h"
#include "internal/offsite/test_support.h"
#include "internal/offsite/uploader.h"
#include "internal/settings/settings_repo.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_cloud.h"

namespace cv::offsite::testing {

// A text that only the shop's database holds.
inline constexpr std::string_view kShopSecret = "Marigold-Ledger-7731";

class UploadFixture : public ::testing::Test {
 public:
  void SetUp() override {
    // A test may call SetUp again for a fresh start, so what outlives the call is emptied first:
    // the cloud, the key folder and the noted pauses.
    fake.Reset();
    std::filesystem::remove_all(keydir.path());
    slept.clear();
    fx = dbtest::FreshDB::MustMake();
    settings::SettingsRepo repo(fx->db());
    ASSERT_TRUE(repo.Set(ctx, fx->db(), "store.name", std::string(kShopSecret)));
    auto snap = db::Snapshot(fx->db(), fx->path());
    ASSERT_TRUE(snap) << snap.error().message();
    snapshot = std::filesystem::path(*snap).filename().string();
    backups = std::filesystem::path(*snap).parent_path().string();
    // A minute ahead of the real clock, so the backup just taken lies in the uploader's past.
    now = ToTime(std::chrono::system_clock::now()) + std::chrono::minutes(1);
    store = std::make_unique<DBStore>(fx->db());
    cloud = std::make_unique<HTTPCloud>([this] { return conn; }, netaccess::NewClient(testsupport::kHangLimit));
    up = MakeUploader();
  }

  std::unique_ptr<Uploader> MakeUploader() {
    auto u = std::make_unique<Uploader>();
    u->DBPath = fx->path();
    u->Settings = store.get();
    u->Cloud = cloud.get();
    u->AppVersion = "9.9.9";
    u->Now = [this] { return now; };
    // Notes the pause and returns at once, so retries cost no time and a test can check their
    // lengths.
    u->Sleep = [this](const Context&, std::chrono::nanoseconds d) { slept.push_back(d); };
    u->Keys.Dir = keydir.path();
    u->StoreID = [this] { return conn.StoreID; };
    return u;
  }

  // Another own backup, newer than every other.
  void NewLocalBackup() {
    static int n = 0;
    auto from = std::filesystem::path(backups) / snapshot;
    // n counts on across the tests of one process, so each name carries another hour: n = 1 gives
    // 999 hours ago, n = 2 gives 998.
    std::string name = "corvane-pos-" + db::backupStamp(ToTime(std::chrono::system_clock::now()) - std::chrono::hours(1000 - ++n)) + ".db";
    auto to = std::filesystem::path(backups) / name;
    std::filesystem::copy_file(from, to);
    // Each copy builds on the one before: calls with n = 1 and n = 2 give file times 1 s and then
    // 3 s after the first snapshot's.
    std::filesystem::last_write_time(to, std::filesystem::last_write_time(from) + std::chrono::seconds(n));
    snapshot = name;
  }

  std::string Setting(std::string_view key) {
    auto v = store->Get(ctx, key);
    // A failed read and a missing key look the same here.
    return v && *v ? **v : "<none>";
  }
  void Put(std::string_view key, std::string_view value) { ASSERT_TRUE(store->Set(ctx, key, value)); }
  Time SettingTime(std::string_view key) {
    auto p = ParseRFC3339(Setting(key));
    return p ? p->time : Time{};
  }
  // Whole seconds, as the settings keep them.
  Time Secs(Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

  std::vector<std::string> OffsiteFiles() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(backups)) {
      auto n = e.path().filename().string();
      if (n.starts_with("offsite-")) out.push_back(n);
    }
    return out;
  }

  // Opens a backup the fake holds with the till's key, and gunzips it.
  std::string Restored(const std::string& id, const std::string& sealed) {
    auto key = up->Keys.Load(conn.StoreID);
    EXPECT_TRUE(key);
    if (!key) return {};
    auto dk = DeriveKey(key->key.span(), conn.StoreID, testing::IDFrom(id));
    std::string gz;
    auto st = Open(StringSink(gz), dk->span(), StringSource(sealed), testing::IDFrom(id));
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    std::string out;
    z_stream z{};
    // 15 + 32 asks zlib for the largest window and lets it recognise a gzip or a zlib header.
    inflateInit2(&z, 15 + 32);
    z.next_in = reinterpret_cast<Bytef*>(gz.data());
    z.avail_in = static_cast<uInt>(gz.size());
    char buf[65536];
    int rc = Z_OK;
    while (rc == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = inflate(&z, Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    }
    inflateEnd(&z);
    // A stream cut short ends the loop with another code; reaching its end means zlib has checked
    // the trailer too.
    EXPECT_EQ(rc, Z_STREAM_END);
    return out;
  }

  Context ctx;
  std::unique_ptr<dbtest::FreshDB> fx;
  dbtest::TempDir keydir{"cv-offsite-keys"};
  testsupport::FakeCloud fake;
  // Takes its address from fake, so fake has to be declared above it.
  Conn conn{fake.Base(), "store-1", "tok-1"};
  std::unique_ptr<DBStore> store;
  std::unique_ptr<HTTPCloud> cloud;
  std::unique_ptr<Uploader> up;
  std::string snapshot, backups;
  Time now;
  std::vector<std::chrono::nanoseconds> slept;
};

}  // namespace cv::offsite::testing
