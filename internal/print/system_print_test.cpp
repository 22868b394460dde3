#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "internal/print/fake_lp_test.h"
#include "internal/print/system_print.h"

namespace cv::print {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

Config queue(std::string name) { return Config{.Mode = "system", .Address = std::move(name)}; }

// A blank address must leave out -d altogether, which leaves the choice of queue to lp. The
// trailing space of "Kitchen_1 " is trimmed before the name is checked, otherwise it would be
// refused.
TEST(SystemPrint, ArgumentsAndInput) {
  struct {
    const char* address;
    std::vector<std::string> argv;
  } cases[] = {
      {"", {"-t", "Corvane", "-o", "cpi=12", "-o", "lpi=8"}},
      {"  ", {"-t", "Corvane", "-o", "cpi=12", "-o", "lpi=8"}},
      {"Kitchen_1 ", {"-t", "Corvane", "-o", "cpi=12", "-o", "lpi=8", "-d", "Kitchen_1"}},
      {"front-desk@print.local", {"-t", "Corvane", "-o", "cpi=12", "-o", "lpi=8", "-d", "front-desk@print.local"}},
  };
  for (const auto& c : cases) {
    FakeLp lp;
    ASSERT_TRUE(systemPrint(Context(), "Café Olive\n\fslip\n", queue(c.address))) << c.address;
    auto runs = lp.Runs();
    ASSERT_EQ(runs.size(), 1u) << c.address;
    EXPECT_THAT(runs[0].argv, ElementsAreArray(c.argv)) << c.address;
    EXPECT_EQ(runs[0].input, "Café Olive\n\fslip\n");
  }
}

TEST(SystemPrint, LargeTextArrivesWhole) {
  FakeLp lp;
  // 3 MiB is more than a socket takes in one go by default, so the text arrives whole only if
  // short sends are continued.
  const std::string text(3 << 20, 'r');
  ASSERT_TRUE(systemPrint(Context(), text, queue("")));
  ASSERT_EQ(lp.Runs().size(), 1u);
  EXPECT_EQ(lp.Runs()[0].input.size(), text.size());
}

// Each name holds a character outside the allowed set, such as a semicolon, a space or a newline.
// Both checks at the end matter: lp was not started, and no shell ran the embedded command.
TEST(SystemPrint, HostileQueueNamesNeverRun) {
  FakeLp lp;
  const std::string marker = lp.dir() + "/owned";
  const std::vector<std::string> names = {"x; touch " + marker, "$(touch " + marker + ")", "`touch " + marker + "`",
                                          "a b", "q\ndest", "queue|tee " + marker};
  for (const std::string& name : names) {
    Status st = systemPrint(Context(), "text", queue(name));
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().message(), "lp print failed: invalid queue name") << name;
  }
  EXPECT_THAT(lp.Runs(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(SystemPrint, FailuresCarryLpsOwnWords) {
  FakeLp lp;
  lp.Fail("lp: The printer or class does not exist.\n");
  Status st = systemPrint(Context(), "text", queue("Nowhere"));
  ASSERT_FALSE(st);
  // The final newline of lp's message is trimmed.
  EXPECT_EQ(st.error().message(), "lp print failed: exit status 3: lp: The printer or class does not exist.");
}

TEST(SystemPrint, KilledWhenTheContextEnds) {
  FakeLp lp;
  lp.Hang();
  auto [ctx, cancel] = WithTimeout(Context(), 300ms);
  auto start = std::chrono::steady_clock::now();
  Status st = systemPrint(ctx, "text", queue(""));
  ASSERT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Only a part is compared because lp's own output would follow. The next check needs the
  // context's error kept as the cause.
  EXPECT_THAT(st.error().message(), HasSubstr("lp print failed: signal: killed"));
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded));
}

TEST(SystemPrint, NoLpOnThePath) {
  const char* saved = ::getenv("PATH");
  // A copy, since setenv may invalidate the pointer from getenv.
  std::string keep = saved ? saved : "";
  testsupport::TempDir empty("no-lp");
  ::setenv("PATH", empty.path().c_str(), 1);
  Status st = systemPrint(Context(), "text", queue(""));
  ::setenv("PATH", keep.c_str(), 1);
  // Checked only after PATH is restored, because a failed ASSERT leaves the test at once. The
  // message ends in a colon and a space as there is no output to add.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "lp print failed: exec: \"lp\": executable file not found in $PATH: ");
}

}  // namespace
}  // namespace cv::print
