// The till's promise about sales, tested from outside: the real program rings
// up cash sales of 1 to 20 lines through "/api/pos/scan" and
// "/api/pos/tender", as the sale screen does, while it is killed with SIGKILL
// at random moments (many of them inside a tender) and started again on the
// same data folder. Afterwards the database is intact, every sale the screen
// was shown is there exactly once with all its lines, payments and stock
// movements, no sale is half-written, receipt numbers never repeat, and every
// item's stock is its starting stock less what the stored sales took. The
// basket a kill leaves open is kept as it was a moment before (its kept
// copy's writes are synced with nothing of their own): the next start parks
// it once, with no more lines than the screen had scanned, and never a basket
// whose receipt the screen was shown.
//
// RELIABILITY_ROUNDS sets the number of kills (30 unless told); RELIABILITY_SEED
// replays a run.

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "tests/reliability/harness.h"

namespace cv::reliability {
namespace {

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
  int attempted = 0, in_doubt = 0, kills = 0, parked_kept = 0;
  // How the round before was killed: the lines its screen had scanned since
  // its last receipt, and whether a tender was cut off.
  int open_lines = 0;
  bool cut_off = false;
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
      SCOPED_TRACE(fmt::format("start {}: {} line(s) open, a tender cut off: {}", round, open_lines, cut_off));
      EXPECT_LE(now, 1u) << "parked once";
      if (open_lines == 0 && !cut_off) {
        EXPECT_EQ(now, 0u) << "nothing after its receipt";
      }
      if (now == 1 && !cut_off) {
        EXPECT_LE(parked.back(), open_lines) << "no more than the screen had scanned";
      }
      parked_kept += static_cast<int>(now);
      parked_before = parked.size();
    }
    http::testing::CurlClient client;
    if (session.empty()) session = SignUp(client, till.base());
    ASSERT_FALSE(session.empty());
    Register reg(client, till.base(), session);

    // The last round is not killed: it proves the till still sells.
    const bool last = round == rounds;
    std::atomic<bool> killed{false};
    std::thread killer;
    if (!last) {
      const auto after = std::chrono::milliseconds(std::uniform_int_distribution<int>(150, 1500)(rng));
      killer = std::thread([&, after] {
        std::this_thread::sleep_for(after);
        killed = true;
        till.kill();
      });
    }
    open_lines = 0;
    cut_off = false;
    for (int sold = 0; !last || sold < 5;) {
      const int lines = std::uniform_int_distribution<int>(1, kItems)(rng);
      const int scanned = reg.Scanned();
      const bool all = reg.Scan(lines, rng);
      open_lines = reg.Scanned() - scanned;
      if (!all) break;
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
  std::printf("crash loop: %d kills, %d tenders, %zu shown, %d cut off, %lld stored, %d open sale(s) parked\n", kills,
              attempted, acknowledged.size(), in_doubt, static_cast<long long>(stored), parked_kept);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cv::reliability
