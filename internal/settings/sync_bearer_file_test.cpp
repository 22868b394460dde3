#include "internal/settings/sync_bearer_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/read_file.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/settings/settings_repo.h"

namespace cv::settings {
namespace {

namespace fs = std::filesystem;

class SyncBearerFileTest : public ::testing::Test {
 protected:
  std::string bearerPath() const { return fx_->dir() + "/data/secrets/sync-bearer"; }
  std::string prevPath() const { return bearerPath() + "-prev"; }
  std::string fileText(const std::string& path) const { return ReadFile(path).value_or("(missing)"); }
  void writeFile(const std::string& path, std::string_view text) const {
    // As the program leaves it: an owner-only folder.
    fs::create_directories(fs::path(path).parent_path());
    fs::permissions(fs::path(path).parent_path(), fs::perms::owner_all);
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string row() {
    std::optional<std::string> v;
    auto st = fx_->db().QueryRow(ctx_, "SELECT value FROM settings WHERE key = 'sync.bearer'").Scan(v);
    return st ? v.value_or("(null)") : "(no row)";
  }
  // The database file and its log, as bytes: where a deleted bearer could linger.
  std::string databaseBytes() const {
    return ReadFile(fx_->path()).value_or("") + ReadFile(fx_->path() + "-wal").value_or("");
  }
  Status keep() { return KeepSyncBearerOutOfDB(ctx_, fx_->db(), bearerPath()); }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  SettingsRepo repo_{fx_->db()};
};

TEST_F(SyncBearerFileTest, BootMovesTheRowOutAndLeavesNoTrace) {
  const std::string bearer = "bearer-3f9a0c1d2e-unique-enough";
  ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), "sync.bearer", bearer));
  writeFile(prevPath(), "an-older-bearer");
  ASSERT_NE(databaseBytes().find(bearer), std::string::npos) << "the fixture must put the bearer in the files";

  ASSERT_TRUE(keep());
  EXPECT_EQ(row(), "(no row)");
  EXPECT_EQ(fileText(bearerPath()), bearer);
  EXPECT_FALSE(fs::exists(prevPath()));
  EXPECT_EQ(modeOf(bearerPath()), 0600u);
  EXPECT_EQ(modeOf(fs::path(bearerPath()).parent_path()), 0700u);
  EXPECT_EQ(databaseBytes().find(bearer), std::string::npos) << "no copy in the database file or its log";
  EXPECT_EQ(repo_.Get(ctx_, fx_->db(), "sync.bearer").value(), bearer);

  // A second call changes nothing, even when a row has come back meanwhile.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO settings (key, value) VALUES ('sync.bearer', 'late-row')"));
  ASSERT_TRUE(keep());
  EXPECT_EQ(row(), "late-row");
  EXPECT_EQ(fileText(bearerPath()), bearer);
}

TEST_F(SyncBearerFileTest, BootWithoutARowKeepsTheFileInUse) {
  writeFile(bearerPath(), "from-the-last-run\n");
  writeFile(prevPath(), "kept-prev");
  ASSERT_TRUE(keep());
  EXPECT_EQ(repo_.Get(ctx_, fx_->db(), "sync.bearer").value(), "from-the-last-run");
  EXPECT_EQ(fileText(prevPath()), "kept-prev");
}

TEST_F(SyncBearerFileTest, BootWithAnEmptyRowDropsOnlyThePreviousBearer) {
  ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), "sync.bearer", ""));
  writeFile(bearerPath(), "current");
  writeFile(prevPath(), "prev");
  ASSERT_TRUE(keep());
  EXPECT_EQ(row(), "(no row)");
  EXPECT_EQ(fileText(bearerPath()), "current");
  EXPECT_FALSE(fs::exists(prevPath()));
}

TEST_F(SyncBearerFileTest, BootFailuresLeaveTheRowInUse) {
  EXPECT_EQ(KeepSyncBearerOutOfDB(ctx_, fx_->db(), "").error().message(), "sync bearer file path is empty");
  ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), "sync.bearer", "b"));
  writeFile(fx_->dir() + "/blocker", "a file where the folder should be");
  auto st = KeepSyncBearerOutOfDB(ctx_, fx_->db(), fx_->dir() + "/blocker/sync-bearer");
  ASSERT_FALSE(st);
  EXPECT_EQ(row(), "b");
  EXPECT_FALSE(registeredBearerFile(fx_->db()));
  ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), "sync.bearer", "b2"));
  EXPECT_EQ(row(), "b2") << "still an ordinary row";
}

