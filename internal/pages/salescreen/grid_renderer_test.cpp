/*
 * Checks how renderers are cached and how they write. The tests count template parses to see when
 * a set is reused, then render into a buffered response to check the default content type and an
 * unknown template name.
 */
#include "internal/config/embedded_catalogue_test.h"
#include "internal/pages/salescreen/grid_renderer.h"

#include <gtest/gtest.h>

#include "internal/config/i18n.h"
#include "internal/render/funcs.h"
#include "internal/render/render.h"
#include "internal/l10n/translate.h"
#include "internal/tilegrid/sell_screen_cache.h"

namespace cv::pages::salescreen {
namespace {

using tilegrid::bufferedResponse;

class RendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cat = config::testing::EmbeddedCatalogue();
    ASSERT_TRUE(cat);
    l10n::InitI18n(*cat, "en");
    // The template cache outlives a test, so it is emptied before and after each one.
    render::ResetTemplateCacheForTest();
  }
  void TearDown() override {
    render::ResetTemplateCacheForTest();
    l10n::ResetI18nForTest();
  }
};

TEST_F(RendererTest, APathWithBackslashesLoadsTheSameFileUnderItsOwnKey) {
  // Parses are counted from here, since only the difference matters.
  int before = render::TemplateParsesForTest();
  auto plain = NewLocaleRenderer("ui/layouts/base.html", "ui/pages/index.html", "ui/partials/buttons.html", "en");
  ASSERT_TRUE(plain) << plain.error().message();
  auto again = NewLocaleRenderer("ui/layouts/base.html", "ui/pages/index.html", "ui/partials/buttons.html", "ar");
  ASSERT_TRUE(again);
  // The second call differs only in locale, which must not cause another parse.
  EXPECT_EQ(render::TemplateParsesForTest(), before + 1) << "one parse per process, a clone per build";
  auto windows = NewLocaleRenderer("ui/layouts/base.html", "web\\ui\\pages\\index.html", "web\\ui\\partials\\buttons.html", "en");
  ASSERT_TRUE(windows) << windows.error().message();
  // Both spellings strip to the same files, but the key keeps the backslashes, hence one more
  // parse.
  EXPECT_EQ(render::TemplateParsesForTest(), before + 2);
  EXPECT_FALSE(NewLocaleRenderer("ui/layouts/base.html", "webui/pages/index.html", "ui/partials/buttons.html", "en"))
      << "a name that only begins with the letters of web keeps them";

  bufferedResponse w;
  ASSERT_TRUE(windows->Render(w, "category-items-fragment", tmpl::Value(tmpl::Map{})));
  auto resp = w.Finish();
  EXPECT_EQ(resp.Header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(resp.Body->find("category-items"), std::string::npos);
  // An unknown template name must come back as a failed status.
  EXPECT_FALSE(windows->Render(w, "no-such-template", tmpl::Value(tmpl::Map{})));
}

}  // namespace
}  // namespace cv::pages::salescreen
