// The browser fallbacks: the failure page as a temporary file that goes away
// again, file addresses, and the reason a web view could not start.
#include "desktop/webview_browser_fallback.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/files.h"

namespace cv::desktop {
namespace {

TEST(BrowserFallback, FileURL) {
  EXPECT_EQ(fileURL("/tmp/corvane-startup-failure-ab12.html"), "file:///tmp/corvane-startup-failure-ab12.html");
  // The space, "#" and "%" are each written as a percent code: "#1%" becomes "%231%25". A bare "#"
  // would start a fragment and cut the file name short at that point.
  EXPECT_EQ(fileURL("/tmp/a b/#1%.html"), "file:///tmp/a%20b/%231%25.html");
  // A drive path has no leading slash of its own, so a third one goes in before "C:", and the
  // backslashes turn into slashes.
  EXPECT_EQ(fileURL(R"(C:\Users\till\x.html)"), "file:///C:/Users/till/x.html");
}

TEST(BrowserFallback, FailurePageInTheBrowserLivesOnlyWhileWaited) {
  testsupport::TempDir dir("failure-page");
  std::string opened, seen_content;
  bool existed_while_waiting = false;
  // The first callback takes the place of the browser, the second of the wait. The page can be
  // looked at only inside the second, because it is gone by the time the call returns.
  auto st = startupFailureInBrowser(
      dir.path(), "<p>page</p>",
      [&](const std::string& url) {
        opened = url;
        return Ok();
      },
      [&] {
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
          // Set inside the loop, so an empty folder leaves it false. The checks in this body would
          // then not run at all, and only the expectation after the call would notice.
          existed_while_waiting = true;
          seen_content = testsupport::ReadFile(e.path().string());
          EXPECT_TRUE(e.path().filename().string().starts_with("corvane-startup-failure-"));
          EXPECT_EQ(e.path().extension(), ".html");
          EXPECT_EQ(opened, fileURL(e.path().string()));
        }
      });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(existed_while_waiting);
  EXPECT_EQ(seen_content, "<p>page</p>");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "removed after the wait";

  auto relative = startupFailureInBrowser("tmp", "x", nullptr, nullptr);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "startup-failure page: temp dir \"tmp\" is not absolute");
  auto missing = startupFailureInBrowser(dir / "gone", "x", nullptr, nullptr);
  EXPECT_FALSE(missing);
}

TEST(BrowserFallback, InitFailureReason) {
  EXPECT_EQ(webViewInitFailureReason(0x80070002, "120.0.2210.91"),
            "system WebView failed to start (HRESULT 0x80070002, runtime 120.0.2210.91)");
  // Zero counts as no code and an empty text as no version; each is replaced on its own by an
  // "unknown" wording.
  EXPECT_EQ(webViewInitFailureReason(0, ""), "system WebView failed to start (HRESULT unknown, runtime version unknown)");
  // Short codes are padded to eight upper-case digits, so 0x2a reads 0x0000002A.
  EXPECT_EQ(webViewInitFailureReason(0x2a, "2.50.6"), "system WebView failed to start (HRESULT 0x0000002A, runtime 2.50.6)");
}

}  // namespace
}  // namespace cv::desktop
