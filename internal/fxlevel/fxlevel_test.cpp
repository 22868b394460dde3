// The detection picks light for weak and single-board hosts and full for the
// rest, names every signal it saw, and reads back only well-formed reasons.
#include "internal/fxlevel/fxlevel.h"

#include <gtest/gtest.h>

namespace cv::fxlevel {
namespace {

constexpr uint64_t GiB = uint64_t{1} << 30;

TEST(Detect, LevelAndReasonFollowTheSignals) {
  // Three processors keep the processor rule out of the cases on the 2 GiB limit. One byte over
  // that limit gives "full" while the reason still says ram=2g, because only the reason is
  // rounded. A signal left at zero or empty adds no token, so knowing nothing gives "full" with an
  // empty reason.
  struct Case {
    const char* what;
    Signals s;
    const char* level;
    const char* reason;
  } cases[] = {
      {"two processors", {.Cores = 2, .MemTotal = 16 * GiB, .OS = "windows", .Arch = "amd64"}, "light",
       "cores=2,ram=16g"},
      {"2 GiB exactly", {.Cores = 3, .MemTotal = 2 * GiB}, "light", "cores=3,ram=2g"},
      {"one byte over 2 GiB", {.Cores = 3, .MemTotal = 2 * GiB + 1}, "full", "cores=3,ram=2g"},
      {"a Windows machine reads no memory", {.Cores = 8}, "full", "cores=8"},
      {"a Raspberry Pi with 8 GB",
       {.Cores = 4, .MemTotal = 8 * GiB, .Model = "Raspberry Pi 4 Model B", .Engine = "webkitgtk"}, "light",
       "pi,webkitgtk,cores=4,ram=8g"},
      {"1.4 GiB rounds down", {.MemTotal = 14 * GiB / 10}, "light", "ram=1g"},
      {"1.5 GiB rounds up", {.MemTotal = 3 * GiB / 2}, "light", "ram=2g"},
      {"0.3 GiB is at least 1", {.MemTotal = 3 * GiB / 10}, "light", "ram=1g"},
      {"nothing known", {}, "full", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Detection d = Detect(c.s);
    EXPECT_EQ(d.level, c.level);
    EXPECT_EQ(d.reason, c.reason);
  }
}

TEST(Fingerprint, NamesEverySignalAndUnknownMemory) {
  // Unknown memory is spelled out, while an empty model or engine becomes "-", so every part keeps
  // its place.
  EXPECT_EQ((Signals{.Cores = 8, .OS = "windows", .Arch = "amd64"}.Fingerprint()),
            "cores=8|ram=unknown|model=-|windows/amd64|engine=-");
  EXPECT_EQ((Signals{.Cores = 4, .MemTotal = 3 * GiB / 2, .Model = "Raspberry Pi 5", .Engine = "webkitgtk",
                     .OS = "linux", .Arch = "arm64"}
                 .Fingerprint()),
            "cores=4|ram=2g|model=Raspberry Pi 5|linux/arm64|engine=webkitgtk");
}

TEST(ParseMemTotal, ReadsKilobytesOfTheFirstMemTotalLine) {
  // The second text has its line further down and no newline at the end. "MemTotal:" without a
  // number and "Memtotal:" in the wrong case both count as no line at all.
  struct Case {
    const char* text;
    std::optional<uint64_t> bytes;
  } cases[] = {
      {"MemTotal:       16314268 kB\nMemFree: 1 kB\n", uint64_t{16314268} * 1024},
      {"MemFree: 5 kB\nMemTotal: 2048 kB", uint64_t{2048} * 1024},
      {"MemTotal: 0 kB\n", std::nullopt},
      {"MemTotal: lots kB\n", std::nullopt},
      {"MemTotal:\n", std::nullopt},
      {"Memtotal: 5 kB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseMemTotal(c.text), c.bytes);
  }
}

TEST(ParseReason, KeepsOnlyWellFormedTokensInOrder) {
  // cores=abc is no number, ram=4 lacks its g, ram=0g is below 1, foo is unknown and webkitgtk
  // takes no value, which leaves the first and last tokens.
  EXPECT_EQ(ParseReason("pi,cores=abc,ram=4,ram=0g,foo=1,webkitgtk=1,cores=6"),
            (std::vector<ReasonToken>{{"pi", 0}, {"cores", 6}}));
  // An empty part between two commas is skipped and does not end the reading.
  EXPECT_EQ(ParseReason("webkitgtk,,ram=8g,cores=0"), (std::vector<ReasonToken>{{"webkitgtk", 0}, {"ram", 8}}));
  EXPECT_TRUE(ParseReason("").empty());
}

TEST(ValidSetting, AcceptsTheFourWordsOnly) {
  for (const char* ok : {"auto", "full", "balanced", "light"}) EXPECT_TRUE(ValidSetting(ok)) << ok;
  // Nothing is trimmed or folded: a capital or a leading blank is enough to refuse a word.
  for (const char* bad : {"", "Full", " light", "none"}) EXPECT_FALSE(ValidSetting(bad)) << bad;
}

}  // namespace
}  // namespace cv::fxlevel
