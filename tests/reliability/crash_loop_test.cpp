// The till's promise about sales, tested from outside: the real program rings
// up cash sales of 1 to 20 lines through "/api/pos/scan" and
// "/api/pos/tender", as the sale screen does, while it is killed with SIGKILL
// at random moments (many of them inside a tender) and started again on the
// same data folder. Afterwards the database is intact, every sale the screen
// was shown is there exactly once with all its lines, payments and stock
// movements, no sale is half-written, receipt numbers never repeat, and every
// item's stock is its starting stock less what the stored sales took. The
// basket a kill leaves open is kept as it was a moment before (its kept
// copy's writes ask the disk for no sync, and a kill loses none of them):
// the next start parks it once, with no more lines than the screen had
// scanned (one more when a scan was cut off), and never a basket whose
// receipt the screen was shown. Besides the kills at random moments, every
// fourth round is killed once its open basket of 1 to 20 lines is on disk
// (the next start parks exactly those lines), every fourth just after a
// receipt (it parks nothing), and every eighth in the first moment after
// "New sale" cleared its basket kept on disk (it parks nothing: the basket
// is counted among those cleared before payment, never also parked).
//
// RELIABILITY_ROUNDS sets the number of kills (30 unless told); RELIABILITY_SEED
// replays a run.

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <thread>

#include "tests/reliability/harness.h"

