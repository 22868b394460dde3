#include <gtest/gtest.h>

#include "internal/discovery/mdns_browser.h"

namespace cv::discovery {
namespace {

using namespace std::chrono_literals;

TEST(AvahiBrowser, AServiceNobodyAnnouncesGivesNoAnswersAndNoError) {
  // With the mDNS daemon running this asks the network for a type nobody
  // announces; without it (as on a build machine) the browse answers nothing
  // at once. Either way a till without announced printers is not a failure.
  int answers = 0;
  Status st = NewAvahiBrowser()->Browse(Context(), {.service = "_cv-none._tcp", .timeout = 300ms},
                                        [&](MDNSAnswer) { ++answers; });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(answers, 0);
}

}  // namespace
}  // namespace cv::discovery
