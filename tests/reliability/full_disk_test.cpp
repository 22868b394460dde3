// A till whose disk fills up while it sells: its data folder lies on a small
// filesystem of its own, filled to the last byte between two sales. Every
// tender then either completes or answers the shop's "could not be completed"
// message with the basket kept; the till keeps answering its health check and
// its reads; once space is back the kept basket sells and so do new ones; and
// the books hold exactly the sales that were shown, each whole.
//
// Needs root to mount the small filesystem; skipped with the reason elsewhere.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tests/reliability/harness.h"

namespace cv::reliability {
namespace {

// A tmpfs of `megabytes` at a fresh folder while the object lives.
class SmallDisk {
 public:
  explicit SmallDisk(int megabytes) : dir_(e2e::TempDir("full-disk")) {
    const std::string opts = fmt::format("size={}m,mode=0700", megabytes);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    std::filesystem::remove_all(dir_);
  }
  const std::string& dir() const { return dir_; }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  // Writes a filler file until the filesystem refuses another byte.
  void Fill() {
    int fd = ::open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string block(1 << 16, 'x');
    for (size_t size = block.size(); size > 0; size /= 2) {
      while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    ::close(fd);
  }
  void Free() { std::filesystem::remove(dir_ + "/filler"); }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

constexpr std::string_view kRefused = "Sale could not be completed";

TEST(FullDisk, EveryTenderCompletesOrIsRefusedWholeAndSalesGoOnWhenSpaceReturns) {
  SmallDisk disk(48);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small filesystem here: " << disk.error();
  const std::string data = disk.dir() + "/data";
  std::filesystem::create_directories(data);
  ASSERT_NO_FATAL_FAILURE(Seed(data));
  std::mt19937 rng(EnvInt("RELIABILITY_SEED", 7));

  Till till(data);
  ASSERT_FALSE(till.base().empty()) << till.output();
  http::testing::CurlClient client;
  const std::string session = SignUp(client, till.base());
  ASSERT_FALSE(session.empty());
  Register reg(client, till.base(), session);
  std::vector<Acknowledged> acknowledged;
  auto sell = [&](int lines) {
    auto tender = reg.Tender();
    EXPECT_EQ(tender.code, CURLE_OK);
    EXPECT_EQ(tender.status, 200) << tender.body;
    const std::string receipt = ReceiptOf(tender.body);
    if (!receipt.empty()) acknowledged.push_back({receipt, lines});
    return tender;
  };
  for (int i = 0; i < 3; ++i) {
    const int lines = std::uniform_int_distribution<int>(1, kItems)(rng);
    ASSERT_TRUE(reg.Scan(lines, rng));
    ASSERT_FALSE(ReceiptOf(sell(lines).body).empty());
  }

  // Full: sales go on until one is refused; none is answered any other way.
  ASSERT_NO_FATAL_FAILURE(disk.Fill());
  int kept_lines = 0;
  for (int i = 0; i < 200 && kept_lines == 0; ++i) {
    const int lines = std::uniform_int_distribution<int>(1, kItems)(rng);
    ASSERT_TRUE(reg.Scan(lines, rng));
    auto tender = sell(lines);
    if (ReceiptOf(tender.body).empty()) {
      ASSERT_NE(tender.body.find(kRefused), std::string::npos) << tender.body;
      kept_lines = lines;
    }
  }
  ASSERT_GT(kept_lines, 0) << "the disk never filled";
  EXPECT_EQ(reg.Get("/healthz").status, 200);
  auto basket = reg.Get("/ui/basket");
  EXPECT_EQ(basket.status, 200);
  EXPECT_NE(basket.body.find("SKU-"), std::string::npos) << "the refused sale's basket is kept";

  // Space again: the kept basket sells as it was, and new sales follow.
  disk.Free();
  ASSERT_FALSE(ReceiptOf(sell(kept_lines).body).empty());
  for (int i = 0; i < 3; ++i) {
    const int lines = std::uniform_int_distribution<int>(1, kItems)(rng);
    ASSERT_TRUE(reg.Scan(lines, rng));
    ASSERT_FALSE(ReceiptOf(sell(lines).body).empty());
  }
  EXPECT_EQ(till.stop(), 0) << till.output();

  const int64_t stored = CheckBooks(data, acknowledged, 0);
  std::printf("full disk: %zu sales shown, %lld stored\n", acknowledged.size(), static_cast<long long>(stored));
}

}  // namespace
}  // namespace cv::reliability
