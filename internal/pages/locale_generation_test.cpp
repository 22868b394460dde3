/*
 * Tests raising and loading the generation against a fresh database, checking the stored text and
 * the process value together. The process value is shared by all the tests here, so a known number
 * is set before each check that depends on it.
 */
#include <gtest/gtest.h>

#include "internal/dbtest/fresh_db.h"
#include "internal/l10n/locale.h"
#include "internal/pages/locale_generation.h"
#include "internal/settings/store.h"

namespace cv::pages {
namespace {

TEST(LocaleGeneration, RetiringRaisesTheStoredNumberAndPublishesIt) {
  struct Case {
    const char* stored;  // nullptr: missing
    // "-3" parses and is raised to -2, while "junk" counts as 0 and so becomes 1.
    int64_t want;
  } cases[] = {{nullptr, 1}, {"7", 8}, {" 7 ", 8}, {"junk", 1}, {"-3", -2}};
  Context ctx;
  for (const auto& c : cases) {
    auto fx = dbtest::FreshDB::MustMake();
    settings::Store store(fx->db());
    if (c.stored) {
      ASSERT_TRUE(store.Set(ctx, "store.locale_generation", c.stored));
    }
    // 100 is no case's expected result, so a publish that did not happen would show.
    l10n::SetLocaleGeneration(100);
    retireLocaleOverrides(ctx, &store);
    EXPECT_EQ(l10n::LocaleGeneration(), c.want) << (c.stored ? c.stored : "missing");
    EXPECT_EQ(store.Get(ctx, "store.locale_generation").value().value_or(""), std::to_string(c.want));

    l10n::SetLocaleGeneration(100);
    loadLocaleGeneration(ctx, &store);
    EXPECT_EQ(l10n::LocaleGeneration(), c.want) << "a later start loads what was stored";
  }
}

TEST(LocaleGeneration, AFailedWriteKeepsTheProcessValue) {
  Context ctx;
  auto fx = dbtest::FreshDB::MustMake();
  settings::Store store(fx->db());
  l10n::SetLocaleGeneration(4);
  fx->db().Close();  // every read and write now fails
  retireLocaleOverrides(ctx, &store);
  EXPECT_EQ(l10n::LocaleGeneration(), 4);
  loadLocaleGeneration(ctx, &store);
  EXPECT_EQ(l10n::LocaleGeneration(), 4);
  // A null store returns before the process value is touched.
  retireLocaleOverrides(ctx, nullptr);
  EXPECT_EQ(l10n::LocaleGeneration(), 4);
}

}  // namespace
}  // namespace cv::pages