namespace cv::reliability {
namespace {

// A count read beside the running till; -1 when unreadable.
int64_t CountOf(const std::string& data, std::string_view sql) {
  auto database = db::OpenReadOnly(data + "/corvane-pos.db");
  if (!database) return -1;
  const int64_t n = (*database)->QueryRow(Context(), sql).Get<int64_t>().value_or(-1);
  (*database)->Close();
  return n;
}
// The lines of the basket kept on disk now.
int64_t KeptLines(const std::string& data) { return CountOf(data, "SELECT COUNT(*) FROM kept_basket_lines"); }
// The baskets cleared before payment so far.
int64_t Cleared(const std::string& data) { return CountOf(data, "SELECT COUNT(*) FROM cleared_baskets"); }

// The line counts of the sales the starts parked as the till stopped with them, oldest first.
std::vector<int64_t> ParkedAtStarts(const std::string& data) {
  std::vector<int64_t> lines;
  auto database = db::OpenReadOnly(data + "/corvane-pos.db");
  EXPECT_TRUE(database) << database.error().message();
  if (!database) return lines;
  auto rows = (*database)->Query(
      Context(), "SELECT line_count FROM held_sales WHERE label LIKE '%when the till stopped' ORDER BY rowid");
  while (rows && rows->Next()) {
    int64_t n = 0;
    if (rows->Scan(n)) lines.push_back(n);
  }
  (*database)->Close();
  return lines;
}

TEST(CrashLoop, NoSaleTheScreenShowedIsLostHalfWrittenOrCountedTwice) {
  const int rounds = EnvInt("RELIABILITY_ROUNDS", 30);
  const auto seed_value = static_cast<unsigned>(EnvInt("RELIABILITY_SEED", static_cast<int>(std::random_device{}())));
  SCOPED_TRACE(fmt::format("RELIABILITY_SEED={}", seed_value));
  std::mt19937 rng(seed_value);

  const std::string dir = e2e::TempDir("crash-loop");
  const std::string data = dir + "/data";
  std::filesystem::create_directories(data);
  ASSERT_NO_FATAL_FAILURE(Seed(data));

  std::string session;
  std::vector<Acknowledged> acknowledged;
  int attempted = 0, in_doubt = 0, kills = 0, parked_kept = 0, kept_kills = 0, receipt_kills = 0, clear_kills = 0;
  // How the round before was killed: the lines its screen had scanned since
  // its last receipt, whether a scan or a tender was cut off, whether the
  // kill waited for the open basket to be on disk, and whether it came just
  // after "New sale".
  int open_lines = 0;
  bool scan_cut = false, cut_off = false, waited = false, cleared = false;
  size_t parked_before = 0;
  for (int round = 0; round <= rounds; ++round) {
    Till till(data);
    ASSERT_FALSE(till.base().empty()) << till.output();
    if (round > 0) {
      // The start parked the sale the kill left open, once; after a receipt
      // there was none to park.
      const std::vector<int64_t> parked = ParkedAtStarts(data);
      ASSERT_GE(parked.size(), parked_before);
      const size_t now = parked.size() - parked_before;
      SCOPED_TRACE(fmt::format("start {}: {} line(s) open, a scan cut off: {}, a tender cut off: {}", round,
                               open_lines, scan_cut, cut_off));
      EXPECT_LE(now, 1u) << "parked once";
      if (waited) {
        ASSERT_EQ(now, 1u) << "the open basket on disk when the till was killed";
        EXPECT_EQ(parked.back(), open_lines) << "parked as it was kept";
      } else if (cleared) {
        EXPECT_EQ(now, 0u) << "a basket New sale cleared is never parked";
      } else if (open_lines == 0 && !scan_cut && !cut_off) {
        EXPECT_EQ(now, 0u) << "nothing after its receipt";
      } else if (now == 1 && !cut_off) {
        EXPECT_LE(parked.back(), open_lines + (scan_cut ? 1 : 0)) << "no more than the screen had scanned";
      }
      parked_kept += static_cast<int>(now);
      parked_before = parked.size();
    }
    http::testing::CurlClient client;
    if (session.empty()) session = SignUp(client, till.base());
    ASSERT_FALSE(session.empty());
    Register reg(client, till.base(), session);

    // The last round is not killed: it proves the till still sells. Of the
    // others, one in four is killed with its open basket on disk, one in four
    // just after a receipt, one in eight just after "New sale", the rest at
    // a random moment.
    const bool last = round == rounds;
    const bool kill_kept = !last && round % 4 == 2;
    const bool kill_after_receipt = !last && round % 4 == 3;
    const bool kill_after_clear = !last && round % 8 == 1;
    const bool kill_at_random = !last && !kill_kept && !kill_after_receipt && !kill_after_clear;
    const int sales = kill_at_random ? std::numeric_limits<int>::max()
                      : last         ? 5
                                     : std::uniform_int_distribution<int>(kill_kept || kill_after_clear ? 0 : 1, 3)(rng);
    std::atomic<bool> killed{false};
    std::thread killer;
    if (kill_at_random) {
      const auto after = std::chrono::milliseconds(std::uniform_int_distribution<int>(150, 1500)(rng));
      killer = std::thread([&, after] {
        std::this_thread::sleep_for(after);
        killed = true;
        till.kill();
      });
    }
    open_lines = 0;
    scan_cut = cut_off = waited = cleared = false;
    for (int sold = 0; sold < sales;) {
      const int lines = std::uniform_int_distribution<int>(1, kItems)(rng);
      const int scanned = reg.Scanned();
      const bool all = reg.Scan(lines, rng);
      open_lines = reg.Scanned() - scanned;
      if (!all) {
        scan_cut = true;
        break;
      }
      ++attempted;
      auto tender = reg.Tender();
      if (tender.code != CURLE_OK) {
        ++in_doubt;  // killed with the tender under way: stored or not, never half
        cut_off = true;
        break;
      }
      ASSERT_EQ(tender.status, 200) << tender.body;
      const std::string receipt = ReceiptOf(tender.body);
      ASSERT_FALSE(receipt.empty()) << tender.body;
      acknowledged.push_back({receipt, lines});
      open_lines = 0;
      ++sold;
    }
    if (kill_kept) {
      // A basket left open, killed once its keeper has written it.
      open_lines = std::uniform_int_distribution<int>(1, kItems)(rng);
      ASSERT_TRUE(reg.Scan(open_lines, rng));
      ASSERT_TRUE(testsupport::Eventually([&] { return KeptLines(data) == open_lines; }))
          << "the open basket was not kept: " << KeptLines(data) << " line(s) of " << open_lines;
      waited = true;
    }
    if (kill_after_clear) {
      // A basket on disk, cleared by "New sale" and killed in the first
      // moment after the answer, before the keeper's next write.
      const int lines = std::uniform_int_distribution<int>(1, kItems)(rng);
      ASSERT_TRUE(reg.Scan(lines, rng));
      ASSERT_TRUE(testsupport::Eventually([&] { return KeptLines(data) == lines; }))
          << "the open basket was not kept: " << KeptLines(data) << " line(s) of " << lines;
      const int64_t cleared_before = Cleared(data);
      auto clear = reg.NewSale();
      ASSERT_EQ(clear.status, 200) << clear.body;
      till.kill();
      killed = true;
      cleared = true;
      EXPECT_EQ(Cleared(data), cleared_before + 1) << "counted among the baskets cleared before payment";
    }
    if (kill_kept || kill_after_receipt) {
      killed = true;
      till.kill();
      kept_kills += kill_kept ? 1 : 0;
      receipt_kills += kill_after_receipt ? 1 : 0;
    }
    clear_kills += kill_after_clear ? 1 : 0;
    if (killer.joinable()) killer.join();
    if (!last) {
      ASSERT_TRUE(killed.load());
      EXPECT_EQ(till.wait(), 128 + SIGKILL);
      ++kills;
    }
  }

  const int64_t stored = CheckBooks(data, acknowledged, in_doubt);
  // The screen parks nothing itself here: every order waiting is one a start parked.
  {
    auto database = db::OpenReadOnly(data + "/corvane-pos.db");
    ASSERT_TRUE(database) << database.error().message();
    auto parked = (*database)->QueryRow(Context(), "SELECT COUNT(*) FROM held_sales").Get<int64_t>();
    ASSERT_TRUE(parked) << parked.error().message();
    EXPECT_EQ(*parked, parked_kept);
    EXPECT_LE(*parked, kills);
    (*database)->Close();
  }
  std::printf(
      "crash loop: %d kills (%d with the open basket kept, %d just after a receipt, %d just after New sale), %d "
      "tenders, %zu shown, %d cut off, %lld stored, %d open sale(s) parked\n",
      kills, kept_kills, receipt_kills, clear_kills, attempted, acknowledged.size(), in_doubt,
      static_cast<long long>(stored), parked_kept);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cv::reliability
