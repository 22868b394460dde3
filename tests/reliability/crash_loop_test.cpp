// The till's promise about sales, tested from outside: the real program rings
// up cash sales of 1 to 20 lines through "/api/pos/scan" and
// "/api/pos/tender", as the sale screen does, while it is killed with SIGKILL
// at random moments (many of them inside a tender) and started again on the
// same data folder. Afterwards the database is intact, every sale the screen
// was shown is there exactly once with all its lines, payments and stock
// movements, no sale is half-written, receipt numbers never repeat, and every
// item's stock is its starting stock less what the stored sales took.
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
  int attempted = 0, in_doubt = 0, kills = 0;
  for (int round = 0; round <= rounds; ++round) {
    Till till(data);
    ASSERT_FALSE(till.base().empty()) << till.output();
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
    for (int sold = 0; !last || sold < 5;) {
      const int lines = std::uniform_int_distribution<int>(1, kItems)(rng);
      if (!reg.Scan(lines, rng)) break;
      ++attempted;
      auto tender = reg.Tender();
      if (tender.code != CURLE_OK) {
        ++in_doubt;  // killed with the tender under way: stored or not, never half
        break;
      }
      ASSERT_EQ(tender.status, 200) << tender.body;
      const std::string receipt = ReceiptOf(tender.body);
      ASSERT_FALSE(receipt.empty()) << tender.body;
      acknowledged.push_back({receipt, lines});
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
  // A sale a kill left open is parked at the next start, once; the screen
  // parks nothing itself here, so no more orders wait than there were kills.
  {
    auto database = db::OpenReadOnly(data + "/corvane-pos.db");
    ASSERT_TRUE(database) << database.error().message();
    auto parked = (*database)->QueryRow(Context(), "SELECT COUNT(*) FROM held_sales").Get<int64_t>();
    ASSERT_TRUE(parked) << parked.error().message();
    EXPECT_LE(*parked, kills);
    (*database)->Close();
  }
  std::printf("crash loop: %d kills, %d tenders, %zu shown, %d cut off, %lld stored\n", kills, attempted,
              acknowledged.size(), in_doubt, static_cast<long long>(stored));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cv::reliability