TEST_F(SyncBearerFileTest, ReadingDropsOneLineFeedOnly) {
  struct Case {
    std::string_view content;
    std::optional<std::string> want;
  } cases[] = {
      {"abc\n", "abc"}, {"abc\r\n", "abc\r"}, {"abc\n\n", "abc\n"}, {" abc ", " abc "}, {"\n", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    writeFile(bearerPath(), c.content);
    auto got = readSyncBearerFile(bearerPath());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << testing::PrintToString(std::string(c.content));
  }
  fs::remove(bearerPath());
  EXPECT_EQ(readSyncBearerFile(bearerPath()).value(), std::nullopt);
}

TEST_F(SyncBearerFileTest, SettingsOperationsReachTheFile) {
  ASSERT_TRUE(keep());
  EXPECT_EQ(repo_.Get(ctx_, fx_->db(), "sync.bearer").value(), std::nullopt) << "missing file: not found, no error";
  ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), "sync.bearer", "b1"));
  EXPECT_EQ(fileText(bearerPath()), "b1");
  ASSERT_TRUE(repo_.RotateSyncBearer(ctx_, fx_->db(), "b1", "b2").value());
  EXPECT_EQ(fileText(prevPath()), "b1");
  // A new enrolment's bearer has no previous one.
  ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), "sync.bearer", "enrolled"));
  EXPECT_FALSE(fs::exists(prevPath()));
  ASSERT_TRUE(repo_.RotateSyncBearer(ctx_, fx_->db(), "enrolled", "b3").value());
  ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), "sync.bearer", ""));
  EXPECT_FALSE(fs::exists(bearerPath()));
  EXPECT_FALSE(fs::exists(prevPath()));
  EXPECT_EQ(row(), "(no row)");
}

TEST_F(SyncBearerFileTest, RotateAndAdopt) {
  ASSERT_TRUE(keep());
  struct Step {
    std::string name;
    std::function<bool()> op;  // the flag answered
    bool want;
    std::string current, prev;  // the files afterwards ("" = missing)
  };
  std::string adopted;
  auto rotate = [&](std::string o, std::string n) {
    return [=, this] { return repo_.RotateSyncBearer(ctx_, fx_->db(), o, n).value(); };
  };
  auto adopt = [&](std::string refused) {
    return [=, this, &adopted] {
      auto r = repo_.AdoptPrevSyncBearer(ctx_, fx_->db(), refused).value();
      EXPECT_FALSE(r.prev_err);
      adopted = r.bearer;
      return r.adopted;
    };
  };
  ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), "sync.bearer", "A"));
  Step steps[] = {
      {"equal bearers", rotate("A", "A"), false, "A", ""},
      {"empty new bearer", rotate("A", ""), false, "A", ""},
      {"empty old bearer", rotate("", "B"), false, "A", ""},
      {"adopt without a previous bearer", adopt("A"), false, "A", ""},
      {"stale old bearer", rotate("X", "B"), false, "A", ""},
      {"rotation", rotate("A", "B"), true, "B", "A"},
      {"second rotation from the same old one", rotate("A", "C"), false, "B", "A"},
      {"adopt a bearer that is not current", adopt("A"), false, "B", "A"},
      {"adopt the previous bearer", adopt("B"), true, "A", "B"},
      {"adopt back", adopt("A"), true, "B", "A"},
      {"empty refused bearer", adopt(""), false, "B", "A"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(s.op(), s.want) << s.name;
    EXPECT_EQ(readSyncBearerFile(bearerPath()).value().value_or(""), s.current) << s.name;
    EXPECT_EQ(readSyncBearerFile(prevPath()).value().value_or(""), s.prev) << s.name;
    EXPECT_EQ(repo_.SyncBearerPrev(ctx_, fx_->db()).value(), s.prev) << s.name;
  }
  EXPECT_EQ(adopted, "");  // the last one adopted nothing
  writeFile(prevPath(), "B");  // the previous bearer equal to the refused one
  EXPECT_FALSE(repo_.AdoptPrevSyncBearer(ctx_, fx_->db(), "B").value().adopted);
}

TEST_F(SyncBearerFileTest, TwoRotationsFromOneBearerOneWins) {
  ASSERT_TRUE(keep());
  for (int round = 0; round < 20; ++round) {
    std::string old = "old-" + std::to_string(round);
    ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), "sync.bearer", old));
    std::atomic<int> wins{0};
    std::atomic<bool> go{false};
    auto racer = [&](std::string mine) {
      while (!go) std::this_thread::yield();
      if (repo_.RotateSyncBearer(ctx_, fx_->db(), old, mine).value()) ++wins;
    };
    std::thread a(racer, "new-a"), b(racer, "new-b");
    go = true;
    a.join();
    b.join();
    EXPECT_EQ(wins, 1);
    EXPECT_EQ(fileText(prevPath()), old);
  }
}

TEST_F(SyncBearerFileTest, WithoutTheFileTheRowRotates) {
  ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), "sync.bearer", "A"));
  EXPECT_FALSE(repo_.RotateSyncBearer(ctx_, fx_->db(), "X", "B").value());
  EXPECT_EQ(row(), "A");
  EXPECT_TRUE(repo_.RotateSyncBearer(ctx_, fx_->db(), "A", "B").value());
  EXPECT_EQ(row(), "B");
  EXPECT_EQ(repo_.SyncBearerPrev(ctx_, fx_->db()).value(), "");
  EXPECT_FALSE(repo_.AdoptPrevSyncBearer(ctx_, fx_->db(), "B").value().adopted);
}

}  // namespace
}  // namespace cv::settings
