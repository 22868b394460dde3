/*
 * Runs boot checks and repairs against real fresh databases and compares the exact text they
 * return or log. The demo gate is driven through enforceDemoGate, so the flag comes from the
 * database and the marker from the data folder, not from arguments. Most repairs return nothing,
 * which leaves the captured log lines and the rows behind them as the evidence. Failures are
 * provoked by dropping the table a step depends on.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "internal/app/app.h"
#include "internal/cloud/stock_upload_repo.h"
#include "internal/config/config.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/heldsales/kept_basket_repo.h"
#include "internal/paths/paths.h"
#include "internal/tasks/group.h"
#include "tests/support/eventually.h"

namespace cv::app {
namespace {

using namespace std::chrono_literals;

// Keeps each line with its level in front, so one comparison covers level, text, order and count.
// The mutex is needed because the phone back-fill logs from a task of the group while the test
// owns the object.
class Lines final : public bootLogger {
 public:
  void Info(std::string_view msg) override { add("INFO " + std::string(msg)); }
  void Error(std::string_view msg) override { add("ERROR " + std::string(msg)); }
  std::vector<std::string> Get() {
    // The return value is copied while the lock is held, so the caller's vector is unaffected by
    // later lines.
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void add(std::string s) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// What stands at the marker's path: nothing, a regular file, a folder, or a symbolic link to a
// regular file.
enum class Marker { kNone, kFile, kFolder, kLink };

TEST(DemoGate, NeedsAllThreeSwitchesAndKeepsADemoDatabaseOutOfAShop) {
  struct Case {
    const char* name;
    bool demo;
    const char* token;
    Marker marker;
    bool flag;
    std::string want;  // "" when the boot goes on; "{marker}" stands for the marker's path
  } cases[] = {
      {"a shop", false, "", Marker::kNone, false, ""},
      {"a shop with a stray marker and token", false, "t", Marker::kFile, false, ""},
      {"a copied demo database in a shop",
       false,
       "t",
       Marker::kFile,
       true,
       "this database is a demo database (demo_instance flag set) but CV_DEMO is off — refusing to start "
       "(ADR-0113)"},
      {"a prepared demo", true, "t", Marker::kFile, true, ""},
      {"demo with nothing prepared",
       true,
       "",
       Marker::kNone,
       false,
       "CV_DEMO is on but CV_DEMO_TOKEN is empty, the demo marker file {marker} is missing, the database has no "
       "demo_instance flag — refusing to start in demo mode (ADR-0113)"},
      {"a folder is no marker",
       true,
       "t",
       Marker::kFolder,
       true,
       "CV_DEMO is on but the demo marker file {marker} is missing — refusing to start in demo mode (ADR-0113)"},
      {"a link is no marker",
       true,
       "t",
       Marker::kLink,
       true,
       "CV_DEMO is on but the demo marker file {marker} is missing — refusing to start in demo mode (ADR-0113)"},
      {"demo without its token",
       true,
       "",
       Marker::kFile,
       true,
       "CV_DEMO is on but CV_DEMO_TOKEN is empty — refusing to start in demo mode (ADR-0113)"},
      {"demo on a shop's database",
       true,
       "t",
       Marker::kFile,
       false,
       "CV_DEMO is on but the database has no demo_instance flag — refusing to start in demo mode (ADR-0113)"},
  };
  for (const auto& c : cases) {
    // A new database and folder for each case, so neither the flag row nor the marker of one case
    // reaches the next.
    auto fx = dbtest::FreshDB::MustMake();
    std::string data = fx->dir() + "/data";
    std::filesystem::create_directories(data);
    // The gate is given no marker path; it finds the marker through this process-wide setting,
    // which is why the setting is put back after the loop.
    paths::SetDataDir(data);
    std::string marker = data + "/demo";
    switch (c.marker) {
      case Marker::kNone:
        break;
      case Marker::kFile:
        // Opening the stream creates the file, and the temporary closes it at the end of the
        // statement. An empty file is enough, as the gate looks at its kind and not its content.
        std::ofstream(marker) << "";
        break;
      case Marker::kFolder:
        std::filesystem::create_directory(marker);
        break;
      case Marker::kLink:
        // The target exists and is a regular file, so a check that followed the link would accept
        // it. The case passes only when the link itself is examined.
        std::ofstream(fx->dir() + "/elsewhere") << "";
        std::filesystem::create_symlink(fx->dir() + "/elsewhere", marker);
        break;
    }
    Context ctx;
    if (c.flag) {
      ASSERT_TRUE(fx->db().Exec(ctx, "INSERT INTO demo_instance (id) VALUES (1)"));
    }
    config::Config cfg;
    cfg.Demo = c.demo;
    cfg.DemoToken = c.token;
    auto st = enforceDemoGate(ctx, fx->db(), cfg);
    std::string want = c.want;
    // The path differs per case, so it is filled in here. 8 is the length of "{marker}": six
    // letters and two braces.
    if (auto at = want.find("{marker}"); at != std::string::npos) want.replace(at, 8, marker);
    if (want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), want) << c.name;
    }
  }
  paths::SetDataDir("");
}

TEST(DemoGate, AnUnreadableFlagRefusesTheStart) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  // Without the table the flag cannot be read, which must not count as "no flag": the start is
  // refused with the read error between a fixed beginning and end.
  ASSERT_TRUE(fx->db().Exec(ctx, "DROP TABLE demo_instance"));
  config::Config cfg;
  auto st = enforceDemoGate(ctx, fx->db(), cfg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("read demo_instance flag: ")) << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with(" — refusing to start (ADR-0113)")) << st.error().message();
}

TEST(BootRepairs, ARestoredBootStartsANewStockStream) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  cloud::StockUploadRepo stock(fx->db());
  // Read before the repair, so there is an id to compare with; the new stream shows as a different
  // one.
  auto before = stock.Stream(ctx);
  ASSERT_TRUE(before) << before.error();
  Lines log;
  rotateStockStreamAfterRestore(ctx, fx->db(), log);
  EXPECT_EQ(log.Get(), std::vector<std::string>{
                           "INFO stock upload: backup restored; every stock level will be re-sent to the cloud"});
  auto after = stock.Stream(ctx);
  ASSERT_TRUE(after) << after.error();
  EXPECT_NE(after->id, before->id);

  // With its table gone the repair fails. It returns nothing, so the single ERROR line is the only
  // sign, and reaching the next check shows that the boot would go on.
  ASSERT_TRUE(fx->db().Exec(ctx, "DROP TABLE stock_upload_state"));
  Lines broken;
  rotateStockStreamAfterRestore(ctx, fx->db(), broken);
  ASSERT_EQ(broken.Get().size(), 1u);
  EXPECT_TRUE(broken.Get()[0].starts_with("ERROR stock upload: new stream after a restore: ")) << broken.Get()[0];
}

// The sale a restored copy held open belongs to when the copy was made: the
// start parks none of it.
TEST(BootRepairs, ARestoredBootParksNoSaleTheCopyHeldOpen) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  heldsales::KeptBasketRepo kept;
  // The basket has to be there first, or the empty result further down would prove nothing.
  ASSERT_TRUE(kept.Keep(ctx, fx->db(), {.Seq = 9, .Payload = R"({"lines":[{"sku":"FLAT"}]})", .Holder = "u-sam"}));
  Lines log;
  dropKeptBasketAfterRestore(ctx, fx->db(), log);
  // Unlike the stock repair, a successful drop is silent.
  EXPECT_TRUE(log.Get().empty());
  auto row = kept.Get(ctx, fx->db());
  // Two separate questions: row tells whether the read worked, *row whether a basket was found.
  // Only a read that worked and found none passes.
  ASSERT_TRUE(row) << row.error();
  EXPECT_FALSE(*row);

  ASSERT_TRUE(fx->db().Exec(ctx, "DROP TABLE kept_basket"));
  Lines broken;
  dropKeptBasketAfterRestore(ctx, fx->db(), broken);
  ASSERT_EQ(broken.Get().size(), 1u);
  EXPECT_TRUE(broken.Get()[0].starts_with("ERROR start: drop the sale the restored data held open: ")) << broken.Get()[0];
}

TEST(BootRepairs, PhoneBackfillSaysOnlyWhatAManagerNeeds) {
  // The answers cover both silent and logged ends. A count of 3 gives one INFO line while 0 gives
  // none, and a stop, a deadline or a country change is silent. The country change comes wrapped
  // under "chunk 4", so it has to be recognised through the wrapping and not by its message.
  struct Case {
    const char* name;
    Result<int64_t> answer;
    std::vector<std::string> want;
  } cases[] = {
      {"filled some", int64_t{3}, {"INFO normalised the phone number of 3 customer(s) for caller ID (cv-docs#3200)"}},
      {"nothing to do", int64_t{0}, {}},
      {"stopped", Fail(ErrCanceled), {}},
      {"out of time", Fail(ErrDeadlineExceeded), {}},
      {"country changed", Fail(Wrap(ErrPhoneBackfillCountryChanged, "chunk 4")), {}},
      {"broken", Fail(Error("disk I/O error")), {"ERROR back-fill customers phone_e164: disk I/O error"}},
  };
  auto fx = dbtest::FreshDB::MustMake();
  // The fixture owns the database, so the shared pointer gets a deleter that does nothing; the
  // default one would destroy it a second time.
  std::shared_ptr<db::DB> shared(&fx->db(), [](db::DB*) {});
  for (const auto& c : cases) {
    tasks::Group wg;
    Lines log;
    startCustomerPhoneE164Backfill(Context::Background(), shared, wg, log,
                                   [&](const Context&, db::DB&) { return c.answer; });
    // The back-fill runs as a task of the group, so its lines are complete only once the group is
    // empty. Reading the log earlier could miss a line, or pass a silent case too soon.
    ASSERT_TRUE(wg.WaitFor(testsupport::kHangLimit)) << c.name;
    EXPECT_EQ(log.Get(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace cv::app
